// The IRQ0 tick handler and the elapsed-time measurement on the ACPI PM timer.
#include "Machine/AcpiPmTimer.h"
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

constexpr vemu::Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;

TEST(TimerTick, EndOfInterruptComesBeforeTheTickFunctionAtHighTpl) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.Run(10 * kMs);
  ASSERT_GE(gTicksSeen.size(), 9u);
  for (const auto& seen : gTicksSeen) {
    EXPECT_EQ(seen.lastService, "Legacy8259->EndOfInterrupt");
    EXPECT_EQ(seen.tpl, TPL_HIGH_LEVEL);
  }
  EXPECT_EQ(emu.core().CurrentTpl(), TPL_APPLICATION);
}

TEST(TimerTick, EachTickCostsOneTplRaiseOneEoiAndOneCounterRead) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.machine().SetPortLogging(true);
  const std::size_t calls = emu.Calls().size();
  emu.Run(50 * kMs);
  const std::size_t ticks = gTicksSeen.size();
  ASSERT_GE(ticks, 49u);
  // Nothing else: no allocation, no debug message, no other port.
  std::size_t other = 0;
  for (std::size_t i = calls; i < emu.Calls().size(); ++i) {
    const auto& s = emu.Calls()[i].service;
    other += !(s == "gBS->RaiseTPL" || s == "gBS->RestoreTPL" || s == "Legacy8259->EndOfInterrupt");
  }
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(CountCalls(emu, "gBS->RaiseTPL", calls), ticks);
  EXPECT_EQ(CountCalls(emu, "gBS->RestoreTPL", calls), ticks);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt", calls), ticks);
  EXPECT_EQ(PortReads(emu, kPmTimerPort), ticks);
  for (const auto& a : emu.machine().PortLog()) {
    EXPECT_TRUE(a.port == kPmTimerPort || a.port == 0x20 || a.port == 0xA0) << std::hex << a.port;
  }
}

TEST(TimerTick, NothingRegisteredAcknowledgesButReadsNoCounter) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  emu.machine().SetPortLogging(true);
  const std::uint64_t reference = mLastPmCount;
  const std::size_t calls = emu.Calls().size();
  emu.Run(20 * kMs);
  EXPECT_GE(CountCalls(emu, "Legacy8259->EndOfInterrupt", calls), 19u);
  EXPECT_EQ(PortReads(emu, kPmTimerPort), 0u);
  EXPECT_EQ(mLastPmCount, reference);
}

TEST(TimerTick, LateRegistrationFirstReportsTheWholeTimeSinceSeeding) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const std::uint64_t seed = mLastPmCount;
  emu.Run(1000 * kMs);  // about 1 s of ticks with nothing registered
  EXPECT_EQ(mLastPmCount, seed);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.Run(3 * kMs);
  ASSERT_GE(gTicksSeen.size(), 2u);
  EXPECT_EQ(gTicksSeen[0].time, UnitsForTicks(TicksBetween(seed, gTicksSeen[0].reference)));
  EXPECT_GT(gTicksSeen[0].time, 10'000'000u);  // more than 1 s, not one period
  EXPECT_NEAR(double(gTicksSeen[1].time), 10000.0, 20.0);
}

