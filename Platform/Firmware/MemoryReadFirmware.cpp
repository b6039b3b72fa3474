// Plain memory loads for scans: firmware memory is identity-mapped.
#include <Library/ArchPrimitives.h>

UINT16 ArchReadMemory16(UINTN Address) { return *(volatile CONST UINT16 *)Address; }
