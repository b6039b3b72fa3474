// Reading a TOML input file with toml++ so that every complaint names the file, the line and
// the full key, as a user can find it in an editor:
//
//   board.toml:12: chipset.pm-base-register: 0x1FFFF does not fit 16 bits
//
// A TableReader takes the keys of one table one at a time; Finish() then refuses any key
// nobody took (a misspelt key is an error, never silently the default). Failures throw
// InputError, whose text is the whole one-line message.
//
//   toml::table root = Parse(text, file);                  // InputError on a syntax error
//   TableReader top(root, file, "");
//   if (auto chipset = top.Table("chipset")) {
//     std::uint64_t base = chipset->Unsigned("pm-base-register", 0x0501, 16);
//     chipset->Finish();
//   }
//   top.Finish();
#pragma once

// toml++ states its parser's expectations as assertions that some inputs break (a table
// header that begins with '=' reaches one), and where NDEBUG is defined it turns them into
// compiler assumptions: undefined behaviour on such a file. A file a user writes must get
// the parser's own error instead, so here its assertions check nothing, in every build.
// Include toml++ only through this header, so every file that parses agrees on that.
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
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vemu::tomlinput {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// toml++ 3.3 asks whether a character is whitespace at places any file reaches (after a
// value, after a line-ending backslash in a multi-line string), and for U+00A1-U+0499,
// U+2C5E-U+3057 and U+FB26-U+FEFE its answer runs into __builtin_unreachable(): undefined
// behaviour on a file with a "µ" or an "é" there. Those characters are handed to the parser
// moved to private-use code points it answers for (from U+F0000, U+F1000 and U+F2000), and
// moved back in every string taken from it. A file that holds those private-use characters
// itself is refused.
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

// Calls `map` with each well-formed UTF-8 character (other bytes are copied as they are,
// for the parser to refuse) and writes what it returns.
template <typename Map>
std::string Recode(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool good = n != 0 && i + n <= text.size();
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; good && k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!good || n == 1) {
      out += text[i];
      ++i;
      continue;
    }
    Put(out, map(c));
    i += n;
  }
  return out;
}

