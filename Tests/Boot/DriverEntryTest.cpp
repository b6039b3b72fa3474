// The image entry: the library start-up order, steps that fail not stopping it, the
// teardown after a failed initialisation, and a boot of the default platform end to end.
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/UefiDriverEntryPoint.h>

#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

const EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
const EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

TEST(DriverEntry, DefaultPlatformBootsAndKeepsTime) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(emu.TimerProtocol(), &mTimerProtocol);
  EXPECT_NE(emu.core().FindConfigurationTable(kTscGuid), nullptr);
  bool maskOnImage = false;
  for (auto& [handle, interface] : emu.core().Protocols(kDebugMaskGuid)) maskOnImage |= handle == emu.ImageHandle();
  EXPECT_TRUE(maskOnImage);
  EXPECT_EQ(CountLogLines(emu, "ASSERT"), 0u);
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(vemu::kPicosecondsPerSecond / 10);
  EXPECT_NEAR(double(emu.Ticks().size()), 100.0, 2.0);
  EXPECT_NEAR(double(emu.ReportedTotal()), 1'000'000.0, 10'000.0);
}

TEST(DriverEntry, StartUpStepsRunInTheirFixedOrderBeforeTheTimer) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  // Step 4 publishes the debug mask, step 5 the TSC entry, step 6 reads its PCD record;
  // then the timer's own initialisation starts with its protocol lookups.
  const std::size_t debugLevel = FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_DEBUG_MASK_PROTOCOL");
  const std::size_t tsc = FindCall(emu, "gBS->InstallConfigurationTable");
  const std::size_t s3 = FindCall(emu, "Pcd->Get64", "", tsc);
  const std::size_t timer = FindCall(emu, "gBS->LocateProtocol", "EFI_TIMER_ARCH_PROTOCOL");
  ASSERT_NE(debugLevel, std::string::npos);
  ASSERT_NE(tsc, std::string::npos);
  ASSERT_NE(s3, std::string::npos);
  ASSERT_NE(timer, std::string::npos);
  EXPECT_LT(debugLevel, tsc);
  EXPECT_LT(tsc, s3);
  EXPECT_LT(s3, timer);
  // The HOB list (step 3) was bound before the debug level control ran.
  EXPECT_NE(mHobList, nullptr);
  // No teardown on success.
  EXPECT_EQ(CountCalls(emu, "gBS->UninstallMultipleProtocolInterfaces"), 0u);
  EXPECT_EQ(CountCalls(emu, "gBS->CloseEvent"), 0u);
  EXPECT_EQ(CountLogLines(emu, "S3BootScriptLibDeinitialize"), 0u);
}

TEST(DriverEntry, HobListIsBoundBeforeTheDebugLevelLooksForItsHob) {
  // Without variable services the debug level control falls back on its GUID HOB, which it
  // can only find through the HOB list of step 3.
  vemu::Profile profile;
  profile.variableServices = false;
  profile.levelHob = 0x80000040u;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000040u);
  // Settled by the constructor's own attempt: the variable is asked once, during step 4,
  // and never again by the messages that follow.
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
  EXPECT_LT(FindCall(emu, "gRT->GetVariable"), FindCall(emu, "gBS->InstallConfigurationTable"));
}

TEST(DriverEntry, AFailingStepIsReportedAndTheStartUpGoesOn) {
  // Step 3 fails (no HOB list) and step 4 fails (its protocol cannot be installed).
  vemu::Profile profile;
  profile.hobList = false;
  vemu::Emulator emu(profile);
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_GE(CountLogLines(emu, "!EFI_ERROR (Status)"), 2u);
  EXPECT_NE(emu.core().FindConfigurationTable(kTscGuid), nullptr);  // step 5 ran
  EXPECT_EQ(emu.TimerProtocol(), &mTimerProtocol);                    // the timer ran
  EXPECT_EQ(CountLogLines(emu, "S3BootScriptLibDeinitialize"), 0u);   // no teardown
  EXPECT_EQ(CountCalls(emu, "gBS->UninstallMultipleProtocolInterfaces"), 0u);
}


