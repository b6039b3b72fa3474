/*
 * Loads a whole file into memory in one call and reports failure as text. The file is opened once,
 * and its kind, size and bytes all come from that one descriptor, so replacing the path in between
 * cannot swap the file that was checked. Once the file is open, every outcome passes through the
 * same close, and a caller that gets an error gets empty text with it.
 */
#include "Cli/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vemu::cli {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

InputFile ReadInputFile(const std::string& path, std::size_t maxBytes) {
  InputFile file;
  // Non-blocking: opening a FIFO with no writer must not wait; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    file.error = "cannot open '" + path + "': " + std::strerror(errno);
    return file;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    file.error = "cannot read '" + path + "': " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    file.error = "'" + path + "' is " + KindOf(info.st_mode) + ", not a file";
  } else if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    file.error = "'" + path + "' is " + std::to_string(info.st_size) + " bytes, more than the " +
                 std::to_string(maxBytes) + " this file may have";
  } else {
    // The size may change under us: read at most one byte past the limit to notice.
    file.text.resize(static_cast<std::size_t>(info.st_size));
    // For a 10-byte file the first read asks for 10 bytes; once have is 10, a single byte is asked
    // for into extra. Getting nothing there means the end, getting a byte means the file grew.
    std::size_t have = 0;
    char extra = 0;
    for (;;) {
      char* into = have < file.text.size() ? file.text.data() + have : &extra;
      const std::size_t room = have < file.text.size() ? file.text.size() - have : 1;
      const ssize_t got = read(fd, into, room);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        file.error = "cannot read '" + path + "': " + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      if (have >= file.text.size()) {
        file.error = "'" + path + "' grew while it was read";
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    // A file that shrank ends early, so the zero bytes left over from the first resize are cut
    // off.
    if (file.error.empty()) file.text.resize(have);
  }
  close(fd);
  if (!file.error.empty()) file.text.clear();
  return file;
}

}  // namespace vemu::cli
