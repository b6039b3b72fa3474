// The debug interface of every part of the driver. Messages and assertions leave the module
// as status code records (Library/PeiDxeDebugLibReportStatusCode); the macros test the
// build-time property mask before any argument is evaluated.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <VantrelBuildConfig.h>

#define DEBUG_INIT 0x00000001u
#define DEBUG_WARN 0x00000002u
#define DEBUG_LOAD 0x00000004u
#define DEBUG_FS 0x00000008u
#define DEBUG_POOL 0x00000010u
#define DEBUG_PAGE 0x00000020u
#define DEBUG_INFO 0x00000040u
#define DEBUG_DISPATCH 0x00000080u
#define DEBUG_VARIABLE 0x00000100u
#define DEBUG_BM 0x00000400u
#define DEBUG_BLKIO 0x00001000u
#define DEBUG_NET 0x00004000u
#define DEBUG_UNDI 0x00010000u
#define DEBUG_LOADFILE 0x00020000u
#define DEBUG_EVENT 0x00080000u
#define DEBUG_GCD 0x00100000u
#define DEBUG_CACHE 0x00200000u
#define DEBUG_VERBOSE 0x00400000u
#define DEBUG_ERROR 0x80000000u

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED 0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED 0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED 0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

VOID EFIAPI DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...);
VOID EFIAPI DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description);
BOOLEAN EFIAPI DebugAssertEnabled(VOID);
BOOLEAN EFIAPI DebugPrintEnabled(VOID);
BOOLEAN EFIAPI DebugCodeEnabled(VOID);
BOOLEAN EFIAPI DebugPrintLevelEnabled(CONST UINTN ErrorLevel);

// The two-level expansion makes the reported text the expression after macro expansion,
// so "gST != NULL" is reported as "gST != ((void *) 0)".
#define _ASSERT(Expression) DebugAssert(__FILE__, __LINE__, #Expression)

#define ASSERT(Expression)          \
  do {                              \
    if (DebugAssertEnabled()) {     \
      if (!(Expression)) {          \
        _ASSERT(Expression);        \
      }                             \
    }                               \
  } while (FALSE)

#define _DEBUG_PRINT(PrintLevel, ...)                 \
  do {                                                \
    if (DebugPrintLevelEnabled(PrintLevel)) {         \
      DebugPrint(PrintLevel, ##__VA_ARGS__);          \
    }                                                 \
  } while (FALSE)

#define _DEBUG(Expression) _DEBUG_PRINT Expression

// DEBUG ((Level, "format", args...)) with the double parentheses of the library class.
#define DEBUG(Expression)        \
  do {                           \
    if (DebugPrintEnabled()) {   \
      _DEBUG(Expression);        \
    }                            \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled()) {                                                        \
      if (EFI_ERROR(StatusParameter)) {                                                \
        DEBUG((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));   \
        DebugAssert(__FILE__, __LINE__, "!EFI_ERROR (Status)");                        \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)
