// The register access layer: a REGISTER_ADDRESS record is turned into a physical address
// and read, written or modified through memory-mapped I/O, dispatched through a constant
// table of handlers indexed by operation (row) and address type (column).
//
//   REGISTER_ADDRESS Pmc = {};                      // bus 0, device 31, function 2
//   Pmc.Pcie.Dev = 31; Pmc.Pcie.Func = 2; Pmc.Pcie.Offset = 0x40;
//   Pmc.Type = RegisterTypePcie; Pmc.Width = RegisterWidth16;
//   UINTN Physical = ResolveRegisterAddress (&Pmc);  // 0x800FA040 with the built-in table
//   UINT16 Base; RegisterRead (&Pmc, &Base);
//
// Callers run at any TPL; the layer takes no lock, raises no TPL and allocates nothing.
// Writes of records with S3Record set are also recorded in the S3 boot script when the
// build enables it (PcdRegisterS3Enable). With PcdRegisterTraceEnable, every access can be
// described on COM1 under the control byte read from port 0x81.
//
// Choices where the record leaves the layer without an answer:
//   - Type above 2: no handler is called; ResolveRegisterAddress returns 0 and the read,
//     write and modify entries return EFI_INVALID_PARAMETER.
//   - CSR records: this system has no CSR address map. When the platform override does not
//     carry out the access and there is no address, nothing is accessed, recorded or
//     traced, and the handler returns EFI_UNSUPPORTED.
//   - A single read, write or modify with a width code above 3: EFI_INVALID_PARAMETER,
//     nothing read, written, recorded or traced (runs take codes up to 11).
//   - A PCI Express record whose segment has no ECAM window (base 0 in the MMCFG table, no
//     table, an entry outside it), or whose address overflows or is not canonical: it
//     resolves to 0, and read, write and modify return EFI_UNSUPPORTED with no memory
//     access, no boot script entry and no trace line (runs still report their validation
//     errors first).
//   - A NULL record, or a NULL buffer for a single read or write: EFI_INVALID_PARAMETER.
#pragma once
#include <RegisterAddress.h>
#include <Uefi/UefiBaseType.h>
#include <VantrelBuildConfig.h>

// Rows of the handler table.
#define RegisterOperationGetAddress 0
#define RegisterOperationRead 1
#define RegisterOperationWrite 2
#define RegisterOperationModify 3
#define RegisterOperationCount 4

typedef EFI_STATUS(EFIAPI *REGISTER_GET_ADDRESS_HANDLER)(UINTN Reserved1, UINTN Reserved2, REGISTER_ADDRESS *Address,
                                                         UINTN *PhysicalAddress);
typedef EFI_STATUS(EFIAPI *REGISTER_READ_HANDLER)(REGISTER_ADDRESS *Address, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *REGISTER_WRITE_HANDLER)(REGISTER_ADDRESS *Address, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *REGISTER_MODIFY_HANDLER)(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer);

// One cell of the table; the row says which member is meant.
typedef union {
  REGISTER_GET_ADDRESS_HANDLER GetAddress;
  REGISTER_READ_HANDLER Read;
  REGISTER_WRITE_HANDLER Write;
  REGISTER_MODIFY_HANDLER Modify;
} REGISTER_ACCESS_HANDLER;
static_assert(sizeof(REGISTER_ACCESS_HANDLER) == 8, "one function pointer per cell");

extern CONST REGISTER_ACCESS_HANDLER mRegisterAccessTable[RegisterOperationCount][RegisterTypeCount];
extern CONST UINT8 mAddressStride[16];
extern CONST UINT8 mBufferStride[16];

