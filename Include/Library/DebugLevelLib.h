// Debug message level control: start-up step 4 and its teardown.
#pragma once
#include <Uefi/Uefi.h>

EFI_STATUS EFIAPI DebugLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
