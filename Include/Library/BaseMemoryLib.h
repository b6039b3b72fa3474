/*
 * Declares buffer copy, fill and compare primitives, plus GUID comparison.
 */
#pragma once
#include <Uefi/UefiBaseType.h>

VOID *EFIAPI CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
/* Length comes before Value, the reverse of C's memset. */
VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
INTN EFIAPI CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length);
BOOLEAN EFIAPI CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
