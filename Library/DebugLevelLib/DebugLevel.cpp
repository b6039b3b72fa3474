// The module's current debug level and its one-time lookup per boot. The lookup runs only
// at TPL_CALLBACK or below (variable services may not be called above it) and stops at the
// first final answer; until then each low-TPL query tries the variable and the HOB again.
// This code emits no debug messages and makes no assertions: DebugPrint calls it for every
// message, so a message from here would come straight back.
#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <VantrelBuildConfig.h>

UINT32 mCurrentDebugLevel = 0;
BOOLEAN mDebugLevelSettled = FALSE;
EFI_SYSTEM_TABLE *mLevelSystemTable = nullptr;

// The level HOB is accepted only with exactly 8 data bytes; the mask is the first 4.
#define LEVEL_HOB_DATA_SIZE 8

static CHAR16 mDebugMessageConfigName[] = DEBUG_MESSAGE_CONFIG_VARIABLE_NAME;

// Custom mode: a non-zero LevelSwitch[i] switches on mLevelSwitchBits[i]. DEBUG_POOL,
// DEBUG_PAGE and bit 27 have no switch.
static CONST UINT32 mLevelSwitchBits[] = {
  DEBUG_INIT,   DEBUG_WARN,  DEBUG_LOAD,     DEBUG_FS,    DEBUG_INFO,  DEBUG_DISPATCH,
  DEBUG_VARIABLE, DEBUG_BM,  DEBUG_BLKIO,    DEBUG_NET,   DEBUG_UNDI,  DEBUG_LOADFILE,
  DEBUG_EVENT,  DEBUG_GCD,   DEBUG_CACHE,    DEBUG_VERBOSE, DEBUG_ERROR,
};
static_assert(ARRAY_SIZE(mLevelSwitchBits) == sizeof(((DEBUG_MESSAGE_CONFIG *)nullptr)->LevelSwitch),
              "one switch byte per selectable level bit");

// Preset mode: byte 0 selects one of these; any higher value selects 0 (nothing passes).
static CONST UINT32 mLevelPresets[] = {
  PcdDebugPrintErrorLevel,
  DEBUG_INFO,
  DEBUG_ERROR,
  DEBUG_WARN,
  0xFFFFFFFFu & ~(DEBUG_POOL | DEBUG_PAGE),
};

UINT32 EFIAPI DebugMessageConfigToLevel(CONST DEBUG_MESSAGE_CONFIG *Config) {
  if (Config->CustomSwitch == 0) {
    return Config->PresetSelector < ARRAY_SIZE(mLevelPresets) ? mLevelPresets[Config->PresetSelector] : 0;
  }
  UINT32 Level = 0;
  for (UINTN Index = 0; Index < ARRAY_SIZE(mLevelSwitchBits); Index++) {
    if (Config->LevelSwitch[Index] != 0) {
      Level |= mLevelSwitchBits[Index];
    }
  }
  return Level;
}

UINT32 EFIAPI GetDebugPrintErrorLevel(VOID) {
  if (mLevelSystemTable == nullptr) {
    return PcdDebugPrintErrorLevel;
  }
  if (mDebugLevelSettled) {
    return mCurrentDebugLevel;
  }

  // Raising to TPL_HIGH_LEVEL is always allowed; it tells the caller's TPL.
  EFI_BOOT_SERVICES *BootServices = mLevelSystemTable->BootServices;
  EFI_TPL CurrentTpl = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(CurrentTpl);
  if (CurrentTpl > TPL_CALLBACK) {
    return mCurrentDebugLevel;
  }

  // A variable shorter than the record leaves zeros behind its data: a short record reads
  // as preset 0 / switches off beyond what the variable holds.
  DEBUG_MESSAGE_CONFIG Config;
  ZeroMem(&Config, sizeof(Config));
  UINTN DataSize = sizeof(Config);
  EFI_STATUS Status = mLevelSystemTable->RuntimeServices->GetVariable(mDebugMessageConfigName, &gDebugMessageConfigGuid,
                                                                      nullptr, &DataSize, &Config);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    CONST UINT8 *Hob = (CONST UINT8 *)GetFirstGuidHob(&gDebugMessageConfigGuid);
    if (Hob != nullptr &&
        (UINT16)(((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength - sizeof(EFI_HOB_GUID_TYPE)) == LEVEL_HOB_DATA_SIZE) {
      UINT32 Level;
      CopyMem(&Level, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(Level));
      mCurrentDebugLevel = Level;
      mDebugLevelSettled = TRUE;
    }
    return mCurrentDebugLevel;
  }

  mDebugLevelSettled = TRUE;
  if (!EFI_ERROR(Status)) {
    mCurrentDebugLevel = DebugMessageConfigToLevel(&Config);
  }
  return mCurrentDebugLevel;
}
