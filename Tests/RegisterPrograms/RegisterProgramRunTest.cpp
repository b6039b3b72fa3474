// Register programs run on a booted host-linked driver: each step reaches the device models
// through the driver's register access layer, and the boot script the driver recorded holds
// exactly the flagged writes. The checks read the PCI configuration space and the boot script
// table themselves, not the runner's account; a runner that drops S3Record (a test-only
// mutant) is caught by them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Cli/RegisterProgram.h"
#include "Cli/RegisterProgramRun.h"
#include "Protocols/StatusNames.h"
#include "Registers/RegisterTestSupport.h"

namespace {

using namespace vemu::cli;
using regtest::kPmcBase;

const std::string kHeader = "format = \"vantrel-register-program\"\nversion = 1\n[[step]]\n";
const std::string kPmc = "Type = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\n";

struct Entry {
  std::uint32_t width;
  std::uint64_t address;
  std::uint64_t value;
};

struct RunCase {
  const char* name;
  std::string step;
  std::vector<std::pair<unsigned, std::uint32_t>> preset;  // PMC offset -> 32-bit value before
  EFI_STATUS status;
  bool failed;
  std::vector<std::pair<unsigned, std::uint32_t>> registers;  // PMC offset -> 32-bit value after
  std::vector<Entry> script;                                  // boot script entries the step adds
  std::size_t accesses;                                       // MMIO accesses
  std::size_t assertions = 0;                                 // the layer's, through its MMCFG lookup
};
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

const RunCase kCases[] = {
    {"write", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nvalue = 0xA5A55A5A\n", {}, EFI_SUCCESS, false,
     {{0x60, 0xA5A55A5A}}, {}, 1},
    {"flagged-write", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nS3Record = true\nvalue = 0x01020304\n", {},
     EFI_SUCCESS, false, {{0x60, 0x01020304}}, {{2, kPmcBase + 0x60, 0x01020304}}, 1},
    {"flagged-8-bit-write", "op = \"write\"\n" + kPmc + "Offset = 0x61\nWidth = \"8\"\nS3Record = true\nvalue = 0x5A\n",
     {{0x60, 0x11223344}}, EFI_SUCCESS, false, {{0x60, 0x11225A44}}, {{0, kPmcBase + 0x61, 0x5A}}, 1},
    {"fifo-run", "op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"Fifo32\"\n"
                 "S3Record = true\nvalue = [1, 2, 3]\n",
     {}, EFI_SUCCESS, false, {{0x70, 3}, {0x74, 0}},
     {{2, kPmcBase + 0x70, 1}, {2, kPmcBase + 0x70, 2}, {2, kPmcBase + 0x70, 3}}, 3},
    {"fill-run", "op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x80\nWidth = \"Fill16\"\n"
                 "S3Record = true\nCount = 3\nvalue = 0xBEEF\n",
     {}, EFI_SUCCESS, false, {{0x80, 0xBEEFBEEF}, {0x84, 0x0000BEEF}},
     {{1, kPmcBase + 0x80, 0xBEEF}, {1, kPmcBase + 0x82, 0xBEEF}, {1, kPmcBase + 0x84, 0xBEEF}}, 3},
    // S3Record = false is as good as leaving it out: nothing recorded.
    {"write-flag-false", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nS3Record = false\nvalue = 0x0F0E0D0C\n", {},
     EFI_SUCCESS, false, {{0x60, 0x0F0E0D0C}}, {}, 1},
    // All eight bytes reach the register pair and the entry.
    {"flagged-64-bit-write", "op = \"write\"\n" + kPmc + "Offset = 0x68\nWidth = \"64\"\nS3Record = true\n"
                             "value = 0x0123456789ABCDEF\n",
     {}, EFI_SUCCESS, false, {{0x68, 0x89ABCDEF}, {0x6C, 0x01234567}}, {{3, kPmcBase + 0x68, 0x0123456789ABCDEFULL}}, 1},
    // A fill read steps the address, not the buffer: one element, the last register read.
    {"fill-read", "op = \"read\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"Fill32\"\n"
                  "Count = 3\nexpect = 0x33\n",
     {{0x70, 0x11}, {0x74, 0x22}, {0x78, 0x33}}, EFI_SUCCESS, false, {{0x70, 0x11}}, {}, 3},
    {"modify", "op = \"modify\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nS3Record = true\nand = 0xFFFF00FF\nor = 0x00000A00\n",
     {{0x60, 0x12345678}}, EFI_SUCCESS, false, {{0x60, 0x12340A78}}, {{2, kPmcBase + 0x60, 0x12340A78}}, 2},
    {"modify-or-only", "op = \"modify\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nor = 1\n", {{0x60, 0x12345678}},
     EFI_SUCCESS, false, {{0x60, 0x12345679}}, {}, 2},
    {"read-as-expected", "op = \"read\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nexpect = 0xCAFEF00D\n",
     {{0x60, 0xCAFEF00D}}, EFI_SUCCESS, false, {{0x60, 0xCAFEF00D}}, {}, 1},
    {"read-not-as-expected", "op = \"read\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nexpect = 0\n", {{0x60, 0xCAFEF00D}},
     EFI_SUCCESS, true, {{0x60, 0xCAFEF00D}}, {}, 1},
    // No CSR address map on this system: the layer refuses, records nothing, accesses nothing.
    {"csr-write", "op = \"write\"\nType = \"Csr\"\nSocket = 1\nBoxType = 3\nBoxInst = 0\nFuncBlk = 2\nOffset = 0x80\n"
                  "Width = \"32\"\nS3Record = true\nvalue = 7\nexpect-status = \"EFI_UNSUPPORTED\"\n",
     {}, EFI_UNSUPPORTED, false, {}, {}, 0},
    {"csr-write-expecting-success", "op = \"write\"\nType = \"Csr\"\nSocket = 1\nBoxType = 3\nBoxInst = 0\nFuncBlk = 2\n"
                                    "Offset = 0x80\nWidth = \"32\"\nvalue = 7\n",
     {}, EFI_UNSUPPORTED, true, {}, {}, 0},
    // Segment 8 has no entry in the built-in MMCFG table: both segment assertions, no window.
    {"segment-without-mmcfg-entry", "op = \"write\"\nType = \"Pcie\"\nSeg = 8\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x60\n"
                                    "Width = \"32\"\nS3Record = true\nvalue = 1\nexpect-status = \"EFI_UNSUPPORTED\"\n",
     {}, EFI_UNSUPPORTED, false, {{0x60, 0}}, {}, 0, 2},
    {"type-without-handler", "op = \"read\"\nType = 3\nWidth = 2\nexpect-status = \"EFI_INVALID_PARAMETER\"\n", {},
     EFI_INVALID_PARAMETER, false, {}, {}, 0},
    {"single-write-width-code-9", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = 9\nS3Record = true\nvalue = 1\n"
                                  "expect-status = \"EFI_INVALID_PARAMETER\"\n",
     {}, EFI_INVALID_PARAMETER, false, {{0x60, 0}}, {}, 0},
    // The platform's own table named through MmcfgOverride translates as without it.
    {"override-with-the-pcd-table", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nS3Record = true\n"
                                    "MmcfgOverride = \"pcd\"\nvalue = 0x0BADF00D\n",
     {}, EFI_SUCCESS, false, {{0x60, 0x0BADF00D}}, {{2, kPmcBase + 0x60, 0x0BADF00D}}, 1},
    // A table address nobody gave out is not handed to the layer, which would read it in place.
    {"override-with-no-table-there", "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nMmcfgOverride = 0x1000\n"
                                     "value = 1\n",
     {}, EFI_SUCCESS, true, {{0x60, 0}}, {}, 0},
};

class RegisterProgramRunTest : public regtest::RegisterTest, public ::testing::WithParamInterface<RunCase> {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<vemu::Emulator>();
    ASSERT_EQ(emu_->BootLinkedDriver(), EFI_SUCCESS);
    ASSERT_TRUE(emu_->ConnectTimer());
  }

