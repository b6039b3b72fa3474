// Rows 2 (write) and 3 (modify) of the register access layer, with the S3 hooks: a write
// through a record with S3Record set is also appended to the S3 boot script as a memory
// write of the value written, so the platform repeats it on resume. Order inside every
// write: hardware, boot script, trace. The recorder's status is not looked at: the
// hardware write has happened and stands.
#include <Library/IoLib.h>
#include <Library/S3BootScriptLib.h>
#include <VantrelBuildConfig.h>

#include "RegisterAccessInternal.h"

namespace {

BOOLEAN RecordForS3(CONST REGISTER_ADDRESS *Address) { return PcdRegisterS3Enable && Address->S3Record != 0; }

CONST UINT8 mModifySize[4] = {1, 2, 4, 8};

}  // namespace

EFI_STATUS EFIAPI MmioWriteByWidth(UINT32 Width, UINTN PhysicalAddress, VOID *Buffer) {
  switch (Width) {
    case RegisterWidth8:
      MmioWrite8(PhysicalAddress, (UINT8)RegisterLoadElement(Buffer, 1));
      break;
    case RegisterWidth16:
      MmioWrite16(PhysicalAddress, (UINT16)RegisterLoadElement(Buffer, 2));
      break;
    case RegisterWidth32:
      MmioWrite32(PhysicalAddress, (UINT32)RegisterLoadElement(Buffer, 4));
      break;
    default:
      MmioWrite64(PhysicalAddress, RegisterLoadElement(Buffer, 8));
      break;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI ApplyByteMasks(UINT64 *Value, UINT8 *AndBuffer, UINT8 *OrBuffer, UINT8 ByteCount) {
  UINT8 Local[8];
  UINT8 *Bytes = (UINT8 *)Value;
  if (ByteCount > sizeof(Local)) {
    ByteCount = sizeof(Local);
  }
  for (UINTN Index = 0; Index < sizeof(Local); Index++) {
    Local[Index] = Bytes[Index];
  }
  for (UINTN Index = 0; Index < ByteCount; Index++) {
    UINT8 And = (AndBuffer == nullptr) ? 0xFF : AndBuffer[Index];
    UINT8 Or = (OrBuffer == nullptr) ? 0x00 : OrBuffer[Index];
    Local[Index] = (UINT8)((Local[Index] & And) | Or);
  }
  for (UINTN Index = 0; Index < sizeof(Local); Index++) {
    Bytes[Index] = Local[Index];
  }
}

// ---- row 2: write ----------------------------------------------------------------------------

// A single write has the widths 0-3 only: the hardware would take a wider code as 8 bytes
// while its boot script entry kept the code and the element size it names, and resume would
// restore something else.
EFI_STATUS EFIAPI PcieWrite(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN PhysicalAddress = 0;
  if (Buffer == nullptr || Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  PcieGetAddress(0, 0, Address, &PhysicalAddress);
  if (PhysicalAddress == 0) {
    return EFI_UNSUPPORTED;
  }
  MmioWriteByWidth(Address->Width, PhysicalAddress, Buffer);
  if (RecordForS3(Address)) {
    S3BootScriptSaveMemWrite(Address->Width, PhysicalAddress, 1, Buffer);
  }
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, PhysicalAddress, TraceWrite, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcieBlockWrite(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN Count = Address->PcieBlock.Count;
  UINT32 Width = Address->Width;
  UINTN PhysicalAddress = 0;
  PcieGetAddress(0, 0, Address, &PhysicalAddress);

  EFI_STATUS Status = CheckBlockAccess(Width, PhysicalAddress, Count, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (PhysicalAddress == 0) {
    return EFI_UNSUPPORTED;
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  if (!RegisterRunIsCanonical(Width, PhysicalAddress, Count)) {
    return EFI_UNSUPPORTED;
  }
  UINTN AddressStep = mAddressStride[Width];
  UINTN BufferStep = mBufferStride[Width];
  UINT8 *Element = (UINT8 *)Buffer;
  // One boot script entry per element, never one entry with a count.
  for (UINTN Index = 0; Index < Count; Index++) {
    MmioWriteByWidth(Width & 3, PhysicalAddress, Element);
    if (RecordForS3(Address)) {
      S3BootScriptSaveMemWrite(Width & 3, PhysicalAddress, 1, Element);
    }
    if (PcdRegisterTraceEnable) {
      TraceRegisterAccess(Address, PhysicalAddress, TraceWrite, Element, nullptr);
    }
    PhysicalAddress += AddressStep;
    Element += BufferStep;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CsrWrite(REGISTER_ADDRESS *Address, VOID *Buffer) {
  UINTN PhysicalAddress = 0;
  if (Buffer == nullptr || Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  CsrGetAddress(0, 0, Address, &PhysicalAddress);
  EFI_STATUS Status = CsrAccessOverride(Address, PhysicalAddress, Buffer, nullptr);
  if (Status != EFI_SUCCESS) {
    // Without an address there is nothing to write to.
    if (PhysicalAddress == 0) {
      return EFI_UNSUPPORTED;
    }
    MmioWriteByWidth(Address->Width, PhysicalAddress, Buffer);
  }
  // Recorded also when the override carried out the write; never a write to address 0,
  // which resume would replay into low memory.
  if (RecordForS3(Address) && PhysicalAddress != 0) {
    S3BootScriptSaveMemWrite(Address->Width, PhysicalAddress, 1, Buffer);
  }
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, PhysicalAddress, TraceWrite, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}

// ---- row 3: modify ---------------------------------------------------------------------------

EFI_STATUS EFIAPI PcieModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer) {
  // The size table covers codes 0-3; the masks of a wider code have no defined size.
  if (Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Value = 0;
  EFI_STATUS Status = PcieRead(Address, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ApplyByteMasks(&Value, (UINT8 *)AndBuffer, (UINT8 *)OrBuffer, mModifySize[Address->Width]);
  PcieWrite(Address, &Value);
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, 0, TraceModify, AndBuffer, OrBuffer);
  }
  return EFI_SUCCESS;
}

// Never recorded for S3, whatever S3Record says; its read and write go straight to MMIO.
EFI_STATUS EFIAPI CsrModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer) {
  if (Address->Width > RegisterWidth64) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN PhysicalAddress = 0;
  CsrGetAddress(0, 0, Address, &PhysicalAddress);
  EFI_STATUS Status = CsrAccessOverride(Address, PhysicalAddress, AndBuffer, OrBuffer);
  if (Status != EFI_SUCCESS) {
    if (PhysicalAddress == 0) {
      return EFI_UNSUPPORTED;
    }
    UINT64 Value = 0;
    MmioReadByWidth(Address->Width, PhysicalAddress, &Value);
    ApplyByteMasks(&Value, (UINT8 *)AndBuffer, (UINT8 *)OrBuffer, mModifySize[Address->Width]);
    MmioWriteByWidth(Address->Width, PhysicalAddress, &Value);
  }
  if (PcdRegisterTraceEnable) {
    TraceRegisterAccess(Address, 0, TraceModify, AndBuffer, OrBuffer);
  }
  return EFI_SUCCESS;
}
