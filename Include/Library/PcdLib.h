// Dynamic PCDs through the PI PCD protocol, which is located on first use and then kept.
#pragma once
#include <Uefi/Uefi.h>
#include <VantrelBuildConfig.h>

extern EFI_PCD_PROTOCOL *mPiPcd;

EFI_PCD_PROTOCOL *EFIAPI LocatePiPcd(VOID);
UINT64 EFIAPI LibPcdGetEx64(CONST EFI_GUID *Guid, UINTN TokenNumber);
VOID *EFIAPI LibPcdGetExPtr(CONST EFI_GUID *Guid, UINTN TokenNumber);
UINTN EFIAPI LibPcdGetExSize(CONST EFI_GUID *Guid, UINTN TokenNumber);
RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
