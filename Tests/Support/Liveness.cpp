/*
 * Judges a timer driver by comparing the emulator's own records with what the driver reports. A
 * Probe stores the time and the tick and IRQ0 counts when it is built, so it has to exist before
 * the emulator runs the window; both checks then work on differences from those marks. Check
 * compares the programmed period, the number of ticks, the reported times and the IRQ0
 * acknowledgements, while CheckQuiet expects no activity at all. Neither stops at its first
 * finding.
 */
#include "Liveness.h"

#include <cmath>
#include <cstdio>

#include "Firmware/DxeCore.h"
#include "Machine/Devices.h"
#include "Protocols/PlatformProtocols.h"

namespace liveness {

namespace {

constexpr unsigned kIrq0 = 0;
constexpr double kPicosecondsPerUnit = 100'000.0;  // one unit of 100 ns
// One PM timer tick in 100 ns units, and the slack for the path from the timer's reading to
// the tick function's call.
constexpr double kPmTick = 1e7 / static_cast<double>(vemu::AcpiPmTimer::kHz);
constexpr double kSlack = 1.0;
// 100 ns units per 8254 input clock (14318180 / 12 Hz).
constexpr double kUnitsPerPitClock = 1e7 * static_cast<double>(vemu::Pit8254::kInputClockDenominator) /
                                     static_cast<double>(vemu::Pit8254::kInputClockNumerator);

// Text beyond 255 characters is cut off by snprintf, so long pieces are joined outside, as the
// first outlier is in Check.
std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

}  // namespace

// There is no default case, so a compiler can warn when a new enumerator has no name here; the
// final return covers values outside the enum.
const char* Name(Check check) {
  switch (check) {
    case Check::Period: return "period";
    case Check::Rate: return "rate";
    case Check::Time: return "time";
    case Check::Acknowledge: return "acknowledge";
    case Check::Masked: return "masked";
    case Check::Unhooked: return "unhooked";
    case Check::Silent: return "silent";
  }
  return "?";
}

// Only the upper side grows with the number of reports, since rounding up can only add. For 10000
// true units and one report the bound is about 9996.2 to 10004.8.
TimeBound Bound(double trueUnits, std::uint64_t reports) {
  return TimeBound{trueUnits - kPmTick - kSlack, trueUnits + kPmTick + static_cast<double>(reports) + kSlack};
}

bool Report::Failed(Check check) const {
  for (const auto& finding : findings)
    if (finding.check == check) return true;
  return false;
}

// Keeps a reference, so the emulator must outlive the probe. The counts are running totals, which
// is why they are stored here and subtracted later.
Probe::Probe(vemu::Emulator& emu)
    : emu_(emu),
      begin_(emu.machine().Now()),
      firstTick_(emu.Ticks().size()),
      taken_(emu.machine().pic().AcceptedCount(kIrq0)),
      ended_(emu.machine().pic().EndedCount(kIrq0)) {}

Report Probe::Check() const {
  Report report;
  vemu::Machine& machine = emu_.machine();
  const vemu::TickLog& ticks = emu_.Ticks();
  report.windowUnits = static_cast<double>(machine.Now() - begin_) / kPicosecondsPerUnit;
  report.ticks = ticks.size() - firstTick_;
  report.irq0Taken = machine.pic().AcceptedCount(kIrq0) - taken_;
  report.irq0Ended = machine.pic().EndedCount(kIrq0) - ended_;
  // Inside a member function plain Check finds the method, so the parameter type needs its
  // namespace; before :: the lookup considers only types and namespaces, so Check::Period works as
  // it is.
  auto find = [&](liveness::Check check, std::string text) { report.findings.push_back({check, std::move(text)}); };

  // The period the DXE core is told, and the one the 8254 runs.
  EFI_TIMER_ARCH_PROTOCOL* timer = emu_.TimerProtocol();
  UINT64 period = 0;
  if (timer == nullptr) {
    find(Check::Period, "no timer protocol is installed");
  } else if (EFI_STATUS status = timer->GetTimerPeriod(timer, &period); EFI_ERROR(status)) {
    find(Check::Period, Format("GetTimerPeriod failed (0x%llX)", static_cast<unsigned long long>(status)));
  } else if (period == 0) {
    find(Check::Period, "GetTimerPeriod gives 0: the timer is off");
  }
  // With no protocol installed this is still 0, which also skips the comparison with the 8254
  // below.
  report.periodUnits = period;
  const vemu::Pit8254::ChannelView channel = machine.pit().Channel(0);
  // Modes 2 and 3 are the 8254's rate generator and square wave, the ones that reload themselves
  // and so give a steady tick.
  const bool periodic = channel.counting && (channel.mode == 2 || channel.mode == 3);
  const double running = periodic ? channel.divisor * kUnitsPerPitClock : 0.0;
  if (!periodic) {
    // A period rounded to the nearest whole divisor is off by at most half an input clock, about
    // 4.2 units, plus the slack. Divisor 11932 runs about 100001.5 units, so a driver that says
    // 100000 passes.
    find(Check::Period, "the 8254's channel 0 is not counting periodically");
  } else if (period != 0 && std::fabs(running - static_cast<double>(period)) > kUnitsPerPitClock / 2 + kSlack) {
    find(Check::Period, Format("the 8254 runs a period of %.1f units, GetTimerPeriod gives %llu", running,
                               static_cast<unsigned long long>(period)));
  }

  // Ticks at that rate: one per period the 8254 ran, give or take the window's two ends.
  if (periodic) {
    // A window rarely holds a whole number of periods. 25 ms at about 100000 units a period
    // expects 2.5 ticks, so 2 or 3 pass and 1 or 4 do not.
    const double expected = report.windowUnits / running;
    if (std::fabs(static_cast<double>(report.ticks) - expected) > 1.0)
      find(Check::Rate, Format("%llu ticks in %.1f ms, %.1f expected at %.1f units a period",
                               static_cast<unsigned long long>(report.ticks), report.windowUnits / 1e4, expected,
                               running));
  } else if (report.ticks != 0) {
    find(Check::Rate, Format("%llu ticks with no periodic 8254", static_cast<unsigned long long>(report.ticks)));
  }

  // Each report, and the window's sum, within the bound of the time that really passed. The
  // first report of all covers the time since the driver seeded its reference: only reports
  // with a tick before them are judged.
  std::uint64_t judged = 0;
  std::uint64_t outside = 0;
  std::uint64_t sum = 0;
  double trueSum = 0;
  std::string firstOutside;
  // A report is measured from the tick before it, so index 0 is never judged, and the window's
  // first report may reach back to a tick before the mark. Both records must still be kept in the
  // log, as the true time is the difference between them.
  for (std::uint64_t i = firstTick_ > 0 ? firstTick_ : 1; i < ticks.size(); ++i) {
    if (!ticks.Kept(i) || !ticks.Kept(i - 1)) continue;
    const double truth = static_cast<double>(ticks[i].trueTime - ticks[i - 1].trueTime) / kPicosecondsPerUnit;
    const TimeBound bound = Bound(truth, 1);
    const double reported = static_cast<double>(ticks[i].reported);
    ++judged;
    sum += ticks[i].reported;
    trueSum += truth;
    if (reported < bound.low || reported > bound.high) {
      if (outside++ == 0)
        firstOutside = Format("tick %llu reported %llu units for %.1f true (bound %.1f to %.1f)",
                              static_cast<unsigned long long>(i - firstTick_),
                              static_cast<unsigned long long>(ticks[i].reported), truth, bound.low, bound.high);
    }
  }
  if (outside != 0)
    find(Check::Time, Format("%llu of %llu reports outside the bound; first: ", static_cast<unsigned long long>(outside),
                             static_cast<unsigned long long>(judged)) +
                          firstOutside);
  // The sum catches a steady drift that single reports hide: ten reports each 3 units short pass
  // one by one, but together they are 30 short, far below the roughly 3.8 allowed.
  if (judged != 0) {
    const TimeBound bound = Bound(trueSum, judged);
    if (static_cast<double>(sum) < bound.low || static_cast<double>(sum) > bound.high)
      find(Check::Time, Format("%llu reports add up to %llu units for %.1f true (bound %.1f to %.1f)",
                               static_cast<unsigned long long>(judged), static_cast<unsigned long long>(sum), trueSum,
                               bound.low, bound.high));
  }

  // Every IRQ0 taken was ended; none is left in service.
  if (report.irq0Ended != report.irq0Taken)
    find(Check::Acknowledge, Format("IRQ0 taken %llu times, ended %llu times",
                                    static_cast<unsigned long long>(report.irq0Taken),
                                    static_cast<unsigned long long>(report.irq0Ended)));
  // Comparing counts is not enough: an IRQ0 taken before the mark and never ended leaves both
  // differences equal, but its in-service bit is still set.
  if (machine.pic().Isr() & (1u << kIrq0)) find(Check::Acknowledge, "IRQ0 is left in service at the 8259");
  return report;
}

// The mask and the handler are judged as they stand now, the ticks and the taken IRQ0s over the
// window since the probe was built. Without a current PlatformProtocols the handler check is
// skipped.
std::vector<Finding> Probe::CheckQuiet(std::uint8_t irq0Vector) const {
  std::vector<Finding> findings;
  vemu::Machine& machine = emu_.machine();
  // A set bit means masked: with IRQ0 at bit 0, a mask of 0xFF is quiet and 0xFE gives a finding.
  if ((machine.pic().Mask() & (1u << kIrq0)) == 0) findings.push_back({Check::Masked, "IRQ0 is unmasked"});
  if (vemu::PlatformProtocols* platform = vemu::PlatformProtocols::Current())
    if (platform->InterruptHandler(irq0Vector) != nullptr)
      findings.push_back({Check::Unhooked, Format("a handler is left on IRQ0's vector 0x%02X", irq0Vector)});
  const std::uint64_t ticks = emu_.Ticks().size() - firstTick_;
  if (ticks != 0)
    findings.push_back({Check::Silent, Format("%llu ticks reached the DXE core", static_cast<unsigned long long>(ticks))});
  // Counted apart from the ticks, because an interrupt can be taken without a tick reaching the
  // DXE core.
  const std::uint64_t taken = machine.pic().AcceptedCount(kIrq0) - taken_;
  if (taken != 0)
    findings.push_back({Check::Silent, Format("IRQ0 was taken %llu times", static_cast<unsigned long long>(taken))});
  return findings;
}

}  // namespace liveness
