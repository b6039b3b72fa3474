#pragma once
#include <Uefi/Uefi.h>

// The image's entry: runs the library start-up list, the driver's own entry and, on its
// failure, the teardown list.
EFI_STATUS EFIAPI ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
