// An error in a TOML input file as the user reads it, compiler style:
//
//   programs/pmc.toml:14: step[3].Width: expected a width code 0-15 or a name ("32", "Fifo32")
//
// the file, the line of the offending value (or key), the key's path and what is wrong. A
// syntax error that toml++ reports carries its line and, for lack of a key, "syntax".
// (toml++ runs without exceptions here, as the whole emulator does: toml::parse returns a
// parse_result.)
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vemu::cli {

struct TomlError {
  std::string file;
  std::uint32_t line = 0;
  std::string key;
  std::string message;

  // One line whatever the file held: control characters the key or message quote from it
  // are shown escaped.
  // An empty key (TOML allows "" = 1) shows as "".
  std::string Text() const {
    return file + ":" + std::to_string(line) + ": " + (key.empty() ? "\"\"" : OneLine(key)) + ": " + OneLine(message);
  }

  static std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\n') {
        out += "\\n";
      } else if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out;
  }
};

// A document's root table has no line of its own: a key missing there is named on line 1.
inline std::uint32_t TomlLine(const toml::node& node) { return node.source().begin.line ? node.source().begin.line : 1; }
inline std::uint32_t TomlLine(const toml::key& key) { return key.source().begin.line ? key.source().begin.line : 1; }

// The emulator is built without exceptions: readers return a TomlError instead of throwing.
template <typename Where>
inline TomlError TomlErrorAt(const std::string& file, const Where& where, const std::string& key, std::string message) {
  return TomlError{file, TomlLine(where), key, std::move(message)};
}

inline TomlError TomlSyntaxError(const std::string& file, const toml::parse_error& error) {
  return TomlError{file, error.source().begin.line, "syntax", std::string(error.description())};
}

// toml++ 3.3 reaches __builtin_unreachable (undefined behaviour: anything may follow) when
// it asks whether one of the characters U+00A1-U+0499, U+2C5E-U+2FFF, U+3001-U+3057 and
// U+FB26-U+FEFE is whitespace (its table of non-ASCII spaces has no answer for them), and
// its decoder can turn malformed UTF-8 into such a character. Where it asks depends on how
// far a broken file gets, so a file that is not well-formed UTF-8 or holds one of those
// characters anywhere, comments and strings included, is refused before it is parsed, at
// the line of the first offending byte.
inline std::optional<TomlError> TomlUnsafeCharacter(const std::string& file, std::string_view text) {
  std::uint32_t line = 1;
  auto refuse = [&](const char* what) { return TomlError{file, line, "syntax", what}; };
  const char* const kMalformed = "malformed UTF-8 (a TOML file is UTF-8 text)";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      line += lead == '\n';
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > text.size()) return refuse(kMalformed);
    std::uint32_t cp = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return refuse(kMalformed);
      cp = (cp << 6) | (next & 0x3Fu);
    }
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return refuse(kMalformed);
    if ((cp >= 0x00A1 && cp <= 0x0499) || (cp >= 0x2C5E && cp <= 0x2FFF) || (cp >= 0x3001 && cp <= 0x3057) ||
        (cp >= 0xFB26 && cp <= 0xFEFE)) {
      char message[128];
      std::snprintf(message, sizeof message,
                    "the character U+%04X is one this program's TOML reader cannot take (U+00A1-U+0499, "
                    "U+2C5E-U+3057 and U+FB26-U+FEFE are refused, in comments and strings too)",
                    static_cast<unsigned>(cp));
      return TomlError{file, line, "syntax", message};
    }
    i += length;
  }

  return std::nullopt;
}


}  // namespace vemu::cli
