// The register access trace: one line per access on COM1, when the build has tracing on
// (PcdRegisterTraceEnable) and the control byte read from port 0x81 asks for it:
//   bits 0-2  must be 101b, or nothing is printed
//   bit 3     print the decoded register address
//   bit 4/5/6/7  print get-address / modify / write / read lines
// The trace drives the UART's ports itself (no firmware service, no debug library) and
// does not program the UART.
//
// A traced modify shows the masks as the merge applies them: an absent and-mask as all
// ones of the element size, an absent or-mask as 0.
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>

#include "RegisterAccessInternal.h"

#define TRACE_CONTROL_PORT 0x81
#define TRACE_SERIAL_DATA_PORT 0x3F8
#define TRACE_SERIAL_LINE_STATUS_PORT 0x3FD
#define TRACE_SERIAL_THR_EMPTY 0x20

#define TRACE_CONTROL_ENABLE_MASK 0x07
#define TRACE_CONTROL_ENABLE 0x05
#define TRACE_CONTROL_ADDRESS 0x08

#define TRACE_PIECE_SIZE 512

CONST CHAR8 *CONST mTraceBoxTypeName[REGISTER_TRACE_BOX_TYPES] = {
    "CACHE",   "HOME",    "MEMCTL",  "POWER",   "LINK",   "LINKPHY", "PCIERING", "LINKRING", "UTILITY", "IOHUB",
    "VECTOR",  "MEMMESH", "AGENT",   "XLINK",   "XRING",  "MCMAIN",  "MCDATA",   "MCPHY",    "IOREQ",   "SYSTEM",
};

namespace {

// Control bit of each operation, indexed by REGISTER_TRACE_OPERATION.
CONST UINT8 mTraceOperationBit[4] = {0x80, 0x40, 0x20, 0x10};

CONST CHAR8 *CONST mTracePrefix[4] = {
    "[ZEKT TRACE] Read ",
    "[ZEKT TRACE] Write ",
    "[ZEKT TRACE] Modify ",
    "[ZEKT TRACE] GetAddr ",
};

CONST CHAR8 *CONST mTraceWidthName[4] = {"Byte  ", "Word  ", "DWord ", "QWord "};

// Never traced: a register polled so often that its lines would bury every other one.
BOOLEAN IsExcludedRegister(CONST REGISTER_ADDRESS *Address) {
  return Address->Type == RegisterTypeCsr && Address->Csr.Socket == 0 && Address->Csr.BoxType == 19 &&
         Address->Csr.FuncBlk == 2 && (Address->Csr.Offset & 0xFFF) == 0x210;
}

}  // namespace

UINTN EFIAPI TraceSerialWrite(CONST CHAR8 *Buffer, UINTN Length) {
  if (Buffer == nullptr) {
    return 0;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    while ((IoRead8(TRACE_SERIAL_LINE_STATUS_PORT) & TRACE_SERIAL_THR_EMPTY) == 0) {
    }
    IoWrite8(TRACE_SERIAL_DATA_PORT, (UINT8)Buffer[Index]);
  }
  return Length;
}

UINTN EFIAPI TracePrint(CONST CHAR8 *Format, ...) {
  CHAR8 Buffer[TRACE_PIECE_SIZE];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  return TraceSerialWrite(Buffer, AsciiStrLen(Buffer));
}

VOID EFIAPI TraceRegisterAccess(REGISTER_ADDRESS *Address, UINTN PhysicalAddress, UINT8 Operation, VOID *Buffer,
                                VOID *SecondBuffer) {
  UINT8 Control = IoRead8(TRACE_CONTROL_PORT);
  if ((Control & TRACE_CONTROL_ENABLE_MASK) != TRACE_CONTROL_ENABLE) {
    return;
  }
  if (Address == nullptr || Operation > TraceGetAddress || (Control & mTraceOperationBit[Operation]) == 0) {
    return;
  }
  if (IsExcludedRegister(Address)) {
    return;
  }

  UINTN Size = RegisterElementSize(Address->Width);
  TracePrint(mTracePrefix[Operation]);
  TracePrint(mTraceWidthName[Address->Width & 3]);

  if ((Control & TRACE_CONTROL_ADDRESS) != 0) {
    if (Address->Type == RegisterTypeCsr) {
      TracePrint(" Socket:%d  BoxInst:%d  ", Address->Csr.Socket, Address->Csr.BoxInst);
      if (Address->Csr.BoxType < REGISTER_TRACE_BOX_TYPES) {
        TracePrint("%a  ", mTraceBoxTypeName[Address->Csr.BoxType]);
      }
      TracePrint("FuncBlk:%x  offset:%x ", Address->Csr.FuncBlk, Address->Csr.Offset & 0xFFF);
    } else if (Address->Type == RegisterTypePcie) {
      TracePrint("Seg:%d  Bus:%x  Dev:%x  Func:%x  Offset:%x ", Address->Pcie.Seg, Address->Pcie.Bus,
                 Address->Pcie.Dev, Address->Pcie.Func, Address->Pcie.Offset);
    }
  }

  switch (Operation) {
    case TraceRead:
    case TraceWrite: {
      UINT64 Value = (Buffer == nullptr) ? 0 : RegisterLoadElement(Buffer, Size);
      TracePrint(" (0x%x)  ", PhysicalAddress);
      if (Size == 8) {
        TracePrint("Value: %lx \n", Value);
      } else {
        TracePrint("Value: %x \n", (UINT32)Value);
      }
      break;
    }
    case TraceModify: {
      UINT64 AllOnes = (Size == 8) ? ~(UINT64)0 : (((UINT64)1 << (8 * Size)) - 1);
      UINT64 AndMask = (Buffer == nullptr) ? AllOnes : RegisterLoadElement(Buffer, Size);
      UINT64 OrMask = (SecondBuffer == nullptr) ? 0 : RegisterLoadElement(SecondBuffer, Size);
      TracePrint("AndMask: %x", (UINT32)AndMask);
      TracePrint("  OrMask: %x \n", (UINT32)OrMask);
      break;
    }
    default:
      TracePrint("Physical Address: 0x%x \n", PhysicalAddress);
      break;
  }
}
