// The one way the emulator hands a user's TOML file to toml++, for every reader (platform
// files, register programs), without exceptions: code built with -fno-exceptions includes
// this header, code that throws includes TomlInput.h on top of it. Every complaint is one
// line, compiler style, naming the file, the line and the full key:
//
//   board.toml:12: chipset.pm-base-register: 0x1FFFF does not fit 16 bits
//   prog.toml:3: syntax: Error while parsing key: expected bare key starting character (column 1)
//
//   tomlinput::Parsed parsed = tomlinput::ParseText(text, "prog.toml");
//   if (!parsed.table) return parsed.error;              // already in that form
//   ... tomlinput::ErrorLine(file, tomlinput::LineOf(node), "step[1].Width", "missing") ...
#pragma once

// toml++ states its parser's expectations as assertions that some inputs break (a table
// header that begins with '=' reaches one), and where NDEBUG is defined it turns them into
// compiler assumptions: undefined behaviour on such a file. A file a user writes must get
// the parser's own error instead, so here its assertions check nothing, in every build.
// Include toml++ only through this header, so every file that parses agrees on that (its
// functions are inline: two configurations in one program would be one arbitrary pick).
#ifdef NDEBUG
#define VEMU_TOML_NDEBUG_WAS_SET
#undef NDEBUG
#endif
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>
#ifdef VEMU_TOML_NDEBUG_WAS_SET
#define NDEBUG
#undef VEMU_TOML_NDEBUG_WAS_SET
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vemu::tomlinput {

// A message stays one line whatever the file holds: control characters it quotes (a line
// break in a string, the character toml++ "saw") are shown escaped, "\n", "\x01".
inline std::string OneLine(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "file:line: key: why", the form of every complaint about a file. An empty key (TOML
// allows "" = 1) shows as "".
inline std::string ErrorLine(const std::string& file, std::uint32_t line, const std::string& key,
                             const std::string& why) {
  return OneLine(file + ":" + std::to_string(line) + ": " + (key.empty() ? "\"\"" : key) + ": " + why);
}

// A node's line; the root table has none of its own, and what it lacks is named on line 1.
inline std::uint32_t LineOf(const toml::source_region& source) { return source.begin.line ? source.begin.line : 1; }
inline std::uint32_t LineOf(const toml::node& node) { return LineOf(node.source()); }
inline std::uint32_t LineOf(const toml::key& key) { return LineOf(key.source()); }

// toml++ 3.3 asks whether a character is whitespace at places any file reaches (after a
// value, after a line-ending backslash in a multi-line string), and for U+00A1-U+0499,
// U+2C5E-U+3057 and U+FB26-U+FEFE its answer runs into __builtin_unreachable(): undefined
// behaviour on a file with a "µ" or an "é" there. Those characters are handed to the parser
// moved to private-use code points it answers for (from U+F0000, U+F1000 and U+F2000), and
// moved back in every string taken from it. A file that holds those private-use characters
// itself is refused, and so is one that is not well-formed UTF-8 (toml++'s decoder could
// make such a character of it, past the shield).
namespace shield {
struct Range {
  char32_t first, last, to;
};
constexpr Range kRanges[] = {{0xA1, 0x499, 0xF0000}, {0x2C5E, 0x3057, 0xF1000}, {0xFB26, 0xFEFE, 0xF2000}};
constexpr char32_t kIdeographicSpace = 0x3000;  // whitespace to toml++, answered right: stays

inline void Put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 character at `text[i]` and the character; 0 where
// the bytes there are not one (overlong, a surrogate, past U+10FFFF, cut short).
inline std::size_t Decode(std::string_view text, std::size_t i, char32_t* c) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                         : 0;
  if (n == 0 || i + n > text.size()) return 0;
  char32_t cp = lead & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  const char32_t smallest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *c = cp;
  return n;
}

// Calls `map` with each well-formed UTF-8 character (other bytes are copied as they are)
// and writes what it returns.
template <typename Map>
std::string Recode(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = Decode(text, i, &c);
    if (n <= 1) {
      out += text[i];
      ++i;
      continue;
    }
    Put(out, map(c));
    i += n;
  }
  return out;
}

inline bool IsCarrier(char32_t c) {
  for (const Range& r : kRanges) {
    if (c >= r.to && c <= r.to + (r.last - r.first)) return true;
  }
  return false;
}

// The first \U escape in a basic string (one-line or multi-line) of `text` that writes a
// carrier, and its line; 0 when there is none. The parser would decode it into a carrier that
// FromParser then takes for a character of the file: "\U000F0001" would read as "\u00A2".
// Comments and literal strings hold no escapes; a file whose strings the scan loses track of
// is one the parser refuses anyway.
inline char32_t EscapedCarrier(std::string_view text, std::uint32_t* line) {
  enum class In { kCode, kComment, kBasic, kMultiBasic, kLiteral, kMultiLiteral } in = In::kCode;
  auto at = [&](std::size_t i, std::string_view s) { return i <= text.size() && text.substr(i, s.size()) == s; };
  *line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++*line;
      if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kCode;
      continue;
    }
    switch (in) {
      case In::kCode:
        if (c == '#') in = In::kComment;
        if (c == '"') in = at(i, R"(""")") ? In::kMultiBasic : In::kBasic;
        if (c == '\'') in = at(i, "'''") ? In::kMultiLiteral : In::kLiteral;
        if (in == In::kMultiBasic || in == In::kMultiLiteral) i += 2;
        break;
      case In::kComment:
        break;
      case In::kLiteral:
        if (c == '\'') in = In::kCode;
        break;
      case In::kMultiLiteral:
        if (at(i, "'''")) {
          while (at(i + 1, "'''")) ++i;  // up to two quotes of the string's own before the end
          i += 2;
          in = In::kCode;
        }
        break;
      case In::kBasic:
      case In::kMultiBasic:
        if (c == '\\' && i + 1 < text.size()) {
          if (text[i + 1] == 'U' && i + 10 <= text.size()) {
            const std::string_view digits = text.substr(i + 2, 8);
            if (digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
              const auto value = static_cast<char32_t>(std::stoul(std::string(digits), nullptr, 16));
              if (IsCarrier(value)) return value;
            }
          }
          if (text[i + 1] != '\n') ++i;  // the escaped character (a line break keeps its count)
        } else if (in == In::kBasic && c == '"') {
          in = In::kCode;
        } else if (in == In::kMultiBasic && at(i, R"(""")")) {
          while (at(i + 1, R"(""")")) ++i;
          i += 2;
          in = In::kCode;
        }
        break;
    }
  }
  return 0;
}

// What keeps `text` from the parser: "" when nothing does; else the reason, and its line.
inline std::string Refusal(std::string_view text, std::uint32_t* line) {
  *line = 1;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = Decode(text, i, &c);
    if (n == 0) return "malformed UTF-8 (a TOML file is UTF-8 text)";
    if (IsCarrier(c)) {
      char message[96];
      std::snprintf(message, sizeof message, "the private-use character U+%05X is not read in these files",
                    static_cast<unsigned>(c));
      return message;
    }
    *line += c == '\n';
    i += n;
  }
  if (const char32_t escaped = EscapedCarrier(text, line); escaped != 0) {
    char message[112];
    std::snprintf(message, sizeof message, "the private-use character U+%05X is not read in these files, escaped or not",
                  static_cast<unsigned>(escaped));
    return message;
  }
  *line = 1;
  return "";
}

