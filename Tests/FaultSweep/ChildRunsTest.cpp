// The child-process runner of the sweep and the explorer (Tests/Support/ChildRuns.h): what it
// tells of each way a child can end, since a run's crash or hang is told only by it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ChildRuns.h"

namespace {

using childruns::Ended;

struct Case {
  const char* name;
  void (*job)(int out);
  Ended::How how;
  int exitCode;
  const char* text;  // what the parent reads from the pipe
  bool finished;     // as the caller's parse would find it
  const char* problem;  // the first of EndProblems, "" for none
};

const Case kCases[] = {
    {"returns", [](int out) { childruns::WriteAll(out, "done\n"); }, Ended::How::kExited, 0, "done\n", true, ""},
    {"exits non-zero after its result",
     [](int out) {
       childruns::WriteAll(out, "done\n");
       std::exit(3);
     },
     Ended::How::kExited, 3, "done\n", true, "the run exited with status 3"},
    // What it wrote before the crash still reaches the parent.
    {"killed before its result",
     [](int out) {
       childruns::WriteAll(out, "half");
       kill(getpid(), SIGTERM);
       pause();
     },
     Ended::How::kSignalled, 128 + SIGTERM, "half", false, "crash: the run ended with status 143 before its outcome"},
    {"hangs", [](int) { for (;;) pause(); }, Ended::How::kHang, 128 + SIGALRM, "", false,
     "hang: no outcome within 1 s"},
};

TEST(ChildRuns, EachWayAChildEndsIsTold) {
  const std::size_t count = sizeof kCases / sizeof kCases[0];
  // Fewer at a time than jobs, so the pool refills while others still run.
  const auto ended = childruns::RunInChildren(count, 2, 1, "vantrel-childruns-test",
                                              [](std::size_t i, int out) { kCases[i].job(out); });
  ASSERT_EQ(ended.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(ended[i].how, kCases[i].how);
    EXPECT_EQ(ended[i].ExitCode(), kCases[i].exitCode);
    EXPECT_EQ(ended[i].text, kCases[i].text);
    const auto problems = childruns::EndProblems(ended[i], kCases[i].finished, 1);
    EXPECT_EQ(problems.empty() ? "" : problems.front(), kCases[i].problem);
  }
}

TEST(ChildRuns, StderrIsTheLogAndASanitizerReportInItIsAProblem) {
  const auto ended = childruns::RunInChildren(1, 1, 10, "vantrel-childruns-test", [](std::size_t, int out) {
    std::fputs("==1==ERROR: AddressSanitizer: made up\n", stderr);
    std::fputs("on stdout, dropped\n", stdout);
    childruns::WriteAll(out, "done\n");
  });
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].how, Ended::How::kExited);
  EXPECT_EQ(ended[0].log, "==1==ERROR: AddressSanitizer: made up\n");
  const auto problems = childruns::EndProblems(ended[0], true, 10);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "sanitizer report");
}

}  // namespace
