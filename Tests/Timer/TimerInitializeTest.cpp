// TimerDriverInitialize: the order of its firmware calls, the guarantees that order carries,
// and what it does when the platform fails it.
#include <algorithm>

#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

const EFI_GUID kTimerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;

// The calls of the initialisation that the test follows, by service and protocol name.
std::vector<std::string> InitCalls(const vemu::Emulator& emu, std::size_t from) {
  static const std::vector<std::string> followed = {
      "Legacy8259->DisableIrq", "Legacy8259->GetVector", "Cpu->RegisterInterruptHandler", "Legacy8259->EnableIrq"};
  std::vector<std::string> out;
  const auto& calls = emu.Calls();
  for (std::size_t i = from; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.service == "gBS->LocateProtocol") {
      for (const char* name : {"EFI_TIMER_ARCH_PROTOCOL", "EFI_CPU_ARCH_PROTOCOL", "EFI_LEGACY_8259_PROTOCOL"}) {
        if (c.detail.find(name) != std::string::npos) out.push_back(std::string("LocateProtocol ") + name);
      }
    } else if (c.service == "gBS->InstallMultipleProtocolInterfaces" &&
               c.detail.find("EFI_TIMER_ARCH_PROTOCOL") != std::string::npos) {
      out.push_back("InstallMultipleProtocolInterfaces EFI_TIMER_ARCH_PROTOCOL");
    } else if (std::find(followed.begin(), followed.end(), c.service) != followed.end()) {
      out.emplace_back(c.service);
    }
  }
  return out;
}

std::size_t InitStart(const vemu::Emulator& emu) { return FindCall(emu, "gBS->LocateProtocol", "EFI_TIMER_ARCH_PROTOCOL"); }

bool TimerInstalled(vemu::Emulator& emu) {
  for (auto& [handle, interface] : emu.core().Protocols(kTimerGuid)) {
    if (interface == &mTimerProtocol && handle == mTimerHandle && handle != nullptr) return true;
  }
  return false;
}

