#include "Machine/MemoryMap.h"

#include <algorithm>
#include <cstring>

namespace vemu {

const char* RegionKindName(RegionKind kind) {
  switch (kind) {
    case RegionKind::kRam:
      return "RAM";
    case RegionKind::kLegacy:
      return "legacy RAM";
    case RegionKind::kRom:
      return "ROM";
    case RegionKind::kMmio:
      return "MMIO";
    case RegionKind::kHole:
      return "hole";
  }
  return "?";
}

std::vector<MemoryRegion> DefaultMemoryMap(const MemoryMapConfig& config) {
  std::vector<MemoryRegion> map = {
      {0x00000, 0x400, RegionKind::kLegacy, "real-mode interrupt vector table"},
      {0x00400, 0x100, RegionKind::kLegacy, "BIOS data area"},
      {0x00500, 0x9FC00 - 0x500, RegionKind::kLegacy, "conventional memory"},
      {0x9FC00, 0x400, RegionKind::kLegacy, "extended BIOS data area"},
      {0xA0000, 0x20000, RegionKind::kMmio, "legacy VGA window"},
      {0xC0000, 0x20000, RegionKind::kHole, "expansion ROM area"},
      {kBiosShadowBase, kBiosShadowSize, RegionKind::kRom, "BIOS shadow"},
      {kLowRamBase, 0x80000000 - kLowRamBase, RegionKind::kRam, "RAM below 4 GiB"},
      {0x80000000, 0xFE000000 - 0x80000000, RegionKind::kHole, "PCI MMIO window"},
      {0xFE000000, 0x10000, RegionKind::kMmio, "PMC (PWRMBASE)"},
      {0xFEC00000, 0x1000, RegionKind::kMmio, "I/O APIC"},
      {0xFED00000, 0x400, RegionKind::kMmio, "HPET"},
      {0xFEE00000, 0x1000, RegionKind::kMmio, "local APIC"},
      {kBiosFlashBase, 0x100000000 - kBiosFlashBase, RegionKind::kRom, "BIOS flash"},
  };
  if (config.highRamSize != 0) {
    map.push_back({config.highRamBase, config.highRamSize, RegionKind::kRam, "RAM above 4 GiB"});
  }
  std::sort(map.begin(), map.end(), [](const MemoryRegion& a, const MemoryRegion& b) { return a.base < b.base; });
  return map;
}

namespace {
// The shadow's last 16 bytes: the reset vector (jmp far F000:E05B), the BIOS date and the
// model byte, as a PC BIOS has them.
constexpr std::uint8_t kResetArea[16] = {0xEA, 0x5B, 0xE0, 0x00, 0xF0, '0', '1', '/',
                                         '0', '1', '/', '2', '4', 0x00, 0xFC, 0x00};
}  // namespace

std::uint8_t BiosByte(std::uint64_t address) {
  // The shadow is a copy of the flash's top 128 KiB, so both read the same bytes.
  const std::uint32_t offset = static_cast<std::uint32_t>(address & (kBiosShadowSize - 1));
  if (offset >= kBiosShadowSize - 16) return kResetArea[offset - (kBiosShadowSize - 16)];
  // Code-like bytes that are never a run of all ones: a fixed hash of the offset.
  std::uint32_t x = offset * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  const auto byte = static_cast<std::uint8_t>(x);
  return byte == 0xFF ? 0x90 : byte;
}

void FillLegacyRam(std::uint8_t* bytes) {
  std::memset(bytes, 0, kLegacyRamEnd);
  // Every real-mode vector points at an IRET in the BIOS segment (F000:FF53); the timer
  // tick and the keyboard vectors at their BIOS handlers.
  for (unsigned vector = 0; vector < 256; ++vector) {
    std::uint16_t offset = 0xFF53;
    if (vector == 0x08) offset = 0xFEA5;
    if (vector == 0x09) offset = 0xE987;
    const std::uint16_t segment = 0xF000;
    std::memcpy(bytes + 4 * vector, &offset, 2);
    std::memcpy(bytes + 4 * vector + 2, &segment, 2);
  }
  const std::uint16_t com1 = 0x03F8, equipment = 0x0027, memoryKiB = 639, ebdaSegment = 0x9FC0;
  std::memcpy(bytes + 0x400, &com1, 2);
  std::memcpy(bytes + 0x40E, &ebdaSegment, 2);
  std::memcpy(bytes + 0x410, &equipment, 2);
  std::memcpy(bytes + 0x413, &memoryKiB, 2);
  bytes[0x9FC00] = 1;  // EBDA size in KiB
}

}  // namespace vemu