  // What differs from the case, as read from the devices and the driver's boot script.
  std::vector<std::string> Check(const RunCase& c, RegisterRunnerMutant mutant) {
    std::vector<std::string> wrong;
    const auto load = ParseRegisterProgram(kHeader + c.step, "case.toml");
    if (!load.error.empty()) return {load.error};
    for (const auto& [offset, value] : c.preset) pci().Write(0, 31, 2, offset, 4, value);
    const std::size_t entriesBefore = BootScriptEntries().size();
    const std::size_t assertionsBefore = AssertionTexts().size();
    const RegisterProgramRun run = RunRegisterProgram(emu(), load.program, mutant);
    const StepResult& step = run.steps.at(0);

    if (step.ran && step.status != c.status) wrong.push_back("status " + vemu::EfiStatusSymbol(step.status));
    if (step.failed != c.failed || (run.failed != 0) != c.failed) wrong.push_back("failed " + std::to_string(step.failed));
    for (const auto& [offset, value] : c.registers) {
      if (pci().Read32(0, 31, 2, offset) != value) wrong.push_back("register " + std::to_string(offset));
    }
    if (step.accesses.size() != c.accesses || step.mmio != c.accesses) wrong.push_back("MMIO accesses");
    if (AssertionTexts().size() - assertionsBefore != c.assertions) wrong.push_back("assertions");

    const auto all = BootScriptEntries();
    const std::vector<regtest::MemWriteEntry> added(all.begin() + static_cast<std::ptrdiff_t>(entriesBefore), all.end());
    bool scriptRight = added.size() == c.script.size();
    for (std::size_t i = 0; scriptRight && i < added.size(); ++i) {
      std::uint64_t value = 0;
      std::memcpy(&value, added[i].data.data(), std::min<std::size_t>(added[i].data.size(), 8));
      scriptRight = added[i].width == c.script[i].width && added[i].count == 1 && added[i].address == c.script[i].address &&
                    added[i].data.size() == RegisterElementBytes(c.script[i].width) && value == c.script[i].value;
    }
    if (!scriptRight) wrong.push_back("boot script");
    // The report's account of the entries is the table's.
    bool reportRight = step.entries.size() == added.size();
    for (std::size_t i = 0; reportRight && i < added.size(); ++i) {
      reportRight = step.entries[i].address == added[i].address && step.entries[i].data == added[i].data;
    }
    if (!reportRight) wrong.push_back("reported entries");
    return wrong;
  }
};

