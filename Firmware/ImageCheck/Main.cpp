// vantrel-imagecheck IMAGE [--pdb NAME]     checks a built Vantrel.efi
// vantrel-imagecheck --objects OBJ...       checks the image's objects before the link
// Exits 1 and names every missing property, so the build step that runs it fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PeImageCheck.h"

namespace {

// The largest file taken as an image, as the emulator's loader takes it.
constexpr std::uint64_t kMaxImageFile = 64ULL << 20;

// Reads a regular file whole; a directory, a device such as /dev/zero, a FIFO (opened
// without waiting for a writer) or an image larger than any is refused before a byte of it
// is taken, with the reason in *why.
bool ReadFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* bytes, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = false;
  if (fstat(fd, &info) != 0) {
    *why = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    *why = "is a directory, not a file";
  } else if (!S_ISREG(info.st_mode)) {
    *why = "is not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
    *why = std::to_string(info.st_size) + " bytes, larger than any image (64 MiB at most)";
  } else {
    bytes->resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    ok = true;
    while (done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;  // shrank while being read: what was there is the file
      done += static_cast<std::size_t>(n);
    }
    bytes->resize(done);
  }
  close(fd);
  return ok;
}

int Print(const std::string& what, const vemu::imagecheck::Report& report, bool verbose) {
  if (verbose) {
    for (auto& fact : report.facts) {
      std::printf("%s: %s\n", what.c_str(), fact.c_str());
    }
  }
  for (auto& failure : report.failures) {
    std::fprintf(stderr, "%s: FAILED: %s\n", what.c_str(), failure.c_str());
  }
  return report.ok() ? 0 : 1;
}

const char kUsage[] =
    "Usage: vantrel-imagecheck IMAGE [--pdb NAME] [--quiet]\n"
    "       vantrel-imagecheck --objects OBJ...\n"
    "Checks that a built Vantrel.efi keeps every property firmware relies on (PE32+ x86-64,\n"
    "EFI boot-service driver, DIR64 base relocations, NX-compatible, no imports or TLS, no\n"
    "section both writable and executable, a CodeView entry whose path ends in NAME, by\n"
    "default Vantrel.pdb), or, with --objects, that the image's objects need no static\n"
    "constructors or TLS. Prints the image's facts unless --quiet; one line per missing\n"
    "property on stderr.\n"
    "\n"
    "Exit status: 0 every property holds, 1 a property is missing or a file cannot be read,\n"
    "2 bad command line.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "vantrel-imagecheck: %s (see --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return UsageError("no image given");
  std::vector<std::uint8_t> bytes;
  if (std::string(argv[1]) == "--objects") {
    if (argc < 3) return UsageError("--objects needs at least one object file");
    int status = 0;
    for (int i = 2; i < argc; ++i) {
      std::string why;
      if (!ReadFile(argv[i], UINT64_MAX, &bytes, &why)) {
        std::fprintf(stderr, "%s: cannot read: %s\n", argv[i], why.c_str());
        status = 1;
        continue;
      }
      status |= Print(argv[i], vemu::imagecheck::CheckObject(bytes, argv[i]), false);
    }
    return status;
  }
  std::string path;
  std::string pdb = "Vantrel.pdb";
  bool verbose = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pdb") {
      if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') return UsageError("--pdb needs a file name");
      pdb = argv[++i];
    } else if (arg == "--quiet") {
      verbose = false;
    } else if (arg == "--objects") {
      return UsageError("--objects comes first and takes only object files");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg.substr(0, 48) + "'");
    } else if (!path.empty()) {
      return UsageError("one image at a time ('" + path.substr(0, 48) + "' and '" + arg.substr(0, 48) + "')");
    } else {
      path = arg;
    }
  }
  if (path.empty()) return UsageError("no image given");
  std::string why;
  if (!ReadFile(path, kMaxImageFile, &bytes, &why)) {
    std::fprintf(stderr, "%s: cannot read: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  int status = Print(path, vemu::imagecheck::CheckImage(bytes, pdb), verbose);
  if (status == 0) {
    std::printf("%s: all image properties hold\n", path.c_str());
  }
  return status;
}
