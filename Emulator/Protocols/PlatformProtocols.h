// The protocol producers of the simulated platform (CPU Arch, Legacy 8259, PI PCD, status
// code). The SMM producers are in SmmPlatform.h.
//
// Each protocol the profile asks for is installed on a handle of its own. Every member
// passes the DXE core's service gate under "Cpu->RegisterInterruptHandler",
// "Legacy8259->GetMask", "Pcd->Get64", "StatusCode->ReportStatusCode", ..., so any call can
// be failed by plan. Tests reach the live instance through Current():
//
//   auto* platform = vemu::PlatformProtocols::Current();
//   std::vector<uint8_t> mmcfg = platform->MmcfgTable();        // PCD token 17
//   EXPECT_NE(platform->S3PrivateDataPtr(), 0u);                // PCD token 0x30000
//   EXPECT_NE(platform->InterruptHandler(0x68), nullptr);
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Protocols/Profile.h"

namespace vemu {

class DxeCore;
class Machine;
class PcdStore;
class StatusCodeListener;

class PlatformProtocols {
 public:
  // Installs every protocol the profile asks for into the core's handle database.
  PlatformProtocols(DxeCore& core, Machine& machine, const Profile& profile);
  ~PlatformProtocols();
  PlatformProtocols(const PlatformProtocols&) = delete;
  PlatformProtocols& operator=(const PlatformProtocols&) = delete;

  // The instance of the running emulator: the most recently constructed live one (when it
  // goes, the one before it is current again).
  static PlatformProtocols* Current();

  StatusCodeListener& statusCodes();
  PcdStore& pcd();

  // ---- the installed instances (nullptr when the profile leaves one out) -------------------
  EFI_CPU_ARCH_PROTOCOL* CpuArch();
  EFI_LEGACY_8259_PROTOCOL* Legacy8259();
  EFI_PCD_PROTOCOL* Pcd();
  EFI_STATUS_CODE_PROTOCOL* StatusCode();

  // ---- test accessors ------------------------------------------------------------------------
  // PCD token 17 of the MMCFG token space, the whole buffer as it is now.
  std::vector<std::uint8_t> MmcfgTable() const;
  std::uint64_t S3PrivateDataPtr() const;     // token 0x30000 of the kit's token space
  std::uint64_t S3PrivateSmmDataPtr() const;  // token 0x30001
  // The handler registered for a vector through the CPU protocol, or nullptr.
  EFI_CPU_INTERRUPT_HANDLER InterruptHandler(std::uint8_t vector) const;
  // Vectors delivered with no handler registered (per vector, and in total).
  std::uint64_t SpuriousInterrupts(std::uint8_t vector) const;
  std::uint64_t SpuriousInterrupts() const;
  EFI_8259_MODE Legacy8259Mode() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
