// The S3 boot script table: the shared private record, the library constructor and
// destructor, closing the table and saving it into SMM lock boxes at the ready-to-lock
// point, and the SMM copy with its end-of-boot-time save.
//
// Every instance of the library in every module reaches one record through a PCD. A DXE
// instance creates it if it is the first; an SMM instance keeps an SMRAM copy from the SMM
// ready-to-lock point on, from which SMM code may still add entries.
#include "InternalBootScriptLib.h"

#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/TestMutantLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

S3_BOOT_SCRIPT_PRIVATE *mS3BootScriptTablePtr = nullptr;
S3_BOOT_SCRIPT_PRIVATE *mS3BootScriptSmmCopyPtr = nullptr;
EFI_EVENT mEventDxeSmmReadyToLock = nullptr;
EFI_SMM_SYSTEM_TABLE2 *mSmmSystemTable = nullptr;
VOID *mSmmExitBootServicesRegistration = nullptr;
VOID *mSmmLegacyBootRegistration = nullptr;
VOID *mSmmReadyToLockRegistration = nullptr;
BOOLEAN mPrivateDataAllocated = FALSE;
BOOLEAN mSmmCopyAllocated = FALSE;

EFI_GUID mBootScriptDataLockBoxGuid = BOOT_SCRIPT_DATA_LOCK_BOX_GUID;
EFI_GUID mBootScriptHeaderLockBoxGuid = BOOT_SCRIPT_HEADER_LOCK_BOX_GUID;
EFI_GUID mBootScriptBootTimeLockBoxGuid = BOOT_SCRIPT_BOOT_TIME_LOCK_BOX_GUID;
EFI_GUID mBootScriptPrivateLockBoxGuid = BOOT_SCRIPT_PRIVATE_LOCK_BOX_GUID;

UINT8 *CloseScriptTable(VOID) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  if (Private == nullptr || Private->TableBase == 0) {
    return nullptr;
  }
  // The record is shared through reserved memory; one that claims more in use than its
  // pages hold cannot be closed inside them, and nothing is written past them.
  if ((UINT64)Private->TableLength + sizeof(BOOT_SCRIPT_TERMINATE) > (UINT64)Private->TablePages * BOOT_SCRIPT_PAGE_SIZE) {
    return nullptr;
  }
  UINT8 *Table = (UINT8 *)(UINTN)Private->TableBase;

  BOOT_SCRIPT_TERMINATE Terminate;
  Terminate.OpCode = BOOT_SCRIPT_TERMINATE_OPCODE;
  Terminate.Length = sizeof(BOOT_SCRIPT_TERMINATE);
  CopyMem(Table + Private->TableLength, &Terminate, sizeof(Terminate));

  UINT32 ScriptLength = Private->TableLength + sizeof(BOOT_SCRIPT_TERMINATE);
  CopyMem(Table + OFFSET_OF(BOOT_SCRIPT_TABLE_HEADER, TableLength), &ScriptLength, sizeof(ScriptLength));
  return Table;
}

VOID SaveScriptTableToLockBox(VOID) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  RETURN_STATUS Status;

  // Locked before any entry: there is no table to save, and asking the service to save
  // nothing would only be refused. The header box below still records TableBase 0.
  if (Private->TableBase != 0) {
    Status = SaveLockBox(&mBootScriptDataLockBoxGuid, (VOID *)(UINTN)Private->TableBase,
                         (UINTN)Private->TablePages * BOOT_SCRIPT_PAGE_SIZE);
    ASSERT_EFI_ERROR(Status);
    Status = SetLockBoxAttributes(&mBootScriptDataLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
    ASSERT_EFI_ERROR(Status);
  }

  Status = SaveLockBox(&mBootScriptHeaderLockBoxGuid, &Private->TableBase, sizeof(Private->TableBase));
  ASSERT_EFI_ERROR(Status);
  Status = SetLockBoxAttributes(&mBootScriptHeaderLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR(Status);
}

// Also called with NULL, NULL from OnSmmReadyToLock, so that the table is sealed even when
// the SMM notification comes first.
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    // The run at event creation, before the protocol is installed.
    return;
  }
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  if (Private == nullptr || Private->SmmLocked) {
    return;
  }
  if (!TEST_MUTANT(TestMutantReadyToLockLeavesTableOpen)) {
    CloseScriptTable();
  }
  Private->SmmLocked = TRUE;
  SaveScriptTableToLockBox();
}

EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mS3BootScriptSmmCopyPtr == nullptr || mS3BootScriptTablePtr == nullptr ||
      mS3BootScriptTablePtr == mS3BootScriptSmmCopyPtr) {
    return EFI_SUCCESS;
  }

  // Seals and saves the shared record's table if the DXE notification has not done it.
  OnDxeSmmReadyToLock(nullptr, nullptr);

  // The first SMM instance here makes the copy; later ones find it made and leave it.
  if (mS3BootScriptSmmCopyPtr->TableBase == 0) {
    CopyMem(mS3BootScriptSmmCopyPtr, mS3BootScriptTablePtr, sizeof(S3_BOOT_SCRIPT_PRIVATE));
    mS3BootScriptSmmCopyPtr->InSmm = TEST_MUTANT(TestMutantSmmCopyOutsideSmm) ? FALSE : TRUE;
  }
  mS3BootScriptTablePtr = mS3BootScriptSmmCopyPtr;
  return EFI_SUCCESS;
}

VOID SaveBootTimeScriptToLockBox(VOID) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;

  // Undo whatever was written to the table memory from outside SMM since the lock.
  RETURN_STATUS Status = RestoreLockBox(&mBootScriptDataLockBoxGuid, nullptr, nullptr);
  ASSERT_EFI_ERROR(Status);

  // A boot-time length reaching past the table's pages (a record that claimed more than
  // they hold) describes no script that can be kept; nothing past them is read.
  if ((UINT64)Private->BootTimeLength > (UINT64)Private->TablePages * BOOT_SCRIPT_PAGE_SIZE) {
    return;
  }
  Status = SaveLockBox(&mBootScriptBootTimeLockBoxGuid, (VOID *)(UINTN)Private->TableBase, Private->BootTimeLength);
  ASSERT_EFI_ERROR(Status);
}

VOID SavePrivateDataToLockBox(VOID) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;

  // The saved copy says BackFromS3 and the live record does not: the resume path writes
  // the saved copy back, so the first entry after a resume can tell.
  Private->BackFromS3 = TRUE;
  RETURN_STATUS Status = SaveLockBox(&mBootScriptPrivateLockBoxGuid, Private, sizeof(S3_BOOT_SCRIPT_PRIVATE));
  ASSERT_EFI_ERROR(Status);
  Status = SetLockBoxAttributes(&mBootScriptPrivateLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR(Status);
  Private->BackFromS3 = FALSE;
}

// SMM exit boot services and SMM legacy boot alike; only the first of them acts.
EFI_STATUS EFIAPI OnSmmBootTimeEnd(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  S3_BOOT_SCRIPT_PRIVATE *Private = mS3BootScriptTablePtr;
  if (Private == nullptr || Private->AtRuntime) {
    return EFI_SUCCESS;
  }

  Private->BootTimeLength = Private->TableLength + sizeof(BOOT_SCRIPT_TERMINATE);
  // Without a table there is no boot-time part to keep.
  if (Private->TableBase != 0) {
    SaveBootTimeScriptToLockBox();
  }
  Private->AtRuntime = TRUE;
  SavePrivateDataToLockBox();
  return EFI_SUCCESS;
}

