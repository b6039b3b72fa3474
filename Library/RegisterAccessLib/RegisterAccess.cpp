// The register access layer: handler table, dispatch, address translation, reads and the
// validation of runs. Writes and modifies are in RegisterWrite.cpp, the trace in
// RegisterTrace.cpp.
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PcieAddressLib.h>
#include <VantrelBuildConfig.h>

#include "RegisterAccessInternal.h"

// Turns a register descriptor into memory-mapped accesses by picking a handler from a table, with
// the operation as row and the descriptor's Type as column. The public entries check only the
// descriptor pointer and its Type before indexing; the read handlers validate buffer and width and
// resolve the address before they touch a register. Address handlers return EFI_SUCCESS even when
// nothing resolves, so a physical address of 0 is the failure signal that callers test. Runs step
// through registers and buffer by two stride tables indexed by Width.
CONST UINT8 mAddressStride[16] = {1, 2, 4, 8, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0};
// Indexed by the full Width, in step with mAddressStride. Width 5 pairs address stride 0 with
// buffer stride 2, so one register fills successive 2-byte elements; Width 9 pairs 2 with 0, so
// successive registers land in the same element and the last value stays.
CONST UINT8 mBufferStride[16] = {1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// Row: operation; column: address type. The run type shares get-address and modify with
// the single-register handlers, which ignore Count.
CONST REGISTER_ACCESS_HANDLER mRegisterAccessTable[RegisterOperationCount][RegisterTypeCount] = {
    {{.GetAddress = PcieGetAddress}, {.GetAddress = PcieGetAddress}, {.GetAddress = CsrGetAddress}},
    {{.Read = PcieRead}, {.Read = PcieBlockRead}, {.Read = CsrRead}},
    {{.Write = PcieWrite}, {.Write = PcieBlockWrite}, {.Write = CsrWrite}},
    {{.Modify = PcieModify}, {.Modify = PcieModify}, {.Modify = CsrModify}},
};
static_assert(sizeof(mRegisterAccessTable) == 12 * sizeof(VOID *), "4 x 3 handlers, row by row");

#if VANTREL_CSR_PLATFORM_HOOKS
CSR_ADDRESS_MAP_HOOK gCsrAddressMapHook = nullptr;
CSR_ACCESS_OVERRIDE_HOOK gCsrAccessOverrideHook = nullptr;
#endif

// ---- public entries ----------------------------------------------------------------------

UINTN EFIAPI ResolveRegisterAddress(REGISTER_ADDRESS *Address) {
  // Must start at 0, because CsrGetAddress may return without storing an address.
  UINTN PhysicalAddress = 0;
  if (Address == nullptr || Address->Type >= RegisterTypeCount) {
    return 0;
  }
  // The status is ignored because both address handlers return EFI_SUCCESS; the caller learns of a
  // failure from the 0 result.
  mRegisterAccessTable[RegisterOperationGetAddress][Address->Type].GetAddress(0, 0, Address, &PhysicalAddress);
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, PhysicalAddress, TraceGetAddress, nullptr, nullptr);
  }
  return PhysicalAddress;
}

EFI_STATUS EFIAPI RegisterRead(REGISTER_ADDRESS *Address, VOID *Buffer) {
  if (Address == nullptr || Address->Type >= RegisterTypeCount) {
    return EFI_INVALID_PARAMETER;
  }
  // Buffer goes through unchecked; the read handlers reject a null one themselves.
  return mRegisterAccessTable[RegisterOperationRead][Address->Type].Read(Address, Buffer);
}

EFI_STATUS EFIAPI RegisterWrite(REGISTER_ADDRESS *Address, VOID *Buffer) {
  if (Address == nullptr || Address->Type >= RegisterTypeCount) {
    return EFI_INVALID_PARAMETER;
  }
  return mRegisterAccessTable[RegisterOperationWrite][Address->Type].Write(Address, Buffer);
}

EFI_STATUS EFIAPI RegisterModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer) {
  if (Address == nullptr || Address->Type >= RegisterTypeCount) {
    return EFI_INVALID_PARAMETER;
  }
  return mRegisterAccessTable[RegisterOperationModify][Address->Type].Modify(Address, AndBuffer, OrBuffer);
}

// ---- row 0: get-address --------------------------------------------------------------------

// A segment base of 0 means no ECAM window (ECAM never sits at physical 0): the address is
// 0 then, and likewise when base and offset overflow or do not make a canonical address.
EFI_STATUS EFIAPI PcieGetAddress(UINTN Reserved1, UINTN Reserved2, REGISTER_ADDRESS *Address, UINTN *PhysicalAddress) {
  UINT64 Base = MmcfgSegmentBase(Address);
  // The mask keeps a 28-bit offset, the 256 MiB that one ECAM segment spans, so stray upper bits
  // cannot leave the window. With base 0xE0000000 and offset 0x00113010 the result is 0xE0113010.
  UINT64 Offset = RegisterAddressFirstWord(Address) & 0x0FFFFFFF;
  UINT64 Physical = Base + Offset;
  if (Base == 0 || Physical < Base || !RegisterAddressIsCanonical(Physical)) {
    Physical = 0;
  }
  *PhysicalAddress = (UINTN)Physical;
  return EFI_SUCCESS;
}

// This system has no CSR address map: nothing is stored.
EFI_STATUS EFIAPI CsrGetAddress(UINTN Reserved1, UINTN Reserved2, REGISTER_ADDRESS *Address, UINTN *PhysicalAddress) {
#if VANTREL_CSR_PLATFORM_HOOKS
  // With no hook set, the output keeps the caller's value, so callers set it to 0 beforehand.
  if (gCsrAddressMapHook != nullptr) {
    *PhysicalAddress = gCsrAddressMapHook(Address);
  }
#endif
  return EFI_SUCCESS;
}

