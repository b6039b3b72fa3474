// S3 boot script library: start-up step 6 and its teardown.
#pragma once
#include <Uefi/Uefi.h>

RETURN_STATUS EFIAPI S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
RETURN_STATUS EFIAPI S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Appends a memory-write entry of Count elements of the given width code to the boot script.
RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite(UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer);
