// The register program format as a user writes it: what a good file builds (the record's
// bytes), and every mistake named by file, line and key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "Cli/RegisterProgram.h"

namespace {

using namespace vemu::cli;

const std::string kHeader = "format = \"vantrel-register-program\"\nversion = 1\n";

// A program of one step after the two header lines: the step's keys start on line 4.
std::string OneStep(const std::string& keys) { return kHeader + "[[step]]\n" + keys; }

// Copies the record as it lies in memory, so the comparisons below also cover byte order and the
// bits that no key has set, which must be zero.
std::vector<std::uint8_t> Bytes(const REGISTER_ADDRESS& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof record};
}

// The address packs the device from bit 15 and the function from bit 12: 31 << 15 is 0xF8000, 2 <<
// 12 is 0x2000, and with offset 0x40 the sum is 0xFA040. In the attribute word the low byte is the
// type, 0 for Pcie, and the next byte holds the width, 2 for "32".
TEST(RegisterProgramParse, FieldsBuildTheRecordBytes) {
  const auto load = ParseRegisterProgram(OneStep("op = \"write\"\nType = \"Pcie\"\nSeg = 0\nBus = 0\nDev = 31\nFunc = 2\n"
                                                 "Offset = 0x40\nWidth = \"32\"\nvalue = 0x501\n"),
                                         "p.toml");
  // ASSERT rather than EXPECT, because steps[0] is read further down and a failed load has no
  // steps.
  ASSERT_EQ(load.error, "");
  ASSERT_EQ(load.program.steps.size(), 1u);
  // The record of the PMC's ACPI base: first word 0x000FA040, attribute word 0x200.
  EXPECT_EQ(Bytes(load.program.steps[0].record),
            (std::vector<std::uint8_t>{0x40, 0xA0, 0x0F, 0x00, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0}));
  // A single value is kept as a list of one, in the same form as the values of a run.
  EXPECT_EQ(load.program.steps[0].values, std::vector<std::uint64_t>{0x501});
  // A step's line is that of its [[step]] header, not of its first key. Errors about a missing key
  // point to the same line.
  EXPECT_EQ(load.program.steps[0].line, 3u);
}

// Non-ASCII text in strings and comments, where TOML allows it, read as written: the
// characters toml++ 3.3 cannot classify on its own (U+00B5, U+00E9, U+0404, U+FCFF) too,
// after a value and after a line-ending backslash, where it asks about them.
TEST(RegisterProgramParse, NonAsciiInStringsAndComments) {
  const auto load = ParseRegisterProgram("# 5 \u00b5s \xE2\x80\xA6 \xE2\x86\x92 \xF0\x9F\x94\xA7\n" + kHeader +
                                             "description = \"\"\"\xE2\x86\x92 \\\n \u0404\"\"\"\n[[step]]\n"
                                             "name = \"\xE2\x86\x92 \\\"q\\\" caf\u00e9 \ufcff\"  # 5 \u00b5s\n"
                                             "op = \"read\"\nType = 3\nWidth = 2\n",
                                         "p.toml");
  EXPECT_EQ(load.error, "");
  ASSERT_EQ(load.program.steps.size(), 1u);
  // Only the TOML escapes are undone: \" becomes a plain quote, while the arrow, the accented
  // letter and U+FCFF come back with the bytes they had in the file.
  EXPECT_EQ(load.program.steps[0].name, "\xE2\x86\x92 \"q\" caf\u00e9 \ufcff");
  // Unknown keys are named as the file wrote them.
  EXPECT_EQ(ParseRegisterProgram(kHeader + "\"\u00e9\" = 1\n", "p.toml").error,
            "p.toml:3: \u00e9: unknown key (a register program has format, version, description and [[step]] tables)");
}

