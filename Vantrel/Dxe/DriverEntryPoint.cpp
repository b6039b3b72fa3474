// The image entry: the libraries built into the module are set up in a fixed order, the
// timer is initialised, and only if that fails are the libraries torn down again, in the
// opposite order. No unload function is installed: the driver stays resident.
#include <Library/DebugLevelLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/TscTimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Timer.h"

typedef EFI_STATUS(EFIAPI *LIBRARY_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Each step relies on those before it: everything after the first two reaches the firmware
// through gRT/gBS, and the debug level's fallback reads a HOB from the list of step 3.
static LIBRARY_STEP CONST mLibraryConstructors[] = {
  UefiRuntimeServicesTableLibConstructor,
  UefiBootServicesTableLibConstructor,
  HobLibConstructor,
  DebugLevelConstructor,
  TscTimerLibConstructor,
  S3BootScriptLibInitialize,
};

static LIBRARY_STEP CONST mLibraryDestructors[] = {
  S3BootScriptLibDeinitialize,
  DebugLevelDestructor,
};

// A failing step is reported and nothing else: the list goes on.
static VOID RunLibrarySteps(LIBRARY_STEP CONST *Steps, UINTN Count, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS Status = Steps[Index](ImageHandle, SystemTable);
    ASSERT_EFI_ERROR(Status);
  }
}

EFI_STATUS EFIAPI ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // No minimum firmware revision is required, so the table's revision is not compared.
  RunLibrarySteps(mLibraryConstructors, ARRAY_SIZE(mLibraryConstructors), ImageHandle, SystemTable);

  EFI_STATUS Status = TimerDriverInitialize(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunLibrarySteps(mLibraryDestructors, ARRAY_SIZE(mLibraryDestructors), ImageHandle, SystemTable);
  }
  return Status;
}
