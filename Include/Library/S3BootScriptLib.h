// The S3 boot script library: the one boot script table that every module built with this
// library records into, and the memory-write entries that the platform replays on resume.
//
// The image entry runs S3BootScriptLibInitialize last among the library constructors and
// S3BootScriptLibDeinitialize first among the destructors (only when the driver's own entry
// fails). Register writes flagged for S3 call S3BootScriptSaveMemWrite after the hardware
// write, at any TPL; the status is informational and callers need not act on it.
//
//   UINT32 Value = 0x1234;
//   S3BootScriptSaveMemWrite(2 /* 32-bit */, 0xFED00010, 1, &Value);  // a 23-byte entry
#pragma once
#include <Uefi/Uefi.h>

// EFI_BOOT_SCRIPT_WIDTH codes: plain 0-3, FIFO 4-7, fill 8-11; the element size is
// 1 << (code & 3).
#define EFI_BOOT_SCRIPT_WIDTH_UINT8 0
#define EFI_BOOT_SCRIPT_WIDTH_UINT16 1
#define EFI_BOOT_SCRIPT_WIDTH_UINT32 2
#define EFI_BOOT_SCRIPT_WIDTH_UINT64 3

// Library constructor: finds or creates the shared private record and its notifications.
// Always RETURN_SUCCESS.
RETURN_STATUS EFIAPI S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Library destructor: undoes this instance's registrations and frees what it allocated.
// Always RETURN_SUCCESS.
RETURN_STATUS EFIAPI S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Appends a memory-write entry of Count elements of the width's size from Buffer.
// RETURN_SUCCESS; RETURN_OUT_OF_RESOURCES when no room could be had (allocation failed,
// runtime room used up, entry from outside SMM after the ready-to-lock point, no record);
// RETURN_INVALID_PARAMETER when the data exceed the 236 bytes an entry can hold, or Buffer
// is NULL with data to copy. Nothing is written on failure.
RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite(UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer);
