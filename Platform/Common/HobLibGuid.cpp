// GUID HOB search over the HOB list that start-up step 3 found.
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

// Walks from the start of the list to the end HOB. A HOB shorter than its own generic
// header (a HobLength of 0 among them) ends the walk: its successor cannot be found, and
// stepping by 0 would never reach the end.
VOID *EFIAPI GetFirstGuidHob(CONST EFI_GUID *Guid) {
  CONST UINT8 *Hob = (CONST UINT8 *)GetHobList();
  if (Hob == nullptr || Guid == nullptr) {
    return nullptr;
  }
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
}