TEST(TimerTick, AGapBeyondTheCounterSpanIsReportedShortByWholeSpans) {
  // 6 s without a report: the 24-bit counter (4.687 s a turn) cannot tell one turn from none.
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const std::uint64_t seed = mLastPmCount;
  const vemu::Picoseconds seededAt = emu.machine().Now();
  emu.Run(6000 * kMs);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  const vemu::Picoseconds registeredAt = emu.machine().Now();
  emu.Run(2 * kMs);
  ASSERT_GE(gTicksSeen.size(), 1u);
  // The first tick comes within a period of the registration.
  const double trueUnits = double(registeredAt - seededAt) / 100'000.0 + 5'000.0;
  EXPECT_EQ(gTicksSeen[0].time, UnitsForTicks(TicksBetween(seed, gTicksSeen[0].reference)));
  const double span = double(1ULL << 24) * 1e7 / 3579545.0;  // one turn, in 100 ns units
  EXPECT_NEAR(double(gTicksSeen[0].time), trueUnits - span, 6'000.0);
}

struct MeasureCase {
  const char* name;
  std::uint32_t reference;
  std::uint32_t reading;
  std::uint64_t time;
};

// On a machine where nothing costs time the counter reads what it was set to, so each case
// places the reference and the reading exactly.
TEST(MeasureElapsedTime, WorkedValues) {
  const MeasureCase cases[] = {
      {"no movement", 0x123456, 0x123456, 0},
      {"one tick", 0x000010, 0x000011, 3},
      {"3579 ticks", 0x100000, 0x100000 + 3579, 9999},
      {"3580 ticks", 0x100000, 0x100000 + 3580, 10002},
      {"one second", 0x000000, 3579545, 10000001},
      {"longest gap", 0x000000, 0xFFFFFF, 46869687},
      {"longest gap across the wrap", 0x800000, 0x7FFFFF, 46869687},
      {"wrap", 0xFFFF00, 0x000100, 1431},
      {"wrap one second", 0xFFFFFF, 3579544, 10000001},
  };
  vemu::Emulator emu(FrozenProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu.machine().pmTimer().SetCountNow(c.reading);
    mLastPmCount = c.reference;
    EXPECT_EQ(MeasureElapsedTime(), c.time);
    // A zero report keeps the reference; any other moves it to the value read.
    EXPECT_EQ(mLastPmCount, c.time == 0 ? c.reference : c.reading);
  }
}

TEST(MeasureElapsedTime, AnyMovementReportsAtLeastThreeUnits) {
  for (std::uint64_t ticks : {1ULL, 2ULL, 3ULL, 0xFFFFFEULL}) {
    EXPECT_GE(UnitsForTicks(ticks), 3u) << ticks;
  }
  vemu::Emulator emu(FrozenProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  for (std::uint32_t ticks = 1; ticks <= 40; ++ticks) {
    emu.machine().pmTimer().SetCountNow(0x200000 + ticks);
    mLastPmCount = 0x200000;
    const std::uint64_t time = MeasureElapsedTime();
    EXPECT_GE(time, 3u) << ticks;
    EXPECT_GE(time * 3579545ULL, ticks * 10'000'000ULL) << "rounded down at " << ticks;
  }
}

TEST(TimerTick, ZeroTimeIsHandedOnAndKeepsTheReference) {
  vemu::Emulator emu(FrozenProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  const std::uint64_t reference = mLastPmCount;
  ASSERT_EQ(emu.machine().pmTimer().Count(), reference);  // the frozen counter has not moved
  // Soft and direct hardware ticks take the same path; neither sees any movement here.
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  TimerTickHandler(0x68, EFI_SYSTEM_CONTEXT{nullptr});
  ASSERT_EQ(gTicksSeen.size(), 2u);
  EXPECT_EQ(gTicksSeen[0].time, 0u);
  EXPECT_EQ(gTicksSeen[1].time, 0u);
  EXPECT_EQ(mLastPmCount, reference);
}

// A chipset with the extended 32-bit PM timer: only the low 24 bits count, for the seed and
// for every tick, so the timer's own 32-bit wrap is one more 24-bit wrap and nothing else.
TEST(TimerTick, AnExtendedPmTimerIsReadAsItsLowTwentyFourBitsAcrossItsThirtyTwoBitWrap) {
  vemu::Emulator emu;
  emu.machine().pmTimer().SetExtended(true);
  // About 8 ms before the 32-bit wrap; the boot takes a little over 1 ms of it.
  emu.machine().pmTimer().SetCountNow(0xFFFFFFFFu - 30000u);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_LE(mLastPmCount, 0xFFFFFFu) << "the seed keeps bits 24-31";
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(20 * kMs);
  const auto& ticks = emu.Ticks();
  ASSERT_GE(ticks.size(), 19u);
  EXPECT_LT(emu.machine().pmTimer().Count(), 0x10000000u) << "the run crossed the 32-bit wrap";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    ASSERT_NEAR(double(ticks[i].reported), double(ticks[i].trueTime - ticks[i - 1].trueTime) / 100'000.0, 10.0) << i;
  }
  EXPECT_LE(mLastPmCount, 0xFFFFFFu);
}

TEST(TimerTick, TicksOverALongRunAddUpToTrueTime) {
  // Two wraps of the 24-bit counter fall inside the run.
  vemu::Profile profile;
  profile.pmTimerStart = 0xF00000;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(12 * vemu::kPicosecondsPerSecond);
  const auto& ticks = emu.Ticks();
  // 8254 at 1193 counts of 1.193182 MHz: one tick per 0.99985 ms.
  ASSERT_NEAR(double(ticks.size()), 12.0e3 / 0.99985, 3.0);
  // From the first tick to the last, reported time and true time agree to within the
  // round-up of each report (under one unit each) and a PM tick at either end.
  std::uint64_t reported = 0;
  for (std::size_t i = 1; i < ticks.size(); ++i) reported += ticks[i].reported;
  const double trueUnits = double(ticks.back().trueTime - ticks.front().trueTime) / 100'000.0;
  EXPECT_GE(double(reported), trueUnits - 6.0);
  EXPECT_LE(double(reported), trueUnits + double(ticks.size()) + 6.0);
  // No report is a whole wrap short or long.
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    ASSERT_NEAR(double(ticks[i].reported), double(ticks[i].trueTime - ticks[i - 1].trueTime) / 100'000.0, 10.0) << i;
  }
}

TEST(TimerTick, LostTicksAreMadeUpByTheNextReport) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.Run(3 * kMs);
  const std::size_t before = gTicksSeen.size();
  // Interrupts off for 10 ms: the 8254's edges find IRQ0 still pending and are lost.
  emu.machine().DisableInterrupts();
  emu.machine().Spend(10 * kMs);
  emu.machine().EnableInterrupts();
  emu.Run(3 * kMs);
  ASSERT_GT(gTicksSeen.size(), before);
  EXPECT_GT(gTicksSeen[before].time, 90'000u);
  std::uint64_t previous = gTicksSeen[0].reference;
  for (std::size_t i = 1; i < gTicksSeen.size(); ++i) {
    EXPECT_EQ(gTicksSeen[i].time, UnitsForTicks(TicksBetween(previous, gTicksSeen[i].reference)));
    previous = gTicksSeen[i].reference;
  }
}

}  // namespace
