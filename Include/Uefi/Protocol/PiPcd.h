// PI PCD protocol (not the kit's own PCD protocol). No member takes a This pointer.
#pragma once
#include <Uefi/UefiBaseType.h>

// Lays out a table of accessors for values that are named by a GUID and a token number together. A
// value is read through the getter of its width and written through the matching setter. The
// getters return the value itself and so have no status to report failure with, while the setters
// return EFI_STATUS.
#define EFI_PCD_PROTOCOL_GUID {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}}

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(CONST EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);

typedef struct {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  // Returns an address without a length; GetSize for the same GUID and token gives the byte count.
  VOID *(EFIAPI *GetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  // The size travels by pointer, unlike in the fixed-width setters, so the callee can also write
  // it back.
  EFI_STATUS(EFIAPI *SetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(CONST EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(CONST EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *GetNextToken)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
  // Takes a pointer to the caller's GUID pointer, so the callee can move it on to another token
  // space.
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(CONST EFI_GUID **Guid);
} EFI_PCD_PROTOCOL;
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144, "EFI_PCD_PROTOCOL");
static_assert(OFFSET_OF(EFI_PCD_PROTOCOL, Get64) == 32 && OFFSET_OF(EFI_PCD_PROTOCOL, GetPtr) == 40, "Get64/GetPtr");
static_assert(OFFSET_OF(EFI_PCD_PROTOCOL, GetSize) == 56 && OFFSET_OF(EFI_PCD_PROTOCOL, Set64) == 88, "GetSize/Set64");
