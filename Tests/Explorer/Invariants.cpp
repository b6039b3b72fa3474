// The explorer's invariants (Invariants.h), read from the device models and the DXE core's
// tick log, never from the driver's variables.
#include "Invariants.h"

#include <cstdio>

#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"
#include "Machine/Pit8254.h"
#include "Machine/PlatformFault.h"

namespace explorer {

namespace {
// Channel 0's input clock runs at about 1.19318 MHz, so 10^6 units of 100 ns, a tenth of a second,
// hold 119318 counts.
constexpr std::uint64_t kCountsPerMegaUnits = 119318;
constexpr std::uint64_t kMegaUnits = 1000000;
constexpr vemu::Picoseconds kPicosecondsPerUnit = 100'000;  // 100 ns
}  // namespace

// Adding half the divisor before dividing rounds to the nearest count: a period of 10000 gives
// 1193, and 549251 is the shortest that gives 65536. Longer periods are not clamped, so a result
// above 65536 means that no programmable count fits.
std::uint64_t CountForPeriod(std::uint64_t period) {
  // Any period above this rounds to more than 65536 counts; the product cannot overflow below it.
  if (period > 2 * 549255) return 65537;
  return (period * kCountsPerMegaUnits + kMegaUnits / 2) / kMegaUnits;
}

// Only the first text under a name is kept; a repeat just raises its counter. A name enters order_
// exactly when it enters found_, which Violations relies on when it looks each one up.
void Invariants::Fail(const std::string& invariant, const std::string& text) {
  auto [it, inserted] = found_.try_emplace(invariant, Found{text, 0});
  if (inserted) {
    order_.push_back(invariant);
  } else {
    ++it->second.more;
  }
}

void Invariants::CheckPeriod(const std::string& where) {
  EFI_TIMER_ARCH_PROTOCOL* timer = emu_.TimerProtocol();
  if (timer == nullptr) {
    Fail("period", where + ": no timer protocol is installed");
    return;
  }
  UINT64 period = 0;
  const EFI_STATUS status = timer->GetTimerPeriod(timer, &period);
  if (EFI_ERROR(status)) {
    Fail("period", where + ": GetTimerPeriod returned " + vemu::StatusText(status));
    return;
  }
  const bool irq0Masked = (emu_.machine().pic().Mask() & 1) != 0;
  char text[256];
  // With the tick off only the mask matters, so the channel's mode and count are left unchecked.
  if (period == 0) {
    if (!irq0Masked) Fail("period", where + ": GetTimerPeriod reports 0 (off), but IRQ0 is unmasked");
    return;
  }
  const vemu::Pit8254::ChannelView channel = emu_.machine().pit().Channel(0);
  const std::uint64_t count = CountForPeriod(period);
  // The divisor is compared as the full count, so a programmed 0 has to show up here as 65536. For
  // a reported period of 20000 it must be 2386.
  if (!channel.counting || channel.mode != 3 || channel.bcd || channel.divisor != count) {
    std::snprintf(text, sizeof text,
                  ": GetTimerPeriod reports %llu (count %llu), but channel 0 %s mode %u%s with count %u",
                  static_cast<unsigned long long>(period), static_cast<unsigned long long>(count),
                  channel.counting ? "counts in" : "is stopped in", channel.mode, channel.bcd ? " BCD" : "",
                  channel.divisor);
    Fail("period", where + text);
  }
  if (irq0Masked) {
    std::snprintf(text, sizeof text, ": GetTimerPeriod reports %llu, but IRQ0 is masked",
                  static_cast<unsigned long long>(period));
    Fail("period", where + text);
  }
}

// The caller samples both values before the call and passes them in; a change in either one is a
// violation.
void Invariants::CheckTplAndFlag(const std::string& where, EFI_TPL tplBefore, bool flagBefore) {
  const EFI_TPL tpl = emu_.core().CurrentTpl();
  const bool flag = emu_.machine().InterruptsEnabled();
  if (tpl == tplBefore && flag == flagBefore) return;
  char text[160];
  std::snprintf(text, sizeof text, ": began at TPL %llu with interrupts %s, ended at TPL %llu with interrupts %s",
                static_cast<unsigned long long>(tplBefore), flagBefore ? "on" : "off",
                static_cast<unsigned long long>(tpl), flag ? "on" : "off");
  Fail("tpl", where + text);
}

void Invariants::CheckEnd(std::uint64_t ticksInLastStretch) {
  // Several faults of one kind fold into a single reported line, with the first one's text.
  for (const vemu::PlatformFault& fault : emu_.machine().Faults()) {
    Fail(fault.rule == vemu::FaultRule::kUnhandledInterrupt ? "vector" : "platform",
         std::string("platform fault (") + vemu::FaultRuleName(fault.rule) + "): " + fault.what);
  }

  const vemu::TickStatistics& s = emu_.Ticks().Statistics();
  // A span needs two ticks. The first tick's own report covers time before the span starts, so it
  // is left out of both the sum and the number of reports.
  if (s.count >= 2) {
    const std::uint64_t span = (s.last.trueTime - s.first.trueTime) / kPicosecondsPerUnit;
    const std::uint64_t reports = s.count - 1;
    const std::uint64_t slack = span / 1'000'000;
    // The subtraction is unsigned, so a very short span gets a lower bound of 0 instead of
    // wrapping. With a span of 1200000 units and 100 reports, slack is 1 and the bounds are
    // 1199996 and 1200104.
    const std::uint64_t low = span > 3 + slack ? span - 3 - slack : 0;
    const std::uint64_t high = span + reports + 3 + slack;
    if (s.reportedAfterFirst < low || s.reportedAfterFirst > high) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "the %llu reports after the first add up to %llu units of 100 ns, but %llu passed from the "
                    "first tick to the last (bound %llu to %llu)",
                    static_cast<unsigned long long>(reports), static_cast<unsigned long long>(s.reportedAfterFirst),
                    static_cast<unsigned long long>(span), static_cast<unsigned long long>(low),
                    static_cast<unsigned long long>(high));
      Fail("time", text);
    }
  }
  if (ticksInLastStretch == 0) Fail("live", "no tick reached the DXE core in the scenario's last stretch");
}

std::vector<std::string> Invariants::Violations() const {
  std::vector<std::string> out;
  // Walking order_ lists violations in the order they first occurred, where the map would sort
  // them by name.
  for (const std::string& name : order_) {
    const Found& f = found_.at(name);
    std::string line = name + ": " + f.first;
    if (f.more > 0) line += " (and at " + std::to_string(f.more) + " later check" + (f.more > 1 ? "s)" : ")");
    out.push_back(line);
  }
  return out;
}

}  // namespace explorer
