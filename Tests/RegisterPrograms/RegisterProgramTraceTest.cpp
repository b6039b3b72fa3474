// A register program on a driver built with the register trace: the port 0x81 byte decides
// which steps leave lines on COM1, and each step's cost counts the bytes its lines sent.
#include <gtest/gtest.h>

#include <string>

#include "Cli/RegisterProgram.h"
#include "Cli/RegisterProgramRun.h"
#include "Emulator.h"

namespace {

using namespace vemu::cli;

// The read names the register the write has just set, so both trace lines carry the value 1020304.
// It has no expect key, so no value comparison can fail the step.
const std::string kProgram =
    "format = \"vantrel-register-program\"\nversion = 1\n"
    "[[step]]\nop = \"write\"\nType = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x60\nWidth = \"32\"\nvalue = 0x1020304\n"
    "[[step]]\nop = \"read\"\nType = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x60\nWidth = \"32\"\n";

struct TraceCase {
  std::uint8_t control;
  std::string writeLine;  // "" when the write prints nothing
  std::string readLine;
  // Text the report section must contain for this control byte; matched as a substring.
  const char* section;
};

TEST(RegisterProgramTrace, LinesFollowThePort81Byte) {
  const TraceCase cases[] = {
      {0xFD, "[ZEKT TRACE] Write DWord Seg:0  Bus:0  Dev:1F  Func:2  Offset:60  (0x800FA060)  Value: 1020304 \r\n",
       "[ZEKT TRACE] Read DWord Seg:0  Bus:0  Dev:1F  Func:2  Offset:60  (0x800FA060)  Value: 1020304 \r\n",
       "on (port 0x81 byte 0xFD: read, write, modify, get-address lines, with decoded addresses)"},
      {0x45, "[ZEKT TRACE] Write DWord  (0x800FA060)  Value: 1020304 \r\n", "", "on (port 0x81 byte 0x45: write lines)"},
      {0x00, "", "", "does not enable it"},
  };
  const auto load = ParseRegisterProgram(kProgram, "trace.toml");
  ASSERT_EQ(load.error, "");
  for (const TraceCase& c : cases) {
    vemu::Profile profile;
    profile.port81 = c.control;
    // The control byte comes in through the profile at construction, so each case boots its own
    // emulator.
    vemu::Emulator emu(profile);
    ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
    ASSERT_TRUE(emu.ConnectTimer());
    // Taken after boot and timer connection, so that serial output from those is left out of the
    // comparison.
    const std::size_t before = emu.SerialOutput().size();
    const RegisterProgramRun run = RunRegisterProgram(emu, load.program);
    ASSERT_EQ(run.failed, 0u);
    EXPECT_EQ(emu.SerialOutput().substr(before), c.writeLine + c.readLine) << int(c.control);
    // Counts include the trailing CR LF: for 0x45 the write step sends 57 bytes and the read step
    // 0.
    EXPECT_EQ(run.steps[0].serialBytes, c.writeLine.size());
    EXPECT_EQ(run.steps[1].serialBytes, c.readLine.size());
    // Passing true reports the trace as compiled in; with false the section says it is compiled
    // out, whatever the byte.
    EXPECT_NE(RegisterProgramSection(run, true, c.control).find(c.section), std::string::npos) << int(c.control);
  }
}

}  // namespace
