// A deliberately wrong level query for fuzz_debug_level's bite test: a level HOB is taken
// whatever its length says, while the variable is not available yet.
#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>

#include <cstring>

#include "Fuzz/Diagnostics/DiagnosticsFuzz.h"

bool SelectMutant(const char* name) {
  if (std::strcmp(name, "hob-length-unchecked") != 0) return false;
  diagfuzz::gLevelQuery = [] {
    const UINT32 level = GetDebugPrintErrorLevel();
    if (mDebugLevelSettled) return level;
    const auto* hob = static_cast<const UINT8*>(GetFirstGuidHob(&gDebugMessageConfigGuid));
    if (hob == nullptr) return level;
    CopyMem(&mCurrentDebugLevel, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(UINT32));
    mDebugLevelSettled = TRUE;
    return mCurrentDebugLevel;
  };
  return true;
}
