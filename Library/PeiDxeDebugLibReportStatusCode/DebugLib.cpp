// The debug interface: messages and assertions are packed, unformatted, into status code
// records; the platform's listeners format and show them. The work buffers are local to
// each call, so a message from an interrupt, or an assertion raised while a message is
// being packed, never disturbs an outer record.
#include <Guids.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <VantrelBuildConfig.h>

// Debug message work buffer: 4 spare bytes, EFI_DEBUG_INFO, twelve 8-byte argument slots,
// then the format area. The reported size counts from the start of the buffer, so the
// record travels with 4 bytes past the format's NUL; with the longest format those lie
// past 208 bytes, hence one more 8-byte word of room.
#define DEBUG_INFO_OFFSET 4
#define DEBUG_ARGUMENT_OFFSET 8
#define DEBUG_ARGUMENT_SLOTS 12
#define DEBUG_FORMAT_OFFSET (DEBUG_ARGUMENT_OFFSET + DEBUG_ARGUMENT_SLOTS * sizeof(UINT64))
#define DEBUG_WORK_BUFFER_SIZE (EFI_STATUS_CODE_DATA_MAX_SIZE + sizeof(UINT64))
#define DEBUG_FORMAT_AREA_SIZE (DEBUG_WORK_BUFFER_SIZE - DEBUG_FORMAT_OFFSET)
#define DEBUG_WORK_BUFFER_ROOM (DEBUG_WORK_BUFFER_SIZE + sizeof(UINT64))
static_assert(DEBUG_FORMAT_OFFSET == 104, "format area at work-buffer offset 104");
static_assert(DEBUG_FORMAT_AREA_SIZE == 104, "format area of 104 bytes");
static_assert(DEBUG_WORK_BUFFER_ROOM >= DEBUG_INFO_OFFSET + DEBUG_FORMAT_OFFSET + DEBUG_FORMAT_AREA_SIZE,
              "the 4 bytes past the longest format lie within the buffer");
// Behind the 20-byte status code header, the argument area starts 8-byte aligned again.
static_assert((sizeof(EFI_STATUS_CODE_DATA) + DEBUG_ARGUMENT_OFFSET - DEBUG_INFO_OFFSET) % 8 == 0,
              "argument slots 8-byte aligned in the status code data");

// Assertion record: DEBUG_ASSERT_HEADER (line at 20), then file name and description.
#define ASSERT_LINE_OFFSET 20
#define ASSERT_HEADER_SIZE 40

BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugPrintEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugCodeEnabled(VOID) {
  return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugPrintLevelEnabled(CONST UINTN ErrorLevel) {
  return (ErrorLevel & (UINTN)PcdFixedDebugPrintErrorLevel) != 0 ? TRUE : FALSE;
}

VOID EFIAPI DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  ASSERT(Format != NULL);
  if (Format == nullptr) {
    return;
  }
  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel()) == 0) {
    return;
  }

  UINTN FormatSize = AsciiStrSize(Format);
  UINTN TotalSize = DEBUG_FORMAT_OFFSET + FormatSize;
  if (TotalSize > DEBUG_WORK_BUFFER_SIZE) {
    return;
  }

  // Zero-filled so that the parts of the record that carry no information (high halves of
  // 32-bit slots, unused slots, the 4 trailing bytes) show no stack contents.
  UINT64 Buffer[DEBUG_WORK_BUFFER_ROOM / sizeof(UINT64)];
  ZeroMem(Buffer, sizeof(Buffer));
  UINT8 *Work = (UINT8 *)Buffer;
  EFI_DEBUG_INFO *DebugInfo = (EFI_DEBUG_INFO *)(Work + DEBUG_INFO_OFFSET);
  BASE_LIST BaseListMarker = (BASE_LIST)(Work + DEBUG_ARGUMENT_OFFSET);
  CHAR8 *FormatString = (CHAR8 *)(Work + DEBUG_FORMAT_OFFSET);

  DebugInfo->ErrorLevel = (UINT32)ErrorLevel;
  AsciiStrCpyS(FormatString, DEBUG_FORMAT_AREA_SIZE, Format);

  VA_LIST VaListMarker;
  VA_START(VaListMarker, Format);
  for (UINTN Index = 0; FormatString[Index] != '\0'; Index++) {
    if (FormatString[Index] != '%') {
      continue;
    }
    BOOLEAN Long = FALSE;
    for (Index++;; Index++) {
      CHAR8 Character = FormatString[Index];
      if (Character == '.' || Character == '-' || Character == '+' || Character == ' ' ||
          (Character >= '0' && Character <= '9')) {
        continue;
      }
      if (Character == 'L' || Character == 'l') {
        Long = TRUE;
        continue;
      }
      if (Character == '\0') {
        // A trailing '%': step back so that the outer walk ends at the NUL.
        Index--;
        break;
      }

      // Width and precision from '*', pointers and 64-bit values take a whole slot; 32-bit
      // values fill its low 4 bytes. Every slot used moves the argument cursor by one.
      BOOLEAN Packs = TRUE;
      BOOLEAN Whole = TRUE;
      if (Character == 'X' || Character == 'x' || Character == 'd' || Character == 'u') {
        Whole = Long;
      } else if (Character != '*' && Character != 'p' && Character != 's' && Character != 'S' && Character != 'a' &&
                 Character != 'g' && Character != 't' && Character != 'c' && Character != 'r') {
        Packs = FALSE;
      }
      if (Packs) {
        BaseListMarker++;
        if ((CHAR8 *)BaseListMarker > FormatString) {
          // A thirteenth slot would overwrite the format: the message cannot be sent.
          ASSERT((CHAR8 *)BaseListMarker <= FormatString);
          VA_END(VaListMarker);
          return;
        }
        UINTN Argument = VA_ARG(VaListMarker, UINTN);
        if (Whole) {
          BaseListMarker[-1] = Argument;
        } else {
          *(UINT32 *)&BaseListMarker[-1] = (UINT32)Argument;
        }
      }
      if (Character == '*') {
        continue;
      }
      break;
    }
  }
  VA_END(VaListMarker);

  if ((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0) {
    ReportStatusCodeEx(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED, 0, nullptr,
                       &gEfiStatusCodeDataTypeDebugGuid, DebugInfo, TotalSize);
  }
}

VOID EFIAPI DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  // A missing text is reported as an empty one.
  if (FileName == nullptr) {
    FileName = "";
  }
  if (Description == nullptr) {
    Description = "";
  }

  UINTN FileNameSize = AsciiStrSize(FileName);
  UINTN DescriptionSize = AsciiStrSize(Description);
  if (ASSERT_HEADER_SIZE + FileNameSize + DescriptionSize > EFI_STATUS_CODE_DATA_MAX_SIZE) {
    if (ASSERT_HEADER_SIZE + FileNameSize < EFI_STATUS_CODE_DATA_MAX_SIZE) {
      DescriptionSize = EFI_STATUS_CODE_DATA_MAX_SIZE - ASSERT_HEADER_SIZE - FileNameSize;
    } else {
      FileNameSize = EFI_STATUS_CODE_DATA_MAX_SIZE - ASSERT_HEADER_SIZE - 1;
      DescriptionSize = 1;
    }
  }

  UINT64 Buffer[EFI_STATUS_CODE_DATA_MAX_SIZE / sizeof(UINT64)];
  ZeroMem(Buffer, sizeof(Buffer));
  UINT8 *Record = (UINT8 *)Buffer;
  UINT32 Line = (UINT32)LineNumber;
  CopyMem(Record + ASSERT_LINE_OFFSET, &Line, sizeof(Line));

  CHAR8 *Text = (CHAR8 *)(Record + ASSERT_HEADER_SIZE);
  CopyMem(Text, FileName, FileNameSize);
  Text[FileNameSize - 1] = '\0';
  Text += FileNameSize;
  CopyMem(Text, Description, DescriptionSize);
  Text[DescriptionSize - 1] = '\0';

  if ((PcdReportStatusCodePropertyMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0) {
    ReportStatusCodeEx(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE,
                       0, nullptr, nullptr, Record, ASSERT_HEADER_SIZE + FileNameSize + DescriptionSize);
  }

  if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}
