// Boot script entries: the memory-write entry, and where a new entry goes. Before the
// ready-to-lock point the table is created on the first entry and grows as needed; after
// it only SMM may add entries, into the pages already allocated, each followed by a
// terminate entry and mirrored into the table's lock box.
#include "InternalBootScriptLib.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <VantrelBuildConfig.h>

static_assert((UINT32)VANTREL_S3_INITIAL_EXTRA_PAGES + VANTREL_S3_RUNTIME_RESERVE_PAGES + 2 <= BOOT_SCRIPT_MAX_PAGES,
              "the first table allocation must fit TablePages");

// Bytes that boot-time entries may use in a table of Pages pages: the runtime reserve at
// the end does not count.
static UINT64 BootTimeRoom(UINT32 Pages) {
  UINT32 Reserve = PcdS3BootScriptRuntimeTableReservePageNumber;
  if (Pages <= Reserve) {
    return 0;
  }
  return (UINT64)(UINT16)(Pages - Reserve) * BOOT_SCRIPT_PAGE_SIZE;
}

static EFI_STATUS AllocateTablePages(UINTN Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = BOOT_SCRIPT_MAX_ADDRESS;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, Pages, Address);
  if (!EFI_ERROR(Status) && *Address == 0) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

UINT8 *GetBootTimeEntrySlot(UINT8 EntryLength) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  EFI_PHYSICAL_ADDRESS Address;
  EFI_STATUS Status;

  if (Private->TableBase == 0) {
    UINTN Pages = (UINTN)PcdS3BootScriptInitialExtraPageNumber + PcdS3BootScriptRuntimeTableReservePageNumber + 2;
    Status = AllocateTablePages(Pages, &Address);
    if (EFI_ERROR(Status)) {
      ASSERT_EFI_ERROR(Status);
      return nullptr;
    }
    // The reserved words are zeroed so the header reads the same on every boot.
    BOOT_SCRIPT_TABLE_HEADER Header;
    Header.OpCode = BOOT_SCRIPT_TABLE_HEADER_OPCODE;
    Header.Length = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    Header.Version = BOOT_SCRIPT_TABLE_VERSION;
    Header.TableLength = 0;
    Header.Reserved[0] = 0;
    Header.Reserved[1] = 0;
    CopyMem((VOID *)(UINTN)Address, &Header, sizeof(Header));

    Private->TableLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    Private->TableBase = Address;
    Private->TablePages = (UINT16)Pages;
  }

  // 3 bytes are kept for the terminate entry that closing the table writes.
  UINT64 Needed = (UINT64)Private->TableLength + EntryLength + sizeof(BOOT_SCRIPT_TERMINATE);
  if (BootTimeRoom(Private->TablePages) < Needed) {
    // TablePages is 16 bits: refuse rather than wrap to a smaller count.
    if ((UINT32)Private->TablePages + 2 > BOOT_SCRIPT_MAX_PAGES) {
      return nullptr;
    }
    UINT32 NewPages = (UINT32)Private->TablePages + 2;
    // Two more pages always suffice for a consistent record; one that claims more in use
    // than it has room for is not copied anywhere.
    if (BootTimeRoom(NewPages) < Needed) {
      return nullptr;
    }
    Status = AllocateTablePages(NewPages, &Address);
    if (EFI_ERROR(Status)) {
      ASSERT_EFI_ERROR(Status);
      return nullptr;
    }
    CopyMem((VOID *)(UINTN)Address, (VOID *)(UINTN)Private->TableBase, Private->TableLength);
    gBS->FreePages(Private->TableBase, Private->TablePages);
    Private->TableBase = Address;
    Private->TablePages = (UINT16)NewPages;
  }

  UINT8 *Slot = (UINT8 *)(UINTN)(Private->TableBase + Private->TableLength);
  Private->TableLength += EntryLength;
  return Slot;
}

