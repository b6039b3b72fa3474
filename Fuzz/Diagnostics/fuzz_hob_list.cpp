// The HOB list is handed over by the PEI phase; the debug level control walks it for its
// level HOB when variable services are not there yet. Invariant: for any sequence of HOBs
// (types, lengths including 0 and lengths shorter than a header, GUID HOBs of any length)
// ended by an end-of-list HOB, the walk reads only the list, stops at the end HOB or at a HOB
// too short to step over, finds the first GUID HOB with the level GUID, and the level is its
// UINT32 at offset 24 exactly when that HOB is 32 bytes long, else the build default.
// Input: byte 0 bit 0 asks for every third HOB to be a level HOB; then HOBs as
// [type:2][length:2][payload...], each laid down with the length it declares (a multiple of
// 8, as the PI specification requires; at least its 4 header bytes), bytes missing from the
// input reading as 0.
#include <Guids.h>
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"

namespace {
const EFI_GUID kLevelGuid = DEBUG_MESSAGE_CONFIG_GUID;
const EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool plant = data[0] & 1;
  std::vector<std::uint8_t> list;
  std::size_t at = 1;
  unsigned index = 0;
  while (at + 4 <= size && list.size() < 8192) {
    std::uint16_t type, length;
    std::memcpy(&type, data + at, 2);
    std::memcpy(&length, data + at + 2, 2);
    // HOB lengths are multiples of 8 (PI); the level HOB, where the walk ends, may have any
    // length of at least a GUID HOB's header.
    const bool named = plant && index++ % 3 == 0;
    length = named ? std::uint16_t(24 + length % 16) : std::uint16_t(length % 512 & ~7u);
    const std::size_t laid = std::max<std::size_t>(length, 4);
    std::vector<std::uint8_t> hob(laid, 0);
    for (std::size_t i = 0; i < laid && at + i < size; ++i) hob[i] = data[at + i];
    std::memcpy(hob.data() + 2, &length, 2);
    // Every third HOB is given the level GUID and the GUID HOB type, if asked.
    if (named) {
      hob[0] = 0x04;
      hob[1] = 0x00;
      std::memcpy(hob.data() + 8, &kLevelGuid, 16);
    }
    at += laid;
    list.insert(list.end(), hob.begin(), hob.end());
    if (length < 8) break;  // the walk cannot step over it: nothing behind it is reached
  }
  const std::uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  list.insert(list.end(), end, end + 8);
  // An exact-size copy: a read past the list is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[list.size()]);
  std::memcpy(copy.get(), list.data(), list.size());

  // The model: the first GUID HOB with the level name, walking as the list says.
  std::uint32_t want = 0x8800004F;
  for (std::size_t p = 0; p + 4 <= list.size();) {
    std::uint16_t type, length;
    std::memcpy(&type, &list[p], 2);
    std::memcpy(&length, &list[p + 2], 2);
    if (type == 0xFFFF || length < 8) break;
    if (type == 0x0004 && length >= 24 && std::memcmp(&list[p + 8], &kLevelGuid, 16) == 0) {
      if (length == 32) std::memcpy(&want, &list[p + 24], 4);
      break;
    }
    p += length;
  }

  vemu::Profile profile;
  profile.variableServices = false;  // GetVariable answers EFI_NOT_AVAILABLE_YET
  profile.hobList = false;
  vemu::Emulator emu(profile);
  emu.core().InstallConfigurationTable(kHobListGuid, copy.get());
  mLevelSystemTable = nullptr;
  mDebugLevelSettled = FALSE;
  mExitBootServicesEvent = nullptr;
  mHobList = nullptr;
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  HobLibConstructor(emu.ImageHandle(), emu.SystemTable());
  DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  if (GetDebugPrintErrorLevel() != want) std::abort();
  return 0;
}
