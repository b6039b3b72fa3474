// Reading a TOML input file with toml++ so that every complaint names the file, the line and
// the full key, as a user can find it in an editor (TomlParse.h: the form, the shield):
//
//   board.toml:12: chipset.pm-base-register: 0x1FFFF does not fit 16 bits
//
// A TableReader takes the keys of one table one at a time; Finish() then refuses any key
// nobody took (a misspelt key is an error, never silently the default). Failures throw
// InputError, whose text is the whole one-line message; readers catch it inside.
//
//   toml::table root = Parse(text, file);                  // InputError on a syntax error
//   TableReader top(root, file, "");
//   if (auto chipset = top.Table("chipset")) {
//     std::uint64_t base = chipset->Unsigned("pm-base-register", 0x0501, 16);
//     chipset->Finish();
//   }
//   top.Finish();
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "PlatformFile/TomlParse.h"

namespace vemu::tomlinput {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole file: its table, or InputError with the syntax error's line and column.
inline toml::table Parse(std::string_view text, const std::string& file) {
  Parsed parsed = ParseText(text, file);
  if (!parsed.table) throw InputError(parsed.error);
  return std::move(*parsed.table);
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
    throw InputError(ErrorLine(file_, LineOf(node), fullKey, message));
  }
  [[noreturn]] void FailKey(std::string_view key, const toml::node& node, const std::string& message) const {
    Fail(node, Key(key), message);
  }
  // A complaint about the table as a whole (a key it lacks, keys that contradict).
  [[noreturn]] void FailTable(const std::string& message) const {
    if (path_.empty()) throw InputError(OneLine(file_ + ":" + std::to_string(LineOf(table_)) + ": " + message));
    throw InputError(ErrorLine(file_, LineOf(table_), path_, message));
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
