// The DebugMessageConfig variable and the level HOB come from outside the module: any
// contents and any length must give a level without a crash or an out-of-bounds read.
// Input: byte 0 selects the platform (bit 0: variable services, bit 1: level HOB present),
// byte 1 the HOB length; the rest is the variable's data (absent when empty).
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vemu::Profile profile;
  profile.variableServices = (data[0] & 1) != 0;
  if (data[0] & 2) {
    profile.levelHob = 0x00000040;
    profile.levelHobLength = std::uint16_t(data[1] & 0xF8);
  }
  if (size > 2) profile.debugMessageConfig = std::vector<std::uint8_t>(data + 2, data + size);

  // A fresh module for each input.
  mLevelSystemTable = nullptr;
  mDebugLevelSettled = FALSE;
  mExitBootServicesEvent = nullptr;
  vemu::Emulator emu(profile);
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  HobLibConstructor(emu.ImageHandle(), emu.SystemTable());
  DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  UINT32 level = GetDebugPrintErrorLevel();
  if (size == 2 + 22 && profile.variableServices) {
    // A 22-byte variable is read whole: the level is exactly what the record selects.
    if (level != DebugMessageConfigToLevel(reinterpret_cast<const DEBUG_MESSAGE_CONFIG*>(data + 2))) std::abort();
  }
  return 0;
}