// The text as the parser gets it (Refusal() found nothing in it).
inline std::string ForParser(std::string_view text) {
  return Recode(text, [](char32_t c) -> char32_t {
    for (const Range& r : kRanges) {
      if (c >= r.first && c <= r.last && c != kIdeographicSpace) return r.to + (c - r.first);
    }
    return c;
  });
}

// A string taken from the parser, as the file wrote it.
inline std::string FromParser(std::string_view text) {
  return Recode(text, [](char32_t c) -> char32_t {
    for (const Range& r : kRanges) {
      if (c >= r.to && c <= r.to + (r.last - r.first)) return r.first + (c - r.to);
    }
    return c;
  });
}
}  // namespace shield

// "board.toml:3: syntax: ... (column 7)" from toml++'s own position and description.
inline std::string SyntaxError(const std::string& file, const toml::parse_error& error) {
  const auto& at = error.source().begin;
  return ErrorLine(file, LineOf(error.source()), "syntax",
                   shield::FromParser(error.description()) + " (column " + std::to_string(at.column) + ")");
}

struct Parsed {
  std::optional<toml::table> table;
  std::string error;  // one line, ErrorLine's form; empty when `table` holds the file
};

// Parses a whole file behind the shield. Strings and keys taken from the table go through
// shield::FromParser.
inline Parsed ParseText(std::string_view text, const std::string& file) {
  Parsed out;
  std::uint32_t line = 1;
  if (std::string why = shield::Refusal(text, &line); !why.empty()) {
    out.error = ErrorLine(file, line, "syntax", why);
    return out;
  }
  // toml++ is configured without exceptions (vantrel_toml): the result says whether it parsed.
  toml::parse_result parsed = toml::parse(shield::ForParser(text), file);
  if (!parsed) {
    out.error = SyntaxError(file, parsed.error());
    return out;
  }
  out.table = std::move(parsed).table();
  return out;
}

inline std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time of day";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// An integer as the file wrote it: hexadecimal stays hexadecimal.
inline std::string IntegerText(const toml::value<std::int64_t>& value) {
  const std::int64_t v = value.get();
  if (v >= 0 && (value.flags() & toml::value_flags::format_as_hexadecimal) != toml::value_flags::none) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
  }
  return std::to_string(v);
}

}  // namespace vemu::tomlinput
