// The driver built with assertions off: the lookup that only feeds an assertion is not made.
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

// Boots the driver in two unusual settings, a timer protocol already installed and no CPU
// protocol, and checks through the call list and boot log that assertion-only work is gone while
// error handling stays.
TEST(TimerInitializeNoAssert, NoLookupOfAnExistingTimerProtocol) {
  vemu::Emulator emu;
  static EFI_TIMER_ARCH_PROTOCOL other{};
  EFI_HANDLE otherHandle = nullptr;
  const EFI_GUID timerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
  // Has to precede the boot, so that a lookup during initialisation would have found it.
  ASSERT_EQ(emu.core().InstallProtocol(&otherHandle, timerGuid, &other), EFI_SUCCESS);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(FindCall(emu, "gBS->LocateProtocol", "EFI_TIMER_ARCH_PROTOCOL"), std::string::npos);
  EXPECT_EQ(CountLogLines(emu, "already installed in database"), 0u);
  // Step 4 is then the first call of the initialisation.
  const std::size_t cpu = FindCall(emu, "gBS->LocateProtocol", "EFI_CPU_ARCH_PROTOCOL");
  ASSERT_NE(cpu, std::string::npos);
  EXPECT_NE(FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_TIMER_ARCH_PROTOCOL", cpu), std::string::npos);
  // The foreign instance and the driver's own: the existing one does not stop the installation.
  EXPECT_EQ(emu.core().Protocols(timerGuid).size(), 2u);
}

TEST(TimerInitializeNoAssert, FailuresAreNotReportedButStillHandled) {
  vemu::Profile profile;
  profile.cpuArch = false;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountLogLines(emu, "!EFI_ERROR (Status)"), 0u);
  EXPECT_EQ(mCpuArch, nullptr);
  // With mCpuArch null, registration is refused with a status.
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_UNSUPPORTED);
  // The closing log line shows that initialisation ran to its end despite the failed lookup.
  EXPECT_NE(FindLogLine(emu, "TimerDriverInitialize() End"), std::string::npos);
}

}  // namespace