TEST(TimerInitialize, FirmwareCallsComeInStepOrder) {
  vemu::Emulator emu;
  emu.machine().SetPortLogging(true);
  emu.machine().SetMmioLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const std::size_t start = InitStart(emu);
  ASSERT_NE(start, std::string::npos);
  const std::vector<std::string> expected = {
      "LocateProtocol EFI_TIMER_ARCH_PROTOCOL",
      "LocateProtocol EFI_CPU_ARCH_PROTOCOL",
      "LocateProtocol EFI_LEGACY_8259_PROTOCOL",
      "Legacy8259->DisableIrq",
      "Legacy8259->GetVector",
      "Cpu->RegisterInterruptHandler",
      "Legacy8259->EnableIrq",
      "InstallMultipleProtocolInterfaces EFI_TIMER_ARCH_PROTOCOL",
  };
  EXPECT_EQ(InitCalls(emu, start), expected);
  EXPECT_TRUE(TimerInstalled(emu));
  std::uint64_t period = 0;
  ASSERT_EQ(TimerDriverGetTimerPeriod(&mTimerProtocol, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 10000u);
  EXPECT_EQ(mPchPmioBase, 0x500);
  EXPECT_NE(mCpuArch, nullptr);
  EXPECT_NE(mLegacy8259, nullptr);
  EXPECT_EQ(mNotifyFunction, nullptr);
  const auto count = PortWrites(emu, 0x40);
  ASSERT_GE(count.size(), 2u);
  EXPECT_EQ(count[count.size() - 2], 0xA9u);
  EXPECT_EQ(count[count.size() - 1], 0x04u);
  EXPECT_NE(FindLogLine(emu, "TimerDriverInitialize() Start"), std::string::npos);
  EXPECT_NE(FindLogLine(emu, "TimerDriverInitialize() End"), std::string::npos);
  EXPECT_EQ(CountLogLines(emu, "already installed in database"), 0u);
}

TEST(TimerInitialize, OrderKeepsIrq0OffAnEmptyVectorAndSeedsBeforePublishing) {
  vemu::Emulator emu;
  emu.machine().SetPortLogging(true);
  emu.machine().SetMmioLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto& calls = emu.Calls();
  const std::size_t start = InitStart(emu);
  const std::size_t locate8259 = FindCall(emu, "gBS->LocateProtocol", "EFI_LEGACY_8259_PROTOCOL", start);
  const std::size_t mask = FindCall(emu, "Legacy8259->DisableIrq", "", start);
  const std::size_t hook = FindCall(emu, "Cpu->RegisterInterruptHandler", "", start);
  const std::size_t unmask = FindCall(emu, "Legacy8259->EnableIrq", "", start);
  const std::size_t install = FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_TIMER_ARCH_PROTOCOL", start);
  ASSERT_TRUE(locate8259 < mask && mask < hook && hook < unmask && unmask < install);

  // The PM base is read from the PMC (0:31:2 register 0x40) after the protocol lookups and
  // before IRQ0 is touched.
  bool pmBaseRead = false;
  for (const auto& a : emu.machine().MmioLog()) {
    if (!a.write && a.address >= 0x800FA040 && a.address < 0x800FA044 && a.time > calls[locate8259].time &&
        a.time < calls[mask].time) {
      pmBaseRead = true;
    }
  }
  EXPECT_TRUE(pmBaseRead);

  // IRQ0 is masked before its handler is registered and unmasked only after: no tick is
  // acknowledged before the hook.
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt"), CountCalls(emu, "Legacy8259->EndOfInterrupt", hook));

  // The count goes to the 8254 between the hook and the unmasking; the seeding read comes
  // after the 8254 runs and before the protocol is visible, and is the reference kept.
  std::vector<vemu::PortAccess> pit, seed;
  for (const auto& a : emu.machine().PortLog()) {
    if (a.time < calls[start].time) continue;
    if (a.write && a.port >= 0x40 && a.port <= 0x43) pit.push_back(a);
    if (!a.write && a.port == kPmTimerPort && a.time < calls[install].time) seed.push_back(a);
  }
  ASSERT_EQ(pit.size(), 3u);
  EXPECT_GT(pit.front().time, calls[hook].time);
  EXPECT_LT(pit.back().time, calls[unmask].time);
  ASSERT_EQ(seed.size(), 1u);
  EXPECT_GT(seed[0].time, calls[unmask].time);
  EXPECT_EQ(seed[0].value & 0xFFFFFF, mLastPmCount);

  // Published last: after the installation only the closing message (its record and the
  // TPL probe) and acknowledged ticks follow.
  for (std::size_t i = install + 1; i < calls.size(); ++i) {
    const auto& s = calls[i].service;
    EXPECT_TRUE(s == "StatusCode->ReportStatusCode" || s == "gBS->RaiseTPL" || s == "gBS->RestoreTPL" ||
                s == "gBS->AllocatePool" || s == "gBS->FreePool" || s == "Legacy8259->EndOfInterrupt")
        << s;
  }
}

TEST(TimerInitialize, AnExistingTimerProtocolIsReportedAndOursGoesOnANewHandle) {
  vemu::Emulator emu;
  static EFI_TIMER_ARCH_PROTOCOL other{};
  EFI_HANDLE otherHandle = nullptr;
  ASSERT_EQ(emu.core().InstallProtocol(&otherHandle, kTimerGuid, &other), EFI_SUCCESS);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountLogLines(emu, "&gEfiTimerArchProtocolGuid already installed in database"), 1u);
  EXPECT_EQ(emu.core().Protocols(kTimerGuid).size(), 2u);
  EXPECT_TRUE(TimerInstalled(emu));
  EXPECT_NE(mTimerHandle, otherHandle);
}

TEST(TimerInitialize, WithoutTheCpuProtocolNothingIsHookedAndRegisterHandlerIsUnsupported) {
  vemu::Profile profile;
  profile.cpuArch = false;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(mCpuArch, nullptr);
  EXPECT_EQ(CountCalls(emu, "Cpu->RegisterInterruptHandler"), 0u);
  EXPECT_GE(CountLogLines(emu, "!EFI_ERROR (Status)"), 1u);
  // Nothing could take IRQ0: it stays masked and the timer off.
  EXPECT_EQ(CountCalls(emu, "Legacy8259->DisableIrq"), 1u);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EnableIrq"), 0u);
  EXPECT_EQ(mTimerPeriod, 0u);
  EXPECT_TRUE(TimerInstalled(emu));
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_UNSUPPORTED);
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);  // no crash, nothing to deliver to
}

TEST(TimerInitialize, WithoutThe8259ProtocolNoCallGoesThroughIt) {
  vemu::Profile profile;
  profile.legacy8259 = false;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(mLegacy8259, nullptr);
  for (const auto& c : emu.Calls()) EXPECT_EQ(c.service.rfind("Legacy8259->", 0), std::string::npos) << c.service;
  EXPECT_EQ(CountCalls(emu, "Cpu->RegisterInterruptHandler"), 0u);
  EXPECT_TRUE(TimerInstalled(emu));
  EXPECT_EQ(mTimerPeriod, 0u);
  EXPECT_TRUE(PitWrites(emu).empty());
  EXPECT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_UNSUPPORTED);
  // The services still answer without calling through the missing protocol.
  EXPECT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 0), EFI_SUCCESS);
  EXPECT_EQ(TimerDriverSetTimerPeriod(&mTimerProtocol, 20000), EFI_SUCCESS);
  EXPECT_EQ(TimerDriverGenerateSoftInterrupt(&mTimerProtocol), EFI_SUCCESS);
  TimerTickHandler(0x68, EFI_SYSTEM_CONTEXT{nullptr});
}

