// A program of the build run as a user runs it, its exit status and both outputs kept, for
// the tests of the command-line tools.
//
//   const testrun::Result r = testrun::RunProgram(VANTREL_EMU_PATH, {"--help"});
//   EXPECT_EQ(r.exitCode, 0);
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testrun {

struct Result {
  int exitCode = -1;  // 128 + the signal when one ended it
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Result RunProgram(const char* program, const std::vector<std::string>& args) {
  char outPath[] = "/tmp/vantrel-run-out-XXXXXX";
  char errPath[] = "/tmp/vantrel-run-err-XXXXXX";
  const int outFd = mkstemp(outPath);
  const int errFd = mkstemp(errPath);
  Result result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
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

}  // namespace testrun
