#pragma once
#include <Uefi/UefiBaseType.h>

// The first two bytes of an image with a DOS header: 'M', 'Z'.
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4D

// The NUL-terminated debug path from the image's CodeView entry (NB10, RSDS, MTOC), or NULL.
// Accepts PE32 and PE32+ with or without a DOS header, and TE.
VOID *EFIAPI PeCoffLoaderGetPdbPointer(VOID *Pe32Data);
