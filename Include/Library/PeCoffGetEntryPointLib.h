#pragma once
#include <Uefi/UefiBaseType.h>

// The NUL-terminated debug path from the image's CodeView entry (NB10, RSDS, MTOC), or NULL.
// Accepts PE32 and PE32+ with or without a DOS header, and TE.
VOID *EFIAPI PeCoffLoaderGetPdbPointer(VOID *Pe32Data);
