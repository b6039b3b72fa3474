// Runs jobs in child processes of their own, a few at a time: a crash or a hang of one job is
// that job's outcome, not the end of the program that runs them, and each child starts from
// the parent's state (a freshly loaded host-linked driver, for the sweep and the explorer).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace childruns {

// How one child ended, and what it left.
struct Ended {
  enum class How { kNotStarted, kExited, kSignalled, kHang };
  How how = How::kNotStarted;
  int code = 0;          // kExited: the exit status; kSignalled, kHang: the signal
  std::string failure;   // kNotStarted: "pipe: ..." or "fork: ..."
  std::string text;      // all the child wrote to its result pipe, also when it crashed
  std::string log;       // its stderr (sanitizer reports, crash notes)

  // The exit status as a shell tells it: N, or 128 + the signal; -1 if never started.
  int ExitCode() const {
    if (how == How::kNotStarted) return -1;
    return how == How::kExited ? code : 128 + code;
  }
};

// Runs job(i, fd) for each i below `count`, each in a child, up to `jobs` at a time. The job
// writes its result to fd; the child's stdout goes nowhere and its stderr to a log file
// /tmp/<logName>-XXXXXX, read back and removed. A child still running after
// `timeoutSeconds` is ended (SIGALRM) and is a hang. A child that returns from its job ends
// with exit(0), so exit-time checks (LeakSanitizer's) run in it and can fail its status.
std::vector<Ended> RunInChildren(std::size_t count, unsigned jobs, unsigned timeoutSeconds, const std::string& logName,
                                 const std::function<void(std::size_t index, int out)>& job);

// The problems in how a started child ended, given whether its result was complete
// (`finished`): a hang, a crash before the result, a non-zero exit, a sanitizer report.
std::vector<std::string> EndProblems(const Ended& ended, bool finished, unsigned timeoutSeconds);

// Writes all of `bytes` to fd (as much as it takes).
void WriteAll(int fd, const std::string& bytes);

}  // namespace childruns
