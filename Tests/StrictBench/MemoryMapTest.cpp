// The physical memory map: its default table, the legacy megabyte as a BIOS leaves it, what
// each kind of region does with an access nobody granted (and that each is a platform fault
// with the access's address, width and direction), grants from the firmware layer, and
// what a fault record says about what made the access.
#include <gtest/gtest.h>

#include <Library/IoLib.h>

#include <cstring>
#include <string>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "StrictBench.h"

// A driver function of its own (exported, so the chain can name it) after the library's
// MmioRead16.
__attribute__((noinline)) UINT16 WrongDriverReadsThePmcWithoutAnEcamBase() {
  const UINT16 vendor = MmioRead16(0xFA000);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return vendor;
}

namespace vemu {
namespace {

const MemoryRegion* Named(const Machine& machine, const std::string& name) {
  for (const auto& region : machine.MemoryMap())
    if (name == region.name) return &region;
  return nullptr;
}

TEST(MemoryMap, DefaultTableIsAServersSortedAndDisjoint) {
  Machine machine;
  const auto& map = machine.MemoryMap();
  ASSERT_FALSE(map.empty());
  for (std::size_t i = 1; i < map.size(); ++i) {
    EXPECT_LE(map[i - 1].base + map[i - 1].size, map[i].base) << map[i - 1].name << " / " << map[i].name;
  }
  struct Row {
    const char* name;
    std::uint64_t base;
    std::uint64_t size;
    RegionKind kind;
  };
  const Row rows[] = {
      {"real-mode interrupt vector table", 0x0, 0x400, RegionKind::kLegacy},
      {"BIOS data area", 0x400, 0x100, RegionKind::kLegacy},
      {"BIOS shadow", 0xE0000, 0x20000, RegionKind::kRom},
      {"RAM below 4 GiB", 0x100000, 0x7FF00000, RegionKind::kRam},
      {"PMC (PWRMBASE)", 0xFE000000, 0x10000, RegionKind::kMmio},
      {"BIOS flash", 0xFF000000, 0x1000000, RegionKind::kRom},
      {"RAM above 4 GiB", kDefaultHighRamBase, kDefaultHighRamSize, RegionKind::kRam},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryRegion* region = Named(machine, row.name);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->base, row.base);
    EXPECT_EQ(region->size, row.size);
    EXPECT_EQ(region->kind, row.kind);
    EXPECT_EQ(machine.RegionAt(row.base + row.size - 1), region);
  }
#ifdef VEMU_HIGH_RAM_BEYOND_SHADOW
  EXPECT_GE(kDefaultHighRamBase, 0x10007fff8000ULL) << "past AddressSanitizer's shadow";
#else
  EXPECT_EQ(kDefaultHighRamBase, 0x100000000ULL);
#endif
  EXPECT_EQ(machine.RegionAt(0xFEB00000), nullptr) << "between the device windows: a hole";
}

TEST(MemoryMap, TheTableIsAPlatformSetting) {
  MachineConfig config;
  config.memory.regions = {{0x0, 0x1000, RegionKind::kLegacy, "page zero"},
                           {0x200000000ULL, 0x100000000ULL, RegionKind::kRam, "only RAM"}};
  Machine machine(config);
  ASSERT_EQ(machine.MemoryMap().size(), 2u);
  EXPECT_STREQ(machine.RegionAt(0x200000123ULL)->name, "only RAM");
  EXPECT_EQ(machine.RegionAt(0xFA000), nullptr);
  MachineConfig noHigh;
  noHigh.memory.highRamSize = 0;
  EXPECT_EQ(Named(Machine(noHigh), "RAM above 4 GiB"), nullptr);
}

TEST(MemoryMap, TheLegacyMegabyteReadsAsTheBiosLeftIt) {
  strict::ExpectPlatformFault(FaultRule::kMemory, "reads the legacy megabyte and the flash on purpose");
  Machine machine;
  // Vector 8 (the BIOS timer tick) points at F000:FEA5, the others at an IRET in F000.
  EXPECT_EQ(machine.MmioRead(0x20, 4), 0xF000FEA5u);
  EXPECT_EQ(machine.MmioRead(0x0, 4), 0xF000FF53u);
  EXPECT_EQ(machine.MmioRead(0x400, 2), 0x03F8u) << "COM1 in the BIOS data area";
  EXPECT_EQ(machine.MmioRead(0x413, 2), 639u) << "KiB of conventional memory";
  // The BIOS shadow holds code, never a run of all ones: nothing there reads like an
  // absent device, and the reset vector is a far jump.
  for (std::uint64_t address = 0xE0000; address < 0x100000; address += 2) {
    ASSERT_NE(machine.MmioRead(address, 2), 0xFFFFu) << std::hex << address;
  }
  EXPECT_EQ(machine.MmioRead(0xFFFF0, 1), 0xEAu);
  EXPECT_EQ(machine.MmioRead(0xFFFF5, 8), 0x34322F31302F3130ull) << "01/01/24";
  // The flash's top 128 KiB is what was shadowed.
  EXPECT_EQ(machine.MmioRead(0xFFFFFFF0ull, 8), machine.MmioRead(0xFFFF0, 8));
  EXPECT_EQ(machine.MmioRead(0xFFFFA000ull, 4), machine.MmioRead(0xFA000, 4));
}

struct AccessCase {
  const char* name;
  std::uint64_t address;
  std::uint64_t written;
  std::uint64_t readBack;    // what a 4-byte read gives after the 4-byte write
  const char* says;          // a piece of the fault text
};

class UngrantedAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(UngrantedAccess, DoesWhatItsRegionDoesAndIsAFault) {
  const AccessCase& c = GetParam();
  strict::ExpectPlatformFault(FaultRule::kMemory, c.address, "the access is the case under test");
  Machine machine;
  const std::uint64_t before = machine.MmioRead(c.address, 4);
  machine.MmioWrite(c.address, 4, c.written);
  EXPECT_EQ(machine.MmioRead(c.address, 4), c.readBack == ~0ull ? before : c.readBack);
  const auto& faults = machine.Faults();
  ASSERT_EQ(faults.size(), 2u) << "the read and the write, the second read a repeat";
  EXPECT_EQ(faults[0].direction, AccessDirection::kRead);
  EXPECT_EQ(faults[0].count, 2u);
  EXPECT_EQ(faults[1].direction, AccessDirection::kWrite);
  for (const auto& fault : faults) {
    EXPECT_EQ(fault.rule, FaultRule::kMemory);
    EXPECT_EQ(fault.address, c.address);
    EXPECT_EQ(fault.width, 4u);
    EXPECT_NE(fault.what.find(c.says), std::string::npos) << fault.what;
    EXPECT_NE(fault.what.find("not memory the driver was given"), std::string::npos) << fault.what;
  }
  EXPECT_EQ(machine.FaultCount(), 3u);
}

// readBack ~0: the write is dropped (the region reads as before).
INSTANTIATE_TEST_SUITE_P(
    Regions, UngrantedAccess,
    ::testing::Values(AccessCase{"VectorTable", 0x0, 0x12345678, 0x12345678, "real-mode interrupt vector table"},
                      AccessCase{"Conventional", 0x7C00, 0xCAFEF00D, 0xCAFEF00D, "conventional memory"},
                      AccessCase{"BiosShadow", 0xFA000, 0, ~0ull, "BIOS shadow (ROM 0xE0000-0xFFFFF)"},
                      AccessCase{"VgaWindow", 0xB8000, 0x0741, 0xFFFFFFFF, "legacy VGA window (MMIO"},
                      AccessCase{"LowRamNotGiven", 0x100000, 0x11111111, 0, "RAM below 4 GiB"},
                      AccessCase{"PciHole", 0xC0000000, 0, 0xFFFFFFFF, "PCI MMIO window"},
                      AccessCase{"PmcWindow", 0xFE000010, 0, 0xFFFFFFFF, "PMC (PWRMBASE) (MMIO"},
                      AccessCase{"LocalApic", 0xFEE000B0, 0, 0xFFFFFFFF, "local APIC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryMap, OutsideEveryRegionIsOpenBusAndAFault) {
  strict::ExpectPlatformFault(FaultRule::kMemory, 0x7FF000000000ull, "reads far above the RAM on purpose");
  Machine machine;
  EXPECT_EQ(machine.MmioRead(0x7FF000000000ull, 8), ~0ull);
  ASSERT_EQ(machine.Faults().size(), 1u);
  EXPECT_NE(machine.Faults()[0].what.find("nothing decodes it (open bus)"), std::string::npos);
}

TEST(MemoryMap, TheEcamWindowFollowsItsConfiguredBase) {
  strict::ExpectPlatformFault(FaultRule::kMemory, 0x800FA000, "the old window is only the PCI hole now");
  MachineConfig config;
  config.ecamBase = 0x60000000;  // inside what the table calls RAM: the window wins
  Machine machine(config);
  machine.pci().AddFunction(0, 31, 2, 0x8086, 0x1234);
  EXPECT_EQ(machine.MmioRead(0x600FA000, 4), 0x12348086u);
  EXPECT_TRUE(machine.Faults().empty());
  EXPECT_EQ(machine.MmioRead(0x800FA000, 4), 0xFFFFFFFFu);
}

// An access that crosses an edge of the ECAM window is configuration space only with the
// bytes inside it; the rest lands on the memory map beyond, and the access is a fault.
struct EcamEdgeCase {
  const char* name;
  std::uint64_t address;
  unsigned width;
  bool write;
  std::uint64_t readMask;  // the bits of the read that are certain (the rest lie in RAM)
  std::uint64_t readValue;
};

class EcamEdge : public ::testing::TestWithParam<EcamEdgeCase> {};

TEST_P(EcamEdge, AnAccessCrossingTheWindowsEdgeIsAFault) {
  const EcamEdgeCase& c = GetParam();
  strict::ExpectPlatformFault(FaultRule::kMemory, c.address, "the access crosses the window's edge on purpose");
  Machine machine;
  machine.pci().AddFunction(0, 0, 0, 0x8086, 0x1234);
  machine.pci().AddFunction(255, 31, 7, 0x8086, 0x5678);
  if (c.write) {
    machine.MmioWrite(c.address, c.width, 0);
  } else {
    EXPECT_EQ(machine.MmioRead(c.address, c.width) & c.readMask, c.readValue);
  }
  ASSERT_EQ(machine.Faults().size(), 1u);
  const PlatformFault& fault = machine.Faults()[0];
  EXPECT_EQ(fault.width, c.width);
  EXPECT_EQ(fault.direction, c.write ? AccessDirection::kWrite : AccessDirection::kRead);
  EXPECT_NE(fault.what.find("crosses an edge of the ECAM window (0x80000000-0x8FFFFFFF)"), std::string::npos)
      << fault.what;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EcamEdge,
    ::testing::Values(
        // The last dword of 255:31.7 (zero) and the PCI hole past the window (open bus).
        EcamEdgeCase{"ReadPastTheEnd", 0x8FFFFFFCull, 8, false, ~0ull, 0xFFFFFFFF00000000ull},
        EcamEdgeCase{"WritePastTheEnd", 0x8FFFFFFEull, 4, true, 0, 0},
        // Two bytes of RAM nobody gave the driver, then 0:0.0's vendor ID.
        EcamEdgeCase{"ReadIntoTheStart", 0x7FFFFFFEull, 4, false, 0xFFFF0000ull, 0x80860000ull}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryMap, WhatTheFirmwareGrantsIsTheDriversUntilItIsFreed) {
  strict::ExpectPlatformFault(FaultRule::kMemory, "reads the pool block after freeing it");
  Emulator emu;
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  void* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &block), EFI_SUCCESS);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  EXPECT_STREQ(emu.machine().GrantOwner(address, 64), "driver pool");
  EXPECT_EQ(emu.machine().GrantOwner(address, 65), nullptr) << "one byte past the block";
  std::memset(block, 0x3C, 64);
  EXPECT_EQ(emu.machine().MmioRead(address + 60, 4), 0x3C3C3C3Cu);
  emu.machine().MmioWrite(address, 2, 0xBEEF);
  EXPECT_EQ(*static_cast<std::uint16_t*>(block), 0xBEEF);
  EXPECT_TRUE(emu.machine().Faults().empty());
  // The system table and the image handle's protocol are the firmware's tables.
  EXPECT_STREQ(emu.machine().GrantOwner(reinterpret_cast<std::uintptr_t>(emu.SystemTable())), "firmware tables");
  ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(emu.machine().GrantOwner(address), nullptr);
  emu.machine().MmioRead(address, 4);
  ASSERT_EQ(emu.machine().Faults().size(), 1u);
  EXPECT_NE(emu.machine().Faults()[0].what.find("RAM below 4 GiB"), std::string::npos);
}

// A pool block is the driver's to the byte it asked for, not to the end of its rounding.
TEST(MemoryMap, APoolBlockEndsAtTheSizeAskedFor) {
  Emulator emu;
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  void* block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 61, &block), EFI_SUCCESS);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  strict::ExpectPlatformFault(FaultRule::kMemory, address + 60, "reads two bytes across the block's end");
  EXPECT_STREQ(emu.machine().GrantOwner(address, 61), "driver pool");
  EXPECT_EQ(emu.machine().GrantOwner(address + 61), nullptr) << "the block's slack is nobody's";
  emu.machine().MmioRead(address + 59, 2);
  EXPECT_TRUE(emu.machine().Faults().empty());
  emu.machine().MmioRead(address + 60, 2);
  ASSERT_EQ(emu.machine().Faults().size(), 1u);
  EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
}

