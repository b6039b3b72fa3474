// Shared by the register access layer's own files only.
#pragma once
#include <Library/RegisterAccessLib.h>

// Element size of a width code: 1 << (w & 3).
static inline UINTN RegisterElementSize(UINT32 Width) { return (UINTN)1 << (Width & 3); }

// Little-endian element of Size bytes (1, 2, 4 or 8) at a buffer of any alignment.
static inline UINT64 RegisterLoadElement(CONST VOID *Buffer, UINTN Size) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    Value |= (UINT64)Bytes[Index] << (8 * Index);
  }
  return Value;
}

static inline VOID RegisterStoreElement(VOID *Buffer, UINTN Size, UINT64 Value) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

// Bits 63-47 all equal: the only addresses an x86-64 processor can form.
static inline BOOLEAN RegisterAddressIsCanonical(UINT64 Address) {
  UINT64 Top = Address >> 47;
  return (Top == 0 || Top == 0x1FFFF) ? TRUE : FALSE;
}

// Every element of a run is its own access, so its last byte must lie at a canonical address
// too (the first does: PcieGetAddress gives none otherwise). CheckBlockAccess has ruled out a
// wrap past 2^64, and a run is far shorter than the non-canonical hole, so a run that starts
// and ends canonical lies wholly below or wholly above it. A FIFO run touches one register.
static inline BOOLEAN RegisterRunIsCanonical(UINT32 Width, UINT64 First, UINTN Count) {
  UINT64 Elements = (Width >= RegisterWidthFifo8 && Width <= RegisterWidthFifo64) ? 1 : Count;
  return (Elements == 0 || RegisterAddressIsCanonical(First + Elements * RegisterElementSize(Width) - 1)) ? TRUE : FALSE;
}
