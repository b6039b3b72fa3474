// Build-time settings (fixed PCDs). Each can be overridden with -D by a build option, so
// tests can build the other paths; the defaults are the values of this build.
#pragma once

#ifndef VANTREL_DEBUG_PROPERTY_MASK
#define VANTREL_DEBUG_PROPERTY_MASK 0x07
#endif
#ifndef VANTREL_REPORT_STATUS_CODE_PROPERTY_MASK
#define VANTREL_REPORT_STATUS_CODE_PROPERTY_MASK 0x07
#endif
#ifndef VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL
#define VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL 0xFFFFFFFFu
#endif
#ifndef VANTREL_DEBUG_PRINT_ERROR_LEVEL
#define VANTREL_DEBUG_PRINT_ERROR_LEVEL 0x8800004Fu
#endif
#ifndef VANTREL_ACPI_IO_BASE_DEFAULT
#define VANTREL_ACPI_IO_BASE_DEFAULT 0x0500
#endif
#ifndef VANTREL_ECAM_BASE_ADDRESS
#define VANTREL_ECAM_BASE_ADDRESS 0x80000000ULL
#endif
#ifndef VANTREL_MMCFG_SEGMENT_COUNT
#define VANTREL_MMCFG_SEGMENT_COUNT 8
#endif
#ifndef VANTREL_DIRECT_ECAM_ACCESS
#define VANTREL_DIRECT_ECAM_ACCESS 0
#endif
#ifndef VANTREL_REGISTER_TRACE_ENABLE
#define VANTREL_REGISTER_TRACE_ENABLE 0
#endif
#ifndef VANTREL_REGISTER_S3_ENABLE
#define VANTREL_REGISTER_S3_ENABLE 1
#endif
#ifndef VANTREL_S3_RUNTIME_RESERVE_PAGES
#define VANTREL_S3_RUNTIME_RESERVE_PAGES 2
#endif
#ifndef VANTREL_S3_INITIAL_EXTRA_PAGES
#define VANTREL_S3_INITIAL_EXTRA_PAGES 4
#endif

#define PcdDebugPropertyMask ((UINT8)VANTREL_DEBUG_PROPERTY_MASK)
#define PcdReportStatusCodePropertyMask ((UINT8)VANTREL_REPORT_STATUS_CODE_PROPERTY_MASK)
#define PcdFixedDebugPrintErrorLevel ((UINT32)VANTREL_FIXED_DEBUG_PRINT_ERROR_LEVEL)
#define PcdDebugPrintErrorLevel ((UINT32)VANTREL_DEBUG_PRINT_ERROR_LEVEL)
#define PcdAcpiIoBaseDefault ((UINT16)VANTREL_ACPI_IO_BASE_DEFAULT)
#define PcdEcamBaseAddress ((UINT64)VANTREL_ECAM_BASE_ADDRESS)
#define PcdMmcfgSegmentCount ((UINT32)VANTREL_MMCFG_SEGMENT_COUNT)
#define PcdDirectEcamAccess ((BOOLEAN)VANTREL_DIRECT_ECAM_ACCESS)
#define PcdRegisterTraceEnable ((BOOLEAN)VANTREL_REGISTER_TRACE_ENABLE)
#define PcdRegisterS3Enable ((BOOLEAN)VANTREL_REGISTER_S3_ENABLE)
#define PcdS3BootScriptRuntimeTableReservePageNumber ((UINT16)VANTREL_S3_RUNTIME_RESERVE_PAGES)
#define PcdS3BootScriptInitialExtraPageNumber ((UINT16)VANTREL_S3_INITIAL_EXTRA_PAGES)

// Dynamic PCDs, read by token space and token number: each name stands for its token number.
#define PcdMmcfgTable 17
#define PcdS3BootScriptTablePrivateDataPtr 0x30000
#define PcdS3BootScriptTablePrivateSmmDataPtr 0x30001
// The same token numbers under the names the emulator's PCD database and the tests use.
#define PCD_TOKEN_MMCFG_TABLE PcdMmcfgTable
#define PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR PcdS3BootScriptTablePrivateDataPtr
#define PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR PcdS3BootScriptTablePrivateSmmDataPtr

#define VANTREL_MODULE_BASE_NAME "Vantrel"
