// Pages below 4 GiB for everything the DXE core hands to a driver: the real image is loaded
// below 4 GiB and may keep addresses in 32 bits, so the tables, handles, events, pool and the
// pages of AllocatePages all come from one process-wide region,
// [kLowMemoryBase, kLowMemoryLimit), mapped on demand with MAP_FIXED_NOREPLACE. The region
// stays clear of the image loader's placement (from 0x40000000 up) and of the ECAM window
// (0x80000000-0x8FFFFFFF, which is not memory at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemu {

constexpr std::uint64_t kLowMemoryBase = 0x10000000ULL;
constexpr std::uint64_t kLowMemoryLimit = 0x40000000ULL;  // exclusive
constexpr std::uint64_t kPageSize = 4096;

namespace lowmem {
// Maps `pages` pages at exactly `address` (page-aligned, inside the region); false when any
// of them is taken (by another allocation of this process or by a foreign mapping).
bool MapAt(std::uint64_t address, std::uint64_t pages);
// Maps `pages` pages as high as possible with the last byte at or below `maxAddress`.
std::optional<std::uint64_t> MapBelow(std::uint64_t maxAddress, std::uint64_t pages);
// Unmaps pages that MapAt/MapBelow handed out (a sub-range is fine).
void Unmap(std::uint64_t address, std::uint64_t pages);
}  // namespace lowmem

}  // namespace vemu
