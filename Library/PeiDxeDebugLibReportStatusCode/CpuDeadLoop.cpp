// The two stops an assertion can end in. CpuDeadLoop first names where it was called from:
// the caller's address, the loaded image that holds it (found by scanning memory downward
// for an image header) and the caller's offset in that image; then it spins until a
// debugger releases it.
#include <Guids.h>
#include <Library/ArchPrimitives.h>
#include <Library/AssertModuleLocator.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>

// DEBUG_ERROR together with bit 27: shown when the level holds either.
#define DEAD_LOOP_MESSAGE_LEVEL 0x88000000u

// Image headers start on a 16-byte boundary; a caller lies less than 2 MiB above its own.
#define IMAGE_SCAN_STEP 16
#define IMAGE_SCAN_WINDOW 0x200000

VOID EFIAPI CpuBreakpoint(VOID) { ArchBreakpoint(); }

__attribute__((noinline)) VOID EFIAPI CpuDeadLoop(VOID) {
  UINTN CallerAddress = (UINTN)__builtin_return_address(0);
  DEBUG((DEAD_LOOP_MESSAGE_LEVEL, "CpuDeadLoop, Caller address: 0x%x\n", CallerAddress));
  PrintCallerModule(CallerAddress);

  // Only a debugger that writes Index ends the loop.
  volatile UINTN Index = 0;
  while (Index == 0) {
  }
}

VOID EFIAPI PrintCallerModule(UINTN CallerAddress) {
  if (CallerAddress == 0) {
    return;
  }

  UINTN Candidate = CallerAddress & ~(UINTN)(IMAGE_SCAN_STEP - 1);
  UINTN ImageBase = 0;
  for (UINTN Count = 0; Count < IMAGE_SCAN_WINDOW / IMAGE_SCAN_STEP; Count++, Candidate -= IMAGE_SCAN_STEP) {
    // Address 0 is never read: the scan ends there.
    if (Candidate == 0) {
      break;
    }
    if (ArchReadMemory16(Candidate) == EFI_IMAGE_DOS_SIGNATURE) {
      ImageBase = Candidate;
      break;
    }
  }
  if (ImageBase == 0) {
    DEBUG((DEAD_LOOP_MESSAGE_LEVEL, "Cannot find Module base address...\n"));
    return;
  }

  CHAR8 ModuleName[MODULE_NAME_BUFFER_SIZE];
  ZeroMem(ModuleName, sizeof(ModuleName));
  EFI_STATUS Status = GetModuleNameFromPdb((VOID *)ImageBase, ModuleName, sizeof(ModuleName));
  if (!EFI_ERROR(Status)) {
    DEBUG((DEAD_LOOP_MESSAGE_LEVEL, "Module[%a], 0x%x:0x%x\n", ModuleName, ImageBase, CallerAddress - ImageBase));
  } else {
    DEBUG((DEAD_LOOP_MESSAGE_LEVEL, "Module[%g], 0x%x:0x%x\n", &gEfiCallerIdGuid, ImageBase, CallerAddress - ImageBase));
  }
}

static CHAR8 PathCharacter(CONST CHAR8 *Path, UINTN Index) { return (CHAR8)ArchReadMemory8((UINTN)(Path + Index)); }

EFI_STATUS EFIAPI GetModuleNameFromPdb(VOID *ImageBase, CHAR8 *Buffer, UINTN Size) {
  if (ImageBase == nullptr || Buffer == nullptr || Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Smaller buffers leave no room for ".efi" and the NUL behind the name.
  if (Size < MODULE_NAME_EXTENSION_ROOM) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CONST CHAR8 *Path = (CONST CHAR8 *)PeCoffLoaderGetPdbPointer(ImageBase);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The path lies in an image found by a scan: it is read the way its headers were, and
  // never past its NUL.
  UINTN Limit = Size - MODULE_NAME_EXTENSION_ROOM;
  UINTN Start = 0;
  for (UINTN Index = 0; Index < Limit && PathCharacter(Path, Index) != '\0'; Index++) {
    if (PathCharacter(Path, Index) == '\\' || PathCharacter(Path, Index) == '/') {
      Start = Index + 1;
    }
  }

  // The name's first '.' (or its end) becomes ".efi": the old extension is replaced, a
  // name without one gets it appended.
  for (UINTN Index = 0; Index < Limit; Index++) {
    CHAR8 Character = PathCharacter(Path, Start + Index);
    Buffer[Index] = Character == '\0' ? '.' : Character;
    if (Buffer[Index] == '.') {
      Buffer[Index + 1] = 'e';
      Buffer[Index + 2] = 'f';
      Buffer[Index + 3] = 'i';
      Buffer[Index + 4] = '\0';
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