// Two steps in one file cover the other record layouts. Most Csr fields get different numbers, so
// that a swapped pair would show up in the bytes. Seg is left out of the PcieBlock step, which
// must load all the same.
TEST(RegisterProgramParse, CsrRunFlagsAndOverrideBytes) {
  const auto load = ParseRegisterProgram(
      OneStep("op = \"write\"\nType = \"Csr\"\nSocket = 1\nBoxType = 19\nBoxInst = 3\nFuncBlk = 2\nOffset = 0x210\n"
              "Width = 1\nS3Record = true\nMmcfgOverride = 0x12345678\nvalue = 0xBEEF\n") +
          "[[step]]\nop = \"write\"\nType = \"PcieBlock\"\nBus = 1\nDev = 2\nFunc = 3\nOffset = 0x10\nWidth = \"Fifo64\"\n"
          "value = [1, \"0xFFFFFFFFFFFFFFFF\"]\n",
      "p.toml");
  ASSERT_EQ(load.error, "");
  ASSERT_EQ(load.program.steps.size(), 2u);
  // Offset 0x210 comes first, low byte first, then FuncBlk 2, BoxType 19, BoxInst 3 and Socket 1.
  // Byte 8 is the type, 2 for Csr. Byte 9 is 0x21: width 1 plus 0x20 for S3Record. The last four
  // bytes are MmcfgOverride, again low byte first.
  EXPECT_EQ(Bytes(load.program.steps[0].record),
            (std::vector<std::uint8_t>{0x10, 0x02, 0x02, 19, 3, 1, 0, 0, 0x02, 0x21, 0, 0, 0x78, 0x56, 0x34, 0x12}));
  // Bus 1, device 2, function 3, offset 0x10: 0x00113010; Count 2 from the two values.
  EXPECT_EQ(Bytes(load.program.steps[1].record),
            (std::vector<std::uint8_t>{0x10, 0x30, 0x11, 0x00, 0, 0, 2, 0, 0x01, 0x07, 0, 0, 0, 0, 0, 0}));
  // The second value is quoted in the file because a TOML integer is a signed 64-bit number and
  // cannot hold 0xFFFFFFFFFFFFFFFF. Numbers and strings may stand in the same list.
  EXPECT_EQ(load.program.steps[1].values, (std::vector<std::uint64_t>{1, ~std::uint64_t{0}}));
}

// One faulty file and the error it must give. The line and key have to match exactly, while says
// need only occur somewhere in the message.
struct ErrorCase {
  std::string text;  // the whole file
  unsigned line;
  std::string key;
  std::string says;
};
// GoogleTest finds this overload by the argument's namespace and uses it to print the parameter.
// Without it, a failing row would be shown as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.key << " line " << c.line << ": " << c.says; }

// Holds no state; it only ties the parameter type to the suite, so that each row of the table runs
// and fails as a test of its own.
class RegisterProgramErrors : public ::testing::TestWithParam<ErrorCase> {};

// For a bad width in the first step the message has to start with "bad.toml:10: step[1].Width: ".
// The file name is the second argument of ParseRegisterProgram; no such file is opened.
TEST_P(RegisterProgramErrors, NameFileLineAndKey) {
  const ErrorCase& c = GetParam();
  const auto load = ParseRegisterProgram(c.text, "bad.toml");
  const std::string prefix = "bad.toml:" + std::to_string(c.line) + ": " + c.key + ": ";
  // Compares the cut-off start instead of searching for it, so a failure shows the expected and
  // the actual prefix side by side.
  EXPECT_EQ(load.error.substr(0, prefix.size()), prefix) << load.error;
  // An empty says is found in every string, so such a row checks the prefix alone.
  EXPECT_NE(load.error.find(c.says), std::string::npos) << load.error;
  // The error must stay on one line even when it quotes a line break from the file: the row with
  // "x = t" expects it as the two characters \n.
  EXPECT_EQ(load.error.find('\n'), std::string::npos) << load.error;
  // One mistake discards the whole program. In the last row the first step is good, and still no
  // step may be returned.
  EXPECT_TRUE(load.program.steps.empty());
}

