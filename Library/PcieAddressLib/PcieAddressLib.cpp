// PCI Express address translation over the platform's MMCFG table (see PcieAddressLib.h).
// No module globals: every translation asks the PCD service for the table again, and the
// PCD's buffer is the only copy.
#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/PcieAddressLib.h>
#include <VantrelBuildConfig.h>

#define MMCFG_DEFAULT_ENTRY(Segment) {0, (Segment), 0x00, 0xFF, 0}

CONST MMCFG_TABLE mDefaultMmcfgTable = {
    {MMCFG_TABLE_SIGNATURE, sizeof(MMCFG_TABLE), 1, MMCFG_DEFAULT_SEGMENT_COUNT, 0x00FF, 0},
    {MMCFG_DEFAULT_ENTRY(0), MMCFG_DEFAULT_ENTRY(1), MMCFG_DEFAULT_ENTRY(2), MMCFG_DEFAULT_ENTRY(3),
     MMCFG_DEFAULT_ENTRY(4), MMCFG_DEFAULT_ENTRY(5), MMCFG_DEFAULT_ENTRY(6), MMCFG_DEFAULT_ENTRY(7)},
};

// The fill copies PcdMmcfgSegmentCount entries out of the built-in table.
static_assert(PcdMmcfgSegmentCount <= MMCFG_DEFAULT_SEGMENT_COUNT,
              "PcdMmcfgSegmentCount exceeds the entries of the built-in MMCFG table");

namespace {

// Entry n of a table of any size, by its byte offset.
CONST MMCFG_SEGMENT *SegmentEntry(CONST MMCFG_TABLE *Table, UINTN Segment) {
  return (CONST MMCFG_SEGMENT *)((CONST UINT8 *)Table + sizeof(MMCFG_TABLE_HEADER) + sizeof(MMCFG_SEGMENT) * Segment);
}

}  // namespace

EFI_STATUS EFIAPI InitMmcfgTable(CONST MMCFG_TABLE *Source, UINT32 SegmentCount) {
  UINT32 MmcfgTableSize = MmcfgTableSizeOf(SegmentCount);
  MMCFG_TABLE *Target = (MMCFG_TABLE *)LibPcdGetExPtr(&gMmcfgTokenSpaceGuid, PcdMmcfgTable);
  UINTN PcdSize = LibPcdGetExSize(&gMmcfgTokenSpaceGuid, PcdMmcfgTable);
  ASSERT(MmcfgTableSize < PcdSize);

  // Past the assertion, only what fits is ever written: a short buffer keeps its contents
  // (and its Length 0) rather than take part of a table.
  if (Target == nullptr || Source == nullptr || MmcfgTableSize > PcdSize) {
    return EFI_SUCCESS;
  }
  CopyMem(Target, Source, MmcfgTableSize);
  if (SegmentCount > 0 && Source->Segment[0].BaseAddress == 0) {
    Target->Segment[0].BaseAddress = PcdEcamBaseAddress;
  }
  return EFI_SUCCESS;
}

UINT64 EFIAPI MmcfgSegmentBase(REGISTER_ADDRESS *Address) {
  CONST MMCFG_TABLE *MmcfgTable;
  // How many bytes of the table may be read: its Length, and for the PCD's table the buffer
  // too. A caller's override table without a Length is used as far as its SegMax.
  UINTN Readable = ~(UINTN)0;

  if (Address->MmcfgOverride != 0) {
    MmcfgTable = (CONST MMCFG_TABLE *)(UINTN)Address->MmcfgOverride;
  } else {
    MMCFG_TABLE *PcdTable = (MMCFG_TABLE *)LibPcdGetExPtr(&gMmcfgTokenSpaceGuid, PcdMmcfgTable);
    Readable = LibPcdGetExSize(&gMmcfgTokenSpaceGuid, PcdMmcfgTable);
    if (PcdTable == nullptr || Readable < sizeof(MMCFG_TABLE_HEADER)) {
      return 0;
    }
    if (PcdTable->Header.Length == 0) {
      InitMmcfgTable(&mDefaultMmcfgTable, PcdMmcfgSegmentCount);
      // A buffer too small for the table was not filled: what it holds is no segment map.
      if (PcdTable->Header.Length == 0) {
        return 0;
      }
    }
    MmcfgTable = PcdTable;
  }
  if (MmcfgTable->Header.Length != 0 && MmcfgTable->Header.Length < Readable) {
    Readable = MmcfgTable->Header.Length;
  }

  UINTN Seg = Address->Pcie.Seg;
  ASSERT(Address->Pcie.Seg < MmcfgTable->Header.SegMax);
  // The segment map is 16 bits wide; a larger segment number has no bit (and must not be
  // shifted that far).
  BOOLEAN Valid = (Seg < 16 && ((1u << Seg) & MmcfgTable->Header.ValidSegMap) != 0) ? TRUE : FALSE;
  if (DebugAssertEnabled() && !Valid) {
    DebugAssert(__FILE__, __LINE__, "(1<<Address->Pcie.Seg) & MmcfgTable->Header.ValidSegMap");
  }

  // A segment the map does not name, or whose entry the table does not hold, has no base.
  if (!Valid || Seg >= MmcfgTable->Header.SegMax ||
      sizeof(MMCFG_TABLE_HEADER) + sizeof(MMCFG_SEGMENT) * Seg + sizeof(UINT64) > Readable) {
    return 0;
  }
  return SegmentEntry(MmcfgTable, Seg)->BaseAddress;
}
