// The physical memory map of the simulated server, as data: a table of regions, each with
// what sits there. In the host build physical addresses are host addresses (the DXE core
// maps the memory it hands out exactly there), so RAM is host memory wherever the core
// has mapped it; the legacy low megabyte and the ROMs are the machine's own bytes.
//
// How an access resolves (Machine::MmioRead/MmioWrite), first match wins:
//   1. the ECAM window at MachineConfig::ecamBase (256 MiB)   -> PCI configuration space
//      (an access that crosses an edge of the window: its bytes inside reach configuration
//      space, the others the region beyond, and the access is a platform fault)
//   2. a range the firmware layer granted (GrantMemory)        -> that host memory, no fault
//   3. the region of the table that holds the address:
//        kRam     RAM nobody gave the driver: reads host memory (zero where unmapped),
//                 writes are dropped, so a stray pointer cannot corrupt the emulator
//        kLegacy  the machine's copy of the low 640 KiB (interrupt vector table, BIOS data
//                 area, conventional memory): read and written as RAM
//        kRom     BIOS shadow and flash: fixed bytes that are not all ones; writes dropped
//        kMmio    a device window with no model here: open bus (all ones), writes dropped
//        kHole    nothing decodes it: open bus, writes dropped
//      every one of these is a platform fault (FaultRule::kMemory)
//   4. no region: a hole.
// Open bus is still what a hole reads, as a master abort gives it, but never silently.
//
// The default table (DefaultMemoryMap) is a two-socket server's, with RAM above 4 GiB at
// kDefaultHighRamBase. Under AddressSanitizer its shadow occupies 0x7fff8000-0x10007fff7fff,
// so that build places the high RAM beyond it (a setting of the map, not of the code).
#pragma once

#include <cstdint>
#include <vector>

namespace vemu {

enum class RegionKind : std::uint8_t { kRam, kLegacy, kRom, kMmio, kHole };
const char* RegionKindName(RegionKind kind);  // "RAM", "legacy RAM", "ROM", "MMIO", "hole"

struct MemoryRegion {
  std::uint64_t base;
  std::uint64_t size;
  RegionKind kind;
  const char* name;  // "BIOS shadow", "RAM above 4 GiB", ...
  bool Contains(std::uint64_t address) const { return address >= base && address - base < size; }
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMU_HIGH_RAM_BEYOND_SHADOW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEMU_HIGH_RAM_BEYOND_SHADOW 1
#endif

#ifdef VEMU_HIGH_RAM_BEYOND_SHADOW
constexpr std::uint64_t kDefaultHighRamBase = 0x200000000000ULL;  // 32 TiB: past the shadow
#else
constexpr std::uint64_t kDefaultHighRamBase = 0x100000000ULL;     // 4 GiB, as servers remap it
#endif
constexpr std::uint64_t kDefaultHighRamSize = 60ULL << 30;         // 60 GiB, mapped on demand

// The legacy low megabyte's boundaries (fixed by the PC architecture).
constexpr std::uint64_t kLegacyRamEnd = 0xA0000;        // 640 KiB of RAM the machine keeps
constexpr std::uint64_t kBiosShadowBase = 0xE0000;
constexpr std::uint64_t kBiosShadowSize = 0x20000;      // 0xE0000-0xFFFFF
constexpr std::uint64_t kBiosFlashBase = 0xFF000000;    // 16 MiB; its top 128 KiB is the shadow's source
constexpr std::uint64_t kLowRamBase = 0x100000;

struct MemoryMapConfig {
  std::uint64_t highRamBase = kDefaultHighRamBase;
  std::uint64_t highRamSize = kDefaultHighRamSize;  // 0: no RAM above 4 GiB
  // A platform's own table (regions disjoint); empty: DefaultMemoryMap of the two above.
  std::vector<MemoryRegion> regions;
};

// The default table for a configuration, sorted by base, regions disjoint.
std::vector<MemoryRegion> DefaultMemoryMap(const MemoryMapConfig& config = {});

// The BIOS's bytes: the shadow at 0xE0000-0xFFFFF and the flash it was copied from. Fixed
// for every run (a reset vector, a date string, and code-like bytes elsewhere).
std::uint8_t BiosByte(std::uint64_t address);
// The legacy RAM as the BIOS left it: vector table entries pointing into the BIOS, the
// BIOS data area's COM1 base, memory size and EBDA segment, zeros elsewhere.
void FillLegacyRam(std::uint8_t* bytes);  // kLegacyRamEnd bytes

}  // namespace vemu
