// What the S3 tests share: the lock-box GUIDs, byte views of driver memory, PCD access
// through the platform's PCD protocol, and searches over the call log and status codes.
#pragma once

#include <Guids.h>
#include <LockBoxMessage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"
#include "Protocols/SmmPlatform.h"
#include "Protocols/StatusCodeListener.h"

#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <VantrelBuildConfig.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace s3test {

using vemu::operator==;

inline const EFI_GUID kDataBox = BOOT_SCRIPT_DATA_LOCK_BOX_GUID;
inline const EFI_GUID kHeaderBox = BOOT_SCRIPT_HEADER_LOCK_BOX_GUID;
inline const EFI_GUID kBootTimeBox = BOOT_SCRIPT_BOOT_TIME_LOCK_BOX_GUID;
inline const EFI_GUID kPrivateBox = BOOT_SCRIPT_PRIVATE_LOCK_BOX_GUID;
inline const EFI_GUID kTokenSpace = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
inline const EFI_GUID kPcdProtocol = EFI_PCD_PROTOCOL_GUID;
inline const EFI_GUID kSmmReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
inline const EFI_GUID kSmmExitBootServices = EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID;
inline const EFI_GUID kSmmLegacyBoot = EDKII_SMM_LEGACY_BOOT_PROTOCOL_GUID;

using Bytes = std::vector<std::uint8_t>;

inline Bytes Read(std::uint64_t address, std::size_t length) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
  return Bytes(p, p + length);
}
inline Bytes Read(const void* address, std::size_t length) {
  return Read(reinterpret_cast<std::uintptr_t>(address), length);
}
inline void PutLe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint64_t PcdGet(vemu::Emulator& emu, UINTN token) {
  auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(emu.core().FindProtocol(kPcdProtocol));
  return pcd->Get64(&kTokenSpace, token);
}
inline void PcdSet(vemu::Emulator& emu, UINTN token, std::uint64_t value) {
  auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(emu.core().FindProtocol(kPcdProtocol));
  ASSERT_EQ(pcd->Set64(&kTokenSpace, token, value), EFI_SUCCESS);
}

// Binds the firmware-wide globals to the platform, as the first two start-up steps do, for
// tests that call library functions without booting the whole driver.
inline void BindFirmware(vemu::Emulator& emu) {
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
}

inline std::size_t CountCalls(const vemu::Emulator& emu, const std::string& service) {
  std::size_t n = 0;
  for (const auto& call : emu.Calls()) n += call.service == service;
  return n;
}
// The next call number of a service, for FaultPlan::Fail.
inline unsigned NextCall(vemu::Emulator& emu, const std::string& service) {
  return emu.core().CallCount(service) + 1;
}

inline std::size_t CountAssertions(vemu::Emulator& emu, const std::string& description) {
  std::size_t n = 0;
  for (const auto& a : emu.statusCodes().Assertions()) n += a.description == description;
  return n;
}
inline std::size_t CountMessages(vemu::Emulator& emu, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : emu.statusCodes().DebugMessages()) n += m.text == text;
  return n;
}

inline vemu::SmmPlatform& Smm() {
  vemu::SmmPlatform* smm = vemu::SmmPlatform::Current();
  EXPECT_NE(smm, nullptr);
  return *smm;
}

inline S3_BOOT_SCRIPT_PRIVATE& Record() { return *mS3BootScriptTablePtr; }
inline std::uint8_t* Table() { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(Record().TableBase)); }

// Appends entries of `width` 0 so that the table's length plus the terminate entry ends
// exactly `slack` bytes short of `limit`; every entry is at most 255 bytes.
inline void FillTo(std::uint64_t limit, std::uint64_t slack) {
  static std::uint8_t data[236] = {};
  for (;;) {
    std::uint64_t left = limit - slack - 3 - Record().TableLength;  // bytes the entries may take
    if (left == 0) return;
    std::uint64_t length = left >= 255 + 19 ? 255 : (left > 255 ? left - 19 : left);
    ASSERT_GE(length, 19u) << "cannot end on that byte";
    ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x1000, length - 19, data), RETURN_SUCCESS);
  }
}

inline std::vector<std::uint32_t> Commands(std::size_t from = 0) {
  std::vector<std::uint32_t> out;
  const auto& requests = Smm().Requests();
  for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].command);
  return out;
}

}  // namespace s3test
