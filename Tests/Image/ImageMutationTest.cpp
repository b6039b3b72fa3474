// Random header and relocation mutations of the built image, each booted and run for a few
// ticks in a child process: the emulator loads and runs it, refuses it with a reason, or
// reports the image's crash (exit status 86), but never dies of a signal and never hangs.
// (Before the loader checked every relocation site and claimed every fault while the image
// runs, about one mutation in eight ended in a bare SIGSEGV.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <thread>

#include "Emulator.h"
#include "Image/ImageLoader.h"
#include "ImageBytes.h"

namespace {

using namespace imagetest;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMutationsPerKind = 120;
constexpr vemu::Picoseconds kRun = 5 * vemu::kPicosecondsPerSecond / 1000;

// Byte ranges of the file a mutation kind picks from.
std::pair<std::size_t, std::size_t> HeaderBytes(const Bytes& b) {
  const Offsets at = Locate(b);
  return {0, at.Section(Get<std::uint16_t>(b, at.fileHeader + 2))};
}
std::pair<std::size_t, std::size_t> RelocationBytes(const Bytes& b) {
  const std::size_t start = RelocBlockOffset(b);
  return {start, start + Get<std::uint32_t>(b, Locate(b).Directory(5) + 4)};
}

struct Kind {
  const char* name;
  void (*mutate)(Bytes&, std::mt19937&);
};

const Kind kKinds[] = {
    {"HeaderBytes",
     [](Bytes& b, std::mt19937& random) {
       const auto [from, to] = HeaderBytes(b);
       const int count = 1 + static_cast<int>(random() % 3);
       for (int i = 0; i < count; ++i) b[from + random() % (to - from)] = static_cast<std::uint8_t>(random());
     }},
    {"RelocationEntries",
     [](Bytes& b, std::mt19937& random) {
       const auto [from, to] = RelocationBytes(b);
       const std::size_t at = from + 8 + 2 * (random() % ((to - from - 8) / 2));
       Put<std::uint16_t>(b, at, static_cast<std::uint16_t>(random()));
     }},
    {"RelocationEntryBits",
     [](Bytes& b, std::mt19937& random) {
       const auto [from, to] = RelocationBytes(b);
       const std::size_t at = from + 2 * (random() % ((to - from) / 2));
       Put<std::uint16_t>(b, at, static_cast<std::uint16_t>(Get<std::uint16_t>(b, at) ^ (1u << (random() % 16))));
     }},
    {"RelocatedWords",
     [](Bytes& b, std::mt19937& random) {
       // A pointer the relocations adjust, one bit flipped.
       const auto [from, to] = RelocationBytes(b);
       const std::uint32_t page = Get<std::uint32_t>(b, from);
       const std::size_t entry = from + 8 + 2 * (random() % ((Get<std::uint32_t>(b, from + 4) - 8) / 2));
       const std::size_t site = FileOffsetOf(b, page + (Get<std::uint16_t>(b, entry) & 0xFFF));
       if (site != 0) Put<std::uint64_t>(b, site, Get<std::uint64_t>(b, site) ^ (1ULL << (random() % 64)));
     }},
};

// Boots `path` in a child and runs a few ticks; the child's wait status, or -1 on a hang.
int BootInChild(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    dup2(null, STDOUT_FILENO);
    vemu::Emulator emu(ImageProfile());
    const EFI_STATUS status = emu.BootImage(path);
    if (status == EFI_LOAD_ERROR) _exit(2);
    if (status != EFI_SUCCESS) _exit(3);
    if (emu.ConnectTimer()) emu.Run(kRun);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class ImageMutation : public ::testing::TestWithParam<Kind> {};

TEST_P(ImageMutation, IsRunRefusedOrReportedNeverASignalOrAHang) {
  REQUIRE_IMAGE();
  const Bytes image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(GetParam().name) & 0xFFFFFFFF));
  const std::string path = ::testing::TempDir() + "/mutation-" + GetParam().name + "-" + std::to_string(getpid()) + ".efi";
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kMutationsPerKind; ++i) {
    Bytes mutated = image;
    GetParam().mutate(mutated, random);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(mutated.data()), static_cast<std::streamsize>(mutated.size()));
    }
    const int status = BootInChild(path);
    ASSERT_NE(status, -1) << "mutation " << i << " hung (kept at " << path << ")";
    ASSERT_TRUE(WIFEXITED(status)) << "mutation " << i << " died of signal " << WTERMSIG(status) << " (kept at "
                                   << path << ")";
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 2 || code == 3 || code == vemu::kImageCrashExitCode)
        << "mutation " << i << " exited with " << code << " (kept at " << path << ")";
    ++outcomes[code == 0 ? "ran" : code == 2 ? "refused" : code == 3 ? "entry failed" : "crash reported"];
  }
  std::string summary;
  for (auto& [outcome, count] : outcomes) summary += outcome + " " + std::to_string(count) + ", ";
  std::printf("%s: %s\n", GetParam().name, summary.c_str());
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageMutation, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
