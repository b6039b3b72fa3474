// The four timer services and the 8254 programming, on the emulator after a normal boot.
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

#include "Machine/Pic8259Pair.h"
#include "Machine/Pit8254.h"
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

class TimerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_.machine().SetPortLogging(true);
    ASSERT_EQ(emu_.BootLinkedDriver(), EFI_SUCCESS);
    StartRecording(emu_);
  }
  // Puts the next hardware tick about 55 ms away, so a few service calls see none.
  void Quiet() { ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 549250), EFI_SUCCESS); }

  vemu::Emulator emu_;
};

TEST(TimerProtocolLayout, InstanceBytesAreTheFourServicesInProtocolOrder) {
  static_assert(sizeof(mTimerProtocol) == 32);
  unsigned char bytes[32];
  std::memcpy(bytes, &mTimerProtocol, sizeof bytes);
  const void* expected[4] = {reinterpret_cast<const void*>(&TimerDriverRegisterHandler),
                             reinterpret_cast<const void*>(&TimerDriverSetTimerPeriod),
                             reinterpret_cast<const void*>(&TimerDriverGetTimerPeriod),
                             reinterpret_cast<const void*>(&TimerDriverGenerateSoftInterrupt)};
  for (int slot = 0; slot < 4; ++slot) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[slot * 8 + b];  // little-endian
    EXPECT_EQ(word, reinterpret_cast<std::uint64_t>(expected[slot])) << "slot " << slot;
  }
}

TEST(TimerRegisterHandlerUnlocated, ParameterTestsComeBeforeTheMissingProtocols) {
  // Fresh module: neither protocol located.
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_UNSUPPORTED);
  EXPECT_EQ(mNotifyFunction, nullptr);
  mNotifyFunction = RecordTick;
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, OtherTick), EFI_ALREADY_STARTED);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(mNotifyFunction, RecordTick);
}

TEST_F(TimerServices, RegisterHandlerMovesBetweenNoneAndRegistered) {
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, OtherTick), EFI_ALREADY_STARTED);
  EXPECT_EQ(mNotifyFunction, RecordTick);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mNotifyFunction, nullptr);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, OtherTick), EFI_SUCCESS);
  EXPECT_EQ(mNotifyFunction, OtherTick);
}

struct PeriodCase {
  std::uint64_t period;
  int count;                // programmed count, -1: no 8254 write
  std::uint64_t recorded;   // what GetTimerPeriod answers afterwards
};

TEST_F(TimerServices, SetTimerPeriodProgramsTheRoundedCountAndRecordsThePeriodInEffect) {
  const PeriodCase cases[] = {
      {10000, 1193, 10000},   // 0x04A9
      {100000, 11932, 100000},
      {549250, 65535, 549250},
      {549251, 0, 549255},    // too long: 65536 clocks, the longest period
      {~0ULL, 0, 549255},     // however large
      {549255, 0, 549255},    // the recorded longest period asked for again
      // Mode 3 needs a count of at least 2: whatever rounds below it runs at count 2,
      // whose period (16.76 units) is recorded rounded.
      {12, 2, 17},            // rounds to count 1
      {5, 2, 17},
      {4, 2, 17},             // would round to count 0 (the longest)
      {1, 2, 17},
      {13, 2, 13},            // the first period that rounds to count 2 itself
      {17, 2, 17},            // the recorded shortest period asked for again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    const std::size_t ports = emu_.machine().PortLog().size();
    const std::size_t calls = emu_.Calls().size();
    ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, c.period), EFI_SUCCESS);
    auto writes = PitWrites(emu_, ports);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], (std::pair<std::uint16_t, std::uint32_t>{0x43, 0x36}));
    EXPECT_EQ(writes[1], (std::pair<std::uint16_t, std::uint32_t>{0x40, std::uint32_t(c.count & 0xFF)}));
    EXPECT_EQ(writes[2], (std::pair<std::uint16_t, std::uint32_t>{0x40, std::uint32_t(c.count >> 8)}));
    // IRQ0 unmasked after the count is in, on every non-zero call.
    std::size_t enable = FindCall(emu_, "Legacy8259->EnableIrq", "", calls);
    ASSERT_NE(enable, std::string::npos);
    EXPECT_EQ(emu_.Calls()[enable].detail, "IRQ0, edge");
    EXPECT_GT(emu_.Calls()[enable].time, emu_.machine().PortLog()[ports].time);
    EXPECT_EQ(CountCalls(emu_, "Legacy8259->DisableIrq", calls), 0u);
    std::uint64_t got = 0;
    ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &got), EFI_SUCCESS);
    EXPECT_EQ(got, c.recorded);
  }
}

