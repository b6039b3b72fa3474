// vantrel-peakrss COMMAND [ARG]...: runs COMMAND (its standard output discarded, its
// standard error passed through) and prints its peak resident set and wall time as JSON:
//
//   {"peak_rss_kib":12528,"wall_s":0.70,"exit":0}
//
// Why a program of its own: the kernel's ru_maxrss of a child counts the memory it had
// before its exec, that is its parent's at the fork. Forked from the Python of the bench
// report, every command "peaks" at the interpreter's size, which hid the emulator's own
// figure. Forked from this small process, the floor is this process, about 1 MiB.
// Exit status: COMMAND's (128 + signal if it was killed), 127 if it could not be run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vantrel-peakrss COMMAND [ARG]...\n");
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("vantrel-peakrss: fork");
    return 127;
  }
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "vantrel-peakrss: cannot run %s\n", argv[1]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("vantrel-peakrss: wait4");
    return 127;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double wall = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf("{\"peak_rss_kib\":%ld,\"wall_s\":%.6f,\"exit\":%d}\n", usage.ru_maxrss, wall, exitStatus);
  return exitStatus;
}
