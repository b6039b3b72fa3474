// The image's entry symbol (the linker's /entry). An unmangled name the firmware build can
// point at; it only hands over to the driver entry, which runs the library start-up list.
#include <Library/UefiDriverEntryPoint.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ModuleEntryPoint(ImageHandle, SystemTable);
}
