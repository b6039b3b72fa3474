// Lock boxes in their DXE form: each request is carried into SMM through the SMM
// communication protocol; without that protocol every call returns EFI_NOT_STARTED.
#pragma once
#include <Uefi/Uefi.h>

#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE 1

RETURN_STATUS EFIAPI SaveLockBox(GUID *Guid, VOID *Buffer, UINTN Length);
RETURN_STATUS EFIAPI SetLockBoxAttributes(GUID *Guid, UINT64 Attributes);
RETURN_STATUS EFIAPI UpdateLockBox(GUID *Guid, UINTN Offset, VOID *Buffer, UINTN Length);
// Buffer and Length both NULL: restore to the address the box was saved from.
RETURN_STATUS EFIAPI RestoreLockBox(GUID *Guid, VOID *Buffer, UINTN *Length);