TEST(DriverEntry, FailedInitialisationTearsDownBootScriptThenDebugLevel) {
  const unsigned nth = TimerInstallCallNumber();
  ASSERT_NE(nth, 0u);
  vemu::Emulator emu;
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", nth, EFI_DEVICE_ERROR);
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_DEVICE_ERROR);
  const std::size_t install = FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_TIMER_ARCH_PROTOCOL");
  ASSERT_NE(install, std::string::npos);
  // The boot script's teardown names itself first; the debug level's ends with the mask
  // protocol leaving the image handle.
  const std::size_t end = FindLogLine(emu, "TimerDriverInitialize() End");
  const std::size_t s3 = FindLogLine(emu, "S3BootScriptLibDeinitialize() in Vantrel module");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(s3, std::string::npos);
  EXPECT_LT(end, s3);
  const std::size_t s3Free = FindCall(emu, "gBS->FreePages", "", install);
  const std::size_t uninstall = FindCall(emu, "gBS->UninstallMultipleProtocolInterfaces", "EFI_DEBUG_MASK_PROTOCOL", install);
  ASSERT_NE(uninstall, std::string::npos);
  if (s3Free != std::string::npos) EXPECT_LT(s3Free, uninstall);
  // The debug level's exit-boot-services event is closed before its protocol goes.
  const std::size_t close = FindCall(emu, "gBS->CloseEvent", "", install);
  ASSERT_NE(close, std::string::npos);
  EXPECT_LT(close, uninstall);
  EXPECT_TRUE(emu.core().Protocols(kDebugMaskGuid).empty());
  EXPECT_EQ(emu.TimerProtocol(), nullptr);
}

TEST(DriverEntry, EntryInstallsNoUnloadFunction) {
  // The platform gives the image no unload function; the driver leaves it so.
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const EFI_GUID loadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  for (auto& [handle, interface] : emu.core().Protocols(loadedImageGuid)) {
    if (handle == emu.ImageHandle()) image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  }
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Unload, nullptr);
}

EFI_STATUS EFIAPI PlatformUnload(EFI_HANDLE) { return EFI_SUCCESS; }

// An unload function the platform put there is left as it is: the driver installs none,
// and takes none away.
TEST(DriverEntry, EntryLeavesAPresetUnloadFieldAlone) {
  vemu::Emulator emu;
  const EFI_GUID loadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_HANDLE handle = emu.ImageHandle();
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  for (auto& [h, interface] : emu.core().Protocols(loadedImageGuid)) {
    if (h == handle) image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  }
  ASSERT_NE(image, nullptr);
  const EFI_IMAGE_UNLOAD preset = PlatformUnload;
  image->Unload = preset;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(emu.ImageHandle(), handle);
  EXPECT_EQ(image->Unload, preset);
}

// No minimum firmware revision: a system table that says UEFI 1.10 (or even 0.0) boots all
// the same, with every start-up step and the timer.
TEST(DriverEntry, ASystemTableWithALowRevisionStillBoots) {
  for (std::uint32_t revision : {(1u << 16) | 10u, 0u}) {
    SCOPED_TRACE(revision);
    const auto result = InChild([revision] {
      vemu::Emulator emu;
      emu.SystemTable()->Hdr.Revision = revision;
      const EFI_STATUS status = emu.BootLinkedDriver();
      return std::vector<std::uint64_t>{status, emu.TimerProtocol() != nullptr,
                                        CountLogLines(emu, "TimerDriverInitialize() End"),
                                        emu.core().Protocols(kDebugMaskGuid).size()};
    });
    EXPECT_EQ(result, (std::vector<std::uint64_t>{EFI_SUCCESS, 1, 1, 1}));
  }
}

}  // namespace
