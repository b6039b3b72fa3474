#pragma once
#include <Uefi/Uefi.h>

extern VOID *mHobList;

// Start-up step 3: finds the HOB list in the configuration table.
EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID *EFIAPI GetHobList(VOID);
// The first GUID-extension HOB with that name, or NULL.
VOID *EFIAPI GetFirstGuidHob(CONST EFI_GUID *Guid);