TEST(TimerInitialize, WithoutAPmBaseNoCounterIsReadAndTicksReportThePeriod) {
  vemu::Profile profile;
  profile.pmcVendorId = 0xFFFF;  // no power management controller at 0:31:2
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(mPchPmioBase, 0);
  EXPECT_EQ(CountLogLines(emu, "mPchPmioBase != 0"), 1u);
  EXPECT_TRUE(TimerInstalled(emu));
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  ASSERT_GE(gTicksSeen.size(), 4u);
  for (const auto& seen : gTicksSeen) EXPECT_EQ(seen.time, 10000u);
  // Port 8 (base 0 + 8) belongs to the DMA controller: never read.
  EXPECT_EQ(PortReads(emu, 0x08), 0u);
}

TEST(TimerInitialize, FailedGetVectorIsReportedAndNothingIsHookedOnVectorZero) {
  vemu::Emulator emu;
  emu.faults().Fail("Legacy8259->GetVector", 0, EFI_DEVICE_ERROR);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "Cpu->RegisterInterruptHandler"), 0u);
  EXPECT_GE(CountLogLines(emu, "ASSERT_EFI_ERROR (Status = Device Error)"), 1u);
  EXPECT_TRUE(TimerInstalled(emu));
  // Not hooked, so not unmasked: the timer stays off until someone sets a period.
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EnableIrq"), 0u);
  EXPECT_EQ(mTimerPeriod, 0u);
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt"), 0u);
  EXPECT_EQ(emu.machine().SpuriousInterrupts(), 0u);
}

// The 8254 is still started at the default period, but IRQ0 is not unmasked: no handler
// would acknowledge it (the other ways to end up without a hook: TimerNoHookTest).
TEST(TimerInitialize, FailedHookIsReportedAndTheProtocolStillInstalled) {
  vemu::Emulator emu;
  emu.faults().Fail("Cpu->RegisterInterruptHandler", 0, EFI_ALREADY_STARTED);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_GE(CountLogLines(emu, "ASSERT_EFI_ERROR (Status = Already started)"), 1u);
  const std::size_t start = InitStart(emu);
  const std::vector<std::string> expected = {
      "LocateProtocol EFI_TIMER_ARCH_PROTOCOL",
      "LocateProtocol EFI_CPU_ARCH_PROTOCOL",
      "LocateProtocol EFI_LEGACY_8259_PROTOCOL",
      "Legacy8259->DisableIrq",
      "Legacy8259->GetVector",
      "Cpu->RegisterInterruptHandler",
      "InstallMultipleProtocolInterfaces EFI_TIMER_ARCH_PROTOCOL",
  };
  EXPECT_EQ(InitCalls(emu, start), expected);
  EXPECT_TRUE(TimerInstalled(emu));
  EXPECT_EQ(mTimerPeriod, 10000u);
  const auto count = PortWrites(emu, 0x40);
  ASSERT_GE(count.size(), 2u);
  EXPECT_EQ(count[count.size() - 2], 0xA9u);
  EXPECT_EQ(count[count.size() - 1], 0x04u);
  EXPECT_FALSE(emu.ConnectTimer());
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_TRUE(emu.Ticks().empty());
  EXPECT_EQ(emu.machine().InterruptsDelivered(), 0u);
}


TEST(TimerInitialize, FailedInstallReturnsItsStatusStillSaysEndAndUnhooksIrq0) {
  const unsigned nth = TimerInstallCallNumber();
  ASSERT_NE(nth, 0u);
  vemu::Emulator emu;
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", nth, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_OUT_OF_RESOURCES);
  const std::size_t install = FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_TIMER_ARCH_PROTOCOL");
  ASSERT_NE(install, std::string::npos);
  EXPECT_GE(CountLogLines(emu, "ASSERT_EFI_ERROR (Status = Out of Resources)"), 1u);
  EXPECT_NE(FindLogLine(emu, "TimerDriverInitialize() End"), std::string::npos);
  // Masked again, then the handler taken off its vector, so no tick enters an unloaded image.
  const std::size_t mask = FindCall(emu, "Legacy8259->DisableIrq", "", install);
  const std::size_t unhook = FindCall(emu, "Cpu->RegisterInterruptHandler", "", install);
  ASSERT_NE(mask, std::string::npos);
  ASSERT_NE(unhook, std::string::npos);
  EXPECT_LT(mask, unhook);
  EXPECT_EQ(mTimerPeriod, 0u);
  EXPECT_FALSE(TimerInstalled(emu));
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt", unhook), 0u);
}

}  // namespace
