/*
 * Turns a printf-like format and a record's 64-bit slots into one UTF-8 string. FormatDebugMessage
 * copies plain text through and, at a percent sign, gathers flags, width and precision into a Spec
 * until a conversion letter ends the loop. Values come from a SlotCursor in strict format order,
 * so a conversion that takes one slot too many or too few shifts those that follow. Numbers pass
 * through Digits, sometimes Group, and then EmitNumber, while text goes to Pad, with strings
 * shortened by Cut first. Addresses held in slots are read through the MemoryReader, and a failed
 * read leaves a placeholder in the output.
 */
#include "Protocols/DebugFormat.h"

#include <cstdio>
#include <cstring>

#include "Protocols/StatusNames.h"

namespace vemu {

namespace {

// What one conversion has collected between its percent sign and its letter; a fresh one is made
// for each percent sign. The has flags tell a field that was given as 0 from one that was not
// given, which matters for precision: "%.0a" prints nothing, "%a" the whole string.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool comma = false;
  bool longFlag = false;
  bool hasWidth = false;
  bool hasPrecision = false;
  std::size_t width = 0;
  std::size_t precision = 0;
};

// Hands out the slots one by one. Past the end the index stays put and further requests yield 0,
// so a short record still formats: %d prints 0 and %a prints "<null string>".
class SlotCursor {
 public:
  SlotCursor(const std::uint64_t* slots, std::size_t count) : slots_(slots), count_(count) {}
  // false when the record has no slot left; the value is then 0.
  bool Next(std::uint64_t& value) {
    if (index_ >= count_) {
      value = 0;
      missing_ = true;
      return false;
    }
    value = slots_[index_++];
    return true;
  }
  bool Missing() const { return missing_; }

 private:
  const std::uint64_t* slots_;
  std::size_t count_;
  std::size_t index_ = 0;
  bool missing_ = false;
};

// Clamping after each digit also keeps the running width small: the largest intermediate is 1024 *
// 10 + 9 = 10249, so a long run of digits cannot overflow.
std::size_t Clamp(std::uint64_t value) {
  return value > kMaxFieldWidth ? kMaxFieldWidth : static_cast<std::size_t>(value);
}

// Fills with spaces only; zero fill has to be in the body already, because it belongs between sign
// and digits. A body as long as the width or longer is written whole, never cut.
void Pad(std::string& out, const std::string& body, const Spec& spec) {
  const std::size_t width = spec.hasWidth ? spec.width : 0;
  if (body.size() >= width) {
    out += body;
    return;
  }
  if (spec.left) {
    out += body;
    out.append(width - body.size(), ' ');
  } else {
    out.append(width - body.size(), ' ');
    out += body;
  }
}

// Digits come out lowest first into the buffer and are then reversed. The do loop makes 0 print as
// "0" instead of nothing. A 64-bit value needs at most 20 characters in base 10 and 16 in base 16,
// the two bases used here.
std::string Digits(std::uint64_t value, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[32];
  std::size_t n = 0;
  do {
    buffer[n++] = set[value % base];
    value /= base;
  } while (value != 0);
  std::string text;
  while (n > 0) text.push_back(buffer[--n]);
  return text;
}

// A comma goes in wherever the number of digits still to come is a multiple of three: for
// "1234567" that is before index 1 (6 left) and index 4 (3 left), giving "1,234,567".
std::string Group(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Sign, zero fill and width for an integer whose digits are already made.
void EmitNumber(std::string& out, std::string digits, const char* sign, const Spec& spec) {
  // For numbers, precision is a minimum digit count: 7 with "%.3d" becomes "007". The sign is not
  // counted.
  if (spec.hasPrecision && digits.size() < spec.precision) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  std::string body = sign;
  const std::size_t width = spec.hasWidth ? spec.width : 0;
  // Zeros go after the sign: "%+08d" with 42 has a sign and two digits, so five zeros are added
  // for "+0000042". Left alignment turns zero fill off, and Pad then adds trailing spaces.
  if (spec.zero && !spec.left && body.size() + digits.size() < width) {
    body.append(width - body.size() - digits.size(), '0');
  }
  body += digits;
  Pad(out, body, spec);
}

// Stands in for data that could not be read, keeping the address visible in the log.
std::string BadPointer(std::uint64_t address) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "<bad pointer 0x%llX>",
                static_cast<unsigned long long>(address));
  return buffer;
}

