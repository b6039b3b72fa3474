// GUID variables of the driver. Defined once in Platform/Common/Guids.cpp; the emulator
// builds its own copies from the same initialiser macros, since the real image has its own.
#pragma once
#include <Uefi/Uefi.h>

// A brace list works only as an initialiser, so a caller first builds an EFI_GUID from it, as
// fuzz_timer_hardware.cpp does to look up the published TSC frequency.
#define TSC_FREQUENCY_TABLE_GUID {0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}}
#define DEBUG_MESSAGE_CONFIG_GUID {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}}
#define VANTREL_FILE_GUID {0x90CB75DB, 0x71FC, 0x489D, {0xAA, 0xCF, 0x94, 0x34, 0x77, 0xEC, 0x72, 0x12}}
// PCD token numbers are unique only within their token space, so a lookup by GUID needs this value
// together with the number.
#define MMCFG_TOKEN_SPACE_GUID {0xFCDD2EFC, 0x6CA8, 0x4D0B, {0x9D, 0x00, 0x6F, 0x9C, 0xFA, 0x57, 0x8F, 0x98}}
#define MDE_MODULE_PKG_TOKEN_SPACE_GUID {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}}
// A lock box is found by its GUID alone, so these four must stay distinct; they have no extern
// below.
#define BOOT_SCRIPT_DATA_LOCK_BOX_GUID {0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}}
#define BOOT_SCRIPT_HEADER_LOCK_BOX_GUID {0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}}
#define BOOT_SCRIPT_BOOT_TIME_LOCK_BOX_GUID {0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}}
#define BOOT_SCRIPT_PRIVATE_LOCK_BOX_GUID {0x627EE2DA, 0x3BF9, 0x439B, {0x92, 0x9F, 0x2E, 0x0E, 0x6E, 0x9D, 0xBA, 0x62}}

// Not const, because boot services such as LocateProtocol take a plain EFI_GUID pointer.
extern EFI_GUID gEfiTimerArchProtocolGuid;
extern EFI_GUID gEfiCpuArchProtocolGuid;
extern EFI_GUID gEfiLegacy8259ProtocolGuid;
extern EFI_GUID gEfiPcdProtocolGuid;
extern EFI_GUID gEfiStatusCodeRuntimeProtocolGuid;
extern EFI_GUID gEfiStatusCodeDataTypeDebugGuid;
extern EFI_GUID gEfiStatusCodeSpecificDataGuid;
extern EFI_GUID gEfiDebugMaskProtocolGuid;
extern EFI_GUID gEfiHobListGuid;
// An event group for CreateEventEx, not a protocol to locate.
extern EFI_GUID gEfiEventExitBootServicesGuid;
extern EFI_GUID gEfiSmmBase2ProtocolGuid;
extern EFI_GUID gEfiSmmCommunicationProtocolGuid;
// Belongs to the DXE protocol database, while gEfiSmmReadyToLockProtocolGuid belongs to the SMM
// one.
extern EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid;
extern EFI_GUID gEfiSmmReadyToLockProtocolGuid;
extern EFI_GUID gEdkiiSmmExitBootServicesProtocolGuid;
extern EFI_GUID gEdkiiSmmLegacyBootProtocolGuid;
extern EFI_GUID gEfiSmmLockBoxCommunicationGuid;
extern EFI_GUID gTscFrequencyTableGuid;
extern EFI_GUID gDebugMessageConfigGuid;
extern EFI_GUID gEfiCallerIdGuid;  // this module's file GUID
extern EFI_GUID gMmcfgTokenSpaceGuid;
extern EFI_GUID gEfiMdeModulePkgTokenSpaceGuid;
