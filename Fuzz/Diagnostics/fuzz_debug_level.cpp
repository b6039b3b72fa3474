// The DebugMessageConfig variable and the level HOB come from outside the module: any
// contents and any length must give a level without a crash or an out-of-bounds read.
// Invariants, after the constructor's lookup and again after a second query:
//   - with variable services, the variable decides and the level is settled: absent or
//     longer than its 22-byte record, the default 0x8800004F; otherwise the level that the
//     record selects, a shorter variable read as if zeros followed it (presets and switch
//     bytes modelled here, independently of the library); the HOB plays no part;
//   - without them (EFI_NOT_AVAILABLE_YET) the HOB path: a level HOB with HobLength 32 gives
//     its mask unchanged and settles; any other length, or no HOB, keeps the default and
//     leaves the level unsettled, so that the next query tries again.
// Input: byte 0 selects the platform (bit 0: variable services, bit 1: level HOB present),
// byte 1 the HOB length (its low 3 bits cleared; below 24 the platform builds 24); the rest
// is the variable's data (absent when empty).
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Emulator.h"
#include "Fuzz/Invariant.h"
#include "Fuzz/Diagnostics/DiagnosticsFuzz.h"

namespace diagfuzz {
LevelFunction gLevelQuery = [] { return GetDebugPrintErrorLevel(); };
}  // namespace diagfuzz

namespace {

constexpr std::uint32_t kDefaultLevel = 0x8800004F;
constexpr std::uint32_t kHobLevel = 0x00000040;

using fuzzcheck::Broken;

// The level a 22-byte DebugMessageConfig record selects.
std::uint32_t RecordLevel(const std::uint8_t (&record)[22]) {
  static const std::uint32_t presets[] = {kDefaultLevel, 0x00000040, 0x80000000, 0x00000002, 0xFFFFFFCF};
  static const std::uint32_t switches[17] = {0x1,     0x2,     0x4,     0x8,      0x40,     0x80,
                                             0x100,   0x400,   0x1000,  0x4000,   0x10000,  0x20000,
                                             0x80000, 0x100000, 0x200000, 0x400000, 0x80000000};
  if (record[4] == 0) return record[0] < 5 ? presets[record[0]] : 0;
  std::uint32_t level = 0;
  for (int i = 0; i < 17; ++i)
    if (record[5 + i] != 0) level |= switches[i];
  return level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vemu::Profile profile;
  profile.variableServices = (data[0] & 1) != 0;
  if (data[0] & 2) {
    profile.levelHob = kHobLevel;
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

  std::uint32_t expected = kDefaultLevel;
  bool settles = true;
  if (profile.variableServices) {
    const std::size_t length = size - 2;
    if (length != 0 && length <= 22) {
      std::uint8_t record[22] = {};
      for (std::size_t i = 0; i < length; ++i) record[i] = data[2 + i];
      expected = RecordLevel(record);
    }
  } else {
    settles = profile.levelHob.has_value() && profile.levelHobLength == 32;
    if (settles) expected = kHobLevel;
  }
  for (int query = 0; query < 2; ++query) {
    const UINT32 level = diagfuzz::gLevelQuery();
    if (level != expected) Broken(profile.variableServices ? "the variable path gave the wrong level" : "the HOB path gave the wrong level", level, expected);
    if ((mDebugLevelSettled != FALSE) != settles)
      Broken(profile.variableServices ? "the variable path did not settle the level" : "the HOB path settled wrongly", mDebugLevelSettled, query);
  }
  return 0;
}
