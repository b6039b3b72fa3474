// What the timer fuzz targets share: the recording tick function with its time oracle, the
// checks of the 8254 against the period the driver reports, and a hook through which a bite
// test swaps a service of the installed protocol for a deliberately wrong one.
//
// A broken invariant aborts with "invariant broken: <what>" on stderr, so a replay that
// is expected to fail can say which check fired.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "Emulator.h"
#include "Fuzz/Invariant.h"
#include "Firmware/DxeCore.h"
#include "Machine/AcpiPmTimer.h"
#include "Machine/Devices.h"
#include "Machine/VirtualTime.h"
#include "Vantrel/Dxe/Timer.h"

namespace timerfuzz {

using fuzzcheck::Broken;

// Set by a bite test before the seeds run: called once the driver is up, with its installed
// protocol, to put a deliberately wrong service in place. Never set in a fuzz build.
inline std::function<void(EFI_TIMER_ARCH_PROTOCOL&)> gMutateProtocol;

// The 8254 count that `period` (100 ns units) gives, rounded to nearest, halves up.
inline std::uint64_t CountFor(std::uint64_t period) {
  return period > 0xFFFFFFFFFFull ? ~0ull : (period * 119318 + 500000) / 1000000;
}

// The counter must run exactly the period the driver reports: channel 0 in mode 3 with the
// count of that period (2..65536, 0 written meaning 65536), IRQ0 unmasked; a reported 0
// means IRQ0 is masked.
inline void CheckCounter(vemu::Emulator& emu, std::uint64_t period, bool hooked) {
  vemu::Machine& m = emu.machine();
  const bool masked = (m.pic().Mask() & 1) != 0;
  if (period == 0 || !hooked) {
    if (!masked) Broken("IRQ0 unmasked while the timer is off or unhooked", period);
    return;
  }
  if (masked) Broken("IRQ0 masked while GetTimerPeriod reports a running timer", period);
  const auto channel = m.pit().Channel(0);
  const std::uint64_t count = CountFor(period);
  if (count < 2 || count > 65536) Broken("GetTimerPeriod reports a period the 8254 cannot run", period, count);
  if (!channel.counting || channel.mode != 3 || channel.access != 3 || channel.bcd)
    Broken("8254 channel 0 is not counting in mode 3", channel.mode, channel.counting);
  if (channel.divisor != count) Broken("the 8254 counter does not run the period GetTimerPeriod reports", period, channel.divisor);
}

inline void CheckNoFault(vemu::Emulator& emu) {
  vemu::Machine& m = emu.machine();
  if (!m.Faults().empty()) {
    std::fprintf(stderr, "%s\n", vemu::Describe(m.Faults().front()).c_str());
    Broken("platform fault", m.Faults().size());
  }
  if (m.SpuriousInterrupts() != 0) Broken("an interrupt reached an empty vector", m.SpuriousInterrupts());
}

// The exact time, in 100 ns units rounded up, of `ticks` PM timer ticks.
inline std::uint64_t ExactUnits(std::uint64_t ticks) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * 10'000'000u;
  return static_cast<std::uint64_t>((scaled + vemu::AcpiPmTimer::kHz - 1) / vemu::AcpiPmTimer::kHz);
}

// Follows every report against the PM timer the driver reads: each report must be the time
// the counter advanced since the previous reference (a report of 0 keeps the reference), to
// one unit; so the reports add up to the counter's time within one unit per report. The
// driver reads the counter right before it calls the tick function, one port access earlier.
struct TimeOracle {
  vemu::Emulator* emu = nullptr;
  std::uint32_t reference = 0;  // the counter's 24-bit value at the driver's reference
  std::uint64_t reports = 0;
  std::uint64_t reported = 0;   // sum of the reports, 100 ns units
  std::uint64_t expected = 0;   // sum of the counter's time at the reports

  void Start(vemu::Emulator& e) {
    emu = &e;
    reference = static_cast<std::uint32_t>(mLastPmCount & vemu::AcpiPmTimer::kMask);
    reports = reported = expected = 0;
  }

  void Report(std::uint64_t time) {
    vemu::Machine& m = emu->machine();
    const vemu::Picoseconds read = m.Now() - m.config().costs.portAccess;
    const std::uint32_t now = m.pmTimer().CountAt(read) & vemu::AcpiPmTimer::kMask;
    const std::uint64_t ticks = (now - reference) & vemu::AcpiPmTimer::kMask;
    const std::uint64_t exact = ExactUnits(ticks);
    if (time + 1 < exact || time > exact + 1) Broken("a report is not the time the PM timer advanced", time, exact);
    ++reports;
    reported += time;
    expected += exact;
    if (time != 0) {
      if ((mLastPmCount & vemu::AcpiPmTimer::kMask) != now) Broken("the reference is not the counter just read", mLastPmCount, now);
      reference = now;
    }
  }

  void CheckSum() const {
    if (reported > expected + reports || reported + reports < expected)
      Broken("reported time does not add up to the PM timer's time", reported, expected);
  }
};

}  // namespace timerfuzz