TEST_P(RegisterProgramRunTest, DevicesAndBootScriptAsProgrammed) {
  EXPECT_EQ(Check(GetParam(), RegisterRunnerMutant::kNone), std::vector<std::string>{});
}

std::string CaseName(const ::testing::TestParamInfo<RunCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}
INSTANTIATE_TEST_SUITE_P(Table, RegisterProgramRunTest, ::testing::ValuesIn(kCases), CaseName);

// Every case with flagged writes catches a runner that hands the layer the record without
// S3Record: the registers are right, the boot script is not.
class RegisterProgramRunBites : public RegisterProgramRunTest {};

TEST_P(RegisterProgramRunBites, OnARunnerThatDropsS3Record) {
  EXPECT_EQ(Check(GetParam(), RegisterRunnerMutant::kDropS3Record), std::vector<std::string>{"boot script"});
}

std::vector<RunCase> FlaggedCases() {
  std::vector<RunCase> flagged;
  for (const RunCase& c : kCases) {
    if (!c.script.empty()) flagged.push_back(c);
  }
  return flagged;
}
INSTANTIATE_TEST_SUITE_P(Flagged, RegisterProgramRunBites, ::testing::ValuesIn(FlaggedCases()), CaseName);

class RegisterProgramRunSteps : public RegisterProgramRunTest {};

// Steps run with interrupts on: a step long enough takes ticks, whose port accesses are
// in its cost, and the next step still runs.
TEST_F(RegisterProgramRunSteps, TicksArriveDuringALongStep) {
  const auto load = ParseRegisterProgram(
      kHeader + "op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x100\nWidth = \"Fifo8\"\n"
                "value = [" + [] {
                  std::string list;
                  for (int i = 0; i < 12000; ++i) list += (i ? ", " : "") + std::to_string(i & 0xFF);
                  return list;
                }() + "]\n[[step]]\nop = \"read\"\n" + kPmc + "Offset = 0x100\nWidth = \"8\"\nexpect = " +
          std::to_string(11999 & 0xFF) + "\n",
      "long.toml");
  ASSERT_EQ(load.error, "");
  const std::uint64_t ticksBefore = emu().Ticks().Statistics().count;
  const RegisterProgramRun run = RunRegisterProgram(emu(), load.program);
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.failed, 0u);
  // 12000 accesses of 200 ns: 2.4 ms, two ticks at 1 ms.
  EXPECT_EQ(run.steps[0].mmio, 12000u);
  EXPECT_GE(run.steps[0].ticks, 2u);
  EXPECT_EQ(emu().Ticks().Statistics().count - ticksBefore, run.steps[0].ticks + run.steps[1].ticks);
  EXPECT_GT(run.steps[0].ports, 0u);
  EXPECT_GE(run.steps[0].time, 12000 * emu().machine().config().costs.mmioAccess);
}

