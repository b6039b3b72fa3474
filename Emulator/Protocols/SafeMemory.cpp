#include "Protocols/SafeMemory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemu {

namespace {
constexpr std::uint64_t kPage = 4096;
}

std::size_t ProcessMemoryReader::Read(std::uint64_t address, void* buffer,
                                      std::size_t length) const {
  // process_vm_readv on ourselves reports EFAULT for unmapped memory instead of raising a
  // signal. Reads are split at page boundaries so that a partly mapped range yields the
  // readable prefix.
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  const pid_t self = getpid();
  while (done < length) {
    const std::uint64_t at = address + done;
    if (at < address) break;  // wrapped past the top of the address space
    std::size_t chunk = static_cast<std::size_t>(kPage - (at % kPage));
    if (chunk > length - done) chunk = length - done;
    iovec local{out + done, chunk};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)), chunk};
    const ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < chunk) break;
  }
  return done;
}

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
