// What the register access tests share: an emulated platform with boot services bound (the
// driver itself is not started, so the MMCFG table is as the platform left it), records
// built by field, and readers for the boot script and the status codes the layer caused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/Port81.h"
#include "Machine/Uart16550.h"
#include "Protocols/StatusCodeListener.h"

#include <Guids.h>
#include <Library/PcdLib.h>
#include <Library/PcieAddressLib.h>
#include <Library/RegisterAccessLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <RegisterAddress.h>

#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"

namespace regtest {

constexpr std::uint64_t kEcamBase = 0x80000000ULL;
constexpr std::uint64_t kPmcBase = kEcamBase + 0xFA000;  // 0:31:2

inline REGISTER_ADDRESS PcieRecord(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                   unsigned width, unsigned type = RegisterTypePcie) {
  REGISTER_ADDRESS address{};
  address.Pcie.Bus = bus;
  address.Pcie.Dev = device;
  address.Pcie.Func = function;
  address.Pcie.Offset = offset;
  address.Type = type;
  address.Width = width;
  return address;
}

inline REGISTER_ADDRESS PmcRecord(unsigned offset, unsigned width, unsigned type = RegisterTypePcie) {
  return PcieRecord(0, 31, 2, offset, width, type);
}

inline REGISTER_ADDRESS CsrRecord(unsigned socket, unsigned boxType, unsigned boxInst, unsigned funcBlk,
                                  unsigned offset, unsigned width) {
  REGISTER_ADDRESS address{};
  address.Csr.Socket = socket;
  address.Csr.BoxType = boxType;
  address.Csr.BoxInst = boxInst;
  address.Csr.FuncBlk = funcBlk;
  address.Csr.Offset = offset;
  address.Type = RegisterTypeCsr;
  address.Width = width;
  return address;
}

inline std::vector<std::uint8_t> Bytes(const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + size};
}

// One memory-write entry of the boot script, as its bytes say.
struct MemWriteEntry {
  std::uint32_t width;
  std::uint32_t count;
  std::uint64_t address;
  std::vector<std::uint8_t> data;
};

class RegisterTest : public ::testing::Test {
 protected:
  void Start(const vemu::Profile& profile = vemu::Profile{}) {
    emu_ = std::make_unique<vemu::Emulator>(profile);
    UefiRuntimeServicesTableLibConstructor(emu_->ImageHandle(), emu_->SystemTable());
    UefiBootServicesTableLibConstructor(emu_->ImageHandle(), emu_->SystemTable());
  }
  // The S3 boot script library's start-up, for the tests that look at recorded writes.
  void StartWithBootScript(const vemu::Profile& profile = vemu::Profile{}) {
    Start(profile);
    ASSERT_EQ(S3BootScriptLibInitialize(emu_->ImageHandle(), emu_->SystemTable()), EFI_SUCCESS);
  }

  vemu::Emulator& emu() { return *emu_; }
  vemu::Machine& machine() { return emu_->machine(); }
  vemu::PciConfigSpace& pci() { return emu_->machine().pci(); }

  MMCFG_TABLE* PcdTable() {
    return static_cast<MMCFG_TABLE*>(LibPcdGetExPtr(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE));
  }

  std::vector<std::string> AssertionTexts() {
    std::vector<std::string> texts;
    for (const auto& assertion : emu_->statusCodes().Assertions()) texts.push_back(assertion.description);
    return texts;
  }

  // MMIO accesses the code under test made (logging switched on by the test).
  std::vector<vemu::MmioAccess> Mmio() { return machine().MmioLog(); }

  // The memory-write entries of the shared boot script table, found through PCD 0x30000
  // and the private record's TableBase.
  std::vector<MemWriteEntry> BootScriptEntries() {
    std::vector<MemWriteEntry> entries;
    auto privateAddress = LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR);
    if (privateAddress == 0) return entries;
    auto* record = reinterpret_cast<const S3_BOOT_SCRIPT_PRIVATE*>(static_cast<std::uintptr_t>(privateAddress));
    if (record->TableBase == 0) return entries;
    auto* table = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(record->TableBase));
    std::size_t position = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    while (position + 3 <= record->TableLength) {
      std::uint16_t opcode = static_cast<std::uint16_t>(table[position] | table[position + 1] << 8);
      std::uint8_t length = table[position + 2];
      if (length < 3) break;
      if (opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && length >= sizeof(BOOT_SCRIPT_MEM_WRITE)) {
        MemWriteEntry entry{};
        std::memcpy(&entry.width, table + position + 3, 4);
        std::memcpy(&entry.count, table + position + 7, 4);
        std::memcpy(&entry.address, table + position + 11, 8);
        entry.data.assign(table + position + 19, table + position + length);
        entries.push_back(entry);
      }
      position += length;
    }
    return entries;
  }

  std::unique_ptr<vemu::Emulator> emu_;
};

}  // namespace regtest
