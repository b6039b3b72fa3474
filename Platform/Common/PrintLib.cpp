// ASCII formatting in the firmware print convention (not ANSI C):
//   %x %X   hexadecimal, upper case, 32 bits unless 'l'/'L' (64); %X also pads with zeros
//   %d %u   signed / unsigned decimal, 32 bits unless 'l'/'L'
//   %p      a pointer as 16 hexadecimal digits
//   %a %s   an ASCII / a UCS-2 string (UCS-2 shown by its low bytes); precision limits them
//   %c      one character      %g  an EFI_GUID *      %r  an EFI_STATUS as text   %%  '%'
//   flags '-' (left), '+' and ' ' (sign), '0' (zero pad); width and precision, either '*'
// A "\n" of the format is emitted as CR LF ("\r\n" stays CR LF). Output never passes
// BufferSize and is always NUL-terminated; the result is the characters written.
#include <Library/PrintLib.h>
#include <Uefi/Uefi.h>

namespace {

// Walks a format string once, emitting plain characters directly and turning each conversion into
// calls on small Put helpers. The helpers all write through PutChar into one PRINT_OUTPUT, so
// truncation is decided in a single place and they need no bounds checks of their own.
// AsciiVSPrint sets up that state, parses the modifiers, takes arguments from the list in format
// order and stores the NUL last. AsciiSPrint wraps it for variadic callers.
struct PRINT_OUTPUT {
  CHAR8 *Buffer;
  UINTN Limit;  // characters that fit, NUL excluded
  // Characters stored so far and the index of the next one. It never exceeds Limit, which leaves
  // room for the NUL at Buffer[Length].
  UINTN Length;
};

// Characters past the limit are dropped silently, so the final length is what was stored, not what
// the full text would have needed.
VOID PutChar(PRINT_OUTPUT *Output, CHAR8 Character) {
  if (Output->Length < Output->Limit) {
    Output->Buffer[Output->Length++] = Character;
  }
}

VOID PutRepeated(PRINT_OUTPUT *Output, CHAR8 Character, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    PutChar(Output, Character);
  }
}

struct STATUS_TEXT {
  EFI_STATUS Status;
  CONST CHAR8 *Text;
};