// For strings, precision is a maximum length, the reverse of its role in EmitNumber. It applies to
// the placeholder texts too, as those have not been through the limited read.
std::string Cut(std::string text, const Spec& spec) {
  if (spec.hasPrecision && text.size() > spec.precision) text.resize(spec.precision);
  return text;
}

}  // namespace

// Joins surrogate pairs into one code point and replaces an unpaired surrogate by '?', since UTF-8
// has no valid form for it.
std::string Utf8FromUcs2(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment skips the second half, which would otherwise be seen as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = '?';
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three-byte form: 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The first three fields are stored little-endian and the last eight bytes in printing order, so
// leading bytes 78 56 34 12 print as 12345678. The cast on the fourth byte keeps a value of 0x80
// or more from being shifted into the sign bit of an int.
std::string FormatGuid(const std::uint8_t b[16]) {
  char buffer[40];
  const unsigned d1 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24;
  const unsigned d2 = b[4] | b[5] << 8;
  const unsigned d3 = b[6] | b[7] << 8;
  std::snprintf(buffer, sizeof(buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1,
                d2, d3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buffer;
}

std::string FormatDebugMessage(std::string_view format, const std::uint64_t* slots,
                               std::size_t slotCount, const MemoryReader& memory) {
  std::string out;
  SlotCursor args(slots, slotCount);
  std::size_t i = 0;
  // A NUL ends the format even when the view is longer, so a fixed-size buffer can be passed
  // whole.
  while (i < format.size() && format[i] != '\0') {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Remembers the percent sign, so that an unfinished or unknown conversion can be echoed with
    // its flags and digits.
    const std::size_t start = i++;
    Spec spec;
    bool inPrecision = false;
    bool done = false;
    // In the switch, a break without done set means a modifier was read and the scan goes on.
    while (!done) {
      if (i >= format.size() || format[i] == '\0') {
        // A conversion cut by the end of the format: nothing was packed for it.
        out.append(format.substr(start, i - start));
        break;
      }
      const char f = format[i++];
      std::uint64_t value = 0;
      switch (f) {
        case '-': spec.left = true; break;
        case '+': spec.plus = true; break;
        case ' ': spec.space = true; break;
        case ',': spec.comma = true; break;
        case 'l':
        case 'L': spec.longFlag = true; break;
        case '.':
          inPrecision = true;
          spec.hasPrecision = true;
          spec.precision = 0;
          break;
        case '*':
          // Takes its slot before the conversion takes its own: "%*d" with slots 8 and 42 prints
          // 42 in a field of eight.
          args.Next(value);
          if (inPrecision) {
            spec.precision = Clamp(value);
          } else {
            spec.hasWidth = true;
            spec.width = Clamp(value);
          }
          break;
        case '0':
          // A zero is a flag only before any width or precision: in "%08x" it asks for zero fill,
          // while in "%10d" it is the second digit of the width.
          if (!inPrecision && !spec.hasWidth) {
            spec.zero = true;
            break;
          }
          [[fallthrough]];
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
        case '9':
          if (inPrecision) {
            spec.precision = Clamp(spec.precision * 10 + (f - '0'));
          } else {
            spec.hasWidth = true;
            spec.width = Clamp(spec.width * 10 + (f - '0'));
          }
          break;
        case 'x':
        case 'X': {
          // The firmware print convention: both print A-F; 'X' also pads with zeros.
          args.Next(value);
          // Drops the upper half, which may hold sign extension: a slot of all ones prints
          // FFFFFFFF with %x and sixteen F digits with %lx.
          if (!spec.longFlag) value &= 0xFFFFFFFFULL;
          if (f == 'X') spec.zero = true;
          EmitNumber(out, Digits(value, 16, true), "", spec);
          done = true;
          break;
        }
        case 'd': {
          args.Next(value);
          // Without the long flag the low 32 bits are taken as signed, so 0xFFFFFFFF prints as -1
          // whatever the upper half holds.
          const std::int64_t v = spec.longFlag
                                     ? static_cast<std::int64_t>(value)
                                     : static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
          // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude
          // does not fit in a signed integer.
          const std::uint64_t magnitude =
              v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
          std::string digits = Digits(magnitude, 10, false);
          if (spec.comma) digits = Group(digits);
          EmitNumber(out, digits, v < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "", spec);
          done = true;
          break;
        }
        case 'u': {
          args.Next(value);
          if (!spec.longFlag) value &= 0xFFFFFFFFULL;
          std::string digits = Digits(value, 10, false);
          if (spec.comma) digits = Group(digits);
          EmitNumber(out, digits, "", spec);
          done = true;
          break;
        }
        case 'p': {
          args.Next(value);
          // Pointers keep all 64 bits without a long flag and default to sixteen digits: 0x500
          // prints as 0000000000000500.
          if (!spec.hasWidth) {
            spec.hasWidth = true;
            spec.width = 16;
          }
          spec.zero = true;
          EmitNumber(out, Digits(value, 16, true), "", spec);
          done = true;
          break;
        }
        case 'c': {
          args.Next(value);
          Pad(out, Utf8FromUcs2(std::u16string(1, static_cast<char16_t>(value & 0xFFFF))), spec);
          done = true;
          break;
        }
        case 'a': {
          args.Next(value);
          std::string text;
          if (value == 0) {
            text = "<null string>";
          } else {
            // Precision also limits the read, so "%.4a" can show a four-character field that has
            // no terminator.
            const std::size_t cap = spec.hasPrecision && spec.precision < kMaxFormattedString
                                        ? spec.precision
                                        : kMaxFormattedString;
            auto read = memory.ReadAscii(value, cap);
            text = read ? *read : BadPointer(value);
          }
          Pad(out, Cut(text, spec), spec);
          done = true;
          break;
        }
        case 's':
        case 'S': {
          args.Next(value);
          std::string text;
          if (value == 0) {
            text = "<null string>";
          } else {
            const std::size_t cap = spec.hasPrecision && spec.precision < kMaxFormattedString
                                        ? spec.precision
                                        : kMaxFormattedString;
            auto read = memory.ReadUcs2(value, cap);
            text = read ? Utf8FromUcs2(*read) : BadPointer(value);
          }
          Pad(out, Cut(text, spec), spec);
          done = true;
          break;
        }
        case 'g': {
          args.Next(value);
          std::uint8_t bytes[16];
          std::string text;
          if (value == 0) {
            text = "<null guid>";
          } else if (memory.ReadExact(value, bytes, sizeof(bytes))) {
            text = FormatGuid(bytes);
          } else {
            text = BadPointer(value);
          }
          Pad(out, text, spec);
          done = true;
          break;
        }
        case 't': {
          args.Next(value);
          std::uint8_t time[16];
          std::string text;
          if (value == 0) {
            text = "<null time>";
          } else if (memory.ReadExact(value, time, sizeof(time))) {
            char buffer[48];
            // The bytes follow EFI_TIME: year in 0 and 1, low byte first, then month, day, hour
            // and minute. E8 07 03 0F 0A 1E prints as "03/15/2024  10:30".
            std::snprintf(buffer, sizeof(buffer), "%02u/%02u/%04u  %02u:%02u", time[2], time[3],
                          static_cast<unsigned>(time[0] | time[1] << 8), time[4], time[5]);
            text = buffer;
          } else {
            text = BadPointer(value);
          }
          Pad(out, text, spec);
          done = true;
          break;
        }
        case 'r': {
          args.Next(value);
          // The status is passed at full width because UEFI marks errors in its top bit, which a
          // 32-bit mask would remove.
          Pad(out, EfiStatusText(static_cast<EFI_STATUS>(value)), spec);
          done = true;
          break;
        }
        case '%':
          out.push_back('%');
          done = true;
          break;
        default:
          // Not a conversion the packer knows: nothing was packed, show it as written.
          out.append(format.substr(start, i - start));
          done = true;
          break;
      }
    }
  }
  return out;
}

}  // namespace vemu
