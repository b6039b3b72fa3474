// The host memory behind every physical page the DXE core hands out. In the host build a
// physical address is a host address, so a page is mapped exactly where its physical
// address says, with MAP_FIXED_NOREPLACE, in one of two arenas of the platform's RAM:
//   - below 4 GiB, [kLowMemoryBase, kLowMemoryLimit): the tables, handles, events and pool,
//     and pages asked for below a limit under 4 GiB. The real image is loaded below 4 GiB
//     and may keep such addresses in 32 bits. The arena stays clear of the image loader's
//     placement (from 0x40000000 up) and of the ECAM window (0x80000000-0x8FFFFFFF).
//   - above 4 GiB, the machine's "RAM above 4 GiB" region (MemoryMap.h): pages of
//     AllocateAnyPages, and of a limit or an address up there, as a server gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemu {

constexpr std::uint64_t kLowMemoryBase = 0x10000000ULL;
constexpr std::uint64_t kLowMemoryLimit = 0x40000000ULL;  // exclusive
constexpr std::uint64_t kPageSize = 4096;

namespace lowmem {
// A range of physical addresses pages are taken from: [base, end).
struct Arena {
  std::uint64_t base;
  std::uint64_t end;
  std::uint64_t Pages() const { return (end - base) / kPageSize; }
};
constexpr Arena kLowArena{kLowMemoryBase, kLowMemoryLimit};

// Maps `pages` pages at exactly `address` (page-aligned, inside the arena); false when any
// of them is taken (by another allocation of this process or by a foreign mapping).
bool MapAt(std::uint64_t address, std::uint64_t pages, const Arena& arena = kLowArena);
// Maps `pages` pages as high as possible in the arena with the last byte at or below
// `maxAddress`.
std::optional<std::uint64_t> MapBelow(std::uint64_t maxAddress, std::uint64_t pages,
                                      const Arena& arena = kLowArena);
// Unmaps pages that MapAt/MapBelow handed out (a sub-range is fine).
void Unmap(std::uint64_t address, std::uint64_t pages);
}  // namespace lowmem

}  // namespace vemu
