// Where the input domain is small enough, all of it: every 24-bit PM timer delta through
// MeasureElapsedTime and every period from 0 to just past the longest through
// SetTimerPeriod, each against an exact model in 128-bit integer (rational) arithmetic that
// shares nothing with the driver's fixed point. The driver's functions are called directly
// on one booted platform where nothing costs time, so no tick interferes.
#include "Machine/AcpiPmTimer.h"
#include "Machine/Pit8254.h"
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kPmHz = 3'579'545;         // PM timer ticks per second
constexpr std::uint64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
constexpr std::uint64_t kFixed = 46'869'689;         // the driver's constant, only for its bias
constexpr std::uint64_t kSpan = 1ULL << 24;

// Checks one report of `ticks` PM ticks: never below the true time ticks * 10^7 / 3579545,
// and above it by less than one unit plus the bias the rounded constant adds
// (ticks * (kFixed / 2^24 - 10^7 / 3579545)), which is below 0.2547 units at the longest
// delta; so every report is less than 1.255 units long.
::testing::AssertionResult ReportIsExact(std::uint64_t ticks, std::uint64_t reported) {
  const u128 trueScaled = u128(ticks) * kUnitsPerSecond;  // true time * kPmHz
  if (u128(reported) * kPmHz < trueScaled) {
    return ::testing::AssertionFailure() << ticks << " ticks reported short: " << reported;
  }
  // reported - true < 1 + bias  <=>  (reported - 1) < ticks * kFixed / 2^24
  if (reported != 0 && (u128(reported) - 1) * kSpan >= u128(ticks) * kFixed) {
    return ::testing::AssertionFailure() << ticks << " ticks reported a unit and the bias long: " << reported;
  }
  // reported - true < 251/200
  if (u128(reported) * kPmHz * 200 >= trueScaled * 200 + u128(251) * kPmHz) {
    return ::testing::AssertionFailure() << ticks << " ticks reported 1.255 units long or more: " << reported;
  }
  return ::testing::AssertionSuccess();
}

TEST(MeasureElapsedTimeExhaustive, EveryTwentyFourBitDeltaWithAndWithoutWrapIsNeverShortAndUnder1Point255UnitsLong) {
  vemu::Emulator emu(FrozenProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  vemu::AcpiPmTimer& timer = emu.machine().pmTimer();
  std::uint64_t failures = 0;

  // On the extended 32-bit counter, so that readings carry bits 24-31 as such a chipset's
  // do; only the low 24 bits may count.
  timer.SetExtended(true);

  // Without a wrap: reference 0, reading the delta; every other reading with 0x5A in bits
  // 24-31.
  for (std::uint64_t delta = 0; delta < kSpan && failures < 10; ++delta) {
    const std::uint32_t reading = std::uint32_t(delta) | ((delta & 1) != 0 ? 0u : 0x5A000000u);
    timer.SetCountNow(reading);
    mLastPmCount = 0;
    const std::uint64_t reported = MeasureElapsedTime();
    const bool ok = ReportIsExact(delta, reported) && (reported == 0) == (delta == 0) &&
                    mLastPmCount == (reported == 0 ? 0 : delta);
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "no wrap, delta " << delta << ": " << ReportIsExact(delta, reported).message() << " reported "
                    << reported << ", reference " << mLastPmCount;
    }
  }

  // Across the 24-bit wrap: the reference is a 24-bit count near the top. Odd deltas also
  // cross the counter's own 32-bit wrap (0xFF in bits 24-31 before, 0x00 after); even ones
  // go from 0x12 to 0x13 there.
  for (std::uint64_t delta = 1; delta < kSpan && failures < 10; ++delta) {
    const std::uint64_t reference = kSpan - 1 - ((delta - 1) >> 1);  // reference + delta >= 2^24
    const std::uint32_t high = (delta & 1) != 0 ? 0xFF000000u : 0x12000000u;
    const std::uint32_t reading = std::uint32_t(high + reference + delta);
    timer.SetCountNow(reading);
    mLastPmCount = reference;
    const std::uint64_t reported = MeasureElapsedTime();
    const bool ok = ReportIsExact(delta, reported) && reported != 0 && mLastPmCount == (reading & 0xFFFFFF);
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "wrap, delta " << delta << ": " << ReportIsExact(delta, reported).message() << " reported "
                    << reported << ", reference " << mLastPmCount;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// The 8254 side: the count nearest to period * 1.19318 (halves up), taken from the exact
// rational; a count above 65535 runs at 0 (65536 clocks), one below 2 (which mode 3 cannot
// run) at 2; the period recorded is the one requested, or for a clamped count the period that
// count runs, rounded: 549255 and 17.
struct PitModel {
  bool programmed;
  std::uint32_t divisor;  // 2..65536
  std::uint64_t recorded;
};

PitModel ModelFor(std::uint64_t period) {
  if (period == 0) return {false, 0, 0};
  const u128 numerator = u128(period) * 119318 * 2 + 1'000'000;  // (period * 0.119318 + 1/2) * 2 * 10^6
  const u128 count = numerator / 2'000'000;
  auto inEffect = [](std::uint64_t divisor) {
    return std::uint64_t((u128(divisor) * 1'000'000 * 2 + 119318) / (2 * 119318));
  };
  if (count > 65535) return {true, 65536, inEffect(65536)};
  if (count < 2) return {true, 2, inEffect(2)};
  return {true, std::uint32_t(count), period};
}

TEST(SetTimerPeriodExhaustive, EveryPeriodFromZeroTo549271ProgramsTheNearestCountBetween2And65536AndRecordsThePeriodInEffect) {
  vemu::Emulator emu(FrozenProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_EQ(ModelFor(1).recorded, 17u);
  ASSERT_EQ(ModelFor(549251).recorded, 549255u);
  vemu::Machine& machine = emu.machine();
  machine.SetPortLogging(true);

  std::vector<std::uint64_t> periods;
  for (std::uint64_t period = 0; period <= 549255 + 16; ++period) periods.push_back(period);
  for (std::uint64_t period : {1'000'000ULL, 1ULL << 32, 0xFFFFFFFFFFFFULL, ~0ULL}) periods.push_back(period);

  std::uint64_t failures = 0;
  for (std::uint64_t period : periods) {
    if (failures >= 10) break;
    machine.ClearLogs();
    ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, period), EFI_SUCCESS);
    const PitModel model = ModelFor(period);
    std::uint64_t recorded = ~0ULL;
    TimerDriverGetTimerPeriod(&mTimerProtocol, &recorded);
    const auto writes = PitWrites(emu);
    bool ok = recorded == model.recorded;
    if (model.programmed) {
      const std::uint32_t raw = model.divisor & 0xFFFF;
      ok = ok && writes.size() == 3 && writes[0] == std::pair<std::uint16_t, std::uint32_t>{0x43, 0x36} &&
           writes[1] == std::pair<std::uint16_t, std::uint32_t>{0x40, raw & 0xFF} &&
           writes[2] == std::pair<std::uint16_t, std::uint32_t>{0x40, raw >> 8} &&
           machine.pit().Channel(0).divisor == model.divisor;
    } else {
      ok = ok && writes.empty();
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "period " << period << ": recorded " << recorded << " (model " << model.recorded << "), "
                    << writes.size() << " writes, divisor " << machine.pit().Channel(0).divisor << " (model "
                    << model.divisor << ")";
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
