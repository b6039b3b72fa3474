#include "Protocols/SafeMemory.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <cerrno>
#include <cstring>

namespace vemu {

namespace {
constexpr std::uint64_t kPage = 4096;
}

namespace {

// Where process_vm_readv is refused (a sandbox without ptrace rights), a pipe does the
// same job: write() reports EFAULT for an unreadable source instead of faulting.
class PipeProbe {
 public:
  PipeProbe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeProbe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // One chunk within a page: all of it or nothing.
  bool Copy(std::uint64_t at, void* out, std::size_t chunk) {
    if (fds_[1] < 0) return false;
    // Raw system calls: a sanitizer's write() wrapper would check the source itself.
    const ssize_t put = syscall(SYS_write, fds_[1], static_cast<std::uintptr_t>(at), chunk);
    if (put <= 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(put)) {
      const ssize_t n = syscall(SYS_read, fds_[0], static_cast<std::uint8_t*>(out) + got,
                                static_cast<std::size_t>(put) - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<std::size_t>(put) == chunk;
  }

 private:
  int fds_[2];
};

std::atomic<bool> gUsePipe{false};
std::mutex gPipeLock;

bool CopyChunk(std::uint64_t at, void* out, std::size_t chunk) {
  if (!gUsePipe.load(std::memory_order_relaxed)) {
    iovec local{out, chunk};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)), chunk};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(chunk)) return true;
    if (got >= 0 || errno == EFAULT || errno == ESRCH) return false;
    gUsePipe.store(true, std::memory_order_relaxed);  // EPERM, ENOSYS: not allowed here
  }
  std::lock_guard<std::mutex> lock(gPipeLock);
  static PipeProbe probe;
  return probe.Copy(at, out, chunk);
}

}  // namespace

std::size_t ProcessMemoryReader::Read(std::uint64_t address, void* buffer,
                                      std::size_t length) const {
  // Reads are split at page boundaries so that a partly mapped range yields the readable
  // prefix.
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = address + done;
    if (at < address) break;  // wrapped past the top of the address space
    std::size_t chunk = static_cast<std::size_t>(kPage - (at % kPage));
    if (chunk > length - done) chunk = length - done;
    if (!CopyChunk(at, out + done, chunk)) break;
    done += chunk;
  }
  return done;
}

void ProcessMemoryReader::UsePipeFallback() { gUsePipe.store(true, std::memory_order_relaxed); }

const ProcessMemoryReader& ProcessMemoryReader::Instance() {
  static const ProcessMemoryReader reader;
  return reader;
}

std::optional<std::string> MemoryReader::ReadAscii(std::uint64_t address,
                                                   std::size_t maxUnits) const {
  std::string text;
  char block[64];
  while (text.size() < maxUnits) {
    std::size_t want = sizeof(block);
    if (want > maxUnits - text.size()) want = maxUnits - text.size();
    const std::size_t got = Read(address + text.size(), block, want);
    if (got == 0) {
      if (text.empty()) return std::nullopt;
      break;
    }
    const void* nul = std::memchr(block, 0, got);
    if (nul != nullptr) {
      text.append(block, static_cast<const char*>(nul) - block);
      return text;
    }
    text.append(block, got);
    if (got < want) break;
  }
  return text;
}

std::optional<std::u16string> MemoryReader::ReadUcs2(std::uint64_t address,
                                                     std::size_t maxUnits) const {
  std::u16string text;
  char16_t block[32];
  while (text.size() < maxUnits) {
    std::size_t want = sizeof(block) / 2;
    if (want > maxUnits - text.size()) want = maxUnits - text.size();
    const std::size_t got = Read(address + 2 * text.size(), block, 2 * want) / 2;
    if (got == 0) {
      if (text.empty()) return std::nullopt;
      break;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] == 0) return text;
      text.push_back(block[i]);
    }
    if (got < want) break;
  }
  return text;
}

}  // namespace vemu
