// Status code runtime protocol and the status code records' common parts.
#pragma once
#include <Uefi/UefiBaseType.h>

// Defines how a driver reports progress, errors and debug text through the single ReportStatusCode
// call. The type word says what kind of report it is and how severe, the value word says which
// component and condition, and an optional EFI_STATUS_CODE_DATA record carries the details. Its
// Type GUID tells a listener how to read the bytes behind the header.
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}}
#define EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}}
#define EFI_STATUS_CODE_SPECIFIC_DATA_GUID {0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}}

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
// Severity shares the word with the type: EFI_ERROR_CODE | EFI_ERROR_MAJOR is 0x80000002, which
// the masks split into 0x02 and 0x80000000.
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000u
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
#define EFI_ERROR_UNRECOVERED 0x90000000u
#define EFI_ERROR_UNCONTAINED 0xA0000000u

#define EFI_SOFTWARE 0x03000000u
// The low 16 bits stay free for the condition, so adding EFI_SW_EC_ILLEGAL_SOFTWARE_STATE gives
// 0x03050007.
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000u)
#define EFI_DC_UNSPECIFIED 0x0u
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE 0x00000007u

#define EFI_STATUS_CODE_DATA_MAX_SIZE 200

// 20 bytes; the extended data starts at (UINT8 *)header + HeaderSize, never at a padded sizeof.
typedef struct {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA");

typedef struct {
  UINT32 ErrorLevel;
  // The BASE_LIST argument area and the format string follow.
} EFI_DEBUG_INFO;
static_assert(sizeof(EFI_DEBUG_INFO) == 4, "EFI_DEBUG_INFO");

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                    CONST EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8, "EFI_STATUS_CODE_PROTOCOL");
