// When no tick handler could be hooked on IRQ0 (no CPU Architectural Protocol, GetVector
// failed, or the CPU protocol refused the handler), IRQ0 must never be unmasked: an IRQ0
// that nobody acknowledges stays in service and holds off every lower-priority interrupt.
// The timer services still record and program the 8254, and RegisterHandler tells the DXE
// core that no tick will come.
#include "Machine/Pic8259Pair.h"
#include "Protocols/PlatformProtocols.h"
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

constexpr vemu::Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;

struct NoHookCase {
  const char* name;
  void (*prepare)(vemu::Profile& profile);
  const char* service;  // the call to fail, or nullptr
  EFI_STATUS status;
  friend void PrintTo(const NoHookCase& c, std::ostream* os) { *os << c.name; }
};

void NoCpu(vemu::Profile& profile) { profile.cpuArch = false; }
void Nothing(vemu::Profile&) {}

const NoHookCase kNoHookCases[] = {
    {"NoCpuProtocol", NoCpu, nullptr, EFI_SUCCESS},
    {"GetVectorFailed", Nothing, "Legacy8259->GetVector", EFI_DEVICE_ERROR},
    {"HookRefused", Nothing, "Cpu->RegisterInterruptHandler", EFI_ALREADY_STARTED},
};

class TimerWithoutHook : public ::testing::TestWithParam<NoHookCase> {};

// IRQ0's mask bit is checked after every service call and port access the run makes: the
// 8259 call log must never show it unmasked, and the chip never has it open.
TEST_P(TimerWithoutHook, Irq0StaysMaskedWhateverPeriodIsSetAndRegisterHandlerIsUnsupported) {
  vemu::Profile profile;
  GetParam().prepare(profile);
  vemu::Emulator emu(profile);
  if (GetParam().service != nullptr) emu.faults().Fail(GetParam().service, 1, GetParam().status);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EnableIrq"), 0u);
  EXPECT_NE(emu.machine().pic().Mask() & 1, 0) << "IRQ0 unmasked at the end of the entry";

  // The DXE core learns at once that no tick will come.
  StartRecording(emu);
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_UNSUPPORTED);
  EXPECT_EQ(mNotifyFunction, nullptr);
  EXPECT_FALSE(emu.ConnectTimer());
  // The parameter tests still come first.
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, nullptr), EFI_INVALID_PARAMETER);

  // A period set later is recorded and programmed, but IRQ0 stays masked.
  for (std::uint64_t period : {10000ULL, 100000ULL, 0ULL, 20000ULL}) {
    SCOPED_TRACE(period);
    const std::size_t ports = emu.machine().PortLog().size();
    ASSERT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, period), EFI_SUCCESS);
    std::uint64_t recorded = 1;
    ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &recorded), EFI_SUCCESS);
    EXPECT_EQ(recorded, period);
    const auto writes = PitWrites(emu, ports);
    if (period == 0) {
      EXPECT_TRUE(writes.empty());
    } else {
      const std::uint32_t count = std::uint32_t((period * 119318 + 500000) / 1000000);
      EXPECT_EQ(writes, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                            {0x43, 0x36}, {0x40, count & 0xFF}, {0x40, count >> 8}}));
    }
    emu.Run(5 * kMs);
    EXPECT_NE(emu.machine().pic().Mask() & 1, 0);
  }
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EnableIrq"), 0u);
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);

  // No interrupt was taken at all, so none reached an empty vector.
  EXPECT_EQ(emu.machine().InterruptsDelivered(), 0u);
  EXPECT_EQ(vemu::PlatformProtocols::Current()->SpuriousInterrupts(), 0u);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt"), 0u);
  EXPECT_TRUE(gTicksSeen.empty());
}

INSTANTIATE_TEST_SUITE_P(EachCause, TimerWithoutHook, ::testing::ValuesIn(kNoHookCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