const std::string kPmc = "Type = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x60\n";  // lines 4-8

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterProgramErrors,
    ::testing::Values(
        ErrorCase{kHeader + "[[step]\n", 3, "syntax", ""},
        // The reader's own private-use carriers and malformed UTF-8 are refused wherever they
        // stand; a character toml++ mishandles is named as the file wrote it.
        ErrorCase{kHeader + "\xEF\xB3\xBF = 1\n", 3, "syntax", "saw '\xEF\xB3\xBF'"},
        ErrorCase{kHeader + "\n# \U000F0001\n", 4, "syntax", "the private-use character U+F0001 is not read"},
        ErrorCase{kHeader + "\n# \xFF\xFF\x12\n", 4, "syntax", "malformed UTF-8"},
        // toml++ meets one of its own assertions here: the reader must still give its error.
        ErrorCase{kHeader + "[=step]\n", 3, "syntax", "(column 2)"},
        // What the file holds is quoted on the one line, its control characters escaped.
        ErrorCase{kHeader + "x = t\n", 3, "syntax", "saw 't\\n'"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pci\\ne\"\n"), 5, "step[1].Type", "unknown type \"Pci\\ne\""},
        ErrorCase{kHeader + "# \xC0\xAF overlong\n", 3, "syntax", "malformed UTF-8"},
        ErrorCase{"version = 1\n[[step]]\nop = \"read\"\n", 1, "format", "missing"},
        ErrorCase{"format = \"vantrel-platform\"\nversion = 1\n", 1, "format", "not a register program"},
        ErrorCase{"format = \"vantrel-register-program\"\nversion = 2\n", 2, "version", "version 2 is not known"},
        ErrorCase{kHeader + "steps = []\n", 3, "steps", "unknown key"},
        ErrorCase{kHeader + "\"\" = 2\n", 3, "\"\"", "unknown key"},
        ErrorCase{kHeader + "[step]\nop = \"read\"\n", 3, "step", "expected [[step]] tables"},
        ErrorCase{kHeader, 1, "step", "no steps"},
        ErrorCase{OneStep("Type = \"Pcie\"\n"), 3, "step[1].op", "missing"},
        ErrorCase{OneStep("op = \"poke\"\n"), 4, "step[1].op", "\"read\", \"write\" or \"modify\""},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pci\"\n"), 5, "step[1].Type", "unknown type \"Pci\""},
        ErrorCase{OneStep("op = \"read\"\nType = 256\n"), 5, "step[1].Type", "out of range"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc), 3, "step[1].Width", "missing"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = \"24\"\n"), 10, "step[1].Width", "unknown width \"24\""},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 16\n"), 10, "step[1].Width", "out of range"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "width = 2\n"), 10, "step[1].width", "did you mean Width?"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nsocket = 1\n"), 11, "step[1].socket",
                  "did you mean Socket?"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nSocket = 1\n"), 11, "step[1].Socket",
                  "not a field of a Pcie record"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nCount = 2\n"), 11, "step[1].Count",
                  "Count belongs to runs"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nBus = 0\nDev = 32\nFunc = 2\nOffset = 0\nWidth = 2\n"), 7,
                  "step[1].Dev", "a device number 0-31"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nBus = 0\nDev = 3\nFunc = 2\nOffset = 0x1000\nWidth = 2\n"), 9,
                  "step[1].Offset", "0-0xFFF"},
        // Every field is held to what its bits can carry: none wraps into a register it did not name.
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nBus = 256\nDev = 3\nFunc = 2\nOffset = 0\nWidth = 2\n"), 6,
                  "step[1].Bus", "a bus number 0-255"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nBus = 0\nDev = 3\nFunc = 8\nOffset = 0\nWidth = 2\n"), 8,
                  "step[1].Func", "a function number 0-7"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nSeg = 0x10000\nBus = 0\nDev = 3\nFunc = 2\nOffset = 0\nWidth = 2\n"),
                  6, "step[1].Seg", "a segment number 0-65535"},
        ErrorCase{OneStep("op = \"read\"\nType = \"PcieBlock\"\nBus = 0\nDev = 3\nFunc = 2\nOffset = 0\nWidth = 2\n"
                          "Count = 65536\n"),
                  11, "step[1].Count", "a count 0-65535"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Csr\"\nSocket = 256\nBoxType = 1\nBoxInst = 0\nFuncBlk = 0\nOffset = 0\n"
                          "Width = 2\n"),
                  6, "step[1].Socket", "a socket number 0-255"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Csr\"\nSocket = 0\nBoxType = 1\nBoxInst = 0\nFuncBlk = 0\nOffset = 0x10000\n"
                          "Width = 2\n"),
                  10, "step[1].Offset", "0-0xFFFF"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Pcie\"\nDev = 3\nFunc = 2\nOffset = 0\nWidth = 2\n"), 3,
                  "step[1].Bus", "missing"},
        ErrorCase{OneStep("op = \"read\"\nType = \"Csr\"\nSocket = 0\nBoxType = 1\nBoxInst = 0\nOffset = 0\nWidth = 2\n"), 3,
                  "step[1].FuncBlk", "missing"},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\nvalue = 0x10000\n"), 11, "step[1].value",
                  "0x10000 is out of range: expected a value of 2 bytes"},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\nvalue = -1\n"), 11, "step[1].value",
                  "not a negative number"},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\nvalue = \"lots\"\n"), 11, "step[1].value",
                  "not the string \"lots\""},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\nvalue = [1, 2]\n"), 11, "step[1].value",
                  "a list of values is for a run"},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\n"), 3, "step[1].value", "missing"},
        ErrorCase{OneStep("op = \"write\"\n" + kPmc + "Width = \"16\"\nvalue = 1\nand = 2\n"), 12, "step[1].and",
                  "masks belong to op = \"modify\""},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = \"16\"\nvalue = 1\n"), 11, "step[1].value",
                  "a read takes no value"},
        ErrorCase{OneStep("op = \"modify\"\n" + kPmc + "Width = \"8\"\nor = 0x100\n"), 11, "step[1].or", "out of range"},
        ErrorCase{OneStep("op = \"modify\"\n" + kPmc + "Width = \"8\"\nexpect = 1\n"), 11, "step[1].expect",
                  "expect belongs to op = \"read\""},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nS3Record = 1\n"), 11, "step[1].S3Record",
                  "expected true or false"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nMmcfgOverride = 0x100000000\n"), 11,
                  "step[1].MmcfgOverride", "out of range"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nexpect-status = \"EFI_BOGUS\"\n"), 11,
                  "step[1].expect-status", "a status name"},
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\nname = 7\n"), 11, "step[1].name", "expected a string"},
        ErrorCase{OneStep("op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"Fill32\"\n"
                          "value = 5\n"),
                  3, "step[1].Count", "a fill run writes its one value to Count registers"},
        ErrorCase{OneStep("op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"32\"\n"
                          "value = [1, 2, 3]\nCount = 2\n"),
                  12, "step[1].Count", "Count 2 but 3 values"},
        ErrorCase{OneStep("op = \"write\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"32\"\n"
                          "value = [1, 0x100000000]\n"),
                  11, "step[1].value[1]", "out of range"},
        ErrorCase{OneStep("op = \"read\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"32\"\n"),
                  3, "step[1].Count", "the number of elements to read"},
        ErrorCase{OneStep("op = \"read\"\nType = \"PcieBlock\"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\nWidth = \"32\"\n"
                          "Count = 3\nexpect = [1, 2]\n"),
                  12, "step[1].expect", "2 values, but the read leaves 3 elements"},
        // The second step's mistake is named with its own index and line.
        ErrorCase{OneStep("op = \"read\"\n" + kPmc + "Width = 2\n") + "[[step]]\nop = \"read\"\n" + kPmc + "Width = 99\n",
                  18, "step[2].Width", "out of range"}));

