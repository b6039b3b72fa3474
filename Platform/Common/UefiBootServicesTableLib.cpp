// Start-up step 2: the image handle, the system table and its boot services, kept for every
// part of the driver.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != NULL);

  gST = SystemTable;
  ASSERT(gST != NULL);

  gBS = SystemTable->BootServices;
  ASSERT(gBS != NULL);

  return EFI_SUCCESS;
}
