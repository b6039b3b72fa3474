// Base types of the UEFI and PI specifications for x86-64, shared by the driver (both
// builds) and the emulator. Binary layout is what firmware expects: natural alignment,
// UINTN 8 bytes, BOOLEAN 1 byte, CHAR16 a UCS-2 code unit.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The Microsoft x64 convention in both builds: on the image target it is the default, on
// the host every EFIAPI function and function pointer carries the attribute, so one
// system table serves the host-linked driver and the real image alike.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef char CHAR8;
typedef uint8_t BOOLEAN;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef char16_t CHAR16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef void VOID;

// Assertion texts are the expression after macro expansion, so these spellings are part of
// what a listener sees: ASSERT (FALSE) reads "((BOOLEAN)(0==1))" and a NULL test reads
// "((void *) 0)". In C++ that NULL only compares; assign and pass nullptr.
#define TRUE ((BOOLEAN)(1==1))
#define FALSE ((BOOLEAN)(0==1))
#undef NULL
#define NULL ((void *) 0)

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2, "UCS-2 code unit");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");

typedef UINTN EFI_STATUS;
typedef UINTN RETURN_STATUS;
typedef UINTN EFI_TPL;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
typedef EFI_GUID GUID;
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

// Variadic EFIAPI functions walk 8-byte argument slots in both builds.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_ms_va_copy(Dest, Start)
// BASE_LIST: a packed argument list of 8-byte slots, as debug records carry it.
typedef UINTN *BASE_LIST;

// ---- Status values --------------------------------------------------------------------
#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(Code) ((RETURN_STATUS)(MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((RETURN_STATUS)(Code))
#define RETURN_ERROR(Status) (((INTN)(RETURN_STATUS)(Status)) < 0)
#define EFI_ERROR(Status) RETURN_ERROR(Status)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)

// PI: DXE_ERROR(a) = bit 63 | bit 61 | a.
#define DXE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | 0x2000000000000000ULL | (Code)))
#define EFI_REQUEST_UNLOAD_IMAGE DXE_ERROR(1)
#define EFI_NOT_AVAILABLE_YET DXE_ERROR(2)

#define RETURN_SUCCESS EFI_SUCCESS
#define RETURN_INVALID_PARAMETER EFI_INVALID_PARAMETER
#define RETURN_UNSUPPORTED EFI_UNSUPPORTED
#define RETURN_BUFFER_TOO_SMALL EFI_BUFFER_TOO_SMALL
#define RETURN_NOT_FOUND EFI_NOT_FOUND
#define RETURN_OUT_OF_RESOURCES EFI_OUT_OF_RESOURCES
#define RETURN_NOT_STARTED EFI_NOT_STARTED
#define RETURN_ALREADY_STARTED EFI_ALREADY_STARTED

// ---- Task priority levels -------------------------------------------------------------
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_MASK 0xFFF
#define EFI_PAGE_SHIFT 12
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