TEST_F(TimerServices, ThePeriodInEffectIsWhatTheCounterRuns) {
  // With count 0 the 8254 divides by 65536: ticks come about 54.9 ms apart, as recorded.
  ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 1'000'000), EFI_SUCCESS);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu_.Run(vemu::kPicosecondsPerSecond / 2);
  ASSERT_GE(gTicksSeen.size(), 8u);
  std::uint64_t period = 0;
  TimerDriverGetTimerPeriod(&mTimerProtocol, &period);
  for (std::size_t i = 1; i < gTicksSeen.size(); ++i) {
    EXPECT_NEAR(double(gTicksSeen[i].time), double(period), 10.0) << i;
  }
}

TEST_F(TimerServices, SetTimerPeriodZeroMasksIrq0AndLeavesThe8254Alone) {
  const std::size_t ports = emu_.machine().PortLog().size();
  const std::size_t calls = emu_.Calls().size();
  ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 0), EFI_SUCCESS);
  EXPECT_TRUE(PitWrites(emu_, ports).empty());
  EXPECT_EQ(CountCalls(emu_, "Legacy8259->DisableIrq", calls), 1u);
  EXPECT_EQ(CountCalls(emu_, "Legacy8259->EnableIrq", calls), 0u);
  std::uint64_t got = 1;
  ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &got), EFI_SUCCESS);
  EXPECT_EQ(got, 0u);
  // Masked: no tick arrives any more.
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu_.Run(20 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_TRUE(gTicksSeen.empty());
}

// A tick function that makes an event notification set another period from inside the
// tick handler's RestoreTPL, the way a DXE core timer event may.
constexpr std::uint64_t kOuterPeriod = 20000;   // count 2386 = 0x0952
constexpr std::uint64_t kNestedPeriod = 30000;  // count 3580 = 0x0DFC
EFI_EVENT gNestEvent = nullptr;
bool gNestArmed = false;
bool gNestRan = false;

VOID EFIAPI NestNotify(EFI_EVENT, VOID*) {
  gNestRan = true;
  TimerDriverSetTimerPeriod(&mTimerProtocol, kNestedPeriod);
}

VOID EFIAPI NestTick(UINT64) {
  if (gNestArmed) {
    gNestArmed = false;
    gBS->SignalEvent(gNestEvent);
  }
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> Triple(std::uint32_t count) {
  return {{0x43, 0x36}, {0x40, count & 0xFF}, {0x40, count >> 8}};
}

// An IRQ0 is pending when the call starts (interrupts were off across an edge and have just
// been switched on): it is taken at the first moment the call lets it in. The call's three
// port writes and its record come whole, the nested call's after them, and the period
// recorded last is the one the counter runs.
TEST_F(TimerServices, ATickCannotSplitSetTimerPeriodsWritesOrItsRecord) {
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NestNotify, nullptr, &gNestEvent), EFI_SUCCESS);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, NestTick), EFI_SUCCESS);
  vemu::Machine& machine = emu_.machine();
  machine.DisableInterrupts();
  machine.Spend(2 * vemu::kPicosecondsPerSecond / 1000);
  ASSERT_TRUE(machine.pic().IrqRequested(0));
  machine.EnableInterrupts();

  gNestArmed = true;
  gNestRan = false;
  const std::size_t ports = machine.PortLog().size();
  const std::size_t calls = emu_.Calls().size();
  ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, kOuterPeriod), EFI_SUCCESS);
  // No TPL was raised by the service itself.
  EXPECT_EQ(CountCalls(emu_, "gBS->RaiseTPL", calls) - (gNestRan ? 1 : 0), 0u);
  machine.Spend(0);  // takes the interrupt if it is still pending
  ASSERT_TRUE(gNestRan);

  auto expected = Triple(2386);
  for (const auto& write : Triple(3580)) expected.push_back(write);
  EXPECT_EQ(PitWrites(emu_, ports), expected);
  std::uint64_t recorded = 0;
  ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &recorded), EFI_SUCCESS);
  EXPECT_EQ(recorded, kNestedPeriod);
  EXPECT_EQ(machine.pit().Channel(0).divisor, 3580u);
  EXPECT_TRUE(machine.InterruptsEnabled());
  gBS->CloseEvent(gNestEvent);
}

