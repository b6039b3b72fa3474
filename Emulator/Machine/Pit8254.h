// 8254 programmable interval timer at ports 0x40-0x43, input clock 14318180/12 Hz.
//
// The counters run from the virtual clock: a channel loaded (its count complete) at time L
// with divisor N has counted floor((t - L) * 14318180 / (12 * 1e12)) input clocks at time t.
// Channel 0's output drives IRQ0: in modes 2 and 3 it rises once per period, at
// L + TimeOfTick(k * N) for k = 1, 2, ...; in mode 0 once at terminal count (N clocks); in
// mode 4 once, one clock after terminal count. Modes 1 and 5 wait for a gate trigger that
// never comes (gates are tied high), so they do not count. Channels 1 and 2 count but
// their outputs are not wired.
//
// Programming model (as the datasheet has it):
//   control word at 0x43: bits 7:6 counter (3 = read-back), 5:4 access (0 = latch,
//   1 = LSB only, 2 = MSB only, 3 = LSB then MSB), 3:1 mode (6, 7 alias 2, 3), 0 BCD.
//   A control word stops its counter until a full count is written. A count of 0 means
//   65536 (10000 in BCD). Reads return a latched count or status first, else the live
//   count in the access mode's byte order.
// A new count written while a channel runs takes effect at once (the counter restarts at
// the moment the count completes); the driver always writes a control word first anyway.
//
// The datasheet's rules are rows of data (Pit8254.cpp): each mode's minimum initial count
// (1, but 2 in modes 2 and 3; the maximum is 0, i.e. 2^16 or 10^4 in BCD, in every mode)
// and the byte-order state machine of the count register (LSB only, MSB only, LSB then
// MSB; in mode 0 the first byte stops the count). Breaking one is a programming error,
// reported through the fault sink (the machine makes it a platform fault) while the counter
// does what the model does with it:
//   - an initial count below its mode's minimum (a mode-3 count of 1 is no square wave);
//   - a count with a digit above 9 in BCD;
//   - a control word that abandons a two-byte count whose LSB was written and whose MSB
//     never came. The datasheet warns that a program must not hand control to another
//     routine that writes the same counter between the two bytes; the byte the
//     interrupted routine sends afterwards is a stray LSB of a new count.
//
// The machine asks NextEdge() on every Spend (a cached value) and calls AdvanceTo() only
// when it is due, so the timer loop costs O(1) per access.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Machine/Machine.h"
#include "Machine/VirtualTime.h"

namespace vemu {

class Pit8254 {
 public:
  // The input clock is 14318180 / 12 Hz exactly.
  static constexpr std::uint64_t kInputClockNumerator = 14'318'180;
  static constexpr std::uint64_t kInputClockDenominator = 12;

  explicit Pit8254(const Picoseconds& now);

  // Programming errors: a readable text and the port written (0x40-0x43).
  using FaultSink = std::function<void(std::string what, std::uint16_t port)>;
  void SetFaultSink(FaultSink sink) { faultSink_ = std::move(sink); }

  // One row per mode (index = mode 0-5), as the datasheet tables them.
  struct ModeRule {
    const char* name;
    std::uint32_t minimumCount;
    std::uint32_t maximumCount;  // binary; written as 0 (10^4 in BCD)
    bool firstByteStops;         // writing a count's first byte stops the counter
    bool gateTriggered;          // counting starts on a gate edge (never: gates are tied high)
  };
  static const ModeRule kModes[6];

  // ---- ports (one byte each) --------------------------------------------------------
  std::uint8_t ReadPort(std::uint16_t port);  // 0x40-0x42 counters; 0x43 reads 0xFF
  void WritePort(std::uint16_t port, std::uint8_t value);

  // ---- direct view for tests and reports ---------------------------------------------
  struct ChannelView {
    bool counting;          // a full count has been written since the last control word
    unsigned mode;          // 0-5
    unsigned access;        // 1 LSB, 2 MSB, 3 LSB then MSB
    bool bcd;
    std::uint32_t divisor;  // 1..65536 (1..10000 in BCD); the count as loaded
    Picoseconds loadTime;   // when counting started
    std::uint16_t count;    // the count a latch would capture now (as read, BCD if bcd)
    bool output;            // the OUT pin now
  };
  ChannelView Channel(unsigned channel) const;

  // Time of channel 0's next output rising edge, kNever when none is coming.
  Picoseconds NextEdge() const { return nextEdge_; }
  // Accounts for channel 0's edges up to and including time t; returns how many there
  // were since the previous call. Edges are counted, not stepped, so a long gap is O(1).
  std::uint64_t AdvanceTo(Picoseconds t);
  std::uint64_t EdgeCount() const { return edges_; }  // channel 0 rising edges so far

  // Picoseconds from a load to the end of `clocks` input clocks (rounded up).
  static constexpr Picoseconds ClocksToPicoseconds(std::uint64_t clocks) {
    return TimeOfTick(clocks, kInputClockNumerator, kInputClockDenominator);
  }

 private:
  struct Counter {
    // programming
    unsigned mode = 0;
    unsigned access = 3;
    bool bcd = false;
    // count register as the processor writes it
    std::uint8_t pendingLsb = 0;
    bool writeHigh = false;  // next byte of an LSB/MSB write is the MSB
    bool nullCount = true;   // a control word was written and no count completed since
    // counting element
    bool counting = false;
    std::uint32_t divisor = 65536;
    Picoseconds loadTime = 0;
    // output latch and read sequencing
    bool latched = false;
    std::uint16_t latchValue = 0;
    bool latchReadHigh = false;
    bool statusLatched = false;
    std::uint8_t status = 0;
    bool readHigh = false;
  };

  void WriteControl(std::uint8_t value);
  void WriteCount(unsigned channel, std::uint8_t value);
  void LoadCount(unsigned channel, std::uint16_t raw);
  std::uint8_t ReadCounter(unsigned channel);
  std::uint16_t LiveCount(const Counter& c) const;  // as read (BCD encoded if bcd)
  bool Output(const Counter& c) const;
  std::uint8_t Status(const Counter& c) const;
  std::uint64_t ElapsedClocks(const Counter& c) const;
  void ScheduleChannel0();
  void SetEdgeIndex(std::uint64_t index);

  void Fault(unsigned channel, std::uint16_t port, const char* format, ...) __attribute__((format(printf, 4, 5)));

  const Picoseconds& now_;
  Counter counters_[3];
  FaultSink faultSink_;

  // Channel 0 edge schedule: edge k is at loadTime + ceil(k * divisor * 12e12 / 14318180).
  // k * divisor * 12e12 is kept as quotient/remainder by 14318180 so each step is an add.
  bool periodic_ = false;
  std::uint64_t edgeIndex_ = 0;  // index of the next edge
  std::uint64_t stepQuot_ = 0, stepRem_ = 0;
  std::uint64_t accQuot_ = 0, accRem_ = 0;
  std::uint64_t edgeClocks_ = 0;  // input clocks per edge step
  Picoseconds nextEdge_ = kNever;
  std::uint64_t edges_ = 0;
};

}  // namespace vemu