RETURN_STATUS EFIAPI S3BootScriptLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  BOOLEAN InSmm = FALSE;

  Status = gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status) || SmmBase2 == nullptr) {
    SmmBase2 = nullptr;
  } else {
    // A refused question is no answer, whatever the firmware left in the BOOLEAN: the
    // instance takes the DXE role.
    Status = SmmBase2->InSmm(SmmBase2, &InSmm);
    if (EFI_ERROR(Status)) {
      InSmm = FALSE;
    }
  }

  if (!InSmm) {
    UINT64 PrivateData = LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateDataPtr);
    if (PrivateData == 0) {
      EFI_PHYSICAL_ADDRESS Address = BOOT_SCRIPT_MAX_ADDRESS;
      Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Address);
      ASSERT_EFI_ERROR(Status);
      if (EFI_ERROR(Status) || Address == 0) {
        // No record: nothing is published, no notification is made, and every entry
        // point of this instance refuses (mS3BootScriptTablePtr stays NULL).
        return RETURN_SUCCESS;
      }
      mPrivateDataAllocated = TRUE;
      Status = LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateDataPtr, Address);
      ASSERT_EFI_ERROR(Status);
      ZeroMem((VOID *)(UINTN)Address, sizeof(S3_BOOT_SCRIPT_PRIVATE));
      // The record is in place before the event is made: its first run already finds the
      // ready-to-lock protocol if that was installed before this module started.
      mS3BootScriptTablePtr = (S3_BOOT_SCRIPT_PRIVATE *)(UINTN)Address;

      VOID *Registration = nullptr;
      mEventDxeSmmReadyToLock = EfiCreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                                             OnDxeSmmReadyToLock, nullptr, &Registration);
      ASSERT(mEventDxeSmmReadyToLock != NULL);
      PrivateData = Address;
    }
    mS3BootScriptTablePtr = (S3_BOOT_SCRIPT_PRIVATE *)(UINTN)PrivateData;
    if (SmmBase2 == nullptr) {
      return RETURN_SUCCESS;
    }
  }

  // A record this instance made stays its record even if publishing it failed.
  UINT64 Published = LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateDataPtr);
  if (Published != 0 || !mPrivateDataAllocated) {
    mS3BootScriptTablePtr = (S3_BOOT_SCRIPT_PRIVATE *)(UINTN)Published;
  }
  ASSERT(mS3BootScriptTablePtr != NULL);

  Status = gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase2);
  if (EFI_ERROR(Status) || SmmBase2 == nullptr) {
    return RETURN_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status) || Smst == nullptr) {
    // Outside SMM: a DXE instance ends here.
    return RETURN_SUCCESS;
  }
  mSmmSystemTable = Smst;

  if (mS3BootScriptTablePtr == nullptr) {
    // In SMM without a record made by a DXE instance there is nothing to copy; this
    // instance registers nothing and refuses every entry.
    return RETURN_SUCCESS;
  }

  UINT64 SmmData = LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateSmmDataPtr);
  if (SmmData == 0) {
    VOID *Buffer = nullptr;
    Status = mSmmSystemTable->SmmAllocatePool(EfiRuntimeServicesData, sizeof(S3_BOOT_SCRIPT_PRIVATE), &Buffer);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status) || Buffer == nullptr) {
      // No SMM copy: no SMM notification either, so this instance stays on the shared
      // record, and after the lock its entries are refused like a DXE instance's.
      return RETURN_SUCCESS;
    }
    mSmmCopyAllocated = TRUE;
    Status = LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateSmmDataPtr,
                            (UINT64)(UINTN)Buffer);
    ASSERT_EFI_ERROR(Status);
    ZeroMem(Buffer, sizeof(S3_BOOT_SCRIPT_PRIVATE));

    Status = mSmmSystemTable->SmmRegisterProtocolNotify(&gEdkiiSmmExitBootServicesProtocolGuid, OnSmmBootTimeEnd,
                                                        &mSmmExitBootServicesRegistration);
    ASSERT_EFI_ERROR(Status);
    Status = mSmmSystemTable->SmmRegisterProtocolNotify(&gEdkiiSmmLegacyBootProtocolGuid, OnSmmBootTimeEnd,
                                                        &mSmmLegacyBootRegistration);
    ASSERT_EFI_ERROR(Status);
    SmmData = (UINT64)(UINTN)Buffer;
  }
  mS3BootScriptSmmCopyPtr = (S3_BOOT_SCRIPT_PRIVATE *)(UINTN)SmmData;

  Status = mSmmSystemTable->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                                      &mSmmReadyToLockRegistration);
  ASSERT_EFI_ERROR(Status);
  return RETURN_SUCCESS;
}

static VOID CancelSmmNotify(EFI_GUID *Guid, VOID **Registration) {
  if (*Registration == nullptr) {
    return;
  }
  EFI_STATUS Status = mSmmSystemTable->SmmRegisterProtocolNotify(Guid, nullptr, Registration);
  ASSERT_EFI_ERROR(Status);
  *Registration = nullptr;
}

RETURN_STATUS EFIAPI S3BootScriptLibDeinitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  DEBUG((DEBUG_INFO, "%a() in %a module\n", "S3BootScriptLibDeinitialize", VANTREL_MODULE_BASE_NAME));

  if (mEventDxeSmmReadyToLock != nullptr) {
    Status = gBS->CloseEvent(mEventDxeSmmReadyToLock);
    ASSERT_EFI_ERROR(Status);
    mEventDxeSmmReadyToLock = nullptr;
  }

  if (mSmmSystemTable != nullptr) {
    CancelSmmNotify(&gEdkiiSmmExitBootServicesProtocolGuid, &mSmmExitBootServicesRegistration);
    CancelSmmNotify(&gEdkiiSmmLegacyBootProtocolGuid, &mSmmLegacyBootRegistration);
    CancelSmmNotify(&gEfiSmmReadyToLockProtocolGuid, &mSmmReadyToLockRegistration);
  }

  if (mPrivateDataAllocated) {
    Status = gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)mS3BootScriptTablePtr, 1);
    ASSERT_EFI_ERROR(Status);
    Status = LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateDataPtr, 0);
    ASSERT_EFI_ERROR(Status);
    // The record is gone: nothing of this instance may reach it again.
    mPrivateDataAllocated = FALSE;
    mS3BootScriptTablePtr = nullptr;
  }

  if (mSmmSystemTable != nullptr && mSmmCopyAllocated) {
    Status = mSmmSystemTable->SmmFreePool(mS3BootScriptSmmCopyPtr);
    ASSERT_EFI_ERROR(Status);
    Status = LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PcdS3BootScriptTablePrivateSmmDataPtr, 0);
    ASSERT_EFI_ERROR(Status);
    if (mS3BootScriptTablePtr == mS3BootScriptSmmCopyPtr) {
      mS3BootScriptTablePtr = nullptr;
    }
    mSmmCopyAllocated = FALSE;
    mS3BootScriptSmmCopyPtr = nullptr;
  }

  return RETURN_SUCCESS;
}