// The interrupt state is given back as the caller had it.
TEST_F(TimerServices, SetTimerPeriodRestoresTheCallersInterruptState) {
  for (bool enabled : {false, true, false}) {
    for (std::uint64_t period : {0ULL, 10000ULL}) {
      if (enabled) {
        emu_.machine().EnableInterrupts();
      } else {
        emu_.machine().DisableInterrupts();
      }
      ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, period), EFI_SUCCESS);
      EXPECT_EQ(emu_.machine().InterruptsEnabled(), enabled) << period;
    }
  }
  emu_.machine().EnableInterrupts();
}

TEST_F(TimerServices, GetTimerPeriodRejectsANullPointer) {
  EXPECT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, nullptr), EFI_INVALID_PARAMETER);
  std::uint64_t got = 0;
  ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &got), EFI_SUCCESS);
  EXPECT_EQ(got, 10000u);
}

// The debug messages of the service raise and restore the TPL too (to learn it), so the
// service's own raise is counted against a masked call, which makes none.
TEST_F(TimerServices, SoftInterruptRaisesTheTplOnlyWhenIrq0IsEnabled) {
  Quiet();
  const std::uint64_t reference = mLastPmCount;
  ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 0), EFI_SUCCESS);
  std::size_t calls = emu_.Calls().size();
  const std::size_t ports = emu_.machine().PortLog().size();
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu_, "Legacy8259->GetMask", calls), 1u);
  const std::size_t maskedRaises = CountCalls(emu_, "gBS->RaiseTPL", calls);
  const std::size_t maskedRestores = CountCalls(emu_, "gBS->RestoreTPL", calls);

  // Enabled, no tick function: one raise and one restore more, and still no counter read.
  Quiet();
  calls = emu_.Calls().size();
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu_, "gBS->RaiseTPL", calls), maskedRaises + 1);
  EXPECT_EQ(CountCalls(emu_, "gBS->RestoreTPL", calls), maskedRestores + 1);
  EXPECT_EQ(CountCalls(emu_, "Legacy8259->EndOfInterrupt", calls), 0u);
  EXPECT_EQ(PortReads(emu_, kPmTimerPort, ports), 0u);
  EXPECT_EQ(mLastPmCount, reference);
  EXPECT_EQ(CountLogLines(emu_, "TimerDriverGenerateSoftInterrupt() Start"), 2u);
  EXPECT_EQ(CountLogLines(emu_, "TimerDriverGenerateSoftInterrupt() End"), 2u);
}

TEST_F(TimerServices, SoftInterruptWithIrq0MaskedCallsNoTickFunction) {
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 0), EFI_SUCCESS);
  const std::size_t ports = emu_.machine().PortLog().size();
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  EXPECT_EQ(PortReads(emu_, kPmTimerPort, ports), 0u);
  EXPECT_TRUE(gTicksSeen.empty());
}

