// vantrel-emu as a user runs it: every mistake on the command line is one clear line on
// stderr and a non-zero exit; a good run prints a boot log and a report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Firmware/Services.h"
#include "Firmware/TickLog.h"

namespace {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result RunEmu(const std::vector<std::string>& args) {
  char outPath[] = "/tmp/vantrel-emu-out-XXXXXX";
  char errPath[] = "/tmp/vantrel-emu-err-XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  Result result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VANTREL_EMU_PATH));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VANTREL_EMU_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  close(outFd);
  close(errFd);
  unlink(outPath);
  unlink(errPath);
  return result;
}

std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

struct BadCase {
  std::vector<std::string> args;
  const char* mentions;  // a piece of the message that names the problem
};

class CliErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(CliErrors, OneLineOnStderrAndExitOne) {
  const BadCase& c = GetParam();
  const Result r = RunEmu(c.args);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("vantrel-emu: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << "nothing may run after a bad command line:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, CliErrors,
    ::testing::Values(BadCase{{"--frobnicate"}, "unknown option '--frobnicate'"},
                      BadCase{{"stray"}, "unexpected argument 'stray'"},
                      BadCase{{"--duration"}, "--duration needs"},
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
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_FOUND:junk"}, "only ':poison' may follow"},
                      BadCase{{"--fail", "gBS->LocateProtocol:1:EFI_NOT_FOUND:poison:x"}, "only ':poison' may follow"},
                      BadCase{{"--list-services=all"}, "takes no value"},
                      BadCase{{"--without", "keyboard"}, "unknown protocol 'keyboard'"},
                      BadCase{{"--profile", "no-such-platform"}, "unknown profile 'no-such-platform'"},
                      BadCase{{"--quiet=yes"}, "takes no value"}));

TEST(Cli, MissingImageIsOneLineAndExitTwo) {
  const Result r = RunEmu({"--image", "/nonexistent/Vantrel.efi"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("cannot open image '/nonexistent/Vantrel.efi'"), std::string::npos) << r.err;
}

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
                             "--quiet"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Result list = RunEmu({"--list-profiles"});
  EXPECT_EQ(list.exitCode, 0);
  for (const char* name : {"default", "no-legacy8259", "no-pmc", "level-from-hob", "variable-errors-only"}) {
    EXPECT_NE(list.out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }
}

TEST(Cli, DefaultRunPrintsBootLogAndReport) {
  const Result r = RunEmu({"--duration", "0.05"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("TimerDriverInitialize() Start"), std::string::npos);
  EXPECT_NE(r.out.find("Driver Vantrel entry returned Success"), std::string::npos);
  EXPECT_NE(r.out.find("EFI_TIMER_ARCH_PROTOCOL"), std::string::npos);
  EXPECT_NE(r.out.find("period 10000"), std::string::npos);
  EXPECT_NE(r.out.find("on the image handle"), std::string::npos);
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
  const Result r = RunEmu({"--quiet", "--duration", "0.1", "--period", "100000", "--debug-config", config,
                           "--fail", "Legacy8259->GetVector:1:DEVICE_ERROR"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("TimerDriverInitialize() Start"), std::string::npos) << "no boot log with --quiet";
  EXPECT_NE(r.out.find("period 100000"), std::string::npos);
  EXPECT_NE(r.out.find("current mask 0x80000000"), std::string::npos);
  EXPECT_NE(r.out.find("ASSERT "), std::string::npos);
  EXPECT_NE(r.out.find("failed by plan"), std::string::npos);
}

TEST(Cli, FaultOnAServiceNeverCalledIsNoted) {
  const Result r = RunEmu({"--quiet", "--duration", "0", "--fail", "gBS->LoadImage:1:EFI_DEVICE_ERROR"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("no call of that service was made"), std::string::npos) << r.err;
}

TEST(Cli, PoisonedFaultIsPlannedAndLogged) {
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
  for (const vemu::ServiceInfo& info : vemu::kServiceTable) {
    EXPECT_NE(r.out.find("  " + std::string(info.name) + " "), std::string::npos) << info.name;
  }
  EXPECT_NE(r.out.find("Legacy8259->GetMask"), std::string::npos);
  EXPECT_NE(r.out.find("gBS->RaiseTPL                             cannot fail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gRT->GetVariable                          EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL"),
            std::string::npos);
}

// The report's timer figures are exact whatever the run's length: 100 virtual seconds at
// 1 ms are more ticks than the tick log keeps.
TEST(Cli, LongRunReportCountsEveryTick) {
  const Result r = RunEmu({"--quiet", "--duration", "100"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto row = [&](const std::string& label) {
    const std::size_t at = r.out.find("  " + label + " ");
    if (at == std::string::npos) return std::string();
    const std::size_t value = r.out.find_first_not_of(' ', at + 2 + label.size());
    return r.out.substr(value, r.out.find('\n', value) - value);
  };
  const std::uint64_t ticks = std::stoull(row("ticks"));
  EXPECT_GT(ticks, vemu::TickLog::kWindow);
  EXPECT_EQ(ticks, std::stoull(row("interrupts delivered")));  // none lost on the default platform
  EXPECT_EQ(row("lost ticks"), "0");
  // Smallest and largest report after the first: each about one period.
  const std::string sizes = row("tick sizes");
  const std::uint64_t smallest = std::stoull(sizes), largest = std::stoull(sizes.substr(sizes.find(" to ") + 4));
  EXPECT_GE(smallest, 9990u) << sizes;
  EXPECT_LE(largest, 10010u) << sizes;
  // Calls by service, from the services table: one end of interrupt per tick, exactly.
  EXPECT_EQ(std::stoull(row("  Legacy8259->EndOfInterrupt")), ticks);
  // The reported total is the sum of every tick's report: about the 100 s that passed.
  const std::uint64_t reported = std::stoull(row("reported total"));
  EXPECT_NEAR(static_cast<double>(reported), 1e9, 1e9 * 1e-4);
}

TEST(Cli, BrokenPlatformStillReports) {
  const Result r = RunEmu({"--quiet", "--duration", "0.01", "--without", "legacy-8259"});
  EXPECT_NE(r.out.find("==== vantrel-emu report"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("ASSERT "), std::string::npos);
}

TEST(Cli, FailedEntryExitsThree) {
  const Result r = RunEmu({"--quiet", "--duration", "0", "--fail",
                           "gBS->InstallMultipleProtocolInterfaces:2:EFI_OUT_OF_RESOURCES"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Out of Resources"), std::string::npos);
}

TEST(Cli, EveryBuiltInProfileBootsAndReports) {
  const Result list = RunEmu({"--list-profiles"});
  ASSERT_EQ(list.exitCode, 0);
  std::size_t profiles = 0;
  std::size_t start = list.out.find('\n') + 1;
  while (start < list.out.size()) {
    const std::size_t end = list.out.find('\n', start);
    const std::string line = list.out.substr(start, end - start);
    start = end + 1;
    const std::size_t nameStart = line.find_first_not_of(' ');
    const std::string name = line.substr(nameStart, line.find(' ', nameStart) - nameStart);
    const Result r = RunEmu({"--quiet", "--duration", "0.02", "--profile", name, "--ready-to-lock",
                             "--exit-boot-services"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << name << ": exit " << r.exitCode << "\n" << r.err;
    EXPECT_NE(r.out.find("==== vantrel-emu report: platform \"" + name + "\""), std::string::npos) << name;
    ++profiles;
  }
  EXPECT_GE(profiles, 10u);
}

TEST(Cli, LongRunsShowProgressOnStderr) {
  const Result r = RunEmu({"--duration", "6", "--period", "549250"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_GE(Lines(r.err), 6u) << r.err;
  EXPECT_NE(r.err.find("6 of 6 s virtual"), std::string::npos) << r.err;
}

}  // namespace
