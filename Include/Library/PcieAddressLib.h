// PCI Express address translation: where a segment's enhanced configuration space lies.
//
// The platform's segment map is an MMCFG table kept in the dynamic PCD of token space
// gMmcfgTokenSpaceGuid, token 17, shared by every module of the platform and changed in
// place. The first translation that finds it empty (Length 0) fills it from the built-in
// table, with segment 0 at PcdEcamBaseAddress; from then on every module uses it as it is.
#pragma once
#include <RegisterAddress.h>
#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;    // "MCFG"
  UINT32 Length;       // bytes of the table; 0: not filled yet
  UINT8 Revision;
  UINT8 SegMax;        // number of segment entries; a segment number must be below it
  UINT16 ValidSegMap;  // bit n: segment n present
  UINT32 Reserved;
} MMCFG_TABLE_HEADER;

// The ACPI MCFG allocation structure.
typedef struct {
  UINT64 BaseAddress;
  UINT16 SegmentGroup;
  UINT8 StartBus;
  UINT8 EndBus;
  UINT32 Reserved;
} MMCFG_SEGMENT;

#define MMCFG_DEFAULT_SEGMENT_COUNT 8

// The built-in table's shape. Tables of other sizes are reached through the header's
// SegMax and the byte offset of an entry, 16 + 16 * n.
typedef struct {
  MMCFG_TABLE_HEADER Header;
  MMCFG_SEGMENT Segment[MMCFG_DEFAULT_SEGMENT_COUNT];
} MMCFG_TABLE;
#pragma pack(pop)

static_assert(sizeof(MMCFG_TABLE_HEADER) == 16, "MMCFG header is 16 bytes");
static_assert(OFFSET_OF(MMCFG_TABLE_HEADER, Length) == 4 && OFFSET_OF(MMCFG_TABLE_HEADER, Revision) == 8 &&
                  OFFSET_OF(MMCFG_TABLE_HEADER, SegMax) == 9 && OFFSET_OF(MMCFG_TABLE_HEADER, ValidSegMap) == 10 &&
                  OFFSET_OF(MMCFG_TABLE_HEADER, Reserved) == 12,
              "MMCFG header layout");
static_assert(sizeof(MMCFG_SEGMENT) == 16, "MMCFG segment entry is 16 bytes");
static_assert(OFFSET_OF(MMCFG_SEGMENT, SegmentGroup) == 8 && OFFSET_OF(MMCFG_SEGMENT, StartBus) == 10 &&
                  OFFSET_OF(MMCFG_SEGMENT, EndBus) == 11 && OFFSET_OF(MMCFG_SEGMENT, Reserved) == 12,
              "MMCFG segment entry layout");
static_assert(sizeof(MMCFG_TABLE) == 144 && OFFSET_OF(MMCFG_TABLE, Segment) == 16, "built-in MMCFG table is 144 bytes");

#define MMCFG_TABLE_SIGNATURE 0x4746434Du  // 'M' 'C' 'F' 'G' in memory order
#define MmcfgTableSizeOf(SegmentCount) ((UINT32)(16 * (SegmentCount) + 16))

extern CONST MMCFG_TABLE mDefaultMmcfgTable;

// Base address of segment Address->Pcie.Seg in the table that applies to the record: the
// one at Address->MmcfgOverride when that is not 0 (used as it is, never filled), else the
// PCD's (filled on first use). Reads only Seg and MmcfgOverride of the record.
// A segment that is not below SegMax or not in ValidSegMap raises an assertion. The result
// is 0, which means no ECAM window (ECAM never sits at physical 0), when the segment is not
// in ValidSegMap, its entry lies outside the table (beyond SegMax, beyond the table's Length,
// or beyond the PCD's buffer; an override table with Length 0 is bounded by SegMax alone),
// the PCD has no table, or the PCD's buffer was too small to be filled. Nothing outside the
// table is read.
UINT64 EFIAPI MmcfgSegmentBase(REGISTER_ADDRESS *Address);

// Fills the PCD's table from Source (MmcfgTableSize = 16 * SegmentCount + 16 bytes), then
// puts PcdEcamBaseAddress into entry 0 when Source gives it no base. Asserts that the PCD's
// buffer is larger than MmcfgTableSize; a buffer too small to hold the table is not written.
EFI_STATUS EFIAPI InitMmcfgTable(CONST MMCFG_TABLE *Source, UINT32 SegmentCount);
