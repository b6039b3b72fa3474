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
#include <string>

namespace vemu::cli {

struct TomlError {
  std::string file;
  std::uint32_t line = 0;
  std::string key;
  std::string message;

  std::string Text() const { return file + ":" + std::to_string(line) + ": " + key + ": " + message; }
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

}  // namespace vemu::cli