// An override table whose header lies in memory the firmware gave out but whose segment
// entry runs past it is not handed to the layer either (the layer would read the entry in
// place, beyond the grant); one whose entry lies inside is.
TEST_F(RegisterProgramRunSteps, OverrideTableEntryMustLieInGrantedMemory) {
  auto* page = static_cast<std::uint8_t*>(emu().core().AllocateLowPages(1));
  ASSERT_NE(page, nullptr);
  std::memset(page, 0, 4096);
  const auto header = [](std::uint8_t* at) {
    const std::uint32_t length = 0;  // no length: the layer reads whatever entry the map names
    std::memcpy(at + 4, &length, 4);
    at[9] = 1;     // SegMax
    at[10] = 0x1;  // segment 0 valid
  };
  std::uint8_t* last = page + 4096 - 16;  // the header fills the grant's last 16 bytes
  header(last);
  header(page);
  const std::uint64_t ecam = emu().machine().config().ecamBase;
  std::memcpy(page + 16, &ecam, 8);
  const auto step = [&](const std::uint8_t* table) {
    return kHeader + "op = \"write\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nvalue = 0x1234\nMmcfgOverride = " +
           std::to_string(reinterpret_cast<std::uintptr_t>(table)) + "\n";
  };
  const auto outside = ParseRegisterProgram(step(last), "outside.toml");
  ASSERT_EQ(outside.error, "");
  const RegisterProgramRun refused = RunRegisterProgram(emu(), outside.program);
  EXPECT_FALSE(refused.steps.at(0).ran);
  EXPECT_NE(refused.steps.at(0).notRun.find("entry 0 of that table lies outside memory the firmware gave out"),
            std::string::npos)
      << refused.steps.at(0).notRun;
  EXPECT_EQ(pci().Read32(0, 31, 2, 0x60), 0u);

  const auto inside = ParseRegisterProgram(step(page), "inside.toml");
  ASSERT_EQ(inside.error, "");
  const RegisterProgramRun ran = RunRegisterProgram(emu(), inside.program);
  EXPECT_TRUE(ran.steps.at(0).ran) << ran.steps.at(0).notRun;
  EXPECT_EQ(ran.failed, 0u);
  EXPECT_EQ(pci().Read32(0, 31, 2, 0x60), 0x1234u);
}

// The section says per step what was done and, once, whether trace lines can be expected.
TEST_F(RegisterProgramRunSteps, SectionRowsAndTraceState) {
  const auto load = ParseRegisterProgram(kHeader + "name = \"scratch\"\nop = \"write\"\n" + kPmc +
                                             "Offset = 0x60\nWidth = \"32\"\nS3Record = true\nvalue = 0x01020304\n"
                                             "[[step]]\nop = \"read\"\n" + kPmc + "Offset = 0x60\nWidth = \"32\"\nexpect = 5\n",
                                         "two.toml");
  ASSERT_EQ(load.error, "");
  const RegisterProgramRun run = RunRegisterProgram(emu(), load.program);
  const std::string section = RegisterProgramSection(run, false, 0);
  for (const char* piece : {"\nRegister program\n", "  file                           two.toml\n",
                            "  step 1 \"scratch\"               write: EFI_SUCCESS\n",
                            "    record                       Pcie 0000:00:1F.2 offset 0x060, width 2 (32-bit), S3Record\n",
                            "    record bytes                 60 A0 0F 00 00 00 00 00 00 22 00 00 00 00 00 00\n",
                            "    physical address             0x800FA060\n", "    written                      0x01020304\n",
                            "    boot script                  1 entry added\n",
                            "      +0x000D  MEM_WRITE width 2, count 1, address 0x800FA060, value 0x01020304\n",
                            // (a build with the trace compiled in reads port 0x81 for each access)
                            "    cost                         ", " virtual, 1 MMIO access, ",
                            "  step 2                         read: EFI_SUCCESS  FAILED: read 0x01020304, expected 0x00000005\n",
                            "  summary                        2 steps: 1 as expected, 1 failed (step 2); 1 boot script entry added\n",
                            "compiled out of this build's driver"}) {
    EXPECT_NE(section.find(piece), std::string::npos) << piece << "\n" << section;
  }
  EXPECT_NE(RegisterProgramSection(run, true, 0x00).find("does not enable it"), std::string::npos);
  EXPECT_NE(RegisterProgramSection(run, true, 0x0D).find("selects no operation"), std::string::npos);
  EXPECT_NE(RegisterProgramSection(run, true, 0xFD).find("read, write, modify, get-address lines, with decoded addresses"),
            std::string::npos);
}

}  // namespace
