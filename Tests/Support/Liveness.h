// Is the timer alive? The one thing a timer driver exists for, checked over a window of
// virtual time: ticks arrive at the rate the driver programmed, each report's time matches
// the time that really passed within the analytic bound of the measurement, and every IRQ0
// the processor took was acknowledged at the 8259. Used by the fault sweep after every
// start that succeeded, and open to any program that drives an Emulator.
//
//   vemu::Emulator emu;
//   emu.BootLinkedDriver();
//   emu.ConnectTimer();
//   liveness::Probe probe(emu);              // marks the window's start
//   emu.Run(20 * vemu::kPicosecondsPerSecond / 1000);
//   liveness::Report report = probe.Check(); // the window from the mark to now
//   if (!report.Live()) for (auto& f : report.findings) ... f.check, f.text
//
// And the other side of it, after the driver failed (entry error, or its RegisterHandler
// refused the DXE core's tick function): nothing of the driver may be reached by IRQ0.
//
//   liveness::Probe probe(emu);
//   emu.Run(...);
//   std::vector<liveness::Finding> loud = probe.CheckQuiet(0x68); // IRQ0's vector; empty: quiet
//
// The analytic bound (TimeBound): the driver reads the PM timer (3579545 Hz) at each tick
// and reports ceil(ticks x 10^7 / 3579545) units of 100 ns. Between two readings the count
// moves by the true time's worth of PM ticks give or take one (a PM tick, K = 2.79 units,
// at either end), and each report rounds up by less than one unit. So n reports covering a
// true time T add up to between T - K and T + K + n, plus a slack of one unit for the
// path between the reading and the tick function's call. One report is the case n = 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator.h"

namespace liveness {

enum class Check : std::uint8_t {
  Period,       // GetTimerPeriod gives 0, or the 8254 does not run the period it gives
  Rate,         // fewer or more ticks than the period gives over the window
  Time,         // a report (or the window's sum) outside the analytic bound
  Acknowledge,  // an IRQ0 taken into service was not ended, or IRQ0 is left in service
  // CheckQuiet:
  Masked,       // IRQ0 is unmasked
  Unhooked,     // a handler is left on IRQ0's vector
  Silent,       // a tick reached the DXE core, or IRQ0 was taken
};
const char* Name(Check check);  // "period", "rate", "time", "acknowledge", "masked", ...

struct Finding {
  Check check;
  std::string text;
};

// [low, high] for the sum of `reports` consecutive reports covering `trueUnits` of true time
// (100 ns units).
struct TimeBound {
  double low = 0;
  double high = 0;
};
TimeBound Bound(double trueUnits, std::uint64_t reports);

struct Report {
  std::vector<Finding> findings;
  std::uint64_t periodUnits = 0;  // what GetTimerPeriod gave (100 ns units)
  std::uint64_t ticks = 0;        // ticks the DXE core received in the window
  std::uint64_t irq0Taken = 0;    // IRQ0 taken into service in the window
  std::uint64_t irq0Ended = 0;    // ... and ended by an EOI
  double windowUnits = 0;         // the window's length, 100 ns units
  bool Live() const { return findings.empty(); }
  bool Failed(Check check) const;
};

class Probe {
 public:
  explicit Probe(vemu::Emulator& emu);
  // The window from construction to now. The driver's GetTimerPeriod is called once.
  Report Check() const;
  // After a failure: IRQ0 masked, no handler on `irq0Vector`, no tick and no IRQ0 taken in
  // the window.
  std::vector<Finding> CheckQuiet(std::uint8_t irq0Vector) const;

 private:
  vemu::Emulator& emu_;
  vemu::Picoseconds begin_;
  std::uint64_t firstTick_;
  std::uint64_t taken_;
  std::uint64_t ended_;
};

}  // namespace liveness