// Searched by exact value for %r. Errors carry the top bit, so an error and a warning with the
// same low number stay distinct.
CONST STATUS_TEXT mStatusText[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_VOLUME_FULL, "Volume Full"},
    {EFI_NO_MEDIA, "No Media"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_RESPONSE, "No Response"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_ICMP_ERROR, "ICMP Error"},
    {EFI_TFTP_ERROR, "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {EFI_CRC_ERROR, "CRC Error"},
    {EFI_END_OF_MEDIA, "End of Media"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
};

CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";
CONST CHAR8 mNullText[] = "<null string>";

// FLAG_PRECISION also steers the parser: once it is set, digits and '*' go to the precision
// instead of the width.
enum : UINT32 {
  FLAG_LEFT = 0x01,
  FLAG_PLUS = 0x02,
  FLAG_SPACE = 0x04,
  FLAG_ZERO = 0x08,
  FLAG_LONG = 0x10,
  FLAG_PRECISION = 0x20,
};

// One number: sign, precision (minimum digits), width with zeros or blanks, justification.
VOID PutNumber(PRINT_OUTPUT *Output, UINT64 Magnitude, BOOLEAN Negative, UINT32 Base, UINT32 Flags, UINTN Width,
               UINTN Precision) {
  // The largest UINT64 takes 20 decimal or 16 hexadecimal digits, so the two bases in use fit.
  CHAR8 Digits[24];
  UINTN DigitCount = 0;
  // Digits come out lowest first and are emitted backwards below: 0x1F is stored as 'F', '1'. The
  // body runs at least once, so zero prints as "0" even with a precision of 0.
  do {
    Digits[DigitCount++] = mHexDigits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0 && DigitCount < sizeof(Digits));

  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if ((Flags & FLAG_PLUS) != 0) {
    Sign = '+';
  } else if ((Flags & FLAG_SPACE) != 0) {
    Sign = ' ';
  }
  UINTN Zeros = 0;
  // A precision of 5 with the value 42 gives three extra zeros, "00042".
  if ((Flags & FLAG_PRECISION) != 0 && Precision > DigitCount) {
    Zeros = Precision - DigitCount;
  }
  UINTN Length = DigitCount + Zeros + (Sign != 0 ? 1 : 0);
  UINTN Pad = Width > Length ? Width - Length : 0;
  // Left justification or an explicit precision overrides zero padding; the pad is then blanks.
  BOOLEAN ZeroPad = (Flags & FLAG_ZERO) != 0 && (Flags & FLAG_LEFT) == 0 && (Flags & FLAG_PRECISION) == 0;

  if ((Flags & FLAG_LEFT) == 0 && !ZeroPad) {
    PutRepeated(Output, ' ', Pad);
  }
  // The sign goes after blank padding but before zero padding: "%06d" with -42 has Length 3 and
  // Pad 3 and prints "-00042".
  if (Sign != 0) {
    PutChar(Output, Sign);
  }
  if (ZeroPad) {
    PutRepeated(Output, '0', Pad);
  }
  PutRepeated(Output, '0', Zeros);
  while (DigitCount > 0) {
    PutChar(Output, Digits[--DigitCount]);
  }
  if ((Flags & FLAG_LEFT) != 0) {
    PutRepeated(Output, ' ', Pad);
  }
}

// A string of CharSize-byte characters, cut by the precision and padded to the width.
VOID PutString(PRINT_OUTPUT *Output, CONST VOID *String, UINTN CharSize, UINT32 Flags, UINTN Width, UINTN Precision) {
  CONST UINT8 *Bytes = (CONST UINT8 *)String;
  // The substitute text is ASCII, so CharSize must drop to 1 even for a UCS-2 conversion. Width
  // and precision still apply to it.
  if (Bytes == nullptr) {
    Bytes = (CONST UINT8 *)mNullText;
    CharSize = 1;
  }
  UINTN Length = 0;
  // The precision is tested before the character is read, so a string with a precision needs no
  // NUL within that many characters. A two-byte character ends the string only when both of its
  // bytes are zero.
  while (((Flags & FLAG_PRECISION) == 0 || Length < Precision) &&
         (Bytes[Length * CharSize] != 0 || (CharSize == 2 && Bytes[Length * CharSize + 1] != 0))) {
    Length++;
  }
  UINTN Pad = Width > Length ? Width - Length : 0;
  if ((Flags & FLAG_LEFT) == 0) {
    PutRepeated(Output, ' ', Pad);
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    PutChar(Output, (CHAR8)Bytes[Index * CharSize]);
  }
  if ((Flags & FLAG_LEFT) != 0) {
    PutRepeated(Output, ' ', Pad);
  }
}

// Exactly Digits digits, leading zeros included and higher bits dropped: 0x1A with 4 digits prints
// "001A".
VOID PutHex(PRINT_OUTPUT *Output, UINT64 Value, UINTN Digits) {
  while (Digits > 0) {
    Digits--;
    PutChar(Output, mHexDigits[(Value >> (4 * Digits)) & 0xF]);
  }
}

// Prints the 8-4-4-4-12 form, 36 characters. Data1 to Data3 print as numbers, Data4 byte by byte
// in memory order. Width, precision and flags have no effect here.
VOID PutGuid(PRINT_OUTPUT *Output, CONST EFI_GUID *Guid) {
  if (Guid == nullptr) {
    PutString(Output, nullptr, 1, 0, 0, 0);
    return;
  }
  PutHex(Output, Guid->Data1, 8);
  PutChar(Output, '-');
  PutHex(Output, Guid->Data2, 4);
  PutChar(Output, '-');
  PutHex(Output, Guid->Data3, 4);
  PutChar(Output, '-');
  PutHex(Output, Guid->Data4[0], 2);
  PutHex(Output, Guid->Data4[1], 2);
  PutChar(Output, '-');
  for (UINTN Index = 2; Index < 8; Index++) {
    PutHex(Output, Guid->Data4[Index], 2);
  }
}

}  // namespace

