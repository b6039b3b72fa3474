// Status code reporting through the status code runtime protocol. The record handed to the
// protocol is the 20-byte EFI_STATUS_CODE_DATA header with the caller's extended data
// behind it. At TPL_NOTIFY or below the record is built in pool; above that pool may not be
// used, so it is built in a buffer of 512 bytes on the stack.
//
// Nothing here asserts: an assertion is reported through this very function, so a failure
// here that asserted would come back here.
#include <Guids.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <VantrelBuildConfig.h>

#define STATUS_CODE_HIGH_TPL_BUFFER_SIZE 512
#define STATUS_CODE_HEADER_SIZE sizeof(EFI_STATUS_CODE_DATA)

// Reports nested deeper than this are dropped. A report can legitimately nest a few levels
// (a message from an interrupt during another report, the refusal message of an oversized
// report); anything deeper is a loop.
#define STATUS_CODE_MAX_NESTING 4

static EFI_STATUS_CODE_PROTOCOL *mStatusCodeProtocol = nullptr;
static UINTN mStatusCodeNesting = 0;

static BOOLEAN ReportStatusCodeKindEnabled(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED) != 0 ? TRUE : FALSE;
    case EFI_ERROR_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0 ? TRUE : FALSE;
    case EFI_DEBUG_CODE:
      return (PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0 ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

static EFI_STATUS ReportStatusCodeRecord(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                         CONST EFI_GUID *CallerId, CONST EFI_GUID *ExtendedDataGuid,
                                         CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  if (gBS == nullptr || gBS->AllocatePool == nullptr || gBS->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }

  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);

  // LocateProtocol may only be called at TPL_NOTIFY or below; above it a missing protocol
  // is looked for again by a later report.
  if (mStatusCodeProtocol == nullptr) {
    if (Tpl > TPL_NOTIFY) {
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS_CODE_PROTOCOL *Protocol = nullptr;
    EFI_STATUS Status = gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, (VOID **)&Protocol);
    if (EFI_ERROR(Status) || Protocol == nullptr || Protocol->ReportStatusCode == nullptr) {
      return EFI_UNSUPPORTED;
    }
    mStatusCodeProtocol = Protocol;
  }

  UINT64 HighTplBuffer[STATUS_CODE_HIGH_TPL_BUFFER_SIZE / sizeof(UINT64)];
  EFI_STATUS_CODE_DATA *Header;
  BOOLEAN FromPool = FALSE;
  if (Tpl <= TPL_NOTIFY) {
    VOID *Pool = nullptr;
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, STATUS_CODE_HEADER_SIZE + ExtendedDataSize, &Pool);
    if (EFI_ERROR(Status) || Pool == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Header = (EFI_STATUS_CODE_DATA *)Pool;
    FromPool = TRUE;
  } else {
    if (ExtendedDataSize > sizeof(HighTplBuffer) - STATUS_CODE_HEADER_SIZE) {
      DEBUG((DEBUG_ERROR, "Status code extended data is too large to be reported!\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    Header = (EFI_STATUS_CODE_DATA *)HighTplBuffer;
  }

  Header->HeaderSize = (UINT16)STATUS_CODE_HEADER_SIZE;
  Header->Size = (UINT16)ExtendedDataSize;
  CopyMem(&Header->Type, ExtendedDataGuid != nullptr ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid,
          sizeof(EFI_GUID));
  if (ExtendedDataSize != 0) {
    CopyMem((UINT8 *)Header + STATUS_CODE_HEADER_SIZE, ExtendedData, ExtendedDataSize);
  }

  EFI_STATUS Status = mStatusCodeProtocol->ReportStatusCode(Type, Value, Instance,
                                                             CallerId != nullptr ? CallerId : &gEfiCallerIdGuid, Header);
  if (FromPool) {
    gBS->FreePool(Header);
  }
  return Status;
}

EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId, CONST EFI_GUID *ExtendedDataGuid,
                                     CONST VOID *ExtendedData, UINTN ExtendedDataSize) {
  // The header's Size field is 16 bits wide; data it cannot describe is not reported.
  if ((ExtendedData == nullptr && ExtendedDataSize != 0) || ExtendedDataSize > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ReportStatusCodeKindEnabled(Type)) {
    return EFI_UNSUPPORTED;
  }
  if (mStatusCodeNesting >= STATUS_CODE_MAX_NESTING) {
    return EFI_ALREADY_STARTED;
  }
  mStatusCodeNesting++;
  EFI_STATUS Status = ReportStatusCodeRecord(Type, Value, Instance, CallerId, ExtendedDataGuid, ExtendedData,
                                             ExtendedDataSize);
  mStatusCodeNesting--;
  return Status;
}
