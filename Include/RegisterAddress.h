// REGISTER_ADDRESS: how chipset code names one hardware register for the register access
// layer (Library/RegisterAccessLib). Sixteen bytes, little-endian, four 32-bit words; the
// caller owns it (usually on its stack) and no operation keeps a pointer to it.
//
//   bytes 0-7    one of three views, chosen by Type:
//                  Pcie / PcieBlock  Offset:12 Func:3 Dev:5 Bus:8 (reserved:4), Seg, Count
//                  Csr               Offset, FuncBlk, BoxType, BoxInst, Socket, reserved
//   bytes 8-11   Type:8 Width:4 (reserved:1) S3Record:1 (reserved:18)
//   bytes 12-15  MmcfgOverride: 0, or the physical address (< 4 GiB) of an MMCFG table
//
// Example: bus 0, device 31, function 2, offset 0x40, segment 0, a 32-bit PCI Express
// register without flags has the first word 0x000FA040 and the attribute word 0x200.
//
// Bit fields are allocated from the least significant bit upwards in both builds (clang,
// x86-64, System V and Microsoft ABIs alike); the tests check the bytes.
#pragma once
#include <Uefi/UefiBaseType.h>

// Address types (the column of the handler table).
#define RegisterTypePcie 0
#define RegisterTypePcieBlock 1
#define RegisterTypeCsr 2
#define RegisterTypeCount 3

// Width codes, as the PI CPU I/O width enumeration numbers them. The element size of code w
// is 1 << (w & 3); codes 4-7 keep the address (FIFO), 8-11 keep the buffer (fill).
#define RegisterWidth8 0
#define RegisterWidth16 1
#define RegisterWidth32 2
#define RegisterWidth64 3
#define RegisterWidthFifo8 4
#define RegisterWidthFifo16 5
#define RegisterWidthFifo32 6
#define RegisterWidthFifo64 7
#define RegisterWidthFill8 8
#define RegisterWidthFill16 9
#define RegisterWidthFill32 10
#define RegisterWidthFill64 11
#define RegisterWidthMaximum 12

// Operation codes of the trace (not the handler table's row numbers).
typedef enum {
  TraceRead = 0,
  TraceWrite = 1,
  TraceModify = 2,
  TraceGetAddress = 3
} REGISTER_TRACE_OPERATION;

// PCI Express view; the PcieBlock view has the same layout and adds meaning to Count.
typedef struct {
  UINT32 Offset : 12;
  UINT32 Func : 3;
  UINT32 Dev : 5;
  UINT32 Bus : 8;
  UINT32 Reserved : 4;  // never reaches an address
  UINT16 Seg;
  UINT16 Count;  // elements of a run; read only for RegisterTypePcieBlock
} REGISTER_ADDRESS_PCIE;

// Uncore control-and-status register view.
typedef struct {
  UINT16 Offset;  // bits 0-11 significant
  UINT8 FuncBlk;
  UINT8 BoxType;  // 0-19
  UINT8 BoxInst;
  UINT8 Socket;
  UINT16 Reserved;
} REGISTER_ADDRESS_CSR;

typedef struct {
  union {
    REGISTER_ADDRESS_PCIE Pcie;
    REGISTER_ADDRESS_PCIE PcieBlock;
    REGISTER_ADDRESS_CSR Csr;
  };
  UINT32 Type : 8;
  UINT32 Width : 4;
  UINT32 Reserved1 : 1;
  UINT32 S3Record : 1;
  UINT32 Reserved2 : 18;
  UINT32 MmcfgOverride;
} REGISTER_ADDRESS;

static_assert(sizeof(REGISTER_ADDRESS_PCIE) == 8, "PCI Express view is 8 bytes");
static_assert(sizeof(REGISTER_ADDRESS_CSR) == 8, "CSR view is 8 bytes");
static_assert(OFFSET_OF(REGISTER_ADDRESS_PCIE, Seg) == 4 && OFFSET_OF(REGISTER_ADDRESS_PCIE, Count) == 6,
              "Seg and Count follow the first word");
static_assert(OFFSET_OF(REGISTER_ADDRESS_CSR, FuncBlk) == 2 && OFFSET_OF(REGISTER_ADDRESS_CSR, BoxType) == 3 &&
                  OFFSET_OF(REGISTER_ADDRESS_CSR, BoxInst) == 4 && OFFSET_OF(REGISTER_ADDRESS_CSR, Socket) == 5,
              "CSR view layout");
static_assert(sizeof(REGISTER_ADDRESS) == 16, "REGISTER_ADDRESS is 16 bytes");
static_assert(OFFSET_OF(REGISTER_ADDRESS, MmcfgOverride) == 12, "MmcfgOverride is the fourth word");
static_assert(alignof(REGISTER_ADDRESS) == 4, "four 32-bit words");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit fields are laid out LSB first on x86-64");

// The first word as one value: bits 0-27 are the register's offset inside its segment's
// enhanced configuration space (bus << 20 | device << 15 | function << 12 | offset).
static inline UINT32 RegisterAddressFirstWord(CONST REGISTER_ADDRESS *Address) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// The attribute word (bytes 8-11) as one value.
static inline UINT32 RegisterAddressAttributes(CONST REGISTER_ADDRESS *Address) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Address + 8;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}