// A directory, a FIFO, a device or a huge file is refused before a byte is read.
TEST(RegisterProgramFile, OnlyRegularFilesOfBoundedSizeAreRead) {
  // The process ID keeps test runs that go on at the same time out of each other's directory.
  // mkdir fails if the path already exists, so the test starts with an empty one.
  const std::string dir = ::testing::TempDir() + "/regprog-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/fifo.toml";
  // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait here for a
  // writer, so the loader has to find out what it is without that.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir + "/huge.toml";
  // The left side of the comma creates the empty file, since truncate needs an existing one, and
  // the right side passes its path. Truncate then stretches the file to one byte over the limit,
  // 1048576 + 1 = 1048577, without any data being written.
  ASSERT_EQ(truncate((std::ofstream(huge), huge.c_str()), kRegisterProgramMaxBytes + 1), 0);
  // /dev/zero never reaches an end, so reading it to the end would not finish. The last path is
  // never created and covers the failing open.
  const struct {
    std::string path;
    const char* says;
  } cases[] = {{dir, "a directory, not a regular file"},
               {fifo, "a FIFO, not a regular file"},
               {"/dev/zero", "a character device, not a regular file"},
               {huge, "1048577 bytes, larger than a register program may be (1 MiB at most)"},
               {dir + "/missing.toml", "cannot open register program"}};
  // The checks are EXPECTs, so one failing path does not keep the others from being tried or the
  // cleanup below from running.
  for (const auto& c : cases) {
    const auto load = LoadRegisterProgram(c.path);
    EXPECT_NE(load.error.find(c.says), std::string::npos) << c.path << ": " << load.error;
    // The path must be in the message as well as the reason.
    EXPECT_NE(load.error.find(c.path), std::string::npos) << load.error;
  }
  // rmdir removes only an empty directory, so both files have to go first.
  unlink(fifo.c_str());
  unlink(huge.c_str());
  rmdir(dir.c_str());
}

// The examples the README points to stay valid programs.
TEST(RegisterProgramFile, ExamplesLoad) {
  // The names are listed by hand: a new example is checked only once it is added here.
  for (const char* name : {"pmc-scratch.toml"}) {
    const auto load = LoadRegisterProgram(std::string(VANTREL_REGISTER_PROGRAMS_DIR) + "/examples/" + name);
    // Comparing with the empty string, rather than testing for it, prints the loader's message
    // when an example no longer loads.
    EXPECT_EQ(load.error, "") << name;
    EXPECT_FALSE(load.program.steps.empty()) << name;
  }
}

}  // namespace
