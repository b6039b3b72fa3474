// PCI configuration space of segment 0: one 4 KiB store per present function; absent
// functions read all ones and ignore writes. Every path reaches the same store:
//   - the ECAM window (the machine routes [ecamBase, +256 MiB) here: offset
//     bus << 20 | device << 15 | function << 12 | register),
//   - configuration mechanism 1: the 32-bit address latch at 0xCF8 (bit 31 enable,
//     23:16 bus, 15:11 device, 10:8 function, 7:2 dword; bits 30:24 and 1:0 read 0; only
//     dword accesses reach it) and data at 0xCFC-0xCFF, where a byte or word access
//     reaches the byte of the dword its sub-port names; with bit 31 clear the data port
//     reads all ones,
//   - the direct calls below (profile set-up and tests).
// Registers are plain storage, little-endian; nothing is read-only. An observer, if set, is
// told of every write and of functions coming and going (the machine moves the ACPI PM
// timer with the PMC's base register that way).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vemu {

class PciConfigSpace {
 public:
  static constexpr std::uint32_t kFunctionSize = 4096;
  static constexpr std::uint64_t kEcamSize = 256ULL << 20;
  static constexpr std::uint16_t kAddressPort = 0xCF8;
  static constexpr std::uint16_t kDataPort = 0xCFC;

  // bus << 8 | device << 3 | function
  static constexpr std::uint16_t Bdf(unsigned bus, unsigned device, unsigned function) {
    return static_cast<std::uint16_t>((bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 7));
  }

  PciConfigSpace();
  ~PciConfigSpace();

  // A new function's store is zero apart from its vendor and device IDs.
  void AddFunction(unsigned bus, unsigned device, unsigned function,
                   std::uint16_t vendorId = 0x8086, std::uint16_t deviceId = 0x0000);
  void RemoveFunction(unsigned bus, unsigned device, unsigned function);
  bool Present(unsigned bus, unsigned device, unsigned function) const;

  // `width` 1, 2, 4 or 8 bytes at any register offset; bytes past the end of the
  // function's 4 KiB read as ones and are not written.
  std::uint64_t Read(unsigned bus, unsigned device, unsigned function, unsigned reg,
                     unsigned width) const;
  void Write(unsigned bus, unsigned device, unsigned function, unsigned reg, unsigned width,
             std::uint64_t value);
  std::uint8_t Read8(unsigned b, unsigned d, unsigned f, unsigned r) const {
    return static_cast<std::uint8_t>(Read(b, d, f, r, 1));
  }
  std::uint16_t Read16(unsigned b, unsigned d, unsigned f, unsigned r) const {
    return static_cast<std::uint16_t>(Read(b, d, f, r, 2));
  }
  std::uint32_t Read32(unsigned b, unsigned d, unsigned f, unsigned r) const {
    return static_cast<std::uint32_t>(Read(b, d, f, r, 4));
  }

  // The ECAM view: `offset` within the 256 MiB window.
  std::uint64_t ReadEcam(std::uint64_t offset, unsigned width) const;
  void WriteEcam(std::uint64_t offset, unsigned width, std::uint64_t value);

  // Mechanism 1. The address latch is a dword register; `offset` 0-3 within 0xCFC.
  std::uint32_t AddressLatch() const { return cf8_; }
  void SetAddressLatch(std::uint32_t value) { cf8_ = value & 0x80FFFFFC; }
  std::uint32_t ReadData(unsigned offset, unsigned width) const;
  void WriteData(unsigned offset, unsigned width, std::uint32_t value);

  // Power-on state. KeepPowerOnState takes the registers of every present function as what
  // power-on gives them (the platform's initial chipset programming); PowerLoss puts every
  // present function back to them, as an S3 sleep does to the chipset. A function added
  // after KeepPowerOnState goes back to a fresh function's registers (zero but its IDs).
  void KeepPowerOnState();
  void PowerLoss();

  using Observer = std::function<void(std::uint16_t bdf, unsigned reg, unsigned width)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

 private:
  using Store = std::array<std::uint8_t, kFunctionSize>;
  // Reads and writes within one function; `reg` may run past its end.
  std::uint64_t ReadBdf(std::uint16_t bdf, unsigned reg, unsigned width) const;
  void WriteBdf(std::uint16_t bdf, unsigned reg, unsigned width, std::uint64_t value);
  void Notify(std::uint16_t bdf, unsigned reg, unsigned width) {
    if (observer_) observer_(bdf, reg, width);
  }

  std::vector<std::unique_ptr<Store>> functions_;  // indexed by Bdf, 65536 slots
  std::map<std::uint16_t, Store> powerOn_;
  std::uint32_t cf8_ = 0;
  Observer observer_;
};

}  // namespace vemu
