// vantrel-emu on platform files, as a user runs it: each built-in profile, now a file of
// Platforms/ built into the program, reports what the old C++ definition reported (run by
// vantrel-emu-reference, the program built with those definitions); --dump-platform's file
// fed back with --platform gives the same report byte for byte; a file that cannot be read
// is one line on stderr and exit 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Cli/Profiles.h"
#include "ImageRunnable.h"
#include "ProgramRun.h"

namespace {

using testrun::Result;
using testrun::RunProgram;

Result RunEmu(const std::vector<std::string>& args) { return RunProgram(VANTREL_EMU_PATH, args); }
Result RunReference(const std::vector<std::string>& args) { return RunProgram(VANTREL_EMU_REFERENCE_PATH, args); }

// A scratch directory of the test's own, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char path[] = "/tmp/vantrel-platform-XXXXXX";
    dir_ = mkdtemp(path);
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The two programs are different executables, so the host-linked driver's addresses, shown
// as offsets into the program ("host+0xCB3F0", "host+DD5E0"), differ between them; nothing else may.
std::string MaskProgramOffsets(const std::string& text) {
  static const std::regex offset(R"(host\+(0x)?[0-9A-Fa-f]+)");
  return std::regex_replace(text, offset, "host+<offset>");
}

TEST(PlatformCliMask, HidesProgramOffsetsAndNothingElse) {
  EXPECT_EQ(MaskProgramOffsets("interface host+0xCB3F0, period"), MaskProgramOffsets("interface host+0xCC010, period"));
  EXPECT_EQ(MaskProgramOffsets("EFI_TIMER_ARCH_PROTOCOL host+DD460\n"),
            MaskProgramOffsets("EFI_TIMER_ARCH_PROTOCOL host+E2460\n"));
  EXPECT_NE(MaskProgramOffsets("handle 0x3FFDA120"), MaskProgramOffsets("handle 0x3FFDA130"));
  EXPECT_NE(MaskProgramOffsets("period 10000 host+0x1"), MaskProgramOffsets("period 10001 host+0x1"));
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  for (const auto& named : vemu::cli::BuiltInProfiles()) names.push_back(named.name);
  return names;
}

class BuiltInPlatformFile : public ::testing::TestWithParam<std::string> {};

// The file's report is the old definition's, on the host-linked driver.
TEST_P(BuiltInPlatformFile, ReportsWhatTheOldDefinitionReported) {
  // With the boot log: some platforms differ from the default only there.
  // A fifth of the default run keeps the suite quick under the sanitizers.
  const std::vector<std::string> args = {"--profile", GetParam(), "--duration", "0.2", "--ready-to-lock",
                                         "--exit-boot-services"};
  const Result file = RunEmu(args);
  const Result reference = RunReference(args);
  EXPECT_NE(file.out.find("==== vantrel-emu report: platform \"" + GetParam() + "\""), std::string::npos) << file.out;
  EXPECT_EQ(file.exitCode, reference.exitCode) << file.err;
  EXPECT_EQ(MaskProgramOffsets(file.out), MaskProgramOffsets(reference.out));
  EXPECT_EQ(MaskProgramOffsets(file.err), MaskProgramOffsets(reference.err));
  // The comparison bites: what makes this platform differ from the default shows in the
  // report, so a file whose key were not read (the default's report) would fail it.
  if (GetParam() != "default") {
    std::vector<std::string> defaultArgs = args;
    defaultArgs[1] = "default";
    std::string asDefault = RunReference(defaultArgs).out;
    const std::string title = "platform \"default\"";
    asDefault.replace(asDefault.find(title), title.size(), "platform \"" + GetParam() + "\"");
    EXPECT_NE(MaskProgramOffsets(asDefault), MaskProgramOffsets(reference.out))
        << "the report does not show the difference";
  }
}

// --dump-platform's file, fed back, is the same platform: the same report, byte for byte.
TEST_P(BuiltInPlatformFile, DumpFedBackGivesTheSameReport) {
  Scratch scratch;
  const Result dump = RunEmu({"--profile", GetParam(), "--dump-platform"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  const std::string path = scratch.Write("dumped.toml", dump.out);
  const Result fromProfile = RunEmu({"--quiet", "--duration", "0.2", "--profile", GetParam()});
  const Result fromFile = RunEmu({"--quiet", "--duration", "0.2", "--platform", path});
  EXPECT_EQ(fromFile.exitCode, fromProfile.exitCode) << fromFile.err;
  EXPECT_EQ(fromFile.out, fromProfile.out);
  EXPECT_EQ(fromFile.err, fromProfile.err);
  // And the file's own dump is the file.
  EXPECT_EQ(RunEmu({"--platform", path, "--dump-platform"}).out, dump.out);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BuiltInPlatformFile, ::testing::ValuesIn(ProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A few on the real image too (the image run is slower): the file's platform is the same
// machine for the image as for the host-linked driver.
TEST(BuiltInPlatformFileImage, ReportsWhatTheOldDefinitionReported) {
  REQUIRE_IMAGE();
  for (const char* name : {"default", "no-pcd", "pm-timer-32bit", "variable-custom", "no-legacy8259"}) {
    std::vector<std::string> args = {"--quiet", "--duration", "0.2", "--image", VANTREL_IMAGE_FILE, "--profile", name};
    if (imagerun::EcamBase() != imagerun::kDefaultEcamBase) args.insert(args.begin(), {"--ecam-base", "0x60000000"});
    const Result file = RunEmu(args);
    const Result reference = RunReference(args);
    EXPECT_EQ(file.exitCode, reference.exitCode) << name << ": " << file.err;
    EXPECT_NE(file.out.find("==== vantrel-emu report"), std::string::npos) << name << ": " << file.out;
    EXPECT_EQ(MaskProgramOffsets(file.out), MaskProgramOffsets(reference.out)) << name;
  }
}

// The options that change a platform are in its dump: fed back alone, the file is the
// platform those options made, interruption windows included.
TEST(PlatformCli, DumpKeepsWhatTheOptionsChanged) {
  Scratch scratch;
  const std::vector<std::vector<std::string>> changes = {
      {"--profile", "no-smm", "--without", "pcd", "--ecam-base", "0x60000000", "--debug-config",
       "0000000001" + std::string(34, '1')},
      {"--smi", "fixed:21ms:100ms"},
      {"--profile", "pm-timer-wrap", "--smi", "random:5ms:50ms:7"},
      {"--smi", "at:300ms+21ms,450.5ms+2ms"},
  };
  for (const auto& change : changes) {
    std::vector<std::string> dumpArgs = change;
    dumpArgs.push_back("--dump-platform");
    const Result dump = RunEmu(dumpArgs);
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    const std::string path = scratch.Write("changed.toml", dump.out);
    std::vector<std::string> runArgs = change;
    runArgs.insert(runArgs.end(), {"--quiet", "--duration", "0.5"});
    const Result direct = RunEmu(runArgs);
    const Result fromFile = RunEmu({"--quiet", "--duration", "0.5", "--platform", path});
    EXPECT_EQ(fromFile.exitCode, direct.exitCode) << fromFile.err;
    EXPECT_EQ(fromFile.out, direct.out) << dump.out;
  }
  const Result dump = RunEmu({"--profile", "no-smm", "--without", "pcd", "--ecam-base", "0x60000000", "--smi",
                              "at:300ms+21ms", "--dump-platform"});
  EXPECT_NE(dump.out.find("name = \"no-smm without pcd\""), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("ecam-base = 0x60000000"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("windows = [\n  { start = \"300ms\", length = \"21ms\" },\n]"), std::string::npos)
      << dump.out;
}

// --ecam-base publishes its table in the platform's MMCFG buffer, which keeps what fits: on a
// buffer too small for the table the dump holds what the buffer holds, and reads back.
TEST(PlatformCli, EcamBaseOnASmallMmcfgBufferDumpsWhatTheBufferHolds) {
  Scratch scratch;
  const std::string small =
      scratch.Write("small.toml", "format = \"vantrel-platform\"\nversion = 1\n[pcd]\nmmcfg-buffer-size = 16\n");
  const std::vector<std::string> change = {"--platform", small, "--ecam-base", "0x60000000"};
  std::vector<std::string> dumpArgs = change;
  dumpArgs.push_back("--dump-platform");
  const Result dump = RunEmu(dumpArgs);
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_NE(dump.out.find("mmcfg-contents = \"4D 43 46 47 20 00 00 00 01 01 01 00 00 00 00 00\""), std::string::npos)
      << dump.out;
  const std::string path = scratch.Write("dumped.toml", dump.out);
  std::vector<std::string> runArgs = change;
  runArgs.insert(runArgs.end(), {"--quiet", "--duration", "0.2"});
  const Result direct = RunEmu(runArgs);
  const Result fromFile = RunEmu({"--quiet", "--duration", "0.2", "--platform", path});
  EXPECT_EQ(fromFile.exitCode, direct.exitCode) << fromFile.err;
  EXPECT_EQ(fromFile.err, direct.err);
  EXPECT_EQ(fromFile.out, direct.out);
}

// The README's example: start from the default's dump, change one key, run it.
TEST(PlatformCli, EditedDefaultRunsAsTheMatchingProfile) {
  Scratch scratch;
  std::string text = RunEmu({"--dump-platform"}).out;
  const std::string from = "irq0-vector = 0x68";
  ASSERT_NE(text.find(from), std::string::npos) << text;
  text.replace(text.find(from), from.size(), "irq0-vector = 0x50");
  text.replace(text.find("name = \"default\""), std::string("name = \"default\"").size(),
               "name = \"irq0-vector-0x50\"");
  const Result edited = RunEmu({"--quiet", "--platform", scratch.Write("board.toml", text)});
  const Result profile = RunEmu({"--quiet", "--profile", "irq0-vector-0x50"});
  EXPECT_EQ(edited.exitCode, 0) << edited.err;
  EXPECT_EQ(edited.out, profile.out);
  // A file with only what differs, and no name: the platform is named after the file.
  const Result shortFile = RunEmu(
      {"--quiet", "--platform",
       scratch.Write("board.toml", "format = \"vantrel-platform\"\nversion = 1\n[chipset]\nirq0-vector = 0x50\n")});
  EXPECT_EQ(shortFile.exitCode, 0) << shortFile.err;
  EXPECT_NE(shortFile.out.find("==== vantrel-emu report: platform \"board\""), std::string::npos) << shortFile.out;
}

TEST(PlatformCli, DumpDoesNotBoot) {
  const Result dump = RunEmu({"--dump-platform", "--profile", "no-pmc"});
  EXPECT_EQ(dump.exitCode, 0);
  EXPECT_EQ(dump.out.rfind("# A Vantrel platform", 0), 0u) << dump.out;
  EXPECT_EQ(dump.out.find("vantrel-emu report"), std::string::npos);
  EXPECT_EQ(dump.out.find("DXE core"), std::string::npos) << "no boot log";
  EXPECT_EQ(dump.err, "");
}

TEST(PlatformCli, HelpListsThePlatformOptions) {
  const Result help = RunEmu({"--help"});
  EXPECT_NE(help.out.find("--platform FILE"), std::string::npos);
  EXPECT_NE(help.out.find("--dump-platform"), std::string::npos);
}

// Whatever is wrong, one line on stderr naming the file and why, exit 1, nothing booted.
TEST(PlatformCli, FilesThatCannotBeUsedAreOneLineAndExitOne) {
  Scratch scratch;
  const std::string fifo = scratch.Path("fifo.toml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = scratch.Write("huge.toml", "");
  ASSERT_EQ(truncate(huge.c_str(), 2 << 20), 0);
  const std::string bad =
      scratch.Write("bad.toml", "format = \"vantrel-platform\"\nversion = 1\n[chipset]\npm-base-register = 0x1FFFF\n");
  const std::string future = scratch.Write("future.toml", "format = \"vantrel-platform\"\nversion = 2\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--platform", scratch.Path("")},
       "vantrel-emu: cannot read platform file '" + scratch.Path("") + "': a directory, not a regular file"},
      {{"--platform", fifo},
       "vantrel-emu: cannot read platform file '" + fifo + "': a FIFO, not a regular file"},
      {{"--platform", "/dev/zero"}, "vantrel-emu: cannot read platform file '/dev/zero': a character device, not a regular file"},
      {{"--platform", huge},
       "vantrel-emu: cannot read platform file '" + huge +
           "': 2097152 bytes, larger than a platform file may be (1 MiB at most)"},
      {{"--platform", scratch.Path("missing.toml")},
       "vantrel-emu: cannot open platform file '" + scratch.Path("missing.toml") + "': No such file or directory"},
      {{"--platform", bad}, "vantrel-emu: " + bad + ":4: chipset.pm-base-register: 0x1FFFF does not fit 16 bits"},
      {{"--platform", future},
       "vantrel-emu: " + future + ":2: version: version 2 is not read by this vantrel-emu (it reads version 1)"},
      {{"--platform", bad, "--profile", "default"},
       "vantrel-emu: --platform and --profile exclude each other: a platform file is a whole platform (start one from "
       "vantrel-emu --profile NAME --dump-platform)"},
      {{"--platform"},
       "vantrel-emu: option --platform needs a file path (--platform=PATH for one that starts with '-')"},
      {{"--dump-platform=yes"}, "vantrel-emu: option --dump-platform takes no value"},
  };
  for (const auto& c : cases) {
    const Result r = RunEmu(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
