// Memory helpers. Byte loops on purpose: in the image these are what the compiler's own
// memcpy/memset resolve to, so they must not call them.
#include <Library/BaseMemoryLib.h>

// Copies, fills and compares buffers byte by byte, so they need no alignment. ZeroMem goes through
// SetMem, and CompareGuid through CompareMem. The volatile destinations keep the compiler from
// turning the loops into memcpy or memset calls, which would recurse.
VOID *EFIAPI CopyMem(VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  auto *Destination = static_cast<volatile UINT8 *>(DestinationBuffer);
  auto *Source = static_cast<CONST UINT8 *>(SourceBuffer);
  if (Length == 0 || Destination == Source) {
    return DestinationBuffer;
  }
  // Backward only when Destination starts inside the source: copying 8 bytes from 100 to 104
  // forward would overwrite 104-107 before they are read.
  if (Destination < Source || Destination >= Source + Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
  }
  return DestinationBuffer;
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN EFIAPI CompareMem(CONST VOID *DestinationBuffer, CONST VOID *SourceBuffer, UINTN Length) {
  auto *A = static_cast<CONST UINT8 *>(DestinationBuffer);
  auto *B = static_cast<CONST UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Widened before subtracting, so the sign survives: 0x01 against 0xFF gives -254.
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

BOOLEAN EFIAPI CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}