// ---- helpers ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI MmioReadByWidth(UINT32 Width, UINTN PhysicalAddress, VOID *Buffer) {
  switch (Width) {
    case RegisterWidth8:
      RegisterStoreElement(Buffer, 1, MmioRead8(PhysicalAddress));
      break;
    case RegisterWidth16:
      RegisterStoreElement(Buffer, 2, MmioRead16(PhysicalAddress));
      break;
    case RegisterWidth32:
      RegisterStoreElement(Buffer, 4, MmioRead32(PhysicalAddress));
      break;
    // Takes every width not named above as 64-bit, so callers must narrow it first: single reads
    // reject anything above RegisterWidth64, and runs pass Width & 3.
    default:
      RegisterStoreElement(Buffer, 8, MmioRead64(PhysicalAddress));
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckBlockAccess(UINT32 Width, UINT64 PhysicalAddress, UINTN Count, VOID *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Has to pass before PcieBlockRead uses Width as an index into the stride tables.
  if (Width >= RegisterWidthMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  // The low two bits give log2 of the element size for plain, FIFO and fill widths alike, so Size
  // is 1, 2, 4 or 8.
  UINTN Shift = Width & 3;
  UINT64 Size = mAddressStride[Shift];
  if ((PhysicalAddress & (Size - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  // A FIFO run touches one register however long it is.
  UINTN RangeCount = (Width >= RegisterWidthFifo8 && Width <= RegisterWidthFifo64) ? 1 : Count;
  if (RangeCount >= 1) {
    UINT64 MaxCount = RShiftU64(~(UINT64)0, Shift);
    // Keeps the subtraction below from wrapping.
    if (MaxCount < RangeCount - 1) {
      return EFI_UNSUPPORTED;
    }
    // The run may end exactly at the top of the 64-bit space. For four 4-byte registers MaxCount
    // is 0x3FFFFFFFFFFFFFFF and the highest start allowed is 0xFFFFFFFFFFFFFFF0, whose last byte
    // is the last one addressable.
    if (PhysicalAddress > LShiftU64(MaxCount - RangeCount + 1, Shift)) {
      return EFI_UNSUPPORTED;
    }
  }
  UINT64 BufferAlignment = Size < 8 ? Size : 8;
  if (((UINTN)Buffer & (BufferAlignment - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CsrAccessOverride(REGISTER_ADDRESS *Address, UINTN PhysicalAddress, VOID *Buffer, VOID *SecondBuffer) {
#if VANTREL_CSR_PLATFORM_HOOKS
  if (gCsrAccessOverrideHook != nullptr) {
    return gCsrAccessOverrideHook(Address, PhysicalAddress, Buffer, SecondBuffer);
  }
#endif
  // Tells the caller that nobody handled the access, so it goes on to plain MMIO.
  return EFI_UNSUPPORTED;
}

// ---- row 1: read -----------------------------------------------------------------------------

EFI_STATUS EFIAPI PcieRead(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN PhysicalAddress = 0;
  if (Buffer == nullptr || Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  PcieGetAddress(0, 0, Address, &PhysicalAddress);
  if (PhysicalAddress == 0) {
    return EFI_UNSUPPORTED;
  }
  MmioReadByWidth(Address->Width, PhysicalAddress, Buffer);
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, PhysicalAddress, TraceRead, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcieBlockRead(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN Count = Address->PcieBlock.Count;
  UINT32 Width = Address->Width;
  UINTN PhysicalAddress = 0;
  PcieGetAddress(0, 0, Address, &PhysicalAddress);

  EFI_STATUS Status = CheckBlockAccess(Width, PhysicalAddress, Count, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Address 0 passes the alignment and range checks, so it needs its own test. It comes before the
  // zero-count exit: an empty run without a window is still unsupported.
  if (PhysicalAddress == 0) {
    return EFI_UNSUPPORTED;
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  // Checks the whole run before the first read, so a refused run touches no register and leaves
  // Buffer unchanged.
  if (!RegisterRunIsCanonical(Width, PhysicalAddress, Count)) {
    return EFI_UNSUPPORTED;
  }
  UINTN AddressStep = mAddressStride[Width];
  UINTN BufferStep = mBufferStride[Width];
  UINT8 *Element = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Width & 3 drops the FIFO or fill part, which the strides already carry, and leaves the
    // element size.
    MmioReadByWidth(Width & 3, PhysicalAddress, Element);
    if (PcdRegisterTraceEnable) {
      TraceRegisterAccess(Address, PhysicalAddress, TraceRead, Element, nullptr);
    }
    PhysicalAddress += AddressStep;
    Element += BufferStep;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CsrRead(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN PhysicalAddress = 0;
  if (Buffer == nullptr || Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  CsrGetAddress(0, 0, Address, &PhysicalAddress);
  // The override is asked before the address is tested, so it can serve a register that has no
  // physical address.
  EFI_STATUS Status = CsrAccessOverride(Address, PhysicalAddress, Buffer, nullptr);
  // Any status but EFI_SUCCESS, warnings included, falls back to MMIO and is not passed on to the
  // caller.
  if (Status != EFI_SUCCESS) {
    // Without an address there is nothing to read from.
    if (PhysicalAddress == 0) {
      return EFI_UNSUPPORTED;
    }
    MmioReadByWidth(Address->Width, PhysicalAddress, Buffer);
  }
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, PhysicalAddress, TraceRead, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}
