// ACPI power-management timer: a free-running 24-bit counter at 3579545 Hz,
//   count(t) = (start + floor(t * 3579545 / 1e12)) mod 2^24,
// exact for any virtual time. A chipset with the extended timer (FADT TMR_VAL_EXT) counts
// 32 bits instead (SetWidth(32); MachineConfig::pmTimerBits): then bits 24-31 count too,
// and software that computes with 24 bits must mask its readings. It decodes as a 32-bit
// I/O port (narrower reads of its bytes allowed; bits above the width read 0; writes
// ignored) at the power-management I/O base + 8. The
// machine keeps the port in step with the power management controller's base register
// (PCI 0:31:2, offset 0x40, 16 bits, low two bits ignored): whenever that register or the
// function changes, the port moves. With no PMC function, or a base whose port would not
// fit below 0x10000, the timer is not decoded.
//
// A broken counter can be modelled too: Stall(until) stops it from now on (it reads the same
// value) and lets it run on from that value at `until` (kNever: it never runs again). Only
// the latest stall counts; TimeOfCount ignores a stall.
#pragma once

#include <cstdint>
#include <optional>

#include "Machine/Machine.h"

namespace vemu {

class AcpiPmTimer {
 public:
  static constexpr std::uint64_t kHz = 3'579'545;
  static constexpr std::uint32_t kMask = 0xFFFFFF;  // the 24-bit timer's

  static constexpr std::uint16_t kOffset = 8;  // from the power-management I/O base

  explicit AcpiPmTimer(const Picoseconds& now) : now_(now) {}

  // The extended 32-bit counter (off by default); a count set before keeps its low 24 bits.
  void SetExtended(bool extended) { mask_ = extended ? 0xFFFFFFFFu : kMask; }
  bool Extended() const { return mask_ != kMask; }
  // The same as a width: 24 (the default) or 32 bits; any other value is taken as 24.
  void SetWidth(unsigned bits) { SetExtended(bits == 32); }
  unsigned Width() const { return Extended() ? 32 : 24; }
  std::uint32_t CounterMask() const { return mask_; }

  std::uint32_t Count() const { return CountAt(now_); }
  std::uint32_t CountAt(Picoseconds t) const;
  // The count at virtual time 0 (a profile places wraps with it).
  void SetStartCount(std::uint32_t start) { start_ = start & mask_; }
  std::uint32_t StartCount() const { return start_; }
  // Makes the counter read `count` now, keeping its rate.
  void SetCountNow(std::uint32_t count);
  // The counter stands still from now until `until`, then counts on from where it stood.
  void Stall(Picoseconds until);
  // First virtual time at or after `from` at which the counter reads `count`.
  Picoseconds TimeOfCount(std::uint32_t count, Picoseconds from) const;

  // Decoding, as the machine sets it from the PMC base register.
  std::optional<std::uint16_t> Port() const;
  void SetPort(std::optional<std::uint16_t> port);
  // Read of `width` bytes at byte `offset` (0-3) of the 32-bit register.
  std::uint32_t Read(unsigned offset, unsigned width) const;

  // Hot-path decode test: true if `port` is one of the timer's four ports.
  bool Decodes(std::uint16_t port) const {
    return static_cast<std::uint32_t>(port - port_) < 4u && decoded_;
  }
  std::uint16_t RawPort() const { return port_; }

 private:
  std::uint64_t CountedTicks(Picoseconds t) const;  // ticks since time 0, stalls left out

  const Picoseconds& now_;
  std::uint32_t start_ = 0;
  std::uint32_t mask_ = kMask;
  std::uint16_t port_ = 0;
  bool decoded_ = false;
  // The latest stall: ticks are not counted in [stallFrom_, stallUntil_).
  Picoseconds stallFrom_ = 0;
  Picoseconds stallUntil_ = 0;
};

}  // namespace vemu
