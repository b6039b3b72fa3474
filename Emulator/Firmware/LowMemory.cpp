#include "Firmware/LowMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

namespace vemu::lowmem {
namespace {

// Start -> end (exclusive) of every range this process mapped in the region.
std::map<std::uint64_t, std::uint64_t>& Ranges() {
  static std::map<std::uint64_t, std::uint64_t> ranges;
  return ranges;
}
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// The first recorded range overlapping [start, end), or Ranges().end().
std::map<std::uint64_t, std::uint64_t>::iterator Overlap(std::uint64_t start, std::uint64_t end) {
  auto& ranges = Ranges();
  // Ranges never overlap, so only the last one starting below `end` can reach `start`.
  auto it = ranges.lower_bound(end);
  if (it == ranges.begin()) return ranges.end();
  --it;
  return it->second > start ? it : ranges.end();
}

bool TryMap(std::uint64_t start, std::uint64_t bytes) {
  void* want = reinterpret_cast<void*>(start);
  void* got = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {  // a kernel that does not know the flag treats it as a hint
    munmap(got, bytes);
    return false;
  }
  Ranges()[start] = start + bytes;
  return true;
}

}  // namespace

bool MapAt(std::uint64_t address, std::uint64_t pages, const Arena& arena) {
  if (pages == 0 || address % kPageSize != 0) return false;
  if (pages > arena.Pages()) return false;
  const std::uint64_t bytes = pages * kPageSize;
  if (address < arena.base || address > arena.end - bytes) return false;
  std::lock_guard guard(Lock());
  if (Overlap(address, address + bytes) != Ranges().end()) return false;
  return TryMap(address, bytes);
}

std::optional<std::uint64_t> MapBelow(std::uint64_t maxAddress, std::uint64_t pages, const Arena& arena) {
  if (pages == 0 || pages > arena.Pages()) return std::nullopt;
  const std::uint64_t bytes = pages * kPageSize;
  std::uint64_t top = arena.end;
  if (maxAddress < arena.end - 1) top = (maxAddress + 1) & ~(kPageSize - 1);
  std::lock_guard guard(Lock());
  std::uint64_t end = top;
  while (end >= arena.base + bytes) {
    const std::uint64_t start = end - bytes;
    auto hit = Overlap(start, end);
    if (hit != Ranges().end()) {
      end = hit->first;  // below the range of ours that is in the way
      continue;
    }
    if (TryMap(start, bytes)) return start;
    // A foreign mapping is in the way; its extent is unknown, so step below our own size.
    end = start;
  }
  return std::nullopt;
}

void Unmap(std::uint64_t address, std::uint64_t pages) {
  const std::uint64_t bytes = pages * kPageSize;
  const std::uint64_t end = address + bytes;
  std::lock_guard guard(Lock());
  auto& ranges = Ranges();
  // Trim every recorded range that overlaps [address, end).
  for (auto it = Overlap(address, end); it != ranges.end(); it = Overlap(address, end)) {
    const std::uint64_t s = it->first, e = it->second;
    ranges.erase(it);
    if (s < address) ranges[s] = address;
    if (e > end) ranges[end] = e;
  }
  munmap(reinterpret_cast<void*>(address), bytes);
}

}  // namespace vemu::lowmem
