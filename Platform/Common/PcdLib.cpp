// Dynamic PCDs through the PI PCD protocol, located on first use and then kept.
#include <Guids.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_PCD_PROTOCOL *mPiPcd = nullptr;

EFI_PCD_PROTOCOL *EFIAPI LocatePiPcd(VOID) {
  if (mPiPcd != nullptr) {
    return mPiPcd;
  }
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, (VOID **)&mPiPcd);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    // Kept NULL so the next access tries again.
    mPiPcd = nullptr;
  }
  ASSERT(mPiPcd != NULL);
  return mPiPcd;
}

// Without the protocol (reported above) an access reads as empty: 0, NULL, size 0, and a
// set is refused with EFI_NOT_FOUND.

UINT64 EFIAPI LibPcdGetEx64(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ASSERT(Guid != NULL);
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcd();
  return Pcd != nullptr ? Pcd->Get64(Guid, TokenNumber) : 0;
}

VOID *EFIAPI LibPcdGetExPtr(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ASSERT(Guid != NULL);
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcd();
  return Pcd != nullptr ? Pcd->GetPtr(Guid, TokenNumber) : nullptr;
}

UINTN EFIAPI LibPcdGetExSize(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  ASSERT(Guid != NULL);
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcd();
  return Pcd != nullptr ? Pcd->GetSize(Guid, TokenNumber) : 0;
}

RETURN_STATUS EFIAPI LibPcdSetEx64S(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  ASSERT(Guid != NULL);
  EFI_PCD_PROTOCOL *Pcd = LocatePiPcd();
  return Pcd != nullptr ? Pcd->Set64(Guid, TokenNumber, Value) : RETURN_NOT_FOUND;
}
