// vantrel-emu as a user runs it: every mistake on the command line is one clear line on
// stderr and a non-zero exit; a good run prints a boot log and a report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Firmware/Services.h"
#include "Firmware/TickLog.h"
#include "ImageRunnable.h"
#include "ProgramRun.h"

namespace {

using testrun::Result;
using testrun::RunProgram;

// Runs the built vantrel-emu as a separate process, so the tests see just what a user sees: the
// exit code, stdout and stderr.
Result RunEmu(const std::vector<std::string>& args) { return RunProgram(VANTREL_EMU_PATH, args); }

// Counts newline characters, not pieces of text. A message without its final newline counts as 0,
// so the checks for exactly one line also require that the line is ended.
std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

const std::string kExampleProgram = std::string(VANTREL_REGISTER_PROGRAMS_DIR) + "/examples/pmc-scratch.toml";

// One wrong command line and the text its error message must contain.
struct BadCase {
  std::vector<std::string> args;
  const char* mentions;  // a piece of the message that names the problem
};

// Joins the arguments for display and cuts any longer than 60 characters, so the cases with
// thousands of characters don't flood the test output. A 46-digit --debug-config value is still
// shown whole.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + (arg.size() > 60 ? arg.substr(0, 60) + "..." : arg);
  return text;
}
// GoogleTest finds this overload through the argument's type and prints the command line for a
// failing case; without it the parameter would show as raw bytes.
void PrintTo(const BadCase& c, std::ostream* out) { *out << "vantrel-emu " << Joined(c.args); }

class CliErrors : public ::testing::TestWithParam<BadCase> {};

// The contract for every row of the table below: exit 1, one complete line on stderr that starts
// with the program's name and holds the expected piece, and nothing on stdout. The empty stdout
// shows that the command line is checked in full before the boot log begins.
TEST_P(CliErrors, OneLineOnStderrAndExitOne) {
  const BadCase& c = GetParam();
  const Result r = RunEmu(c.args);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind("vantrel-emu: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  // The longest argument in the table has 10,000 characters, so a message that repeated it whole
  // would break this limit.
  EXPECT_LT(r.err.size(), 240u) << "a wrong value is echoed in part only";
  EXPECT_TRUE(r.out.empty()) << "nothing may run after a bad command line:\n" << r.out;
}

// Several rows sit just past a limit: 0x100000000 is 4 GiB, 18446744073709551616 is 2^64, 0x100 is
// one more than a byte holds, and 42 and 46 hex digits are 21 and 23 bytes around the required 22.
// The window at 102 ms begins before the one of 100 ms + 5 ms ends. The count of 5022 characters
// is the 22 of the rule's beginning plus 5,000 of E, so a change to that beginning changes the
// number.
INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, CliErrors,
    ::testing::Values(BadCase{{"--frobnicate"}, "unknown option '--frobnicate'"},
                      BadCase{{"stray"}, "unexpected argument 'stray'"},
                      BadCase{{"--duration"}, "--duration needs"},
                      BadCase{{"--ecam-base"}, "--ecam-base needs an address"},
                      BadCase{{"--ecam-base", "0x60001000"}, "bad --ecam-base '0x60001000': expected a multiple of 256 MiB"},
                      BadCase{{"--ecam-base", "0x100000000"}, "bad --ecam-base '0x100000000'"},
                      BadCase{{"--ecam-base", "0"}, "bad --ecam-base '0'"},
                      BadCase{{"--duration", "soon"}, "bad --duration 'soon'"},
                      BadCase{{"--duration", "-1"}, "bad --duration '-1'"},
                      BadCase{{"--duration", "1e3"}, "bad --duration '1e3'"},
                      BadCase{{"--duration", "99999999"}, "bad --duration"},
                      BadCase{{"--period", "fast"}, "bad --period 'fast'"},
                      BadCase{{"--period", "18446744073709551616"}, "bad --period"},
                      BadCase{{"--port81", "0x100"}, "bad --port81 '0x100'"},
                      BadCase{{"--port81", "zz"}, "bad --port81"},
                      BadCase{{"--debug-config", "0g"}, "bad --debug-config '0g'"},
                      BadCase{{"--debug-config", "123"}, "bad --debug-config"},
                      BadCase{{"--fail", "gBS->LocateProtocol"}, "expected SERVICE:N:STATUS"},
                      BadCase{{"--fail", "gBS->LocateProtocol:x:EFI_NOT_FOUND"}, "N must be a call number"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_A_STATUS"}, "unknown status 'EFI_NOT_A_STATUS'"},
                      BadCase{{"--fail", ":1:EFI_NOT_FOUND"}, "expected SERVICE:N:STATUS"},
                      // Services are the table's: a name it lacks, or one that cannot fail.
                      BadCase{{"--fail", "Gop->Blt:1:EFI_DEVICE_ERROR"}, "unknown service 'Gop->Blt'"},
                      BadCase{{"--fail", "gBS->LocatProtocol:1:EFI_NOT_FOUND"}, "did you mean gBS->LocateProtocol?"},
                      BadCase{{"--fail", "gBS->RaiseTPL:1:EFI_DEVICE_ERROR"}, "gBS->RaiseTPL cannot fail"},
                      BadCase{{"--list-services=all"}, "takes no value"},
                      BadCase{{"--without", "keyboard"}, "unknown protocol 'keyboard'"},
                      BadCase{{"--profile", "no-such-platform"}, "unknown profile 'no-such-platform'"},
                      BadCase{{"--quiet=yes"}, "takes no value"},
                      BadCase{{"--s3-cycle=1"}, "takes no value"},
                      BadCase{{"--s3-tamper", "everything"}, "expected 'values' or bytes:OFFSET:HEX"},
                      BadCase{{"--s3-tamper", "bytes:0x13:ABC"}, "bad --s3-tamper 'bytes:0x13:ABC'"},
                      BadCase{{"--s3-tamper", "bytes:x:AB"}, "bad --s3-tamper"},
                      BadCase{{"--s3-tamper", "--quiet"}, "--s3-tamper needs"},
                      // An option where a value belongs is a forgotten value, never the value.
                      BadCase{{"--timeline", "--quiet"}, "--timeline needs a file path"},
                      // --smi: every piece of a plan is checked, and the plan as a whole.
                      BadCase{{"--smi"}, "--smi needs a plan"},
                      BadCase{{"--smi", "sometimes"}, "unknown kind 'sometimes'"},
                      BadCase{{"--smi", "none:1ms"}, "unknown kind 'none'"},
                      BadCase{{"--smi", "fixed:21ms"}, "expected fixed:LENGTH:PERIOD[:FIRST]"},
                      BadCase{{"--smi", "fixed:21ms:100ms:0s:1s"}, "expected fixed:LENGTH:PERIOD[:FIRST]"},
                      BadCase{{"--smi", "fixed:21:100ms"}, "LENGTH '21' is not a time"},
                      BadCase{{"--smi", "fixed:21ms:soon"}, "PERIOD 'soon' is not a time"},
                      BadCase{{"--smi", "fixed:21ms:100ms:-1s"}, "FIRST '-1s' is not a time"},
                      BadCase{{"--smi", "fixed:0ms:100ms"}, "length must be above 0"},
                      BadCase{{"--smi", "fixed:100ms:100ms"}, "at most half the period"},
                      BadCase{{"--smi", "fixed:1ps:2ps"}, "at least 10us"},
                      BadCase{{"--smi", "fixed:1ms:11d"}, "PERIOD '11d' is not a time"},
                      BadCase{{"--smi", "random:1ms:10ms"}, "expected random:LENGTH:MEAN-PERIOD:SEED[:FIRST]"},
                      BadCase{{"--smi", "random:1ms:10ms:seven"}, "SEED 'seven' is not a whole number"},
                      BadCase{{"--smi", "random:20ms:10ms:7"}, "at most half the mean period"},
                      BadCase{{"--smi", "at:"}, "expected at:START+LENGTH"},
                      BadCase{{"--smi", "at:100ms"}, "window '100ms' is not START+LENGTH"},
                      BadCase{{"--smi", "at:100ms+1ms+2ms"}, "is not START+LENGTH"},
                      BadCase{{"--smi", "at:100ms+0s"}, "window 1 has length 0"},
                      BadCase{{"--smi", "at:300ms+1ms,100ms+1ms"}, "must be sorted"},
                      BadCase{{"--smi", "at:100ms+5ms,102ms+1ms"}, "must not overlap"},
                      BadCase{{"--image", "-q"}, "--image needs a file path"},
                      BadCase{{"--profile", "--quiet"}, "--profile needs"},
                      BadCase{{"--duration", "--quiet"}, "--duration needs"},
                      BadCase{{"--fail", "--quiet"}, "--fail needs"},
                      BadCase{{"--without", "--help"}, "--without needs"},
                      // --fail: a failure is an error or warning status, and nothing follows
                      // STATUS but "poison".
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_SUCCESS"}, "EFI_SUCCESS is not a failure"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:0"}, "EFI_SUCCESS is not a failure"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_FOUND:extra"}, "unexpected field 'extra'"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_FOUND:"}, "unexpected field ''"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_FOUND:poison:x"}, "unexpected field 'x'"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1"}, "expected SERVICE:N:STATUS"},
                      // --debug-config: the record is 22 bytes, not one more or less.
                      BadCase{{"--debug-config", std::string(42, '0')}, "exactly 22 bytes"},
                      BadCase{{"--debug-config", std::string(46, '0')}, "exactly 22 bytes"},
                      BadCase{{"--debug-config", std::string(10000, 'A')}, "'AAAAAAAAAAAAAAAA...' (10000 characters)"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:" + std::string(5000, 'E')}, "(5022 characters)"},
                      // --register-program: the file is refused before the boot, and never with an image.
                      BadCase{{"--register-program"}, "--register-program needs a file path"},
                      BadCase{{"--register-program", kExampleProgram, "--image", "x.efi"},
                              "the image 'x.efi' has no entry through which to run a register program"},
                      BadCase{{"--image", "x.efi", "--register-program", "/nonexistent/p.toml"},
                              "has no entry through which to run a register program"},
                      BadCase{{"--register-program", "/"}, "cannot read register program '/': a directory, not a regular file"},
                      BadCase{{"--register-program", "/dev/zero"},
                              "cannot read register program '/dev/zero': a character device, not a regular file"},
                      BadCase{{"--register-program", "/nonexistent/p.toml"},
                              "cannot open register program '/nonexistent/p.toml'"}));

