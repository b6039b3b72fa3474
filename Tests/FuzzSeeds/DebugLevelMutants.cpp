// Deliberately wrong level queries for fuzz_debug_level's bite tests, while the variable is
// not available yet: a level HOB taken whatever its length says, or whenever it is at least
// as long as the level record.
#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>

#include <cstring>

#include "Fuzz/Diagnostics/DiagnosticsFuzz.h"

namespace {
bool gUnchecked = false;  // else a HOB at least as long as the record is taken
}  // namespace

bool SelectMutant(const char* name) {
  gUnchecked = std::strcmp(name, "hob-length-unchecked") == 0;
  if (!gUnchecked && std::strcmp(name, "hob-length-at-least") != 0) return false;
  diagfuzz::gLevelQuery = [] {
    const UINT32 level = GetDebugPrintErrorLevel();
    if (mDebugLevelSettled) return level;
    const auto* hob = static_cast<const UINT8*>(GetFirstGuidHob(&gDebugMessageConfigGuid));
    if (hob == nullptr) return level;
    const UINT16 length = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobLength;
    if (!gUnchecked && length < 32) return level;
    CopyMem(&mCurrentDebugLevel, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(UINT32));
    mDebugLevelSettled = TRUE;
    return mCurrentDebugLevel;
  };
  return true;
}
