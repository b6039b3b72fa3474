// The assertion module locator behind CpuDeadLoop: which loaded image holds an address, and
// the file name of that image taken from its debug path.
//
// PrintCallerModule scans downward from the address, 16 bytes at a time, for at most 2 MiB,
// for the 'MZ' signature of an image header, and prints "Module[Vantrel.efi], base:offset"
// (or the module's file GUID when the image's name cannot be had) at 0x88000000.
#pragma once
#include <Uefi/UefiBaseType.h>

// Size of the name buffer PrintCallerModule gives GetModuleNameFromPdb.
#define MODULE_NAME_BUFFER_SIZE 256
// Room kept free in the name buffer for ".efi" and the NUL.
#define MODULE_NAME_EXTENSION_ROOM 10

VOID EFIAPI PrintCallerModule(UINTN CallerAddress);

// Writes the image's file name, extension replaced by (or extended with) ".efi".
// EFI_INVALID_PARAMETER for a NULL base or buffer or a size of 0, EFI_BUFFER_TOO_SMALL for
// a size below 10, EFI_NOT_FOUND when the image has no debug path or its name (up to the
// first '.') does not fit in Size - 10 characters.
EFI_STATUS EFIAPI GetModuleNameFromPdb(VOID *ImageBase, CHAR8 *Buffer, UINTN Size);