// The other two programs refuse mistakes the same way: one line, then exit 2.
struct ToolCase {
  // Path of the program to run, since one table serves both tools.
  const char* program;
  std::vector<std::string> args;
  const char* mentions;
};

// Puts the program's path before the arguments, because the same option, such as --frobnicate, is
// tried on both tools.
void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.program << " " << Joined(c.args); }

class ToolErrors : public ::testing::TestWithParam<ToolCase> {};

// As for vantrel-emu, a mistake gives one line and an empty stdout, but the exit code is 2. The
// line is not required to start with a program name here, and its length is not limited.
TEST_P(ToolErrors, OneLineOnStderrAndExitTwo) {
  const ToolCase& c = GetParam();
  const Result r = RunProgram(c.program, c.args);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// The --shard rows go around the edges of 1 <= K <= N <= 1000: K of 0, K above N, N of 0, N of
// 1001, a missing part, letters, and a stray character after a valid 1/3. For --ecam-base, 5 and
// 0x60001000 are not multiples of 0x10000000, and 0x100000000 is the first multiple that no longer
// lies below 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, ToolErrors,
    ::testing::Values(ToolCase{VANTREL_SWEEP_PATH, {"--frobnicate"}, "unknown option '--frobnicate'"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--jobs", "many"}, "--jobs needs a number"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--jobs", "0"}, "--jobs needs a number"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--timeout", "soon"}, "--timeout needs whole seconds"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--ecam-base", "high"}, "--ecam-base needs an address"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--ecam-base", "5"}, "a multiple of 256 MiB below 4 GiB"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--ecam-base", "0x100000000"}, "a multiple of 256 MiB below 4 GiB"},
                      // An image the loader refuses is refused once, before any run.
                      ToolCase{VANTREL_SWEEP_PATH, {"--image", "/dev/zero", "--list"}, "/dev/zero: is not a regular file"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--image", "/", "--list"}, "/: is a directory"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--image", "--quiet"}, "--image needs a path"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--platform", "nowhere"}, "unknown platform nowhere"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--platform"}, "--platform needs a name"},
                      // An address the platform cannot place a 256 MiB window at.
                      ToolCase{VANTREL_SWEEP_PATH, {"--ecam-base", "0x60001000"}, "--ecam-base needs an address"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--only", "gBS->NoSuchService"}, "--only: unknown service"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--quiet", "--quiet"}, "--quiet given twice"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--image", "/nonexistent/Vantrel.efi"}, "cannot load image /nonexistent/Vantrel.efi: cannot open"},
                      // Only the sweep's test build takes mutants.
                      ToolCase{VANTREL_SWEEP_PATH, {"--mutant", "eoi-only-on-first-tick"}, "unknown option '--mutant'"},
                      // --shard K/N: 1 <= K <= N <= 1000, and nothing to share out with --list.
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "0/3"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "4/3"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "3"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "1/0"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "a/b"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "1/3x"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--shard", "1/1001"}, "--shard needs K/N"},
                      ToolCase{VANTREL_SWEEP_PATH, {"--list", "--shard", "1/2"}, "no --shard with it"},
                      ToolCase{VANTREL_IMAGECHECK_PATH, {}, "no image given"},
                      ToolCase{VANTREL_IMAGECHECK_PATH, {"--frobnicate"}, "unknown option '--frobnicate'"},
                      ToolCase{VANTREL_IMAGECHECK_PATH, {"a.efi", "--pdb"}, "--pdb needs a file name"},
                      ToolCase{VANTREL_IMAGECHECK_PATH, {"a.efi", "b.efi"}, "one image at a time"},
                      ToolCase{VANTREL_IMAGECHECK_PATH, {"--objects"}, "--objects needs at least one"}));

