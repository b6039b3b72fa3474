// What the diagnostics tests share: binding the firmware tables as start-up steps 1 to 3 do
// (without the rest of the entry), counting service calls, and reading status code records
// back as bytes.
#pragma once

#include <Guids.h>
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Protocols/StatusCodeListener.h"

namespace diagtest {

inline void BindTables(vemu::Emulator& emu) {
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  if (emu.profile().hobList) HobLibConstructor(emu.ImageHandle(), emu.SystemTable());
}

// Tables bound and the debug level constructor run: the state after start-up step 4.
inline EFI_STATUS StartDebugLevel(vemu::Emulator& emu) {
  BindTables(emu);
  return DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
}

inline std::size_t CountCalls(const vemu::Emulator& emu, const std::string& service, std::size_t from = 0) {
  std::size_t n = 0;
  const auto& calls = emu.Calls();
  for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].service == service;
  return n;
}

inline std::vector<std::uint8_t> GuidBytes(const EFI_GUID& guid) {
  std::vector<std::uint8_t> bytes(16);
  std::memcpy(bytes.data(), &guid, 16);
  return bytes;
}

inline std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t length) {
  if (offset + length > data.size()) return {};
  return {data.begin() + offset, data.begin() + offset + length};
}

inline std::uint64_t Le(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width && offset + i < data.size(); ++i) value |= std::uint64_t(data[offset + i]) << (8 * i);
  return value;
}

// The extended data of a record (after the 20-byte header) as a vector.
inline std::vector<std::uint8_t> Extended(const vemu::StatusCodeRecord& record) {
  return {record.ExtendedData(), record.ExtendedData() + record.ExtendedSize()};
}

inline const EFI_GUID kFileGuid = VANTREL_FILE_GUID;
inline const EFI_GUID kDebugDataGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
inline const EFI_GUID kSpecificDataGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;

}  // namespace diagtest
