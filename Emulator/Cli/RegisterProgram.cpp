/*
 * Turns the text of a TOML register program into a RegisterProgram of REGISTER_ADDRESS records, or
 * into one error line naming file, line and key. LoadRegisterProgram reads the file and hands its
 * text to ParseRegisterProgram, which runs the TOML reader and then a Parser over the resulting
 * table. The Parser checks the head keys, then takes the steps in file order. Each step settles
 * its operation and type first, because these decide which other keys are allowed. A failed check
 * stores its message and returns false, callers pass that false straight up, and so the first
 * failure ends the parse.
 */
#include "Cli/RegisterProgram.h"

#include <cctype>

#include "Cli/NumberText.h"
#include "PlatformFile/InputFile.h"
#include "PlatformFile/TomlParse.h"
#include "Protocols/StatusNames.h"

namespace vemu::cli {

// Consulted in Parser::Fail and Parser::Number. It is a global, so a value set here applies to
// later parses too until it is set back to kNone.
RegisterProgramParserMutant gRegisterProgramParserMutant = RegisterProgramParserMutant::kNone;

namespace {

using tomlinput::LineOf;
using tomlinput::TypeName;

// A string as the file wrote it (the reader's shield undone).
std::string Text(const toml::value<std::string>& value) { return tomlinput::shield::FromParser(value.get()); }

// Used only to compare keys for spelling hints. The cast matters: std::tolower is undefined for a
// negative char, which a non-ASCII byte can be.
std::string Lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string Hex(std::uint64_t value) {
  // The longest text is "0x", 16 digits and the terminator, 19 characters, so 24 never truncates.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

struct TypeSpelling {
  const char* name;
  unsigned type;
};
// Names match exactly, upper and lower case included. A type without a name here can still be
// given as an integer code, which Step accepts up to 255.
constexpr TypeSpelling kTypes[] = {
    {"Pcie", RegisterTypePcie},           {"RegisterTypePcie", RegisterTypePcie},
    {"PcieBlock", RegisterTypePcieBlock}, {"RegisterTypePcieBlock", RegisterTypePcieBlock},
    {"Csr", RegisterTypeCsr},             {"RegisterTypeCsr", RegisterTypeCsr},
};

// The width codes' names: "32" is code 2, "Fifo32" code 6, "Fill32" code 10; each also
// with the header's prefix ("RegisterWidth32", "RegisterWidthFifo32").
std::optional<unsigned> WidthByName(const std::string& text) {
  std::string name = text;
  // The prefix is 13 characters long. "RegisterWidthFifo32" becomes "Fifo32", then base 4 with
  // "32" left over, which is entry 2 of the sizes: 4 + 2 = code 6.
  if (name.rfind("RegisterWidth", 0) == 0) name = name.substr(13);
  unsigned base = 0;
  if (name.rfind("Fifo", 0) == 0) {
    base = RegisterWidthFifo8;
    name = name.substr(4);
  } else if (name.rfind("Fill", 0) == 0) {
    base = RegisterWidthFill8;
    name = name.substr(4);
  }
  const char* sizes[] = {"8", "16", "32", "64"};
  for (unsigned i = 0; i < 4; ++i) {
    // Adding the index relies on the codes of each family being consecutive in the order 8, 16,
    // 32, 64. A bare "Fifo" leaves an empty size, matches nothing and yields nullopt.
    if (name == sizes[i]) return base + i;
  }
  return std::nullopt;
}

// The keys of a step, by where they belong.
constexpr const char* kStepKeys[] = {"op", "name", "value", "and", "or", "expect", "expect-status"};
constexpr const char* kCommonFields[] = {"Type", "Width", "S3Record", "MmcfgOverride"};
// Count is listed for both Pcie types; KnownKeys turns it down for a single register. Offset is
// also in the Csr list, with a different range in Step.
constexpr const char* kPcieFields[] = {"Seg", "Bus", "Dev", "Func", "Offset", "Count"};
constexpr const char* kCsrFields[] = {"Socket", "BoxType", "BoxInst", "FuncBlk", "Offset"};

template <std::size_t N>
bool In(const char* const (&names)[N], std::string_view key) {
  for (const char* name : names) {
    if (key == name) return true;
  }
  return false;
}

// Serves one file. The helpers share index_ and type_ of the step being read, so Step must set
// both before it calls them.
class Parser {
 public:
  explicit Parser(const std::string& file) : file_(file) {}

  const std::string& error() const { return error_; }

  // Fills `program` as it goes. After a failure it still holds the path and the steps before the
  // bad one, which ParseRegisterProgram throws away.
  bool Program(const toml::table& root, RegisterProgram& program) {
    program.path = file_;
    // Unknown keys are looked for before the required ones, so a misspelt "steps" is reported at
    // its own line and not as a missing "step".
    for (auto&& [key, node] : root) {
      const std::string name = tomlinput::shield::FromParser(key.str());
      if (name != "format" && name != "version" && name != "step" && name != "description") {
        return Fail(key, name, "unknown key (a register program has format, version, description and [[step]] tables)");
      }
    }
    const std::string format = kRegisterProgramFormat;
    const toml::node* node = root.get("format");
    if (node == nullptr) return Fail(root, "format", "missing: a register program starts with format = \"" + format + "\"");
    if (!node->is_string() || node->as_string()->get() != format) {
      return Fail(*node, "format", "expected \"" + format + "\": this is not a register program");
    }
    node = root.get("version");
    if (node == nullptr) return Fail(root, "version", "missing: version = " + std::to_string(kRegisterProgramVersion));
    if (!node->is_integer()) return Fail(*node, "version", std::string("expected an integer, not ") + TypeName(*node));
    if (node->as_integer()->get() != kRegisterProgramVersion) {
      return Fail(*node, "version",
                  "version " + std::to_string(node->as_integer()->get()) + " is not known to this program (it reads version " +
                      std::to_string(kRegisterProgramVersion) + ")");
    }
    node = root.get("description");
    if (node != nullptr && !node->is_string()) {
      return Fail(*node, "description", std::string("expected a string, not ") + TypeName(*node));
    }
    node = root.get("step");
    if (node == nullptr) return Fail(root, "step", "no steps: add [[step]] tables, one per register access");
    const toml::array* list = node->as_array();
    // as_array gives null for another type, hence the order of the two tests. The check that every
    // element is a table is what allows as_table() to be dereferenced in the loop below.
    if (list == nullptr || !list->is_array_of_tables()) {
      return Fail(*node, "step", "expected [[step]] tables (an array of tables), not " + std::string(TypeName(*node)));
    }
    // Checked before any step is parsed: 4096 steps pass, 4097 are refused without building a
    // record.
    if (list->size() > kRegisterProgramMaxSteps) {
      return Fail(*node, "step",
                  std::to_string(list->size()) + " steps, more than the " + std::to_string(kRegisterProgramMaxSteps) +
                      " a program may have");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      RegisterStep step;
      // Steps count from 1 in messages, so an error in the first one names "step[1]".
      if (!Step(*(*list)[i].as_table(), i + 1, step)) return false;
      program.steps.push_back(std::move(step));
    }
    return true;
  }

 private:
  template <typename Where>
  bool Fail(const Where& where, const std::string& key, const std::string& message) {
    // `where` is whatever LineOf can place: the offending key or value, or the enclosing table
    // when a key is missing. The result is false in every case, so a caller can write `return
    // Fail(...)`.
    const bool lineZero = gRegisterProgramParserMutant == RegisterProgramParserMutant::kErrorsOnLineZero;
    error_ = tomlinput::ErrorLine(file_, lineZero ? 0 : LineOf(where), key, message);
    return false;
  }

  std::string Key(const std::string& field) const { return "step[" + std::to_string(index_) + "]." + field; }

  // A whole number from 0 to `max`: an integer, or a string for values past TOML's signed
  // 64 bits ("0xFFFFFFFFFFFFFFFF").
  bool Number(const toml::node& node, const std::string& field, std::uint64_t max, const std::string& what,
              std::uint64_t& value) {
    if (const auto* integer = node.as_integer()) {
      // The sign is tested before the cast: -1 would turn into 0xFFFFFFFFFFFFFFFF and pass as an
      // 8-byte value.
      if (integer->get() < 0) return Fail(node, Key(field), "expected " + what + ", not a negative number");
      value = static_cast<std::uint64_t>(integer->get());
    } else if (const auto* text = node.as_string()) {
      // Strings are not reserved for large values. Whatever number one holds goes through the same
      // range check below as an integer does.
      const auto number = ParseUnsignedText(Text(*text));
      if (!number) return Fail(node, Key(field), "expected " + what + ", not the string \"" + Text(*text) + "\"");
      value = *number;
    } else {
      return Fail(node, Key(field), "expected " + what + ", not " + TypeName(node));
    }
    if (value > max && gRegisterProgramParserMutant != RegisterProgramParserMutant::kValuesUnchecked) {
      return Fail(node, Key(field), Hex(value) + " is out of range: expected " + what);
    }
    return true;
  }

  // A field of the record; `fallback` when it may be left out.
  template <typename T>
  bool Field(const toml::table& step, const std::string& field, std::uint64_t max, const std::string& what,
             std::optional<std::uint64_t> fallback, T& out) {
    // The fallback is taken as it is, without the range check. The final cast to T loses nothing
    // as long as the caller passes a `max` that T can hold. `out` is written only on success.
    std::uint64_t value = fallback.value_or(0);
    const toml::node* node = step.get(field);
    if (node == nullptr && !fallback) return Fail(step, Key(field), "missing: " + what);
    if (node != nullptr && !Number(*node, field, max, what, value)) return false;
    out = static_cast<T>(value);
    return true;
  }

  // One element, or (where `list`) a list of them, each fitting `bytes`.
  bool Values(const toml::node& node, const std::string& field, unsigned bytes, bool list, const std::string& oneOnly,
              std::vector<std::uint64_t>& out) {
    // For 2 bytes this is (1 << 16) - 1 = 0xFFFF. Eight bytes need their own case, because
    // shifting a 64-bit value by 64 is undefined.
    const std::uint64_t max = bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
    const std::string what = "a value of " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " (0 to " + Hex(max) + ")";
    out.clear();
    std::uint64_t value = 0;
    if (const toml::array* array = node.as_array()) {
      // Where a list is not allowed, even an array with one element is refused.
      if (!list) return Fail(node, Key(field), "expected one value: " + oneOnly);
      // Step stores the number of values in the 16-bit Count of a run, so a longer list would be
      // cut there.
      if (array->size() > 0xFFFF) return Fail(node, Key(field), "more than 65535 values: Count is 16 bits");
      for (std::size_t i = 0; i < array->size(); ++i) {
        // Elements count from 0, unlike steps: the first value of the second step is
        // "step[2].value[0]". An empty array passes and leaves `out` empty.
        if (!Number((*array)[i], field + "[" + std::to_string(i) + "]", max, what, value)) return false;
        out.push_back(value);
      }
      return true;
    }
    if (!Number(node, field, max, what, value)) return false;
    out.push_back(value);
    return true;
  }

  // Only for messages; a code without a view reads "a type-7".
  std::string ViewName() const {
    if (type_ == RegisterTypeCsr) return "a Csr";
    if (type_ == RegisterTypePcie) return "a Pcie";
    if (type_ == RegisterTypePcieBlock) return "a PcieBlock";
    return "a type-" + std::to_string(type_);
  }

  // Every key of the step is known and belongs to its operation's and type's view.
  bool KnownKeys(const toml::table& step) {
    // Relies on type_ being that of this very step. For a code that is none of the three types,
    // the fields of both views are refused.
    const bool pcie = type_ == RegisterTypePcie || type_ == RegisterTypePcieBlock;
    for (auto&& [key, node] : step) {
      const std::string name = tomlinput::shield::FromParser(key.str());
      if (In(kStepKeys, name) || In(kCommonFields, name)) continue;
      if (pcie && In(kPcieFields, name)) {
        // Count is in the Pcie list, so a single register gets this more helpful message in place
        // of "unknown key".
        if (name == "Count" && type_ != RegisterTypePcieBlock) {
          return Fail(key, Key(name), "Count belongs to runs: Type = \"PcieBlock\"");
        }
        continue;
      }
      if (type_ == RegisterTypeCsr && In(kCsrFields, name)) continue;
      // A field of the other view, such as Bus in a Csr step, is a real name in the wrong place,
      // so it is reported before any spelling hint is sought.
      if (In(kPcieFields, name) || In(kCsrFields, name)) return Fail(key, Key(name), "not a field of " + ViewName() + " record");
      std::string hint;
      // The hints catch differences of case only: "bus" suggests Bus, "buss" suggests nothing. A
      // later match replaces an earlier one; Offset, found in two lists, gives the same text both
      // times.
      for (const char* known : kStepKeys) {
        if (Lower(known) == Lower(name)) hint = std::string(" (did you mean ") + known + "?)";
      }
      for (const char* known : kCommonFields) {
        if (Lower(known) == Lower(name)) hint = std::string(" (did you mean ") + known + "? record fields are spelled as in REGISTER_ADDRESS)";
      }
      for (const char* known : kPcieFields) {
        if (Lower(known) == Lower(name)) hint = std::string(" (did you mean ") + known + "? record fields are spelled as in REGISTER_ADDRESS)";
      }
      for (const char* known : kCsrFields) {
        if (Lower(known) == Lower(name)) hint = std::string(" (did you mean ") + known + "? record fields are spelled as in REGISTER_ADDRESS)";
      }
      return Fail(key, Key(name), "unknown key" + hint);
    }
    return true;
  }

  // True when the key is absent, so Step can chain several refusals with ||.
  bool Refuse(const toml::table& step, const char* key, const char* why) {
    if (const toml::node* node = step.get(key)) return Fail(*node, Key(key), why);
    return true;
  }

  bool Count(const toml::table& step, REGISTER_ADDRESS& r, const char* missing) {
    const toml::node* count = step.get("Count");
    // `missing` decides what absence means: null makes Count optional and leaves the record's
    // value alone, a text makes it an error. A Count of 0 is accepted.
    if (count == nullptr) return missing == nullptr || Fail(step, Key("Count"), std::string("missing: ") + missing);
    std::uint64_t n = 0;
    if (!Number(*count, "Count", 0xFFFF, "a count 0-65535", n)) return false;
    r.PcieBlock.Count = static_cast<UINT16>(n);
    return true;
  }

  // Writes into `out` while it checks, so `out` is complete only when the result is true. The
  // record must start zeroed, since fields that are left out are not written.
  bool Step(const toml::table& step, std::size_t index, RegisterStep& out) {
    index_ = index;
    out.line = LineOf(step);

    // The operation and the record's type decide which keys belong.
    const toml::node* op = step.get("op");
    if (op == nullptr) return Fail(step, Key("op"), "missing: \"read\", \"write\" or \"modify\"");
    // An op that is not a string becomes "" and falls through to the same error as an unknown
    // word.
    const std::string opText = op->is_string() ? Text(*op->as_string()) : "";
    if (opText == "read") {
      out.op = RegisterOp::kRead;
    } else if (opText == "write") {
      out.op = RegisterOp::kWrite;
    } else if (opText == "modify") {
      out.op = RegisterOp::kModify;
    } else {
      return Fail(*op, Key("op"), "expected \"read\", \"write\" or \"modify\"");
    }
    const toml::node* type = step.get("Type");
    if (type == nullptr) return Fail(step, Key("Type"), "missing: \"Pcie\", \"PcieBlock\" or \"Csr\" (or the type code)");
    if (const auto* text = type->as_string()) {
      bool found = false;
      for (const TypeSpelling& t : kTypes) {
        if (Text(*text) == t.name) type_ = t.type, found = true;
      }
      if (!found) return Fail(*type, Key("Type"), "unknown type \"" + Text(*text) + "\": \"Pcie\", \"PcieBlock\" or \"Csr\"");
    } else {
      std::uint64_t code = 0;
      // Strings were handled above as names, so Type = "1" is an unknown type while Type = 1 is a
      // code.
      if (!Number(*type, "Type", 0xFF, "\"Pcie\", \"PcieBlock\", \"Csr\" or a type code 0-255", code)) return false;
      type_ = static_cast<unsigned>(code);
    }
    // Before any field is read, so that "bus" is reported with its hint and not as a missing Bus.
    if (!KnownKeys(step)) return false;

    REGISTER_ADDRESS& r = out.record;
    r.Type = type_;
    const toml::node* width = step.get("Width");
    if (width == nullptr) return Fail(step, Key("Width"), "missing: a width code 0-15 or a name (\"8\", \"32\", \"Fifo32\", \"Fill64\")");
    unsigned code = 0;
    if (const auto* text = width->as_string()) {
      // A string is a name and an integer is a code, and the two differ: Width = "8" is code 0, a
      // plain 8-bit access, whereas Width = 8 is the 8-bit fill.
      const auto byName = WidthByName(Text(*text));
      if (!byName) {
        return Fail(*width, Key("Width"), "unknown width \"" + Text(*text) +
                                              "\": \"8\", \"16\", \"32\", \"64\", \"Fifo8\" ... \"Fill64\", or the code 0-15 as an integer");
      }
      code = *byName;
    } else if (!Field(step, "Width", 15, "a width code 0-15 (2 is 32-bit; names: \"32\", \"Fifo32\", \"Fill32\")", std::nullopt, code)) {
      return false;
    }
    r.Width = code;
    if (const toml::node* s3 = step.get("S3Record")) {
      if (!s3->is_boolean()) return Fail(*s3, Key("S3Record"), std::string("expected true or false, not ") + TypeName(*s3));
      r.S3Record = s3->as_boolean()->get() ? 1 : 0;
    }
    if (const toml::node* mmcfg = step.get("MmcfgOverride")) {
      // Only the flag is set here and the record keeps 0, because the table's address is known
      // only on the running platform. Other strings go to Field, which still takes a number such
      // as "0x80000000".
      if (mmcfg->is_string() && Text(*mmcfg->as_string()) == "pcd") {
        out.overridePcd = true;
      } else if (!Field(step, "MmcfgOverride", 0xFFFFFFFFu,
                        "0, the physical address of an MMCFG table below 4 GiB, or \"pcd\"", std::nullopt, r.MmcfgOverride)) {
        return false;
      }
    }

    // A type code outside the three takes neither branch. KnownKeys has refused address fields for
    // it, so they stay zero in the record.
    if (type_ == RegisterTypePcie || type_ == RegisterTypePcieBlock) {
      // These four pass through locals and reach the record together, once all are in range; a
      // bit-field could not be bound to the reference that Field writes to. Seg alone has a
      // fallback, segment 0.
      UINT32 bus = 0, dev = 0, func = 0, offset = 0;
      if (!Field(step, "Seg", 0xFFFF, "a segment number 0-65535", 0, r.Pcie.Seg) ||
          !Field(step, "Bus", 0xFF, "a bus number 0-255", std::nullopt, bus) ||
          !Field(step, "Dev", 31, "a device number 0-31", std::nullopt, dev) ||
          !Field(step, "Func", 7, "a function number 0-7", std::nullopt, func) ||
          !Field(step, "Offset", 0xFFF, "a register offset 0-0xFFF in the function's 4 KiB", std::nullopt, offset)) {
        return false;
      }
      r.Pcie.Bus = bus, r.Pcie.Dev = dev, r.Pcie.Func = func, r.Pcie.Offset = offset;
    } else if (type_ == RegisterTypeCsr) {
      if (!Field(step, "Socket", 0xFF, "a socket number 0-255", std::nullopt, r.Csr.Socket) ||
          !Field(step, "BoxType", 0xFF, "a box type 0-19 (the field holds 0-255)", std::nullopt, r.Csr.BoxType) ||
          !Field(step, "BoxInst", 0xFF, "a box instance 0-255", std::nullopt, r.Csr.BoxInst) ||
          !Field(step, "FuncBlk", 0xFF, "a function block 0-255", std::nullopt, r.Csr.FuncBlk) ||
          !Field(step, "Offset", 0xFFFF, "a register offset 0-0xFFFF (bits 0-11 significant)", std::nullopt, r.Csr.Offset)) {
        return false;
      }
    }

    if (const toml::node* name = step.get("name")) {
      if (!name->is_string()) return Fail(*name, Key("name"), std::string("expected a string, not ") + TypeName(*name));
      out.name = Text(*name->as_string());
      // The size counts bytes, so a name with multi-byte UTF-8 characters reaches the limit
      // earlier.
      if (out.name.size() > 64) return Fail(*name, Key("name"), "longer than 64 characters");
      for (char c : out.name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(*name, Key("name"), "holds a control character");
      }
    }
    if (const toml::node* status = step.get("expect-status")) {
      const auto parsed = status->is_string() ? ParseEfiStatus(Text(*status->as_string())) : std::nullopt;
      if (!parsed) return Fail(*status, Key("expect-status"), "expected a status name, e.g. \"EFI_SUCCESS\" or \"EFI_UNSUPPORTED\"");
      out.expectStatus = *parsed;
    }

    // The low two bits give the size in every family: "Fill32" is code 10, 10 & 3 = 2, so 4 bytes.
    // The values, masks and expected elements below are all held to this size.
    const unsigned bytes = RegisterElementBytes(code);
    const bool run = type_ == RegisterTypePcieBlock;
    // A fill width counts as a fill only on a PcieBlock; on other types the step still takes
    // exactly one value.
    const bool fill = run && RegisterWidthIsFill(code);
    const char* const oneOnly = run ? "a fill run (Width \"Fill8\" to \"Fill64\") writes one value to Count registers"
                                    : "a list of values is for a run (Type = \"PcieBlock\")";
    switch (out.op) {
      case RegisterOp::kWrite: {
        if (!Refuse(step, "and", "masks belong to op = \"modify\"") || !Refuse(step, "or", "masks belong to op = \"modify\"") ||
            !Refuse(step, "expect", "expect belongs to op = \"read\"")) {
          return false;
        }
        const toml::node* value = step.get("value");
        if (value == nullptr) {
          return Fail(step, Key("value"), run && !fill ? "missing: the value, or a list of values, to write" : "missing: the value to write");
        }
        // A single value is also accepted for a plain run and then counts as a list of one.
        if (!Values(*value, "value", bytes, run && !fill, oneOnly, out.values)) return false;
        if (fill) {
          if (!Count(step, r, "a fill run writes its one value to Count registers")) return false;
        } else if (run) {
          // The number of values is the default and an explicit Count overwrites it, to be
          // compared afterwards. Three values give Count 3 with or without Count = 3, while Count
          // = 4 is refused. The cast is lossless because Values stops at 65535.
          r.PcieBlock.Count = static_cast<UINT16>(out.values.size());
          if (!Count(step, r, nullptr)) return false;
          if (r.PcieBlock.Count != out.values.size()) {
            // Count can differ from the number of values only if the key was there to overwrite
            // it, so this get() is not null.
            return Fail(*step.get("Count"), Key("Count"),
                        "Count " + std::to_string(r.PcieBlock.Count) + " but " + std::to_string(out.values.size()) + " values");
          }
        }
        break;
      }
      case RegisterOp::kModify: {
        if (!Refuse(step, "value", "a modify takes and/or masks, not a value") ||
            !Refuse(step, "expect", "expect belongs to op = \"read\"")) {
          return false;
        }
        // With lists disallowed, a successful Values leaves exactly one element, so mask[0]
        // exists. An absent key leaves its optional empty, which is not the same as a mask of 0.
        std::vector<std::uint64_t> mask;
        if (const toml::node* node = step.get("and")) {
          if (!Values(*node, "and", bytes, false, "a mask is one element", mask)) return false;
          out.andMask = mask[0];
        }
        if (const toml::node* node = step.get("or")) {
          if (!Values(*node, "or", bytes, false, "a mask is one element", mask)) return false;
          out.orMask = mask[0];
        }
        // Count is optional for a modify run and stays 0 in the record when left out.
        if (run && !Count(step, r, nullptr)) return false;
        break;
      }
      case RegisterOp::kRead: {
        if (!Refuse(step, "value", "a read takes no value (expect checks what it reads)") ||
            !Refuse(step, "and", "masks belong to op = \"modify\"") || !Refuse(step, "or", "masks belong to op = \"modify\"")) {
          return false;
        }
        // Must come before `expect`, because RegisterBufferElements below takes the number of
        // elements from the record's Count.
        if (run && !Count(step, r, "the number of elements to read")) return false;
        if (const toml::node* expect = step.get("expect")) {
          const std::string why = fill ? "a fill run's buffer holds one element, the last register read"
                                       : "a list of values is for a run (Type = \"PcieBlock\")";
          if (!Values(*expect, "expect", bytes, run && !fill, why, out.expect)) return false;
          // For Width "32" and Count = 4 this is 4 elements; with "Fill32" and the same Count it
          // is 1.
          const std::size_t want = RegisterBufferElements(r);
          if (out.expect.size() != want) {
            return Fail(*expect, Key("expect"),
                        std::to_string(out.expect.size()) + (out.expect.size() == 1 ? " value" : " values") +
                            ", but the read leaves " + std::to_string(want) + (want == 1 ? " element" : " elements") +
                            " in its buffer");
          }
        }
        break;
      }
    }
    return true;
  }

  // A reference, so the string given to the constructor must outlive the Parser.
  const std::string& file_;
  std::string error_;
  std::size_t index_ = 0;
  unsigned type_ = 0;
};

}  // namespace

std::size_t RegisterBufferElements(const REGISTER_ADDRESS& record) {
  // Single registers and fills are settled before Count is looked at. A plain run with Count 0 has
  // 0 elements.
  if (record.Type != RegisterTypePcieBlock || RegisterWidthIsFill(record.Width)) return 1;
  return record.PcieBlock.Count;
}

const char* RegisterOpName(RegisterOp op) {
  switch (op) {
    case RegisterOp::kRead: return "read";
    case RegisterOp::kWrite: return "write";
    case RegisterOp::kModify: return "modify";
  }
  // Reached only by a value outside the enum.
  return "?";
}

RegisterProgramLoad ParseRegisterProgram(std::string_view text, const std::string& path) {
  RegisterProgramLoad load;
  const tomlinput::Parsed parsed = tomlinput::ParseText(text, path);
  if (!parsed.table) {
    load.error = parsed.error;
    return load;
  }
  Parser parser(path);
  if (!parser.Program(*parsed.table, load.program)) {
    load.error = parser.error();
    // Drops the steps parsed before the error, so a caller never sees half a program next to an
    // error text.
    load.program = RegisterProgram{};
  }
  return load;
}

RegisterProgramLoad LoadRegisterProgram(const std::string& path) {
  InputFile file = ReadInputFile(path, "register program");
  // A file that cannot be read is reported in the same `error` field as a parse error, so callers
  // have one place to look.
  if (!file.error.empty()) {
    RegisterProgramLoad load;
    load.error = file.error;
    return load;
  }
  return ParseRegisterProgram(file.text, path);
}

}  // namespace vemu::cli
