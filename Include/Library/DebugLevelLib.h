// Debug message level control: the module's current level mask, its one-time replacement
// per boot from the DebugMessageConfig variable (or, before variable services exist, from
// a GUID HOB of the same name), and the debug-mask protocol on the image handle.
//
// Who calls: DebugPrint asks GetDebugPrintErrorLevel for every message that passed its
// macro checks, at any TPL. Above TPL_CALLBACK the cached mask is returned and the lookup
// waits for a later call from a lower TPL. The driver's entry runs the constructor as
// start-up step 4 and the destructor only when the timer's initialisation fails.
//
// Example: with the variable holding byte 4 = 0 and byte 0 = 2, the first query at
// TPL_APPLICATION settles the level at DEBUG_ERROR (0x80000000) and a DEBUG_INFO message
// is no longer sent.
#pragma once
#include <Uefi/Uefi.h>

// The variable's data, read as 22 single bytes.
typedef struct {
  UINT8 PresetSelector;   // used when CustomSwitch is zero
  UINT8 Unused[3];        // not read
  UINT8 CustomSwitch;     // non-zero: the mask is built from LevelSwitch[]
  UINT8 LevelSwitch[17];  // DEBUG_INIT first, DEBUG_ERROR last; non-zero sets the bit
} DEBUG_MESSAGE_CONFIG;
static_assert(sizeof(DEBUG_MESSAGE_CONFIG) == 22, "DEBUG_MESSAGE_CONFIG is 22 bytes");
static_assert(OFFSET_OF(DEBUG_MESSAGE_CONFIG, CustomSwitch) == 4, "custom switch at byte 4");
static_assert(OFFSET_OF(DEBUG_MESSAGE_CONFIG, LevelSwitch) == 5, "level switches from byte 5");

#define DEBUG_MESSAGE_CONFIG_VARIABLE_NAME u"DebugMessageConfig"

// The current level mask (build default before the constructor has run).
UINT32 EFIAPI GetDebugPrintErrorLevel(VOID);
// The level mask a 22-byte record selects (preset or custom switches).
UINT32 EFIAPI DebugMessageConfigToLevel(CONST DEBUG_MESSAGE_CONFIG *Config);

// Debug-mask protocol services and the exit-boot-services notification.
EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);

EFI_STATUS EFIAPI DebugLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Module state, visible for the driver's tests.
extern UINT32 mCurrentDebugLevel;
extern BOOLEAN mDebugLevelSettled;
extern EFI_SYSTEM_TABLE *mLevelSystemTable;
extern EFI_EVENT mExitBootServicesEvent;
extern BOOLEAN mExitBootServicesSeen;
extern EFI_DEBUG_MASK_PROTOCOL mDebugMaskInstance;
