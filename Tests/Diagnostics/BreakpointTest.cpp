// A driver built with the breakpoint property bit (0x17): after the assertion report the
// breakpoint instruction runs and DebugAssert returns; the dead loop is not entered.
#include <Library/DebugLib.h>

#include "DiagnosticsSupport.h"

namespace {

TEST(AssertBreakpoint, ReportThenBreakpointThenReturn) {
  vemu::Emulator emu;
  ASSERT_EQ(diagtest::StartDebugLevel(emu), EFI_SUCCESS);
  std::uint64_t breakpoints = emu.machine().BreakpointCount();
  std::size_t recordsAtBreakpoint = 0;
  emu.machine().SetBreakpointHook([&] { recordsAtBreakpoint = emu.statusCodes().Records().size(); });
  ASSERT(FALSE);
  EXPECT_EQ(emu.machine().BreakpointCount(), breakpoints + 1);
  EXPECT_EQ(recordsAtBreakpoint, 1u);  // the record went out first
  ASSERT_EQ(emu.statusCodes().Assertions().size(), 1u);
  EXPECT_EQ(emu.statusCodes().Assertions()[0].description, "((BOOLEAN)(0==1))");
  // No dead loop: its first message was never sent.
  EXPECT_TRUE(emu.statusCodes().DebugMessages().empty());
}

}  // namespace
