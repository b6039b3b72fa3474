/*
 * Reads a whole file into memory through POSIX calls and reports failure as text in the result.
 * The descriptor is opened first and then examined with fstat, so the type and size checked belong
 * to the very file that is read. A failure after the open only fills in refusal, so one place
 * closes the descriptor, drops partial text and builds the message.
 */
#include "PlatformFile/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vemu {

namespace {

static_assert(kMaxInputFileBytes == 1 << 20, "the refusal below says 1 MiB");

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something else";
}

}  // namespace

InputFile ReadInputFile(const std::string& path, const char* what) {
  InputFile file;
  // Non-blocking: opening a FIFO with no writer must not wait; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    file.error = std::string("cannot open ") + what + " '" + path + "': " + std::strerror(errno);
    return file;
  }
  std::string refusal;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    refusal = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = std::string(KindOf(info.st_mode)) + ", not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxInputFileBytes) {
    refusal = std::to_string(info.st_size) + " bytes, larger than a " + what + " may be (1 MiB at most)";
  } else {
    // The size may change under us: read at most one byte past it to notice growth; a file
    // that shrank is what is there.
    file.text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    char extra = 0;
    for (;;) {
      // Once the text is full, reads go to the one spare byte: for a 100-byte file, a result of 0
      // there means the end and 1 means it grew.
      char* into = have < file.text.size() ? file.text.data() + have : &extra;
      const std::size_t room = have < file.text.size() ? file.text.size() - have : 1;
      const ssize_t got = read(fd, into, room);
      // A signal broke off the read before any data came, so try again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        refusal = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      if (have >= file.text.size()) {
        refusal = "it grew while it was read";
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    // Cuts off the zero bytes the first resize left behind if the file came up short.
    file.text.resize(have);
  }
  close(fd);
  if (!refusal.empty()) {
    file.text.clear();
    file.error = std::string("cannot read ") + what + " '" + path + "': " + refusal;
  }
  return file;
}

}  // namespace vemu
