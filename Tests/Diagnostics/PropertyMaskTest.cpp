// A driver built with only progress codes enabled: debug messages and assertions are packed
// but never reported.
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>

#include "DiagnosticsSupport.h"

namespace {

TEST(ReportStatusCodePropertyMask, OnlyEnabledKindsAreReported) {
  vemu::Emulator emu;
  ASSERT_EQ(diagtest::StartDebugLevel(emu), EFI_SUCCESS);
  DebugPrint(DEBUG_ERROR, "dropped\n");
  DebugAssert("file", 1, "dropped");
  EXPECT_EQ(ReportStatusCodeEx(EFI_ERROR_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(emu.statusCodes().Records().empty());
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(emu.statusCodes().Records().size(), 1u);
}

}  // namespace
