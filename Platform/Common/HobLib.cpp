// Start-up step 3: the HOB list the PEI phase handed over, found in the configuration table.
#include <Guids.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

VOID *mHobList = nullptr;

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status);
  ASSERT(mHobList != NULL);
  return Status;
}

VOID *EFIAPI GetHobList(VOID) {
  ASSERT(mHobList != NULL);
  return mHobList;
}
