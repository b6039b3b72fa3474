// Pages and pool (LowMemory.h), each allocation tracked by type and by owner so that a test
// can see what the driver still holds and what kind of memory it lies in. Pool and the
// core's own structures are below 4 GiB; pages come from where the caller asked: anywhere
// (RAM above 4 GiB first, as a server gives it), at or below a limit, or at an address.
// Every range handed out is granted to the machine (its memory map then knows it is the
// driver's or the firmware's) and revoked when it is freed.
#include <cstring>

#include "Firmware/CoreInternal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VEMU_POOL_POISONING 1
#endif
#endif
#include "Firmware/LowMemory.h"
#include "Machine/Machine.h"

namespace vemu {

namespace {
constexpr std::uint64_t kPoolAlignment = 16;
constexpr std::uint64_t kPoolChunkPages = 16;
constexpr std::uint64_t kMaxPoolSize = 256ULL << 20;  // more than the region could ever give
constexpr std::uint8_t kFreedPoolFill = 0xAF;         // freed pool reads as garbage, as on hardware

// Under AddressSanitizer, pool that is not handed out is poisoned, so a driver that reads or
// writes past its block (or after freeing it) is reported where it happens.
void Poison(std::uint64_t address, std::uint64_t bytes) {
#ifdef VEMU_POOL_POISONING
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#endif
}
void Unpoison(std::uint64_t address, std::uint64_t bytes) {
#ifdef VEMU_POOL_POISONING
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#endif
}
}  // namespace

void UnpoisonPoolChunk(std::uint64_t address, std::uint64_t bytes) { Unpoison(address, bytes); }

bool DxeCore::Impl::ValidMemoryType(std::uint32_t type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
  return type < EfiMaxMemoryType || type >= 0x70000000u;  // OEM and OS ranges are allowed
}

std::optional<lowmem::Arena> DxeCore::Impl::HighArena(const Machine& machine) {
  // The platform's RAM above 4 GiB: the first RAM region of its memory map up there.
  for (const MemoryRegion& region : machine.MemoryMap()) {
    if (region.kind != RegionKind::kRam || region.base < (1ULL << 32)) continue;
    const std::uint64_t base = (region.base + kPageSize - 1) & ~(kPageSize - 1);
    const std::uint64_t end = (region.base + region.size) & ~(kPageSize - 1);
    if (end > base) return lowmem::Arena{base, end};
  }
  return std::nullopt;
}

EFI_STATUS DxeCore::Impl::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS* memory, bool driver) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidMemoryType(memoryType)) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  const std::uint64_t largest = std::max(lowmem::kLowArena.Pages(), highArena ? highArena->Pages() : 0);
  if (pages > largest) return EFI_OUT_OF_RESOURCES;
  std::optional<std::uint64_t> address;
  std::uint64_t limit = ~0ULL;
  switch (type) {
    case AllocateAnyPages:
      // Top-down from the highest RAM, as a server's DXE core gives pages nobody limited.
      if (highArena) address = lowmem::MapBelow(highArena->end - 1, pages, *highArena);
      if (!address) address = lowmem::MapBelow(kLowMemoryLimit - 1, pages);
      if (!address) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      limit = *memory;
      if (highArena && limit >= highArena->base) address = lowmem::MapBelow(limit, pages, *highArena);
      if (!address) address = lowmem::MapBelow(limit, pages);
      if (!address) return EFI_NOT_FOUND;  // nothing free at or below the limit
      break;
    case AllocateAddress: {
      if (*memory % kPageSize != 0) return EFI_NOT_FOUND;
      // Only RAM the core manages can be had by address: not the legacy megabyte, not a
      // device window, not a hole.
      const bool mapped = lowmem::MapAt(*memory, pages) || (highArena && lowmem::MapAt(*memory, pages, *highArena));
      if (!mapped) return EFI_NOT_FOUND;
      address = *memory;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  pageRuns[*address] = PageRun{pages, memoryType, driver, type, limit};
  machine.GrantMemory(*address, pages * kPageSize, driver ? "driver pages" : "firmware pages");
  *memory = *address;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % kPageSize != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > (~0ULL - memory) / kPageSize) return EFI_NOT_FOUND;  // wraps: cannot be ours
  const std::uint64_t end = memory + pages * kPageSize;
  // The range must lie inside one allocation; freeing part of one keeps the rest.
  auto it = pageRuns.upper_bound(memory);
  if (it == pageRuns.begin()) return EFI_NOT_FOUND;
  --it;
  const std::uint64_t runStart = it->first;
  const PageRun run = it->second;
  const std::uint64_t runEnd = runStart + run.pages * kPageSize;
  if (memory < runStart || end > runEnd) return EFI_NOT_FOUND;
  pageRuns.erase(it);
  if (runStart < memory) {
    PageRun before = run;
    before.pages = (memory - runStart) / kPageSize;
    pageRuns[runStart] = before;
  }
  if (end < runEnd) {
    PageRun after = run;
    after.pages = (runEnd - end) / kPageSize;
    pageRuns[end] = after;
  }
  machine.RevokeMemory(memory, pages * kPageSize);
  lowmem::Unmap(memory, pages);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer, bool driver) {
  if (buffer == nullptr || !ValidMemoryType(type)) return EFI_INVALID_PARAMETER;
  if (size > kMaxPoolSize) return EFI_OUT_OF_RESOURCES;
  const std::uint64_t capacity = size == 0 ? kPoolAlignment : (size + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  // First fit among the free blocks, else a new chunk.
  auto fit = poolFree.begin();
  while (fit != poolFree.end() && fit->second < capacity) ++fit;
  if (fit == poolFree.end()) {
    const std::uint64_t pages = std::max<std::uint64_t>(kPoolChunkPages, (capacity + kPageSize - 1) / kPageSize);
    auto chunk = lowmem::MapBelow(kLowMemoryLimit - 1, pages);
    if (!chunk) return EFI_OUT_OF_RESOURCES;
    poolChunks.emplace_back(*chunk, pages);
    Poison(*chunk, pages * kPageSize);
    fit = poolFree.emplace(*chunk, pages * kPageSize).first;
  }
  const std::uint64_t address = fit->first;
  const std::uint64_t available = fit->second;
  poolFree.erase(fit);
  if (available > capacity) poolFree.emplace(address + capacity, available - capacity);
  poolBlocks[address] = PoolBlock{size, capacity, type, driver};
  if (size != 0) machine.GrantMemory(address, size, driver ? "driver pool" : "firmware pool");
  Unpoison(address, size);  // the slack up to the next block stays poisoned
  *buffer = reinterpret_cast<void*>(address);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::FreePool(void* buffer) {
  auto it = poolBlocks.find(reinterpret_cast<std::uint64_t>(buffer));
  if (buffer == nullptr || it == poolBlocks.end()) return EFI_INVALID_PARAMETER;
  std::uint64_t address = it->first;
  std::uint64_t bytes = it->second.capacity;
  poolBlocks.erase(it);
  machine.RevokeMemory(address, bytes);
  Unpoison(address, bytes);
  std::memset(reinterpret_cast<void*>(address), kFreedPoolFill, bytes);
  Poison(address, bytes);
  // Merge with free neighbours (blocks of different chunks are never adjacent in the map
  // unless the chunks themselves are, which keeps merging sound).
  auto next = poolFree.find(address + bytes);
  if (next != poolFree.end()) {
    bytes += next->second;
    poolFree.erase(next);
  }
  auto prev = poolFree.lower_bound(address);
  if (prev != poolFree.begin()) {
    --prev;
    if (prev->first + prev->second == address) {
      address = prev->first;
      bytes += prev->second;
      poolFree.erase(prev);
    }
  }
  poolFree.emplace(address, bytes);
  return EFI_SUCCESS;
}

// ---- public face ---------------------------------------------------------------------------------

std::uint64_t DxeCore::PoolBytesOutstanding() const {
  std::uint64_t total = 0;
  for (const auto& [address, block] : impl_->poolBlocks)
    if (block.driver) total += block.size;
  return total;
}

std::uint64_t DxeCore::PoolBytesOutstanding(EFI_MEMORY_TYPE type) const {
  std::uint64_t total = 0;
  for (const auto& [address, block] : impl_->poolBlocks)
    if (block.driver && block.type == type) total += block.size;
  return total;
}

std::uint64_t DxeCore::PagesOutstanding() const {
  std::uint64_t total = 0;
  for (const auto& [address, run] : impl_->pageRuns)
    if (run.driver) total += run.pages;
  return total;
}

std::uint64_t DxeCore::PagesOutstanding(EFI_MEMORY_TYPE type) const {
  std::uint64_t total = 0;
  for (const auto& [address, run] : impl_->pageRuns)
    if (run.driver && run.type == type) total += run.pages;
  return total;
}

std::optional<DxeCore::Allocation> DxeCore::AllocationAt(std::uint64_t address) const {
  const auto& runs = impl_->pageRuns;
  if (auto it = runs.upper_bound(address); it != runs.begin()) {
    --it;
    if (address - it->first < it->second.pages * kPageSize) {
      const auto& run = it->second;
      return Allocation{Allocation::Kind::kPages, it->first, run.pages * kPageSize, run.type, run.driver,
                        run.allocateType, run.limit};
    }
  }
  const auto& blocks = impl_->poolBlocks;
  if (auto it = blocks.upper_bound(address); it != blocks.begin()) {
    --it;
    if (address - it->first < std::max<std::uint64_t>(it->second.size, 1)) {
      const auto& block = it->second;
      return Allocation{Allocation::Kind::kPool, it->first, block.size, block.type, block.driver, AllocateAnyPages,
                        ~0ULL};
    }
  }
  return std::nullopt;
}

void* DxeCore::AllocateLowPages(std::size_t pages) {
  EFI_PHYSICAL_ADDRESS address = kLowMemoryLimit - 1;
  if (EFI_ERROR(impl_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &address, false))) return nullptr;
  return reinterpret_cast<void*>(address);
}

void* DxeCore::AllocateLowPool(std::size_t bytes) {
  void* buffer = nullptr;
  if (EFI_ERROR(impl_->AllocatePool(EfiBootServicesData, bytes, &buffer, false))) return nullptr;
  return buffer;
}

}  // namespace vemu
