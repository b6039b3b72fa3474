/*
 * Runs each job in a forked child and collects what it leaves behind. RunInChildren keeps up to
 * the allowed number of children going: Start forks one and hands back the read end of its pipe,
 * the poll loop appends pipe bytes to the Ended of the same index, and end of file on the pipe
 * leads to Finish, which reaps the child and reads its stderr log. EndProblems then judges an
 * Ended without touching the process.
 */
#include "ChildRuns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace childruns {

namespace {

// The parent's record of one running child. The index ties it to its slot in the results, because
// positions in the active list shift as children finish.
struct Child {
  std::size_t index = 0;
  pid_t pid = -1;
  int pipe = -1;
  int log = -1;
  std::string logPath;
};

std::string ReadAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool Start(std::size_t index, unsigned timeoutSeconds, const std::string& logName,
           const std::function<void(std::size_t, int)>& job, Child& child, Ended& ended) {
  int fds[2];
  if (pipe(fds) != 0) {
    ended.failure = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::string logPath = "/tmp/" + logName + "-XXXXXX";
  // mkstemp fills in the X's in place, so the path is copied only afterwards. If it fails, log
  // stays -1 and the child runs with the parent's stderr.
  child.log = mkstemp(logPath.data());
  child.logPath = logPath;
  // Bytes still buffered at the fork would exist in both processes, and the child's std::exit
  // would flush its copy as well.
  std::fflush(stdout);
  std::fflush(stderr);
  child.pid = fork();
  if (child.pid < 0) {
    ended.failure = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    if (child.log >= 0) {
      close(child.log);
      unlink(child.logPath.c_str());
    }
    return false;
  }
  if (child.pid == 0) {
    close(fds[0]);
    // A hang ends the child; its sanitizer reports and crash notes go to the log file.
    alarm(timeoutSeconds);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    if (child.log >= 0) dup2(child.log, STDERR_FILENO);
    job(index, fds[1]);
    close(fds[1]);
    // A normal end, so the exit-time checks run in the child too: LeakSanitizer's report
    // (and its exit status) tells of memory the job lost.
    std::exit(0);
  }
  // The parent must drop its write end, or the pipe would never reach end of file. Doing so before
  // the next fork also keeps later children from inheriting it.
  close(fds[1]);
  child.pipe = fds[0];
  child.index = index;
  return true;
}

void Finish(Child& child, Ended& ended) {
  close(child.pipe);
  int status = 0;
  // The pipe can close before the exit-time checks are done, so this wait may block; the log is
  // read only after it, when the child has written everything.
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended.how = Ended::How::kExited;
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  if (WIFSIGNALED(status)) {
    ended.how = WTERMSIG(status) == SIGALRM ? Ended::How::kHang : Ended::How::kSignalled;
    ended.code = WTERMSIG(status);
  }
  if (child.log >= 0) {
    // Opened anew by path because child.log shares its file offset with the child's stderr, which
    // has moved past the text.
    const int reader = open(child.logPath.c_str(), O_RDONLY);
    if (reader >= 0) {
      ended.log = ReadAll(reader);
      close(reader);
    }
    close(child.log);
    unlink(child.logPath.c_str());
  }
}

}  // namespace

std::vector<Ended> RunInChildren(std::size_t count, unsigned jobs, unsigned timeoutSeconds, const std::string& logName,
                                 const std::function<void(std::size_t index, int out)>& job) {
  std::vector<Ended> ended(count);
  std::vector<Child> active;
  std::size_t next = 0;
  if (jobs == 0) jobs = 1;
  while (next < count || !active.empty()) {
    while (next < count && active.size() < jobs) {
      Child child;
      // A failed start is not retried: its slot keeps kNotStarted and the failure text, and the
      // loop goes on to the next index.
      if (Start(next, timeoutSeconds, logName, job, child, ended[next])) active.push_back(child);
      ++next;
    }
    std::vector<pollfd> fds;
    for (const auto& child : active) fds.push_back(pollfd{child.pipe, POLLIN, 0});
    if (fds.empty()) continue;
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    // Going backwards keeps fds[i] and active[i] in step: erasing entry 1 of 3 moves only entry 2,
    // already handled.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = read(active[i].pipe, buffer, sizeof buffer);
      if (n > 0) {
        ended[active[i].index].text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      Finish(active[i], ended[active[i].index]);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return ended;
}

std::vector<std::string> EndProblems(const Ended& ended, bool finished, unsigned timeoutSeconds) {
  std::vector<std::string> problems;
  if (!finished) {
    if (ended.how == Ended::How::kHang) {
      problems.push_back("hang: no outcome within " + std::to_string(timeoutSeconds) + " s");
    } else {
      problems.push_back("crash: the run ended with status " + std::to_string(ended.ExitCode()) + " before its outcome");
    }
  } else if (ended.ExitCode() != 0) {
    problems.push_back("the run exited with status " + std::to_string(ended.ExitCode()));
  }
  if (ended.log.find("Sanitizer") != std::string::npos || ended.log.find("runtime error") != std::string::npos)
    problems.push_back("sanitizer report");
  return problems;
}

// A pipe may take fewer bytes than offered, so each write resumes at the count already done.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace childruns