// The arguments must match the format in order and size, as nothing here can check them. A null
// buffer or zero size returns 0 with nothing written; a null format gives an empty string.
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker) {
  if (StartOfBuffer == nullptr || BufferSize == 0) {
    return 0;
  }
  // One byte is kept back for the NUL. The zero-size check above keeps this subtraction from
  // wrapping.
  PRINT_OUTPUT Output = {StartOfBuffer, BufferSize - 1, 0};
  if (FormatString == nullptr) {
    StartOfBuffer[0] = '\0';
    return 0;
  }

  for (CONST CHAR8 *Format = FormatString; *Format != '\0'; Format++) {
    if (*Format == '\n') {
      PutChar(&Output, '\r');
      PutChar(&Output, '\n');
      continue;
    }
    // Both characters are consumed together; otherwise the '\n' would be expanded on the next pass
    // and add a second CR.
    if (*Format == '\r' && Format[1] == '\n') {
      PutChar(&Output, '\r');
      PutChar(&Output, '\n');
      Format++;
      continue;
    }
    if (*Format != '%') {
      PutChar(&Output, *Format);
      continue;
    }

    UINT32 Flags = 0;
    UINTN Width = 0;
    UINTN Precision = 0;
    // Flags, width, precision and size, in any order as the convention allows.
    for (BOOLEAN Done = FALSE; !Done;) {
      // Advances before reading, so when the loop ends Format rests on the conversion character,
      // or on the NUL of an unfinished conversion.
      CHAR8 Character = *++Format;
      switch (Character) {
        case '-':
          Flags |= FLAG_LEFT;
          break;
        case '+':
          Flags |= FLAG_PLUS;
          break;
        case ' ':
          Flags |= FLAG_SPACE;
          break;
        case '0':
          // A '0' is a flag only before any width digit: in "%010d" the first sets FLAG_ZERO and
          // the second turns width 1 into 10.
          if ((Flags & FLAG_PRECISION) == 0 && Width == 0) {
            Flags |= FLAG_ZERO;
          } else if ((Flags & FLAG_PRECISION) != 0) {
            Precision = Precision * 10;
          } else {
            Width = Width * 10;
          }
          break;
        case '.':
          Flags |= FLAG_PRECISION;
          Precision = 0;
          break;
        case '*':
          // The value is taken from the arguments at this point, ahead of the one being converted,
          // and is read as unsigned.
          if ((Flags & FLAG_PRECISION) != 0) {
            Precision = VA_ARG(Marker, UINT32);
          } else {
            Width = VA_ARG(Marker, UINT32);
          }
          break;
        case 'l':
        case 'L':
          Flags |= FLAG_LONG;
          break;
        default:
          if (Character >= '1' && Character <= '9') {
            UINTN *Number = (Flags & FLAG_PRECISION) != 0 ? &Precision : &Width;
            *Number = *Number * 10 + (UINTN)(Character - '0');
          } else {
            Done = TRUE;
          }
          break;
      }
    }
    // Widths beyond any buffer only cost time; keep them bounded.
    if (Width > BufferSize) {
      Width = BufferSize;
    }
    if (Precision > BufferSize) {
      Precision = BufferSize;
    }

    switch (*Format) {
      case 'X':
        // Zeros fill only up to the width: 0x1F prints "1F" with "%X" and "001F" with "%4X".
        Flags |= FLAG_ZERO;
        [[fallthrough]];
      case 'x': {
        UINT64 Value = (Flags & FLAG_LONG) != 0 ? VA_ARG(Marker, UINT64) : VA_ARG(Marker, UINT32);
        PutNumber(&Output, Value, FALSE, 16, Flags & ~(UINT32)(FLAG_PLUS | FLAG_SPACE), Width, Precision);
        break;
      }
      case 'd':
      case 'i': {
        // The 32-bit argument is read as signed before widening, so 0xFFFFFFFF becomes -1 rather
        // than 4294967295.
        INT64 Value = (Flags & FLAG_LONG) != 0 ? VA_ARG(Marker, INT64) : (INT64)VA_ARG(Marker, INT32);
        // Negating in unsigned arithmetic also covers the most negative INT64, which has no
        // positive counterpart.
        UINT64 Magnitude = Value < 0 ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
        PutNumber(&Output, Magnitude, Value < 0, 10, Flags, Width, Precision);
        break;
      }
      case 'u': {
        UINT64 Value = (Flags & FLAG_LONG) != 0 ? VA_ARG(Marker, UINT64) : VA_ARG(Marker, UINT32);
        PutNumber(&Output, Value, FALSE, 10, Flags & ~(UINT32)(FLAG_PLUS | FLAG_SPACE), Width, Precision);
        break;
      }
      case 'p': {
        UINT64 Value = (UINT64)(UINTN)VA_ARG(Marker, VOID *);
        // The precision flag is cleared because it would switch off the zero padding that fills
        // the 16 digits.
        PutNumber(&Output, Value, FALSE, 16, (Flags | FLAG_ZERO) & ~(UINT32)FLAG_PRECISION, Width > 16 ? Width : 16, 0);
        break;
      }
      case 'a':
        PutString(&Output, VA_ARG(Marker, CONST CHAR8 *), 1, Flags, Width, Precision);
        break;
      case 's':
      case 'S':
        PutString(&Output, VA_ARG(Marker, CONST CHAR16 *), 2, Flags, Width, Precision);
        break;
      case 'c': {
        // The second element terminates the string for PutString. A zero character therefore has
        // length 0 and yields only padding.
        CHAR8 Character[2] = {(CHAR8)(VA_ARG(Marker, UINT32) & 0xFF), '\0'};
        PutString(&Output, Character, 1, Flags & ~(UINT32)FLAG_PRECISION, Width, 0);
        break;
      }
      case 'g':
        PutGuid(&Output, VA_ARG(Marker, CONST EFI_GUID *));
        break;
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        CONST CHAR8 *Text = nullptr;
        for (UINTN Index = 0; Index < ARRAY_SIZE(mStatusText); Index++) {
          if (mStatusText[Index].Status == Status) {
            Text = mStatusText[Index].Text;
            break;
          }
        }
        if (Text != nullptr) {
          PutString(&Output, Text, 1, Flags, Width, Precision);
        } else {
          // A status without a table entry prints as plain hexadecimal; only '-' and the width are
          // honoured.
          PutNumber(&Output, Status, FALSE, 16, Flags & FLAG_LEFT, Width, 0);
        }
        break;
      }
      case '%':
        PutChar(&Output, '%');
        break;
      // Stepping back lets the outer loop's increment land on the NUL again and stop there,
      // instead of moving past the end of the format.
      case '\0':
        // A lone '%' at the end: nothing more to format.
        Format--;
        break;
      default:
        // Unknown conversion: shown as written.
        PutChar(&Output, '%');
        // Flags and numbers already parsed are not reproduced: "%5q" prints "%q".
        PutChar(&Output, *Format);
        break;
    }
  }

  StartOfBuffer[Output.Length] = '\0';
  return Output.Length;
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Length;
}
