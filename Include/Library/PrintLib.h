#pragma once
#include <Uefi/UefiBaseType.h>

// Formats into BufferSize bytes (NUL included); returns the characters written, NUL excluded.
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker);
UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