TEST_F(TimerServices, SoftInterruptMeasuresAtHighTplWithoutEoiOr8254) {
  Quiet();
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  const std::uint64_t reference = mLastPmCount;
  const std::size_t calls = emu_.Calls().size();
  const std::size_t ports = emu_.machine().PortLog().size();
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  ASSERT_EQ(gTicksSeen.size(), 1u);
  EXPECT_EQ(gTicksSeen[0].tpl, TPL_HIGH_LEVEL);
  EXPECT_EQ(gTicksSeen[0].time, UnitsForTicks(TicksBetween(reference, gTicksSeen[0].reference)));
  EXPECT_EQ(CountCalls(emu_, "Legacy8259->EndOfInterrupt", calls), 0u);
  EXPECT_TRUE(PitWrites(emu_, ports).empty());
  EXPECT_EQ(PortReads(emu_, kPmTimerPort, ports), 1u);
}

TEST_F(TimerServices, SoftInterruptSplitsTheTimeBetweenHardwareTicks) {
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  const std::uint64_t seed = mLastPmCount;
  emu_.Run(5 * vemu::kPicosecondsPerSecond / 1000 + 300 * vemu::kPicosecondsPerMicrosecond);
  const std::size_t before = gTicksSeen.size();
  ASSERT_GE(before, 4u);
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  ASSERT_EQ(gTicksSeen.size(), before + 1);
  emu_.Run(3 * vemu::kPicosecondsPerSecond / 1000);
  ASSERT_GE(gTicksSeen.size(), before + 3);
  // Every report, soft or not, is the time from the previous reference to its own.
  std::uint64_t previous = seed;
  for (const auto& seen : gTicksSeen) {
    EXPECT_EQ(seen.time, UnitsForTicks(TicksBetween(previous, seen.reference)));
    previous = seen.reference;
  }
  // The hardware tick after the soft one reports only the part after it.
  EXPECT_LT(gTicksSeen[before + 1].time, 10000u);
  EXPECT_LT(gTicksSeen[before].time + gTicksSeen[before + 1].time, 10000u + 10u);
}

TEST_F(TimerServices, FailedGetMaskIsReportedAndDeliversNothing) {
  Quiet();
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu_.faults().Fail("Legacy8259->GetMask", 0, EFI_DEVICE_ERROR);
  const std::size_t ports = emu_.machine().PortLog().size();
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  EXPECT_TRUE(gTicksSeen.empty());
  EXPECT_EQ(PortReads(emu_, kPmTimerPort, ports), 0u);
  EXPECT_GE(CountLogLines(emu_, "ASSERT_EFI_ERROR (Status = Device Error)"), 1u);
  EXPECT_GE(CountLogLines(emu_, "!EFI_ERROR (Status)"), 1u);
  EXPECT_EQ(CountLogLines(emu_, "TimerDriverGenerateSoftInterrupt() End"), 1u);
}

// A GetMask that writes a mask saying IRQ0 is enabled and then fails: what it wrote is not
// believed, and nothing is delivered.
EFI_STATUS EFIAPI WriteEnabledThenFail(EFI_LEGACY_8259_PROTOCOL*, UINT16* legacyMask, UINT16* legacyEdgeLevel,
                                       UINT16* protectedMask, UINT16* protectedEdgeLevel) {
  for (UINT16* out : {legacyMask, legacyEdgeLevel, protectedMask, protectedEdgeLevel})
    if (out != nullptr) *out = 0;
  return EFI_DEVICE_ERROR;
}

TEST_F(TimerServices, GetMaskThatWritesAnEnabledMaskAndFailsDeliversNothing) {
  Quiet();
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  const auto original = mLegacy8259->GetMask;
  mLegacy8259->GetMask = WriteEnabledThenFail;
  const std::size_t ports = emu_.machine().PortLog().size();
  const std::uint64_t reference = mLastPmCount;
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  mLegacy8259->GetMask = original;
  EXPECT_TRUE(gTicksSeen.empty());
  EXPECT_EQ(PortReads(emu_, kPmTimerPort, ports), 0u);
  EXPECT_EQ(mLastPmCount, reference);
  EXPECT_GE(CountLogLines(emu_, "ASSERT_EFI_ERROR (Status = Device Error)"), 1u);
}

}  // namespace