// ---- public entries ----------------------------------------------------------------------
// Physical address of the register the record names (of the first element of a run; 0 for
// a CSR record without an address map and for a PCI Express record without an ECAM window).
UINTN EFIAPI ResolveRegisterAddress(REGISTER_ADDRESS *Address);
// Row 1, 2 or 3 at the record's Type; arguments passed on unchanged.
EFI_STATUS EFIAPI RegisterRead(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI RegisterWrite(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI RegisterModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer);

// ---- handlers ------------------------------------------------------------------------------
EFI_STATUS EFIAPI PcieGetAddress(UINTN Reserved1, UINTN Reserved2, REGISTER_ADDRESS *Address, UINTN *PhysicalAddress);
EFI_STATUS EFIAPI CsrGetAddress(UINTN Reserved1, UINTN Reserved2, REGISTER_ADDRESS *Address, UINTN *PhysicalAddress);
EFI_STATUS EFIAPI PcieRead(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI PcieBlockRead(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI CsrRead(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI PcieWrite(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI PcieBlockWrite(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI CsrWrite(REGISTER_ADDRESS *Address, VOID *Buffer);
EFI_STATUS EFIAPI PcieModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer);
EFI_STATUS EFIAPI CsrModify(REGISTER_ADDRESS *Address, VOID *AndBuffer, VOID *OrBuffer);

// ---- helpers -------------------------------------------------------------------------------
// One access at the code's width: 0 8-bit, 1 16-bit, 2 32-bit, every other code 64-bit.
EFI_STATUS EFIAPI MmioReadByWidth(UINT32 Width, UINTN PhysicalAddress, VOID *Buffer);
EFI_STATUS EFIAPI MmioWriteByWidth(UINT32 Width, UINTN PhysicalAddress, VOID *Buffer);
// Byte i of the first ByteCount bytes of *Value becomes (byte AND And[i]) OR Or[i]; a NULL
// and-mask is all ones, a NULL or-mask zero.
VOID EFIAPI ApplyByteMasks(UINT64 *Value, UINT8 *AndBuffer, UINT8 *OrBuffer, UINT8 ByteCount);
// Validates a run before any element is accessed: EFI_INVALID_PARAMETER for a NULL buffer or
// a width code of 12 or more; EFI_UNSUPPORTED for a misaligned start, a run past the top of
// the address space or a misaligned buffer.
EFI_STATUS EFIAPI CheckBlockAccess(UINT32 Width, UINT64 PhysicalAddress, UINTN Count, VOID *Buffer);
// The platform's chance to carry out a CSR access itself: EFI_SUCCESS when it did.
EFI_STATUS EFIAPI CsrAccessOverride(REGISTER_ADDRESS *Address, UINTN PhysicalAddress, VOID *Buffer, VOID *SecondBuffer);

// ---- trace ---------------------------------------------------------------------------------
VOID EFIAPI TraceRegisterAccess(REGISTER_ADDRESS *Address, UINTN PhysicalAddress, UINT8 Operation, VOID *Buffer,
                                VOID *SecondBuffer);
UINTN EFIAPI TracePrint(CONST CHAR8 *Format, ...);
UINTN EFIAPI TraceSerialWrite(CONST CHAR8 *Buffer, UINTN Length);
// Printed names of BoxType 0-19.
#define REGISTER_TRACE_BOX_TYPES 20
extern CONST CHAR8 *CONST mTraceBoxTypeName[REGISTER_TRACE_BOX_TYPES];

#ifndef VANTREL_CSR_PLATFORM_HOOKS
#define VANTREL_CSR_PLATFORM_HOOKS 0
#endif
#if VANTREL_CSR_PLATFORM_HOOKS
// Test builds only: stand-ins for a platform's CSR address map and access override.
typedef UINTN(EFIAPI *CSR_ADDRESS_MAP_HOOK)(REGISTER_ADDRESS *Address);
typedef EFI_STATUS(EFIAPI *CSR_ACCESS_OVERRIDE_HOOK)(REGISTER_ADDRESS *Address, UINTN PhysicalAddress, VOID *Buffer,
                                                     VOID *SecondBuffer);
extern CSR_ADDRESS_MAP_HOOK gCsrAddressMapHook;
extern CSR_ACCESS_OVERRIDE_HOOK gCsrAccessOverrideHook;
#endif
