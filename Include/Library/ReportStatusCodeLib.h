#pragma once
#include <Uefi/Uefi.h>

#define REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED 0x00000001
#define REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED 0x00000002
#define REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED 0x00000004

// Puts the 20-byte EFI_STATUS_CODE_DATA header in front of ExtendedData and hands the record
// to the status code protocol (located on first use). A NULL CallerId becomes the module's
// file GUID, a NULL ExtendedDataGuid EFI_STATUS_CODE_SPECIFIC_DATA_GUID.
EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId, CONST EFI_GUID *ExtendedDataGuid,
                                     CONST VOID *ExtendedData, UINTN ExtendedDataSize);
