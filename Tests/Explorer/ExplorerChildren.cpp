// Runs the explorer's runs in child processes: a crash or a hang of one run is that run's
// outcome, not the explorer's end, and each child boots a freshly loaded driver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Explorer.h"

namespace explorer {

namespace {

struct Child {
  std::size_t index = 0;
  pid_t pid = -1;
  int pipe = -1;
  int log = -1;
  std::string logPath;
  std::string data;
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

bool Start(const RunSpec& spec, unsigned timeoutSeconds, Child& child, Outcome& outcome) {
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.violations.push_back(std::string("explorer: pipe: ") + std::strerror(errno));
    return false;
  }
  char logPath[] = "/tmp/vantrel-explore-XXXXXX";
  child.log = mkstemp(logPath);
  child.logPath = logPath;
  std::fflush(stdout);
  std::fflush(stderr);
  child.pid = fork();
  if (child.pid < 0) {
    outcome.violations.push_back(std::string("explorer: fork: ") + std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child.pid == 0) {
    close(fds[0]);
    alarm(timeoutSeconds);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    if (child.log >= 0) dup2(child.log, STDERR_FILENO);
    const std::string text = RunScenario(spec);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    // Ends normally, so that LeakSanitizer looks at the run.
    std::exit(0);
  }
  close(fds[1]);
  child.pipe = fds[0];
  return true;
}

void Finish(Child& child, unsigned timeoutSeconds, Outcome& outcome) {
  close(child.pipe);
  outcome = ParseOutcome(child.data);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.exitCode = 128 + WTERMSIG(status);
  if (child.log >= 0) {
    const int reader = open(child.logPath.c_str(), O_RDONLY);
    if (reader >= 0) {
      outcome.childLog = ReadAll(reader);
      close(reader);
    }
    close(child.log);
    unlink(child.logPath.c_str());
  }
  if (!outcome.finished) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      outcome.violations.push_back("hang: no outcome within " + std::to_string(timeoutSeconds) + " s");
    } else {
      outcome.violations.push_back("crash: the run ended with status " + std::to_string(outcome.exitCode) +
                                   " before its outcome");
    }
  } else if (outcome.exitCode != 0) {
    outcome.violations.push_back("the run exited with status " + std::to_string(outcome.exitCode));
  }
  if (outcome.childLog.find("Sanitizer") != std::string::npos || outcome.childLog.find("runtime error") != std::string::npos)
    outcome.violations.push_back("sanitizer report");
}

}  // namespace

std::vector<Outcome> RunAll(const std::vector<RunSpec>& specs, unsigned jobs, unsigned timeoutSeconds) {
  std::vector<Outcome> outcomes(specs.size());
  std::vector<Child> active;
  std::size_t next = 0;
  if (jobs == 0) jobs = 1;
  while (next < specs.size() || !active.empty()) {
    while (next < specs.size() && active.size() < jobs) {
      Child child;
      child.index = next;
      if (Start(specs[next], timeoutSeconds, child, outcomes[next])) active.push_back(std::move(child));
      ++next;
    }
    std::vector<pollfd> fds;
    for (const auto& child : active) fds.push_back(pollfd{child.pipe, POLLIN, 0});
    if (fds.empty()) continue;
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = read(active[i].pipe, buffer, sizeof buffer);
      if (n > 0) {
        active[i].data.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      Finish(active[i], timeoutSeconds, outcomes[active[i].index]);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return outcomes;
}

}  // namespace explorer
