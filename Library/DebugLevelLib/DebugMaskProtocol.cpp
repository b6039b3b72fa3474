// The debug-mask protocol on the driver's image handle, the exit-boot-services notification,
// and the library's constructor and destructor.
#include <Guids.h>
#include <Library/DebugLevelLib.h>
#include <VantrelBuildConfig.h>

EFI_EVENT mExitBootServicesEvent = nullptr;
BOOLEAN mExitBootServicesSeen = FALSE;

EFI_DEBUG_MASK_PROTOCOL mDebugMaskInstance = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask,
};

// Reads the mask as it stands; it does not run the lookup.
EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = (UINTN)mCurrentDebugLevel;
  return EFI_SUCCESS;
}

// The level is 32 bits wide; the upper half of the argument is dropped. Before the level is
// settled a later successful lookup replaces this value.
EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  mCurrentDebugLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context) { mExitBootServicesSeen = TRUE; }

EFI_STATUS EFIAPI DebugLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Without the tables there is nothing to install into and no variable to read: queries
  // keep answering the build default.
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr || SystemTable->RuntimeServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  mLevelSystemTable = SystemTable;
  mCurrentDebugLevel = PcdDebugPrintErrorLevel;

  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(&Handle, &gEfiDebugMaskProtocolGuid,
                                                                      &mDebugMaskInstance, (VOID *)nullptr);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, nullptr,
                                         &gEfiEventExitBootServicesGuid, &mExitBootServicesEvent);
  }

  // Settle the level now when the variable (or the HOB) is already there.
  GetDebugPrintErrorLevel();
  return Status;
}

EFI_STATUS EFIAPI DebugLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  // No event was made when the installation (or the creation itself) failed.
  if (mExitBootServicesEvent != nullptr) {
    BootServices->CloseEvent(mExitBootServicesEvent);
    mExitBootServicesEvent = nullptr;
  }
  return BootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskInstance,
                                                           (VOID *)nullptr);
}