// Asking for help is no mistake: exit 0, the text on stdout beginning with the usage line, and an
// empty stderr.
TEST(Cli, SweepAndImageCheckTakeHelp) {
  for (const char* program : {VANTREL_SWEEP_PATH, VANTREL_IMAGECHECK_PATH}) {
    const Result r = RunProgram(program, {"--help"});
    EXPECT_EQ(r.exitCode, 0) << program << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST(Cli, TimelineWithoutItsPathWritesNoFileNamedAfterTheNextOption) {
  // The file would land in the current directory. One left by an earlier run would make the check
  // below fail, so it is removed first, and again afterwards in case this run wrote it.
  std::remove("--quiet");
  const Result r = RunEmu({"--duration", "0", "--timeline", "--quiet"});
  EXPECT_EQ(r.exitCode, 1);
  std::ifstream stray("--quiet");
  EXPECT_FALSE(stray.good()) << "a file named --quiet was written";
  std::remove("--quiet");
  // A path that starts with '-' is still possible, written with '='.
  const std::string path = ::testing::TempDir() + "/-timeline-" + std::to_string(getpid()) + ".json";
  // With '=' the value is part of the option's own argument, so it can't be taken for the next
  // option. The process ID in the path keeps test processes that run side by side from sharing a
  // file.
  const Result named = RunEmu({"--quiet", "--duration", "0.001", "--timeline=" + path});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_TRUE(std::ifstream(path).good());
  std::remove(path.c_str());
}

// The two paths fail at different moments. The missing directory already stops the open, while
// /dev/full opens normally and refuses the data with "no space left", so that error appears only
// when writes are flushed and checked. Both must end in exit 4 with one line, not in the exit 1 of
// a bad command line.
TEST(Cli, TimelineThatCannotBeWrittenIsExitFourNotABadCommandLine) {
  for (const char* path : {"/nonexistent-dir/run.json", "/dev/full"}) {
    const Result r = RunEmu({"--quiet", "--duration", "0.001", "--timeline", path});
    EXPECT_EQ(r.exitCode, 4) << path << "\n" << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(std::string("timeline: cannot ")), std::string::npos) << r.err;
  }
}

// The accepted counterpart of the rows above that reject an extra field: poison after the status
// is allowed. The status is also given without its EFI_ prefix here. The zero duration is enough
// because the driver already calls GetVector while it starts.
TEST(Cli, PoisonIsTheOneFieldAfterTheStatus) {
  const Result r = RunEmu({"--quiet", "--duration", "0", "--fail", "Legacy8259->GetVector:1:DEVICE_ERROR:poison"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("failed by plan"), std::string::npos) << r.out;
}

// The newline and the run of spaces are part of the expected text, so moving the line breaks or
// the indent of the help text fails this test even when the words stay the same.
TEST(Cli, HelpSaysWhichPort81BitsEnableTheTrace) {
  const Result help = RunEmu({"--help"});
  EXPECT_NE(help.out.find("bits 0-2\n                            read 101"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("the default build has\n                            no trace"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("exactly 22 bytes"), std::string::npos);
  EXPECT_NE(help.out.find("4 the timeline file could not be written"), std::string::npos);
}

// A well-formed command line with an image that isn't there is exit 2, while a malformed command
// line is exit 1.
TEST(Cli, MissingImageIsOneLineAndExitTwo) {
  const Result r = RunEmu({"--image", "/nonexistent/Vantrel.efi"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot open image '/nonexistent/Vantrel.efi'"), std::string::npos) << r.err;
}

// Here the file can be opened but its content is plain text, so the message must say "cannot load"
// and not "cannot open". This relies on the host having /etc/hostname.
TEST(Cli, FileThatIsNoImageIsRefused) {
  const Result r = RunEmu({"--quiet", "--image", "/etc/hostname"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot load image '/etc/hostname': "), std::string::npos) << r.err;
}

TEST(Cli, HelpAndProfileList) {
  const Result help = RunEmu({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: vantrel-emu", 0), 0u);
  for (const char* option : {"--image", "--duration", "--period", "--profile", "--list-profiles", "--port81",
                             "--debug-config", "--fail", "--without", "--ready-to-lock", "--exit-boot-services",
                             "--quiet", "--s3-cycle", "--s3-tamper", "6 the S3 cycle did not put the chipset back"}) {
    // The last item of the list is a line of the exit status section, not an option; it is
    // searched for in the same way.
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Result list = RunEmu({"--list-profiles"});
  EXPECT_EQ(list.exitCode, 0);
  for (const char* name : {"default", "no-legacy8259", "no-pmc", "level-from-hob", "variable-errors-only"}) {
    // The two spaces before and the one after make this match a whole name in the list's first
    // column and not part of a longer name or of a description.
    EXPECT_NE(list.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
}

// One short run with the default settings must show both halves of the output: lines of the boot
// log and rows of the report.
TEST(Cli, DefaultRunPrintsBootLogAndReport) {
  const Result r = RunEmu({"--duration", "0.05"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("TimerDriverInitialize() Start"), std::string::npos);
  EXPECT_NE(r.out.find("Driver Vantrel entry returned Success"), std::string::npos);
  EXPECT_NE(r.out.find("EFI_TIMER_ARCH_PROTOCOL"), std::string::npos);
  // The period is in units of 100 ns, so 10000 is 1 ms.
  EXPECT_NE(r.out.find("period 10000"), std::string::npos);
  EXPECT_NE(r.out.find("on the image handle"), std::string::npos);
  // Among the bits of this default mask are DEBUG_ERROR (0x80000000) and DEBUG_INFO (0x40); the
  // errors-only run in the next test reports 0x80000000 alone.
  EXPECT_NE(r.out.find("current mask 0x8800004F"), std::string::npos);
  EXPECT_NE(r.out.find("TSC frequency table"), std::string::npos);
  EXPECT_NE(r.out.find("lost ticks"), std::string::npos);
  EXPECT_NE(r.out.find("S3 boot script"), std::string::npos);
  EXPECT_NE(r.out.find("COM1 output"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;  // a short run shows no progress
}

TEST(Cli, QuietPeriodDebugConfigAndFaults) {
  // Errors only (preset 2), a 10 ms period, and a failing GetVector the driver reports.
  const std::string config = "02000000" + std::string(36, '0');
  // The configuration is 8 + 36 = 44 hex digits, the required 22 bytes, with 02 as its first byte.
  // The period of 100000 units of 100 ns is 10 ms.
  const Result r = RunEmu({"--quiet", "--duration", "0.1", "--period", "100000", "--debug-config", config,
                           "--fail", "Legacy8259->GetVector:1:DEVICE_ERROR"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The start message is an ordinary line of the boot log, so its absence shows that --quiet
  // leaves the log out while the report is still printed.
  EXPECT_EQ(r.out.find("TimerDriverInitialize() Start"), std::string::npos) << "no boot log with --quiet";
  EXPECT_NE(r.out.find("period 100000"), std::string::npos);
  EXPECT_NE(r.out.find("current mask 0x80000000"), std::string::npos);
  // The assertion has to show although the log is silenced, so it is the report that carries it.
  EXPECT_NE(r.out.find("ASSERT "), std::string::npos);
  EXPECT_NE(r.out.find("failed by plan"), std::string::npos);
}

// A rule that never fired says so in the report: a service never called, or a call number
// beyond the calls made.
TEST(Cli, InterruptionPlansAreReportedWithTheWindowsTakenAndTheTwoErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* plan;    // as the report writes it back
    const char* taken;   // the windows-taken row
  };
  // The report completes a plan with its defaults: a fixed plan gets its period as FIRST, a random
  // one gets 0s. 450.5ms comes back as 450500us, a whole number in a smaller unit. The totals are
  // 10 x 21 ms = 0.210 s and 21 + 2 = 23 ms. An empty last field means that the row of windows
  // taken is not compared, as for the random plan.
  const Case cases[] = {
      {{"--smi", "fixed:21ms:100ms"}, "fixed:21ms:100ms:100ms", "10, 0.210000 s in all"},
      {{"--smi", "at:300ms+21ms,450.5ms+2ms"}, "at:300ms+21ms,450500us+2ms", "2, 0.023000 s in all"},
      {{"--smi", "random:5ms:50ms:7"}, "random:5ms:50ms:7:0s", ""},
  };
  // Runs each plan twice. The first run is searched for the expected rows, the second must print
  // exactly the same.
  for (const Case& c : cases) {
    std::vector<std::string> args{"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunEmu(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::size_t section = r.out.find("\nInterruptions\n");
    ASSERT_NE(section, std::string::npos) << r.out;
    // Cuts out this section alone, so a match elsewhere in the report doesn't count. It ends at
    // the PCDs heading; if that heading were absent, the length would be huge and substr would
    // take the rest of the text.
    const std::string text = r.out.substr(section, r.out.find("\nPCDs\n") - section);
    EXPECT_NE(text.find(std::string("plan                           ") + c.plan), std::string::npos) << text;
    if (*c.taken) EXPECT_NE(text.find(std::string("windows taken                  ") + c.taken), std::string::npos) << text;
    EXPECT_NE(text.find("driver's reports"), std::string::npos) << text;
    EXPECT_NE(text.find("nominal-period model"), std::string::npos) << text;
    // Same plan, same run: a random plan too.
    EXPECT_EQ(RunEmu(args).out, r.out);
  }
  // No plan, no section; --smi none replaces a plan and shows none either.
  EXPECT_EQ(RunEmu({"--quiet"}).out.find("\nInterruptions\n"), std::string::npos);
  // The last --smi on the command line decides: none after a fixed plan leaves no plan, and so no
  // section.
  EXPECT_EQ(RunEmu({"--quiet", "--smi", "fixed:1ms:10ms", "--smi", "none"}).out.find("\nInterruptions\n"),
            std::string::npos);
  // Another seed, other windows.
  const Result seven = RunEmu({"--quiet", "--smi", "random:5ms:50ms:7"});
  const Result eight = RunEmu({"--quiet", "--smi", "random:5ms:50ms:8"});
  EXPECT_NE(seven.out.substr(seven.out.find("\nInterruptions\n")), eight.out.substr(eight.out.find("\nInterruptions\n")));
}

TEST(Cli, FaultsThatNeverFiredAreNotedInTheReport) {
  // Four rules with three outcomes: GetTime is not called at all, RegisterInterruptHandler is
  // called once but the rule waits for call 2, LocateProtocol is called fewer than 1000 times, and
  // GetVariable fails on its first call. The first three must give a note, the last must not.
  const Result r = RunEmu({"--quiet", "--duration", "0", "--fail", "gRT->GetTime:1:EFI_DEVICE_ERROR", "--fail",
                           "Cpu->RegisterInterruptHandler:2:EFI_DEVICE_ERROR", "--fail",
                           "gBS->LocateProtocol:1000:EFI_NOT_FOUND", "--fail", "gRT->GetVariable:1:EFI_NOT_FOUND"});
  // The failed GetVariable does take effect, so either exit code is accepted; this test is about
  // the notes.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
  const std::size_t notes = r.out.find("\nNotes\n");
  // Must stop the test when the heading is absent, because substr below throws on npos.
  ASSERT_NE(notes, std::string::npos) << r.out;
  const std::string text = r.out.substr(notes);
  EXPECT_NE(text.find("--fail gRT->GetTime:1:EFI_DEVICE_ERROR: no call of that service was made"), std::string::npos)
      << text;
  EXPECT_NE(text.find("--fail Cpu->RegisterInterruptHandler:2:EFI_DEVICE_ERROR: only 1 call of that service was made, "
                      "so call 2 never came"),
            std::string::npos)
      << text;
  // The text ends before the number of calls, which may change with the driver; for
  // RegisterInterruptHandler the exact count of 1 is checked.
  EXPECT_NE(text.find("--fail gBS->LocateProtocol:1000:EFI_NOT_FOUND: only "), std::string::npos) << text;
  EXPECT_EQ(text.find("gRT->GetVariable"), std::string::npos) << "a rule that fired is no note:\n" << text;
}

TEST(Cli, Port81ValuesThatCannotTraceAreNoted) {
  // 0xF0 is 11110000 in binary, so bits 0-2 are 000 and not 101, and the report says that the
  // value can't switch the trace on.
  const Result off = RunEmu({"--quiet", "--duration", "0", "--port81", "0xF0"});
  EXPECT_NE(off.out.find("--port81 0xF0: bits 0-2 are not 101"), std::string::npos) << off.out;
  // Bits 0-2 of 0x00 are 000 as well, yet zero gets no note. The whole Notes heading must be
  // absent, so any other note on a plain run would fail this check too.
  const Result none = RunEmu({"--quiet", "--duration", "0", "--port81", "0x00"});
  EXPECT_EQ(none.out.find("\nNotes\n"), std::string::npos) << none.out;
}

TEST(Cli, PoisonedFaultIsPlannedAndLogged) {
  // Runs without --quiet, because the line looked for first belongs to the boot log; the count
  // after it comes from the report.
  const Result r = RunEmu({"--duration", "0", "--fail", "Legacy8259->GetVector:1:EFI_DEVICE_ERROR:poison"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("FaultPlan: Legacy8259->GetVector call 1 fails with EFI_DEVICE_ERROR, its outputs poisoned"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 failed by plan"), std::string::npos) << r.out;
}

// --list-services prints the services table: every name --fail accepts, with what it returns.
TEST(Cli, ServiceListIsTheTable) {
  const Result r = RunEmu({"--list-services"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Walks the table compiled into this test, so a service added to the header is checked without a
  // change here. The test and vantrel-emu must be built from the same header.
  for (const vemu::ServiceInfo& info : vemu::kServiceTable) {
    EXPECT_NE(r.out.find("  " + std::string(info.name) + " "), std::string::npos) << info.name;
  }
  EXPECT_NE(r.out.find("Legacy8259->GetMask"), std::string::npos);
  // The spaces that line up the column are part of the match, so a wider name column means
  // changing these two strings.
  EXPECT_NE(r.out.find("gBS->RaiseTPL                             cannot fail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gRT->GetVariable                          EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL"),
            std::string::npos);
}

// The report's timer figures are exact whatever the run's length: 100 virtual seconds at
// 1 ms are more ticks than the tick log keeps.
TEST(Cli, LongRunReportCountsEveryTick) {
  const Result r = RunEmu({"--quiet", "--duration", "100"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Returns the value of a report row: finds the label with its two-space indent, skips the
  // padding and takes the rest of the line. The first match in the output wins. An unknown label
  // gives an empty string, on which stoull throws, so a renamed row fails the test instead of
  // passing unnoticed.
  auto row = [&](const std::string& label) {
    const std::size_t at = r.out.find("  " + label + " ");
    if (at == std::string::npos) return std::string();
    const std::size_t value = r.out.find_first_not_of(' ', at + 2 + label.size());
    return r.out.substr(value, r.out.find('\n', value) - value);
  };
  // stoull reads the leading digits and ignores what follows, so a row may carry more text after
  // its number.
  const std::uint64_t ticks = std::stoull(row("ticks"));
  // 100 s at 1 ms is about 100,000 ticks. It must exceed the log's window, or the test would not
  // show that the figures are counted apart from the kept entries.
  EXPECT_GT(ticks, vemu::TickLog::kWindow);
  EXPECT_EQ(ticks, std::stoull(row("interrupts delivered")));  // none lost on the default platform
  EXPECT_EQ(row("lost ticks"), "0");
  // Smallest and largest report after the first: each about one period.
  const std::string sizes = row("tick sizes");
  // The row reads "A to B": the first number is parsed from the start, the second from 4
  // characters after the position of " to ".
  const std::uint64_t smallest = std::stoull(sizes), largest = std::stoull(sizes.substr(sizes.find(" to ") + 4));
  // A period is 10000 units of 100 ns, so the two limits allow 10 units, or 0.1 percent, on either
  // side.
  EXPECT_GE(smallest, 9990u) << sizes;
  EXPECT_LE(largest, 10010u) << sizes;
  // Calls by service, from the services table: one end of interrupt per tick, exactly.
  EXPECT_EQ(std::stoull(row("  Legacy8259->EndOfInterrupt")), ticks);
  // The reported total is the sum of every tick's report: about the 100 s that passed.
  const std::uint64_t reported = std::stoull(row("reported total"));
  // 100 s is 1e9 units of 100 ns. The tolerance of 1e-4 is 100,000 units, or 10 ms, which is ten
  // ticks over the whole run.
  EXPECT_NEAR(static_cast<double>(reported), 1e9, 1e9 * 1e-4);
}

// Checks only that a platform with a protocol taken away still gets as far as the report and that
// the assertion is in it; the exit code is left open.
TEST(Cli, BrokenPlatformStillReports) {
  const Result r = RunEmu({"--quiet", "--duration", "0.01", "--without", "legacy-8259"});
  EXPECT_NE(r.out.find("==== vantrel-emu report"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("ASSERT "), std::string::npos);
}

// Failing the second call of this service makes the driver's entry return an error. That is exit
// 3, and the status text shows up in the output.
TEST(Cli, FailedEntryExitsThree) {
  const Result r = RunEmu({"--quiet", "--duration", "0", "--fail",
                           "gBS->InstallMultipleProtocolInterfaces:2:EFI_OUT_OF_RESOURCES"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Out of Resources"), std::string::npos);
}

TEST(Cli, PlatformFaultsAreListedAndExitFive) {
  // The platform's MMCFG table misplaces the ECAM window: the driver's reads of the PMC meet
  // a hole, which the report lists like a boot log, one fault each.
  const Result r = RunEmu({"--quiet", "--duration", "0.01", "--profile", "mmcfg-misplaced"});
  // The run goes on to its report despite the fault; exit 5 is how a script learns of it.
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  const std::size_t section = r.out.find("\nPlatform faults\n");
  // Stops the test when the section is absent, since substr would throw on npos.
  ASSERT_NE(section, std::string::npos) << r.out;
  const std::string list = r.out.substr(section);
  // The address is the ECAM address of device 0:31:2 at offset 0: 0xE0000000 + (31 << 15) + (2 <<
  // 12) = 0xE0000000 + 0xF8000 + 0x2000 = 0xE00FA000.
  EXPECT_NE(list.find("platform fault (memory): read of 2 bytes at 0xE00FA000: PCI MMIO window"), std::string::npos)
      << list;
  // Runs without --image use the driver linked into the program, so the report can name the
  // functions that made the access.
  EXPECT_NE(list.find("made by host code: MmioRead16"), std::string::npos) << list;
  EXPECT_NE(list.find("PchAcpiBaseGet"), std::string::npos) << list;
  EXPECT_NE(list.find("last firmware call before it: "), std::string::npos) << list;
  // Without --quiet the boot log shows each fault when it happens.
  const Result loud = RunEmu({"--duration", "0", "--profile", "mmcfg-misplaced"});
  // Comparing positions proves that the fault is printed before the report. A missing fault line
  // gives npos, the largest value, and fails the check too.
  EXPECT_LT(loud.out.find("platform fault (memory)"), loud.out.find("==== vantrel-emu report"));
  // A faultless run says so.
  const Result clean = RunEmu({"--quiet", "--duration", "0.01"});
  // A run without faults still prints the heading, with "none" below it, so an absent section
  // can't be mistaken for a good result.
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_NE(clean.out.find("Platform faults\n  none"), std::string::npos) << clean.out;
}

// Profiles on which the platform itself makes a fault the driver cannot avoid, with the
// reason; the run then exits 5.
const std::map<std::string, std::string> kFaultingProfiles = {
    {"mmcfg-misplaced", "the platform's MMCFG table names a window nothing decodes"},
};

// Takes the names from the program's own list, so a new profile is run here without being added to
// the test. One that causes a platform fault must also be entered in the map above, or its exit 5
// fails the test.
TEST(Cli, EveryBuiltInProfileBootsAndReports) {
  const Result list = RunEmu({"--list-profiles"});
  ASSERT_EQ(list.exitCode, 0);
  std::size_t profiles = 0;
  // Skips the list's first line, which is a heading and holds no profile.
  std::size_t start = list.out.find('\n') + 1;
  while (start < list.out.size()) {
    const std::size_t end = list.out.find('\n', start);
    const std::string line = list.out.substr(start, end - start);
    start = end + 1;
    const std::size_t nameStart = line.find_first_not_of(' ');
    // The name is the first word of the line, up to the next space, so a profile name must not
    // contain spaces.
    const std::string name = line.substr(nameStart, line.find(' ', nameStart) - nameStart);
    const Result r = RunEmu({"--quiet", "--duration", "0.02", "--profile", name, "--ready-to-lock",
                             "--exit-boot-services"});
    // A listed profile must give exactly 5, so an entry whose fault has gone away is noticed as
    // well. For the others both 0 and 3 pass, since on some platforms the driver rightly fails to
    // start.
    if (auto faulting = kFaultingProfiles.find(name); faulting != kFaultingProfiles.end()) {
      EXPECT_EQ(r.exitCode, 5) << name << ": " << faulting->second << "\n" << r.err;
    } else {
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << name << ": exit " << r.exitCode << "\n" << r.out;
    }
    // The quotes around the name make this an exact match and show that the profile asked for is
    // the one that ran.
    EXPECT_NE(r.out.find("==== vantrel-emu report: platform \"" + name + "\""), std::string::npos) << name;
    ++profiles;
  }
  // Without a lower limit, a list that came out empty or could not be parsed would pass with no
  // profile tried.
  EXPECT_GE(profiles, 10u);
}

// Progress comes at a readable pace: at most a few lines per wall second however fast the
// run goes (ProgressPace, tested on its own in ProtocolsReportTest), and always the last.
TEST(Cli, LongRunsShowProgressOnStderr) {
  const auto start = std::chrono::steady_clock::now();
  // The period of 549250 units is 54.925 ms, so 600 virtual seconds take only about 10,900 ticks
  // and finish quickly in real time.
  const Result r = RunEmu({"--duration", "600", "--period", "549250"});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("600 of 600 s virtual"), std::string::npos) << r.err;
  // The limit grows with the measured wall time, so a slow machine may print more lines: 4 per
  // second and 2 extra. A run of half a second may print at most 4.
  EXPECT_LE(static_cast<double>(Lines(r.err)), 4 * wall + 2) << r.err;
}

// ---- reproducible output ------------------------------------------------------------------
// Everything vantrel-emu prints is virtual time, platform addresses and the host-linked
// driver's offsets in the executable: two runs print the same, byte for byte. Only wall-clock
// figures ("1.5 s wall") may differ. The host places its heap, stack and executable elsewhere
// on every run (address-space randomisation), so a host address in the output shows as a
// difference here.
std::string MaskWallClock(const std::string& text) {
  // Matches a number with its unit only when the word "wall" follows, so "1.25 s wall time" is
  // hidden while "600 s virtual" stays. The expression is static because compiling it is costly
  // and it never changes.
  static const std::regex wall(R"([0-9]+(\.[0-9]+)? ?(s|ms|us) (of )?wall(-clock)?( time)?)");
  return std::regex_replace(text, wall, "<wall>");
}

TEST(CliReproducible, TheMaskHidesWallClockFiguresAndNothingElse) {
  // The two figures differ in length and form, 1.25 against 30, and must still reduce to the same
  // text.
  EXPECT_EQ(MaskWallClock("stopped after 1.25 s wall time"), MaskWallClock("stopped after 30 s wall time"));
  EXPECT_EQ(MaskWallClock("took 12 ms wall-clock"), MaskWallClock("took 9 ms wall-clock"));
  // What made two runs differ before: a host heap address and a host-linked entry point.
  EXPECT_NE(MaskWallClock("InstallProtocolInterface: EFI_SMM_BASE2_PROTOCOL 55EF8F019CF0"),
            MaskWallClock("InstallProtocolInterface: EFI_SMM_BASE2_PROTOCOL 55F48CDCECF0"));
  // Both addresses have the same number of digits, so only a comparison of the digits themselves
  // can tell the lines apart.
  EXPECT_NE(MaskWallClock("EntryPoint=0x55EF6A4C7070"), MaskWallClock("EntryPoint=0x55F46E594070"));
  EXPECT_NE(MaskWallClock("[  0.001025] x"), MaskWallClock("[  0.001026] x")) << "virtual time is no wall clock";
}

// --s3-cycle on the real image: it records no flagged write, so there is no table; the cycle
// still runs every step and says so. --ready-to-lock and --exit-boot-services beside it add
// no second installation.
TEST(Cli, S3CycleRunsOnTheImageWithoutATable) {
  REQUIRE_IMAGE();
  std::vector<std::string> args = {"--duration", "0.05", "--s3-cycle", "--s3-tamper", "bytes:0:00", "--ready-to-lock",
                                   "--exit-boot-services", "--image", VANTREL_IMAGE_FILE};
  // The window is moved only when this process could not use the default address. 0x60000000 is
  // six times 256 MiB, so it meets the rule for --ecam-base. The pair goes to the front, which
  // keeps the other options with their values.
  if (imagerun::EcamBase() != imagerun::kDefaultEcamBase) args.insert(args.begin(), {"--ecam-base", "0x60000000"});
  const Result r = RunEmu(args);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // Each text stands for one stage of the cycle. Together they show that the missing table is
  // reported by the tampering step and by the replay, and that neither ends the run.
  for (const char* text : {"\nS3 resume\n",
                           "steps                          ready-to-lock, exit boot services, tamper, S3 sleep, S3 "
                           "resume, boot script executor",
                           "boot script table              none: no flagged write was recorded",
                           "no boot script table in memory: nothing to tamper with",
                           "the header lock box holds TableBase 0: no table was recorded; nothing to replay",
                           "SMM: S3 resume", "S3 sleep: the chipset loses power"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  std::size_t installs = 0;
  // Counts every occurrence; ++at moves past the match just found, without which the search would
  // find it again forever. Both --s3-cycle and --ready-to-lock call for this protocol, and the
  // count must still be 1.
  for (std::size_t at = 0; (at = r.out.find("installing EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", at)) != std::string::npos; ++at) {
    ++installs;
  }
  EXPECT_EQ(installs, 1u);
}

// One command line to run twice. image decides whether the driver comes from the image file or is
// the one linked into the program. name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct Scenario {
  const char* name;
  bool image;
  std::vector<std::string> args;
};

// Leaves out the path of the image file, which the test adds later and which differs between build
// directories.
void PrintTo(const Scenario& c, std::ostream* out) { *out << (c.image ? "--image " : "") << Joined(c.args); }

class CliReproducible : public ::testing::TestWithParam<Scenario> {};

// Runs the same command line twice and compares exit code, stdout and stderr, with only the
// wall-clock figures masked. Exit 3 is accepted as well, because some scenarios take away a
// protocol the driver needs; what matters is that both runs agree.
TEST_P(CliReproducible, TwoRunsPrintTheSame) {
  const Scenario& c = GetParam();
  std::vector<std::string> args = c.args;
  if (c.image) {
    REQUIRE_IMAGE();
    args.insert(args.begin(), {"--image", VANTREL_IMAGE_FILE});
    // Where this process cannot map the default ECAM window (AddressSanitizer's shadow),
    // neither can vantrel-emu: the image runs with the window moved.
    if (imagerun::EcamBase() != imagerun::kDefaultEcamBase) args.insert(args.begin(), {"--ecam-base", "0x60000000"});
  }
  const Result first = RunEmu(args);
  const Result second = RunEmu(args);
  EXPECT_TRUE(first.exitCode == 0 || first.exitCode == 3) << first.err;
  EXPECT_EQ(first.exitCode, second.exitCode);
  // Makes sure that there is a report to compare, since two runs that both printed nothing would
  // also be equal.
  EXPECT_NE(first.out.find("==== vantrel-emu report"), std::string::npos) << first.out;
  EXPECT_EQ(MaskWallClock(first.out), MaskWallClock(second.out));
  EXPECT_EQ(MaskWallClock(first.err), MaskWallClock(second.err));
}

// Every debug level on, so whatever the driver prints is in the log.
const std::string kAllLevels = "0000000001" + std::string(34, '1');

// Most scenarios come in pairs, once with the linked driver and once with the image. kAllLevels is
// 10 + 34 = 44 hex digits: byte 4 is 01, the custom-mode flag, and the 17 bytes after it are all
// non-zero. The function at the end uses the scenario's name in place of a running number, so a
// failing test can be told by its name.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliReproducible,
    ::testing::Values(Scenario{"HostDefault", false, {"--duration", "0.1", "--ready-to-lock", "--exit-boot-services"}},
                      Scenario{"ImageDefault", true, {"--duration", "0.1", "--ready-to-lock", "--exit-boot-services"}},
                      Scenario{"HostAllLevels", false, {"--duration", "0.05", "--debug-config", kAllLevels}},
                      Scenario{"ImageAllLevels", true, {"--duration", "0.05", "--debug-config", kAllLevels}},
                      Scenario{"HostAssertion", false, {"--duration", "0.05", "--profile", "no-legacy8259"}},
                      Scenario{"ImageAssertion", true, {"--duration", "0.05", "--profile", "no-legacy8259"}},
                      Scenario{"HostS3Cycle", false, {"--duration", "0.05", "--s3-cycle", "--s3-tamper", "values"}},
                      Scenario{"ImageS3Cycle", true, {"--duration", "0.05", "--s3-cycle"}},
                      Scenario{"HostRegisterProgram", false, {"--duration", "0.05", "--register-program", kExampleProgram}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A register program as a user runs one: its section in the report, its steps in the boot
// log, exit 7 when a step does not return what it expects, and a bad file named by line
// and key on one line.
std::string WriteProgram(const std::string& name, const std::string& text) {
  // The process ID keeps parallel test runs apart. Two calls with the same name in one process
  // would share a file, so each test picks its own name and removes the file when it is done.
  const std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".toml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before vantrel-emu opens it.
  std::ofstream(path) << text;
  return path;
}

TEST(CliRegisterProgram, ExampleRunsWithItsSection) {
  const Result r = RunEmu({"--duration", "0.01", "--register-program", kExampleProgram});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The file row must repeat the path as it was given, padding included.
  EXPECT_NE(r.out.find("\nRegister program\n  file                           " + kExampleProgram + "\n"), std::string::npos)
      << r.out;
  // Tied to the content of the example file: adding a step or a flagged write there changes these
  // two numbers.
  EXPECT_NE(r.out.find("  summary                        6 steps: 6 as expected; 5 boot script entries added\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Register program: step 1 write Pcie 0000:00:1F.2 offset 0x060"), std::string::npos) << r.out;
  // The section comes before the COM1 output it points to.
  EXPECT_LT(r.out.find("\nRegister program\n"), r.out.find("\nCOM1 output\n"));
}

// The issue's run: flagged writes from a program, the S3 cycle with the table tampered; the
// report shows every flagged register restored.
TEST(CliRegisterProgram, FlaggedWritesSurviveTheS3CycleWithTamper) {
  // Tampering spoils the values of the table in memory before the sleep, so the registers can come
  // back right only if the replay uses a protected copy.
  const Result r = RunEmu({"--quiet", "--duration", "0.01", "--register-program", kExampleProgram, "--s3-cycle",
                           "--s3-tamper", "values"});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("\nS3 resume\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NOT RESTORED"), std::string::npos) << r.out;
  std::size_t restored = 0;
  // The search is case-sensitive, so "NOT RESTORED" would not be counted here; the check above
  // rules it out separately. Starting again at at + 1 moves on to the next match.
  for (std::size_t at = r.out.find("restored"); at != std::string::npos; at = r.out.find("restored", at + 1)) ++restored;
  EXPECT_GE(restored, 4u) << r.out;
}

TEST(CliRegisterProgram, FailedExpectationIsExitSeven) {
  const std::string path = WriteProgram("expect", "format = \"vantrel-register-program\"\nversion = 1\n[[step]]\n"
                                                  "op = \"read\"\nType = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\n"
                                                  "Offset = 0x60\nWidth = \"32\"\nexpect = 1\n");
  // The program reads 32 bits at offset 0x60 of device 0:31:2, where this platform gives 0, and
  // expects 1. The run still completes and prints its report, and the failed step decides the exit
  // code.
  const Result r = RunEmu({"--quiet", "--duration", "0.01", "--register-program", path});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_NE(r.out.find("FAILED: read 0x00000000, expected 0x00000001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 step: 0 as expected, 1 failed (step 1)"), std::string::npos) << r.out;
  const Result help = RunEmu({"--help"});
  // The line break inside the string is where the help text wraps, so wrapping it differently
  // fails this check.
  EXPECT_NE(help.out.find("7 a step of the --register-program did not return the status or\nvalue it expects"),
            std::string::npos)
      << help.out;
  unlink(path.c_str());
}

TEST(CliRegisterProgram, BadFileIsOneLineWithFileLineAndKey) {
  const std::string path = WriteProgram("bad", "format = \"vantrel-register-program\"\nversion = 1\n[[step]]\n"
                                               "op = \"write\"\nType = \"Pcie\"\nBus = 0\nDev = 31\nFunc = 2\n"
                                               "Offset = 0x60\nWidth = \"33\"\nvalue = 1\n");
  const Result r = RunEmu({"--register-program", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("vantrel-emu: " + path + ":10: step[1].Width: unknown width \"33\"", 0), 0u) << r.err;
  // The run is not quiet, so an empty stdout means that the file was refused before the boot
  // started.
  EXPECT_TRUE(r.out.empty()) << r.out;
  unlink(path.c_str());
}

// A FIFO with no writer is refused at once, not waited on.
TEST(CliRegisterProgram, FifoIsRefusedWithoutWaiting) {
  const std::string path = ::testing::TempDir() + "/fifo-" + std::to_string(getpid()) + ".toml";
  // Only the FIFO is made and no writer is attached. An ordinary open for reading would block at
  // this point, so a program that opened the file before looking at its type would hang the test.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const Result r = RunEmu({"--register-program", path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("': a FIFO, not a regular file"), std::string::npos) << r.err;
  unlink(path.c_str());
}

}  // namespace
