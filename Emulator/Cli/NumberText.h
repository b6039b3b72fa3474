// A whole number as a user writes one on the command line or in a file's string: decimal,
// 0x hexadecimal or 0 octal, as strtoull reads them, and nothing else ("12 ", "-1" and a
// value past 64 bits are not numbers).
//
//   ParseUnsignedText("0x501")  -> 0x501
//   ParseUnsignedText("lots")   -> nullopt
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace vemu::cli {

inline std::optional<std::uint64_t> ParseUnsignedText(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace vemu::cli