UINT8 *GetRuntimeEntrySlot(UINT8 EntryLength) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;

  // After the lock the table neither grows nor moves; the reserve pages may be used up.
  UINT64 Needed = (UINT64)Private->TableLength + EntryLength + sizeof(BOOT_SCRIPT_TERMINATE);
  if (Private->TableBase == 0 || Needed > (UINT64)Private->TablePages * BOOT_SCRIPT_PAGE_SIZE) {
    return nullptr;
  }
  UINT8 *Slot = (UINT8 *)(UINTN)(Private->TableBase + Private->TableLength);
  Private->TableLength += EntryLength;
  CloseScriptTable();
  return Slot;
}

VOID RestoreBootTimeScript(VOID) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;

  // No table, or a boot-time length that does not describe one inside the allocation:
  // nothing can be brought back.
  if (Private->TableBase == 0 || Private->BootTimeLength < sizeof(BOOT_SCRIPT_TABLE_HEADER) + sizeof(BOOT_SCRIPT_TERMINATE) ||
      Private->BootTimeLength > (UINT64)Private->TablePages * BOOT_SCRIPT_PAGE_SIZE) {
    return;
  }

  UINTN Length = Private->BootTimeLength;
  RETURN_STATUS Status = RestoreLockBox(&mBootScriptBootTimeLockBoxGuid, (VOID *)(UINTN)Private->TableBase, &Length);
  ASSERT_EFI_ERROR(Status);
  // A failed restore leaves Length saying something other than the bytes now in the table.
  if (!EFI_ERROR(Status)) {
    Status = UpdateLockBox(&mBootScriptDataLockBoxGuid, 0, (VOID *)(UINTN)Private->TableBase, Length);
    ASSERT_EFI_ERROR(Status);
  }

  // The next entry goes over the boot-time terminate entry; the runtime entries made
  // before the sleep are dropped.
  Private->TableLength = Private->BootTimeLength - sizeof(BOOT_SCRIPT_TERMINATE);
}

UINT8 *GetEntrySlot(UINT8 EntryLength) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  if (Private == nullptr) {
    return nullptr;
  }
  if (!Private->SmmLocked) {
    return GetBootTimeEntrySlot(EntryLength);
  }
  if (!Private->InSmm) {
    DEBUG((DEBUG_ERROR, "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n"));
    return nullptr;
  }
  if (Private->BackFromS3) {
    RestoreBootTimeScript();
    Private->BackFromS3 = FALSE;
  }
  return GetRuntimeEntrySlot(EntryLength);
}

VOID SyncEntryToLockBox(UINT8 *Entry) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  // Boot-time entries reach the lock box whole at the ready-to-lock point.
  if (!Private->SmmLocked || !Private->InSmm) {
    return;
  }
  UINT32 Offset = (UINT32)((UINTN)Entry - (UINTN)Private->TableBase);
  // The new entry and the terminate entry after it.
  UINTN Length = (UINTN)Entry[OFFSET_OF(BOOT_SCRIPT_MEM_WRITE, Length)] + sizeof(BOOT_SCRIPT_TERMINATE);
  RETURN_STATUS Status = UpdateLockBox(&mBootScriptDataLockBoxGuid, Offset, (VOID *)(UINTN)(Private->TableBase + Offset), Length);
  ASSERT_EFI_ERROR(Status);
}

RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite(UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  UINTN ElementSize = (UINTN)1 << (Width & 3);

  // The entry length is one byte: data beyond 236 bytes cannot be described, and the
  // slot would be shorter than the entry.
  if (Count > BOOT_SCRIPT_MEM_WRITE_MAX_DATA / ElementSize) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN DataLength = ElementSize * Count;
  if (DataLength != 0 && Buffer == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  UINT8 EntryLength = (UINT8)(sizeof(BOOT_SCRIPT_MEM_WRITE) + DataLength);

  UINT8 *Slot = GetEntrySlot(EntryLength);
  if (Slot == nullptr) {
    return RETURN_OUT_OF_RESOURCES;
  }

  BOOT_SCRIPT_MEM_WRITE Head;
  Head.OpCode = EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
  Head.Length = EntryLength;
  Head.Width = Width;
  Head.Count = (UINT32)Count;
  Head.Address = Address;
  CopyMem(Slot, &Head, sizeof(Head));
  if (DataLength != 0) {
    CopyMem(Slot + sizeof(Head), Buffer, DataLength);
  }

  SyncEntryToLockBox(Slot);
  return RETURN_SUCCESS;
}
