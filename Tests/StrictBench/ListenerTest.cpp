// The shared test main fails a test on a platform fault it did not declare, and on a
// declared one that did not happen; a declared fault that happens passes. Shown on the
// probe program's tests, each run in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct ProbeRun {
  int exitCode = -1;
  std::string output;
};

ProbeRun Probe(const std::string& test) {
  const std::string command = std::string(STRICT_BENCH_PROBE) + " --gtest_filter=Probe." + test + " 2>&1";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct ListenerCase {
  const char* test;
  bool passes;
  const char* says;  // a piece of the failure text
};

class Listener : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(Listener, JudgesTheTestByItsFaults) {
  const ListenerCase& c = GetParam();
  const ProbeRun run = Probe(c.test);
  if (c.passes) {
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ] Probe."), std::string::npos) << run.output;
  } else {
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] Probe."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Listener,
    ::testing::Values(
        ListenerCase{"UndeclaredFault", false,
                     "unexpected platform fault:\n[  0.000000] platform fault (memory): read of 2 bytes at 0xFA000: "
                     "BIOS shadow"},
        ListenerCase{"DeclaredFaultThatNeverComes", false,
                     "expected platform fault memory at 0xFA000 did not happen (says it reads 0xFA000 and does not)"},
        ListenerCase{"DeclaredFaultAtAnotherAddress", false, "expected platform fault memory at 0xFA040 did not happen"},
        ListenerCase{"DeclaredFault", true, ""},
        ListenerCase{"FaultOfAMachineGoneBeforeTheTestEnds", false, "read of 4 bytes at 0x0: real-mode interrupt"},
        ListenerCase{"NoFault", true, ""}),
    [](const auto& info) { return std::string(info.param.test); });

}  // namespace
