// The level control inside a whole boot of the host-linked driver: the entry runs the
// constructor as start-up step 4, and the level it settles filters the driver's messages.
#include <Library/DebugLib.h>

#include "DiagnosticsSupport.h"

using diagtest::CountCalls;

namespace {

bool HasMessage(vemu::Emulator& emu, const std::string& text) {
  for (const auto& m : emu.statusCodes().DebugMessages())
    if (m.text == text) return true;
  return false;
}

TEST(BootLevel, DefaultLevelShowsTheInfoMessagesOfTheBoot) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
  EXPECT_TRUE(HasMessage(emu, "TimerDriverInitialize() Start\n"));
  EXPECT_EQ(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)), &mDebugMaskInstance);
  // Every record carries the module's file GUID.
  for (const auto& record : emu.statusCodes().Records())
    EXPECT_EQ(diagtest::GuidBytes(*record.callerId), diagtest::GuidBytes(diagtest::kFileGuid));
}

TEST(BootLevel, ErrorOnlyPresetSilencesTheInfoMessages) {
  vemu::Profile profile;
  profile.debugMessageConfig = std::vector<std::uint8_t>(22, 0);
  (*profile.debugMessageConfig)[0] = 2;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000000u);
  EXPECT_FALSE(HasMessage(emu, "TimerDriverInitialize() Start\n"));
  for (const auto& m : emu.statusCodes().DebugMessages()) EXPECT_NE(m.level & 0x80000000u, 0u) << m.text;
  // Once settled the variable is not read again, however many messages follow.
  emu.ConnectTimer();
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
}

TEST(BootLevel, LevelSetThroughTheProtocolTakesEffectAtOnce) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  auto* mask = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)));
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->SetDebugMask(mask, 0), EFI_SUCCESS);
  std::size_t before = emu.statusCodes().Records().size();
  DEBUG((DEBUG_ERROR, "silenced\n"));
  EXPECT_EQ(emu.statusCodes().Records().size(), before);
}

}  // namespace
