// Plain memory loads for scans: firmware memory is identity-mapped.
#include <Library/ArchPrimitives.h>

UINT8 ArchReadMemory8(UINTN Address) { return *(volatile CONST UINT8 *)Address; }
UINT16 ArchReadMemory16(UINTN Address) { return *(volatile CONST UINT16 *)Address; }