// Freeing the middle of a page allocation leaves the pages on both sides the driver's.
TEST(MemoryMap, FreeingPartOfAnAllocationKeepsTheRestGranted) {
  strict::ExpectPlatformFault(FaultRule::kMemory, "reads a freed page on purpose");
  Emulator emu;
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &address), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(address + 4096, 2), EFI_SUCCESS);
  for (std::uint64_t page : {0u, 3u}) {
    SCOPED_TRACE(page);
    EXPECT_STREQ(emu.machine().GrantOwner(address + page * 4096, 4096), "driver pages");
    emu.machine().MmioWrite(address + page * 4096 + 8, 4, 0x5A5A5A5A);
    EXPECT_EQ(emu.machine().MmioRead(address + page * 4096 + 8, 4), 0x5A5A5A5Au);
  }
  EXPECT_TRUE(emu.machine().Faults().empty());
  EXPECT_EQ(emu.machine().GrantOwner(address + 2 * 4096), nullptr);
  emu.machine().MmioRead(address + 2 * 4096, 4);
  EXPECT_EQ(emu.machine().Faults().size(), 1u);
  EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(address + 3 * 4096, 1), EFI_SUCCESS);
}

TEST(PlatformFault, ARecordSaysWhatMadeTheAccessAndTheFirmwareCallBeforeIt) {
  strict::ExpectPlatformFault(FaultRule::kMemory, 0xFA000,
                              "a deliberately wrong driver call: the PMC read at physical 0xFA000");
  Emulator emu;
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->RestoreTPL(old);
  // The BIOS's bytes are not all ones: the driver would take them for a PMC's vendor ID.
  EXPECT_NE(WrongDriverReadsThePmcWithoutAnEcamBase(), 0xFFFF);
  WrongDriverReadsThePmcWithoutAnEcamBase();
  ASSERT_EQ(emu.machine().Faults().size(), 1u);
  const PlatformFault& fault = emu.machine().Faults()[0];
  EXPECT_EQ(fault.count, 2u);
  EXPECT_EQ(fault.address, 0xFA000u);
  EXPECT_EQ(fault.width, 2u);
  EXPECT_EQ(fault.direction, AccessDirection::kRead);
  EXPECT_EQ(fault.source.kind, AccessSource::Kind::kHost);
  const std::string chain = DescribeCallers(fault.source.callers);
  EXPECT_EQ(chain.rfind("MmioRead16", 0), 0u) << chain;
  EXPECT_NE(chain.find("WrongDriverReadsThePmcWithoutAnEcamBase"), std::string::npos) << chain;
  EXPECT_EQ(fault.context, "last firmware call before it: gBS->RestoreTPL (4)");
  const std::string text = Describe(fault);
  EXPECT_EQ(text.rfind("[  0.", 0), 0u) << text;
  EXPECT_NE(text.find("platform fault (memory): read of 2 bytes at 0xFA000: BIOS shadow"), std::string::npos) << text;
  EXPECT_NE(text.find("[2 times]"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    made by host code: MmioRead16"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    last firmware call before it: gBS->RestoreTPL"), std::string::npos) << text;
}

}  // namespace
}  // namespace vemu