// The text as the parser gets it; the first private-use character it already holds, if any.
inline std::string ForParser(std::string_view text, char32_t* clash) {
  *clash = 0;
  return Recode(text, [clash](char32_t c) -> char32_t {
    for (const Range& r : kRanges) {
      if (c >= r.to && c <= r.to + (r.last - r.first) && *clash == 0) *clash = c;
    }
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

// "board.toml:3:7: syntax error: ..." from toml++'s own position and description.
inline std::string SyntaxError(const std::string& file, const toml::parse_error& error) {
  const auto& at = error.source().begin;
  return OneLine(file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": syntax error: " +
                 shield::FromParser(error.description()));
}

// Parses a whole file: its table, or InputError with the syntax error's line and column.
inline toml::table Parse(std::string_view text, const std::string& file) {
  char32_t clash = 0;
  const std::string shielded = shield::ForParser(text, &clash);
  if (clash != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%05X", static_cast<unsigned>(clash));
    std::string bytes;
    shield::Put(bytes, clash);
    const std::size_t at = text.find(bytes);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    throw InputError(OneLine(file) + ":" + std::to_string(line) + ": the private-use character " + code +
                     " is not read in these files");
  }
  // toml++ is configured without exceptions (vantrel_toml): the result says whether it parsed.
  toml::parse_result parsed = toml::parse(shielded, file);
  if (!parsed) throw InputError(SyntaxError(file, parsed.error()));
  return std::move(parsed).table();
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

class TableReader {
 public:
  // `path` is the table's full key ("machine.memory", "machine.memory.regions[2]"; "" for
  // the root). The table and the file name must outlive the reader.
  TableReader(const toml::table& table, const std::string& file, std::string path)
      : table_(table), file_(file), path_(std::move(path)) {}

  const std::string& file() const { return file_; }
  std::string Key(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  [[noreturn]] void Fail(const toml::node& node, const std::string& fullKey, const std::string& message) const {
    throw InputError(OneLine(file_ + ":" + std::to_string(node.source().begin.line) + ": " + fullKey + ": " + message));
  }
  [[noreturn]] void FailKey(std::string_view key, const toml::node& node, const std::string& message) const {
    Fail(node, Key(key), message);
  }
  // A complaint about the table as a whole (a key it lacks, keys that contradict).
  [[noreturn]] void FailTable(const std::string& message) const {
    throw InputError(OneLine(file_ + ":" + std::to_string(table_.source().begin.line) + ": " +
                             (path_.empty() ? "" : path_ + ": ") + message));
  }

  // The key's node, marked as taken; nullptr when the table lacks it.
  const toml::node* Take(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node != nullptr) taken_.insert(std::string(key));
    return node;
  }

  bool Bool(std::string_view key, bool fallback) {
    const toml::node* node = Take(key);
    if (node == nullptr) return fallback;
    if (!node->is_boolean()) FailKey(key, *node, "expected true or false, found " + TypeName(*node));
    return node->as_boolean()->get();
  }

  std::string String(std::string_view key, const std::string& fallback) {
    const toml::node* node = Take(key);
    if (node == nullptr) return fallback;
    return StringOf(*node, Key(key));
  }
  std::string StringOf(const toml::node& node, const std::string& fullKey) const {
    if (!node.is_string()) Fail(node, fullKey, "expected a string, found " + TypeName(node));
    return shield::FromParser(node.as_string()->get());
  }

  // An unsigned value of at most `bits` bits. TOML integers are signed 64-bit, so a value
  // above 0x7FFFFFFFFFFFFFFF is written as a string of hexadecimal digits, "0xFFFFFFFFFFFFFFFF".
  std::uint64_t Unsigned(std::string_view key, std::uint64_t fallback, unsigned bits) {
    const toml::node* node = Take(key);
    if (node == nullptr) return fallback;
    return UnsignedOf(*node, Key(key), bits);
  }
  std::uint64_t UnsignedOf(const toml::node& node, const std::string& fullKey, unsigned bits) const {
    std::uint64_t value = 0;
    std::string shown;
    if (node.is_integer()) {
      const auto& integer = *node.as_integer();
      shown = IntegerText(integer);
      if (integer.get() < 0) Fail(node, fullKey, shown + " is negative");
      value = static_cast<std::uint64_t>(integer.get());
    } else if (node.is_string() && bits == 64) {
      const std::string text = shield::FromParser(node.as_string()->get());
      shown = "\"" + text + "\"";
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string digits = hex ? text.substr(2) : text;
      if (!hex || digits.empty() || digits.size() > 16 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        Fail(node, fullKey,
             shown + " is no 64-bit value (a string holds one as hexadecimal digits, \"0xFFFFFFFFFFFFFFFF\")");
      }
      value = std::stoull(digits, nullptr, 16);
    } else {
      Fail(node, fullKey, "expected an integer, found " + TypeName(node));
    }
    if (bits < 64 && value >> bits != 0) Fail(node, fullKey, shown + " does not fit " + std::to_string(bits) + " bits");
    return value;
  }

  // The sub-table `key`, nullptr-like when absent.
  std::optional<TableReader> Table(std::string_view key) {
    const toml::node* node = Take(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_table()) FailKey(key, *node, "expected a table, found " + TypeName(*node));
    return TableReader(*node->as_table(), file_, Key(key));
  }

  const toml::array* Array(std::string_view key) {
    const toml::node* node = Take(key);
    if (node == nullptr) return nullptr;
    if (!node->is_array()) FailKey(key, *node, "expected an array, found " + TypeName(*node));
    return node->as_array();
  }
  // Element `index` of an array taken from `key`, which must be a table.
  TableReader Element(std::string_view key, const toml::array& array, std::size_t index) const {
    const std::string fullKey = Key(key) + "[" + std::to_string(index) + "]";
    const toml::node& node = *array.get(index);
    if (!node.is_table()) Fail(node, fullKey, "expected a table, found " + TypeName(node));
    return TableReader(*node.as_table(), file_, fullKey);
  }

  // Refuses the first key (by line) that nobody took.
  void Finish() const {
    const toml::node* first = nullptr;
    std::string firstKey;
    for (const auto& [key, node] : table_) {
      if (taken_.count(std::string(key.str())) != 0) continue;
      if (first == nullptr || node.source().begin.line < first->source().begin.line) {
        first = &node;
        firstKey = std::string(key.str());
      }
    }
    if (first != nullptr) Fail(*first, Key(shield::FromParser(firstKey)), "unknown key");
  }

 private:
  const toml::table& table_;
  const std::string& file_;
  std::string path_;
  std::set<std::string> taken_;
};

}  // namespace vemu::tomlinput
