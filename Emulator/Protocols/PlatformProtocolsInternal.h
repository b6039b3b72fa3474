// State shared by the files that produce the platform protocols (one protocol per file:
// CpuArchProtocol.cpp, Legacy8259Protocol.cpp, PcdProtocol.cpp, StatusCodeProtocol.cpp).
#pragma once

#include <Uefi/Uefi.h>

#include <array>
#include <cstddef>
#include <new>
#include <cstdint>

#include "Protocols/Profile.h"
#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Protocols/PcdStore.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/StatusCodeListener.h"

namespace vemu {

// The x64 context record of the UEFI specification (EFI_SYSTEM_CONTEXT_X64); the CPU
// protocol hands its address to interrupt handlers.
struct SavedContextX64 {
  std::uint64_t ExceptionData;
  std::uint8_t FxSaveState[512];
  std::uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  std::uint64_t Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  std::uint64_t Rflags;
  std::uint64_t Ldtr, Tr;
  std::uint64_t Gdtr[2], Idtr[2];
  std::uint64_t Rip;
  std::uint64_t Gs, Fs, Es, Ds, Cs, Ss;
  std::uint64_t Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  std::uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(sizeof(SavedContextX64) == 856, "EFI_SYSTEM_CONTEXT_X64");
static_assert(offsetof(SavedContextX64, FxSaveState) == 8, "FxSaveState");
static_assert(offsetof(SavedContextX64, Rflags) == 616, "Rflags");
static_assert(offsetof(SavedContextX64, Rip) == 672, "Rip");
static_assert(offsetof(SavedContextX64, Rax) == 784, "Rax");

struct PlatformProtocols::Impl {
  Impl(DxeCore& core, Machine& machine, const Profile& profile);

  DxeCore& core;
  Machine& machine;
  Profile profile;
  StatusCodeListener listener;
  PcdStore pcd;

  // ---- CPU Architectural Protocol ------------------------------------------------------------
  EFI_CPU_ARCH_PROTOCOL* cpu = nullptr;
  EFI_HANDLE cpuHandle = nullptr;
  std::array<EFI_CPU_INTERRUPT_HANDLER, 256> handlers{};
  std::array<std::uint64_t, 256> spurious{};
  std::uint64_t spuriousTotal = 0;
  // One record per nesting level (a handler that lowers the TPL may be interrupted again).
  static constexpr std::size_t kContextDepth = 8;
  SavedContextX64* contexts = nullptr;
  std::size_t dispatchDepth = 0;
  void InstallCpuArch();
  void Dispatch(std::uint8_t vector);

  // ---- Legacy 8259 Protocol ------------------------------------------------------------------
  EFI_LEGACY_8259_PROTOCOL* legacy8259 = nullptr;
  EFI_HANDLE legacy8259Handle = nullptr;
  EFI_8259_MODE mode = Efi8259ProtectedMode;
  // Per-mode masks, edge/level settings and vector bases; the hardware holds the current
  // mode's, the other mode's wait here.
  std::uint16_t legacyMask = 0xFFFF, legacyEdgeLevel = 0;
  std::uint16_t protectedMask = 0xFFFF, protectedEdgeLevel = 0;
  std::uint8_t legacyMasterBase = 0x08, legacySlaveBase = 0x70;
  std::uint8_t protectedMasterBase = 0x68, protectedSlaveBase = 0x70;
  void InstallLegacy8259();

  // ---- PI PCD protocol -----------------------------------------------------------------------
  EFI_PCD_PROTOCOL* pcdProtocol = nullptr;
  EFI_HANDLE pcdHandle = nullptr;
  void PopulatePcd();
  void InstallPcd();

  // ---- status code -----------------------------------------------------------------------------
  EFI_STATUS_CODE_PROTOCOL* statusCode = nullptr;
  EFI_HANDLE statusCodeHandle = nullptr;
  void InstallStatusCode();

  // Protocol tables live in firmware memory below 4 GiB, as a real platform's would.
  template <typename T>
  T* NewTable() {
    void* memory = core.AllocateLowPool(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T{};
  }
};

// The live instance's state, for the EFIAPI thunks (the PCD and status code members have
// no This pointer to find it from).
PlatformProtocols::Impl* ActivePlatform();

}  // namespace vemu
