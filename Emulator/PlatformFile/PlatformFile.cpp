/*
 * Turns the TOML text of a platform into a Profile and a Profile back into text. ReadPlatformFile
 * loads a file and hands its text to ParsePlatformText, which parses it and lets Read walk the
 * tables; the readers start from the profile's defaults and overwrite what the file gives. The
 * first problem throws an InputError, which ParsePlatformText turns into an error string.
 * PlatformText writes the same keys, so a key added to a reader needs a line there too. A
 * process-wide test switch can make the readers drop a key or skip the check that ends a table.
 */
#include "PlatformFile/PlatformFile.h"

#include <cstdio>
#include <set>

#include "Cli/TimeText.h"
#include "Machine/InterruptionSchedule.h"
#include "PlatformFile/TomlInput.h"

namespace vemu {

namespace {

using tomlinput::InputError;
using tomlinput::TableReader;

// Shared by every read in the process, so a test that sets it has to put it back before other
// reads can count on normal behaviour.
PlatformReaderMutant gMutant;  // SetPlatformReaderMutantForTest

// True for the one key the test switch names, compared in the full form that table.Key builds.
// ReadBool, ReadUnsigned and ReadTime still read and check the value and then leave the field as
// it was, so a forgotten key shows up as a lost setting and not as an error. Keys inside the
// elements of regions, windows and mmcfg-segments are not put to this test.
bool Forgotten(const TableReader& table, std::string_view key) {
  return !gMutant.forgetsKey.empty() && table.Key(key) == gMutant.forgetsKey;
}

// Called last on a table, after its reader has asked for the keys it knows. Code for a new key
// must come before this call.
void Finish(const TableReader& table) {
  if (!gMutant.acceptsUnknownKeys) table.Finish();
}

// Limits of what a file may ask for: beyond them the emulator would only waste memory.
constexpr std::uint64_t kMaxMmcfgBuffer = 64 * 1024;
constexpr std::uint64_t kMaxVariableBytes = 4096;
// One PCI Express segment: 256 buses of 1 MiB each (32 devices, 8 functions, 4 KiB of
// configuration space per function). ReadMachine wants the window's base to be a multiple of this.
constexpr std::uint64_t kEcamWindow = 256ULL << 20;
// The virtual clock counts picoseconds in 64 bits: it ends after 213 days. A boot, an S3
// replay or a register program makes a bounded number of steps whatever they cost (billions
// at the very most), so at 1 ms a step the clock never reaches its end and times never run
// backwards; at 10 days a step a boot alone carried it past.
constexpr Picoseconds kMaxStepCost = 1'000'000'000ULL;  // 1 ms
// The RAM above 4 GiB lies above the default map's fixed regions, which end at 4 GiB.
constexpr std::uint64_t kFourGiB = 1ULL << 32;

struct KindName {
  RegionKind kind;
  const char* name;
};
// Used in both directions. A new RegionKind needs a row here, or ReadMemory refuses its name and
// PlatformText writes it as "ram"; the list of names in ReadMemory's error text has to be extended
// by hand.
constexpr KindName kRegionKinds[] = {{RegionKind::kRam, "ram"},
                                     {RegionKind::kLegacy, "legacy"},
                                     {RegionKind::kRom, "rom"},
                                     {RegionKind::kMmio, "mmio"},
                                     {RegionKind::kHole, "hole"}};

struct InterruptionKindName {
  InterruptionPlan::Kind kind;
  const char* name;
};
// Also used both ways: a kind with no row would be refused on reading and written as "none".
// ReadInterruptions repeats the names in its error text.
constexpr InterruptionKindName kInterruptionKinds[] = {{InterruptionPlan::Kind::kNone, "none"},
                                                       {InterruptionPlan::Kind::kFixed, "fixed"},
                                                       {InterruptionPlan::Kind::kRandom, "random"},
                                                       {InterruptionPlan::Kind::kList, "list"}};

// ---- reading --------------------------------------------------------------------------

void ReadBool(TableReader& table, std::string_view key, bool& field) {
  // The current value goes in as the fallback, so an absent key leaves the field unchanged.
  const bool value = table.Bool(key, field);
  if (!Forgotten(table, key)) field = value;
}

// Reads a number of at most `bits` bits into a field of type T. The result is cast to T without a
// further check, so `bits` must not be larger than the width of T, or upper bits would be lost
// silently.
template <typename T>
void ReadUnsigned(TableReader& table, std::string_view key, T& field, unsigned bits) {
  const auto value = static_cast<T>(table.Unsigned(key, field, bits));
  if (!Forgotten(table, key)) field = value;
}

// An optional value: false says there is none; `true` means nothing and is refused.
template <typename T>
void ReadOptionalUnsigned(TableReader& table, std::string_view key, std::optional<T>& field, unsigned bits) {
  // An absent key keeps the field as it is, which differs from false: false clears a value the
  // profile may already hold.
  const toml::node* node = table.Take(key);
  if (node == nullptr || Forgotten(table, key)) return;
  if (node->is_boolean()) {
    if (node->as_boolean()->get()) table.FailKey(key, *node, "true is no value: give the value, or false for none");
    field.reset();
    return;
  }
  field = static_cast<T>(table.UnsignedOf(*node, table.Key(key), bits));
}

// Takes a node and not a key, so that it serves the plain time keys, the costs and the start and
// length of windows alike. A bare number is refused, since it would not say its unit.
Picoseconds TimeOf(const TableReader& table, const toml::node& node, const std::string& fullKey) {
  if (!node.is_string()) {
    table.Fail(node, fullKey, "expected a time as a string such as \"21ms\", found " + tomlinput::TypeName(node));
  }
  const std::string text = table.StringOf(node, fullKey);
  const auto time = cli::ParseTimeText(text);
  if (!time) {
    table.Fail(node, fullKey,
               "\"" + text + "\" is no time (a number and s, ms, us, ns or ps, e.g. \"21ms\"; at most 10 days)");
  }
  // The dereference relies on Fail not returning.
  return *time;
}

// An absent key keeps the field. There is no upper limit here beyond what ParseTimeText accepts;
// ReadCost is the variant with a tighter one.
void ReadTime(TableReader& table, std::string_view key, Picoseconds& field) {
  const toml::node* node = table.Take(key);
  if (node == nullptr) return;
  const Picoseconds value = TimeOf(table, *node, table.Key(key));
  if (!Forgotten(table, key)) field = value;
}

// Bytes as hexadecimal digits, two to a byte, spaces and line breaks allowed between bytes.
std::vector<std::uint8_t> BytesOf(const TableReader& table, const toml::node& node, const std::string& fullKey,
                                  std::uint64_t maxBytes) {
  const std::string text = table.StringOf(node, fullKey);
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each turn takes either one white-space character or one whole pair. "0200 1F" gives 02, 00 and
  // 1F; "0 2" fails at the 0, which has no partner, and "0G" fails at the G.
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // At the end of the text a space stands in for the missing character, so a lone last digit
    // gets the message about a missing partner and nothing is read past the end.
    const char next = i + 1 < text.size() ? text[i + 1] : ' ';
    const bool nextIsDigit = digit(next) >= 0;
    const bool nextIsSpace = next == ' ' || next == '\n' || next == '\t' || next == '\r';
    if (digit(c) < 0 || (!nextIsDigit && !nextIsSpace)) {
      // Points at the offending character: c itself if that is no digit, otherwise the one after
      // it. The message counts positions from 1.
      const std::size_t at = digit(c) < 0 ? i : i + 1;
      table.Fail(node, fullKey,
                 "'" + std::string(1, text[at]) + "' at character " + std::to_string(at + 1) +
                     " is no hexadecimal digit (bytes are pairs of digits, \"02 00 1F\")");
    }
    if (!nextIsDigit) {
      table.Fail(node, fullKey,
                 "the digit at character " + std::to_string(i + 1) +
                     " has no partner (bytes are pairs of digits, \"02 00 1F\")");
    }
    bytes.push_back(static_cast<std::uint8_t>(digit(c) * 16 + digit(text[i + 1])));
    i += 2;
  }
  // The limit is on decoded bytes, not on characters, so white space costs nothing: 4096 bytes may
  // take 8192 digits and any number of spaces.
  if (bytes.size() > maxBytes) {
    table.Fail(node, fullKey, std::to_string(bytes.size()) + " bytes, more than " + std::to_string(maxBytes));
  }
  return bytes;
}

// The MMCFG table of `segments` (base, segment, start bus, end bus each), laid out as
// MmcfgTable() lays it out; one segment at `base` with the defaults gives MmcfgTable(base, 1).
struct MmcfgSegment {
  std::uint64_t base = 0;
  std::uint16_t segment = 0;
  std::uint8_t startBus = 0;
  // The end bus belongs to the range, so 0 to 0xFF covers all 256 buses.
  std::uint8_t endBus = 0xFF;
};

// Builds a 16-byte header and one 16-byte entry per segment, with unused bytes left zero. Two
// segments numbered 0 and 1 give 48 bytes: 0x30 in the length at offset 4, 2 in the count at
// offset 9 and 0x0003 in the segment mask at offset 10. Segment numbers must be below 16 for the
// mask to hold them; both callers check that first.
std::vector<std::uint8_t> MmcfgBytes(const std::vector<MmcfgSegment>& segments) {
  std::vector<std::uint8_t> table(16 + 16 * segments.size(), 0);
  auto put = [&](std::size_t at, std::uint64_t value, unsigned bytes) {
    // Lowest byte first, whatever the host's byte order: 0x4746434D is stored as 4D 43 46 47.
    for (unsigned i = 0; i < bytes; ++i) table[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  std::uint16_t valid = 0;
  for (const auto& s : segments) valid = static_cast<std::uint16_t>(valid | (1u << s.segment));
  put(0, 0x4746434D, 4);  // "MCFG"
  put(4, table.size(), 4);
  put(8, 1, 1);  // revision
  put(9, segments.size(), 1);
  put(10, valid, 2);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t entry = 16 + 16 * i;
    put(entry, segments[i].base, 8);
    put(entry + 8, segments[i].segment, 2);
    put(entry + 10, segments[i].startBus, 1);
    put(entry + 11, segments[i].endBus, 1);
  }
  return table;
}

// The segments whose table is exactly `bytes`, if there are such.
std::optional<std::vector<MmcfgSegment>> MmcfgSegmentsOf(const std::vector<std::uint8_t>& bytes) {
  // The size must be a header and at least one entry; 48 bytes give 48 / 16 - 1 = 2 segments.
  if (bytes.size() < 32 || bytes.size() % 16 != 0) return std::nullopt;
  const std::size_t count = bytes.size() / 16 - 1;
  if (count > 16) return std::nullopt;
  auto get = [&](std::size_t at, unsigned n) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
  };
  std::vector<MmcfgSegment> segments(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 16 + 16 * i;
    segments[i].base = get(entry, 8);
    segments[i].segment = static_cast<std::uint16_t>(get(entry + 8, 2));
    segments[i].startBus = static_cast<std::uint8_t>(get(entry + 10, 1));
    segments[i].endBus = static_cast<std::uint8_t>(get(entry + 11, 1));
    // Has to be tested before MmcfgBytes is called below: its shift by the segment number would
    // leave the 16-bit mask and, from 32 up, be undefined.
    if (segments[i].segment > 15) return std::nullopt;
  }
  // Building the table again and comparing it catches what the entries alone do not show:
  // signature, length, count, mask and the bytes left zero. If anything differs, the segment form
  // would lose something, and PlatformText writes raw bytes instead.
  if (MmcfgBytes(segments) != bytes) return std::nullopt;
  return segments;
}

void ReadProtocols(TableReader& t, Profile& p) {
  ReadBool(t, "cpu-arch", p.cpuArch);
  ReadBool(t, "legacy-8259", p.legacy8259);
  ReadBool(t, "pcd", p.pcd);
  ReadBool(t, "status-code", p.statusCode);
  ReadBool(t, "smm-base2", p.smmBase2);
  ReadBool(t, "smm-communication", p.smmCommunication);
  if (const toml::node* node = t.Take("smm-view")) {
    const std::string view = t.StringOf(*node, t.Key("smm-view"));
    // The profile keeps the view as a flag, so without this refusal any other word would quietly
    // read as "dxe".
    if (view != "dxe" && view != "smm") t.FailKey("smm-view", *node, "\"" + view + "\" is neither \"dxe\" nor \"smm\"");
    if (!Forgotten(t, "smm-view")) p.smmView = view == "smm";
  }
}

void ReadChipset(TableReader& t, Profile& p) {
  ReadUnsigned(t, "pmc-vendor-id", p.pmcVendorId, 16);
  ReadUnsigned(t, "pm-base-register", p.pmBaseRegister, 16);
  ReadBool(t, "acpi-decode-enabled", p.acpiDecodeEnabled);
  ReadUnsigned(t, "lpc-acpi-base", p.lpcAcpiBase, 16);
  ReadUnsigned(t, "irq0-vector", p.irq0Vector, 8);
  // Tested after the value is stored, and only if the file gives the key, because the error needs
  // a node to point at. 0x68 passes; 0x6A leaves a remainder of 2 and is refused. The code counts
  // on a second Take of the same key giving the node again.
  if (const toml::node* node = t.Take("irq0-vector"); node != nullptr && p.irq0Vector % 8 != 0) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "0x%02X is not a multiple of 8 (the 8259 keeps bits 7-3 of its vector base; bits 2-0 are the IRQ)",
                  p.irq0Vector);
    t.FailKey("irq0-vector", *node, text);
  }
  ReadUnsigned(t, "port81", p.port81, 8);
  if (const toml::node* node = t.Take("pm-timer-start")) {
    // With 24 bits the largest start accepted is 0xFFFFFF, with 32 bits 0xFFFFFFFF.
    const unsigned bits = p.machine.pmTimerBits;
    const std::uint64_t start = t.UnsignedOf(*node, t.Key("pm-timer-start"), bits);
    if (!Forgotten(t, "pm-timer-start")) p.pmTimerStart = static_cast<std::uint32_t>(start);
  }
}

// Settles the buffer size first, then takes the table as raw bytes, as segments or from the
// profile, and then checks that it fits the buffer. A table of n segments takes 16 + 16n bytes: 32
// for one, 272 for the limit of 16.
void ReadPcd(TableReader& t, Profile& p) {
  ReadUnsigned(t, "mmcfg-buffer-size", p.mmcfgPcdSize, 64);
  if (p.mmcfgPcdSize > kMaxMmcfgBuffer) {
    t.FailKey("mmcfg-buffer-size", *t.Take("mmcfg-buffer-size"),
              std::to_string(p.mmcfgPcdSize) + " bytes, more than " + std::to_string(kMaxMmcfgBuffer));
  }
  const toml::node* raw = t.Take("mmcfg-contents");
  const toml::array* segments = t.Array("mmcfg-segments");
  if (raw != nullptr && segments != nullptr) {
    t.FailKey("mmcfg-segments", *segments,
              "give the MMCFG table either as mmcfg-contents or as mmcfg-segments, not both");
  }
  // Stays null if the file gives neither form; contents then keeps the profile's own table, which
  // still has to fit the buffer.
  const toml::node* given = raw != nullptr ? raw : segments;
  std::vector<std::uint8_t> contents = p.mmcfgPcdContents;
  if (raw != nullptr) contents = BytesOf(t, *raw, t.Key("mmcfg-contents"), kMaxMmcfgBuffer);
  if (segments != nullptr) {
    if (segments->empty() || segments->size() > 16) {
      t.FailKey("mmcfg-segments", *segments, std::to_string(segments->size()) + " segments: a table has 1 to 16");
    }
    std::vector<MmcfgSegment> list;
    for (std::size_t i = 0; i < segments->size(); ++i) {
      TableReader s = t.Element("mmcfg-segments", *segments, i);
      MmcfgSegment segment;
      // An absent segment number defaults to the position in the array, so a plain list of bases
      // is numbered 0, 1, 2 and so on.
      segment.segment = static_cast<std::uint16_t>(i);
      segment.base = s.Unsigned("base", 0, 64);
      segment.segment = static_cast<std::uint16_t>(s.Unsigned("segment", i, 16));
      // The table's mask has one bit per segment in a 16-bit field, so 15 is the highest number it
      // can show.
      if (segment.segment > 15) s.FailKey("segment", *s.Take("segment"), "segment groups are 0 to 15");
      segment.startBus = static_cast<std::uint8_t>(s.Unsigned("start-bus", 0, 8));
      segment.endBus = static_cast<std::uint8_t>(s.Unsigned("end-bus", 0xFF, 8));
      Finish(s);
      list.push_back(segment);
    }
    contents = MmcfgBytes(list);
  }
  const std::string contentsKey = raw != nullptr ? "mmcfg-contents" : "mmcfg-segments";
  if (contents.size() > p.mmcfgPcdSize) {
    // The blame goes to the key that gave the table, or to the buffer size if the file gave only
    // that, or to the whole section if it gave neither.
    const toml::node* node = given != nullptr ? given : t.Take("mmcfg-buffer-size");
    const std::string message = "the MMCFG table's " + std::to_string(contents.size()) + " bytes do not fit the " +
                                std::to_string(p.mmcfgPcdSize) + "-byte buffer (pcd.mmcfg-buffer-size)";
    if (node != nullptr) t.FailKey(given != nullptr ? contentsKey : "mmcfg-buffer-size", *node, message);
    t.FailTable(message);
  }
  if (!Forgotten(t, contentsKey)) p.mmcfgPcdContents = contents;
  ReadUnsigned(t, "s3-private-data-ptr", p.s3PrivateDataPtr, 64);
  ReadUnsigned(t, "s3-private-smm-data-ptr", p.s3PrivateSmmDataPtr, 64);
}

void ReadFirmware(TableReader& t, Profile& p) {
  ReadBool(t, "hob-list", p.hobList);
  ReadBool(t, "variable-services", p.variableServices);
  // Here false clears the value and a string sets its bytes, while an absent key keeps what the
  // profile has. A text of white space alone gives a value that is present but holds no bytes,
  // which is not the same as false.
  if (const toml::node* node = t.Take("debug-message-config");
      node != nullptr && !Forgotten(t, "debug-message-config")) {
    if (node->is_boolean()) {
      if (node->as_boolean()->get())
        t.FailKey("debug-message-config", *node, "true is no value: give the bytes, or false for none");
      p.debugMessageConfig.reset();
    } else {
      p.debugMessageConfig = BytesOf(t, *node, t.Key("debug-message-config"), kMaxVariableBytes);
    }
  }
  ReadOptionalUnsigned(t, "level-hob", p.levelHob, 32);
  ReadUnsigned(t, "level-hob-length", p.levelHobLength, 16);
  ReadOptionalUnsigned(t, "published-tsc-frequency", p.publishedTscFrequency, 64);
}

// Works like ReadTime, but with an upper limit; exactly 1 ms still passes. At that cost the 64-bit
// clock has room for 2^64 / 10^9, about 18 billion steps.
void ReadCost(TableReader& t, std::string_view key, Picoseconds& field) {
  const toml::node* node = t.Take(key);
  if (node == nullptr) return;
  const Picoseconds value = TimeOf(t, *node, t.Key(key));
  if (value > kMaxStepCost) {
    t.FailKey(key, *node, cli::TimeText(value) + " is more than a step may cost (" + cli::TimeText(kMaxStepCost) + ")");
  }
  if (!Forgotten(t, key)) field = value;
}

void ReadCosts(TableReader& t, MachineCosts& c) {
  ReadCost(t, "port-access", c.portAccess);
  ReadCost(t, "mmio-access", c.mmioAccess);
  ReadCost(t, "service-call", c.serviceCall);
  ReadCost(t, "pause", c.pause);
  ReadCost(t, "tsc-read", c.tscRead);
  ReadCost(t, "instruction", c.instruction);
}

// Reads the RAM above 4 GiB and then the optional list of regions. The list is built on the side,
// as each region is checked against the one before it, and is stored once they have all passed. No
// list keeps the profile's regions, while an empty one selects the default map.
void ReadMemory(TableReader& t, MemoryMapConfig& m) {
  ReadUnsigned(t, "high-ram-base", m.highRamBase, 64);
  ReadUnsigned(t, "high-ram-size", m.highRamSize, 64);
  // A sum that wraps to exactly 0 is allowed: the RAM then ends at the very top. Base
  // 0xFFFFFFFF00000000 with size 0x100000000 passes; one byte more does not. A size of 0 skips the
  // test.
  if (m.highRamSize != 0 && m.highRamBase + m.highRamSize < m.highRamBase && m.highRamBase + m.highRamSize != 0) {
    const char* key = t.Take("high-ram-size") != nullptr ? "high-ram-size" : "high-ram-base";
    t.FailKey(key, *t.Take(key), "the RAM above 4 GiB would run past the end of the address space");
  }
  if (m.highRamSize != 0 && m.highRamBase < kFourGiB) {
    // The error has to point at a key the file gives, so the other one is named if the base is
    // absent, as when only a size is set.
    const char* key = t.Take("high-ram-base") != nullptr ? "high-ram-base" : "high-ram-size";
    char text[160];
    std::snprintf(text, sizeof text,
                  "0x%llX is below 4 GiB (the default map's regions are there): the RAM above 4 GiB starts at "
                  "0x100000000 or higher",
                  static_cast<unsigned long long>(m.highRamBase));
    t.FailKey(key, *t.Take(key), text);
  }
  const toml::array* regions = t.Array("regions");
  if (regions == nullptr) return;
  std::vector<MemoryRegion> list;
  for (std::size_t i = 0; i < regions->size(); ++i) {
    TableReader r = t.Element("regions", *regions, i);
    MemoryRegion region{};
    // Checked first because the code below dereferences what Take returns for these four keys.
    for (const char* key : {"base", "size", "kind", "name"}) {
      if (r.Take(key) == nullptr)
        r.FailTable("a region needs base, size, kind and name; " + std::string(key) + " is missing");
    }
    region.base = r.Unsigned("base", 0, 64);
    region.size = r.Unsigned("size", 0, 64);
    if (region.size == 0) r.FailKey("size", *r.Take("size"), "a region of 0 bytes");
    // As with the high RAM, a sum of exactly 0 is a region that ends at the top and is accepted.
    if (region.base + region.size < region.base && region.base + region.size != 0) {
      r.FailKey("size", *r.Take("size"), "the region runs past the end of the address space");
    }
    const toml::node* kindNode = r.Take("kind");
    const std::string kind = r.StringOf(*kindNode, r.Key("kind"));
    bool known = false;
    for (const auto& k : kRegionKinds) {
      if (kind == k.name) {
        region.kind = k.kind;
        known = true;
      }
    }
    if (!known)
      r.FailKey("kind", *kindNode, "\"" + kind + "\" is not one of \"ram\", \"legacy\", \"rom\", \"mmio\", \"hole\"");
    // The machine keeps RAM of its own only below 640 KiB; a legacy region beyond would read
    // zeros and drop every write.
    if (region.kind == RegionKind::kLegacy && (region.base >= kLegacyRamEnd || region.size > kLegacyRamEnd - region.base)) {
      // A legacy region that starts at 0x90000 may have at most 0x10000 bytes. The size is
      // compared with the room left below the limit, and the base is tested first so that this
      // subtraction cannot wrap.
      char text[160];
      std::snprintf(text, sizeof text, "legacy RAM is the low 640 KiB: 0x%llX-0x%llX is not below 0x%llX",
                    static_cast<unsigned long long>(region.base),
                    static_cast<unsigned long long>(region.base + region.size - 1),
                    static_cast<unsigned long long>(kLegacyRamEnd));
      r.FailKey("kind", *kindNode, text);
    }
    const std::string name = r.String("name", "");
    if (name.empty()) r.FailKey("name", *r.Take("name"), "a region needs a name");
    // The region holds a plain pointer, so the text has to outlive both this local string and the
    // parsed file.
    region.name = KeptRegionName(name);
    Finish(r);
    if (!list.empty()) {
      // Looking at the previous region alone is enough, since the list is already in order up to
      // there. Regions may touch: after 0xA0000 bytes at 0x0 the next may start at 0xA0000, but
      // not at 0x9F000.
      const MemoryRegion& before = list.back();
      // The machine looks regions up by base: they come in order and never overlap.
      const std::uint64_t end = before.base + before.size;  // 0: it reaches the top
      // An end of 0 needs its own test, because no base is less than 0 and a region after one that
      // reaches the top would otherwise pass.
      if (region.base < before.base || end == 0 || region.base < end) {
        char text[160];
        std::snprintf(text, sizeof text, "0x%llX overlaps or comes before %s[%zu] (0x%llX, 0x%llX bytes)",
                      static_cast<unsigned long long>(region.base), t.Key("regions").c_str(), i - 1,
                      static_cast<unsigned long long>(before.base), static_cast<unsigned long long>(before.size));
        r.FailKey("base", *r.Take("base"), std::string(text) + ": regions are sorted by base and disjoint");
      }
    }
    list.push_back(region);
  }
  if (!Forgotten(t, "regions")) m.regions = list;
}

// Reads the keys one by one and then judges the plan as a whole, since they depend on each other.
// The times and windows are read whatever the kind is, and the closing checks run on the merged
// plan, so a value kept from the profile can also make them fail.
void ReadInterruptions(TableReader& t, InterruptionPlan& plan) {
  if (const toml::node* node = t.Take("kind")) {
    const std::string kind = t.StringOf(*node, t.Key("kind"));
    bool known = false;
    for (const auto& k : kInterruptionKinds) {
      if (kind == k.name) {
        if (!Forgotten(t, "kind")) plan.kind = k.kind;
        known = true;
      }
    }
    if (!known) t.FailKey("kind", *node, "\"" + kind + "\" is not one of \"none\", \"fixed\", \"random\", \"list\"");
  }
  ReadTime(t, "length", plan.length);
  ReadTime(t, "period", plan.period);
  ReadTime(t, "first", plan.first);
  ReadUnsigned(t, "seed", plan.seed, 64);
  if (const toml::array* windows = t.Array("windows")) {
    std::vector<InterruptionWindow> list;
    for (std::size_t i = 0; i < windows->size(); ++i) {
      TableReader w = t.Element("windows", *windows, i);
      InterruptionWindow window;
      // Both keys must be there before the Take results below are dereferenced.
      for (const char* key : {"start", "length"}) {
        if (w.Take(key) == nullptr) w.FailTable("a window needs start and length; " + std::string(key) + " is missing");
      }
      window.start = TimeOf(w, *w.Take("start"), w.Key("start"));
      window.length = TimeOf(w, *w.Take("length"), w.Key("length"));
      if (window.length == 0) w.FailKey("length", *w.Take("length"), "a window of no time");
      Finish(w);
      // A window may start exactly where the last one ends. After a window at 1ms with a length of
      // 1ms, a start of 2ms passes and one of 1500us is refused.
      if (!list.empty() && window.start < list.back().start + list.back().length) {
        w.FailKey("start", *w.Take("start"),
                  cli::TimeText(window.start) + " is before the end of " + t.Key("windows") + "[" +
                      std::to_string(i - 1) + "] (" + cli::TimeText(list.back().start + list.back().length) +
                      "): windows are sorted and disjoint");
      }
      list.push_back(window);
    }
    if (!Forgotten(t, "windows")) plan.windows = list;
  }
  // A pattern needs time between its windows, or the processor would never take an interrupt.
  if (plan.kind == InterruptionPlan::Kind::kFixed || plan.kind == InterruptionPlan::Kind::kRandom) {
    const char* kind = plan.kind == InterruptionPlan::Kind::kFixed ? "fixed" : "random";
    // A period equal to the length fails too: windows of 1ms every 1ms leave no gap.
    if (plan.length == 0 || plan.period <= plan.length) {
      // The file may give only the kind and take both times from the profile; with no key to point
      // at, the section as a whole is blamed.
      const toml::node* node = t.Take("period");
      if (node == nullptr) node = t.Take("length");
      const std::string message = std::string("a ") + kind +
                                  " pattern needs a length above 0 and a period longer than it (length " +
                                  cli::TimeText(plan.length) + ", period " + cli::TimeText(plan.period) + ")";
      if (node == nullptr) t.FailTable(message);
      t.FailKey(t.Take("period") != nullptr ? "period" : "length", *node, message);
    }
  }
  // Whatever else the machine refuses (a list without windows, windows given to a pattern).
  if (const std::string why = CheckInterruptionPlan(plan); !why.empty()) t.FailTable(why);
}

// Reads the machine's own keys and then its three nested tables. An absent nested table keeps the
// values already in the config, and one that is present is finished here, separately from its
// parent.
void ReadMachine(TableReader& t, MachineConfig& m) {
  ReadUnsigned(t, "tsc-frequency", m.tscHz, 64);
  if (m.tscHz == 0) t.FailKey("tsc-frequency", *t.Take("tsc-frequency"), "a TSC of 0 Hz");
  if (const toml::node* node = t.Take("ecam-base")) {
    const std::uint64_t base = t.UnsignedOf(*node, t.Key("ecam-base"), 64);
    // As --ecam-base: a window at 0 would hide the legacy low memory the machine keeps.
    if (base == 0) t.FailKey("ecam-base", *node, "0x0: the ECAM window cannot start at 0");
    // 0xE0000000 is 14 times the window size and passes; 0xE8000000 is refused. 0 would pass this
    // test, hence the one before it.
    if (base % kEcamWindow != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "0x%llX is not a multiple of 256 MiB (0x10000000)",
                    static_cast<unsigned long long>(base));
      t.FailKey("ecam-base", *node, text);
    }
    if (!Forgotten(t, "ecam-base")) m.ecamBase = base;
  }
  if (const toml::node* node = t.Take("pm-timer-bits")) {
    // Other code depends on one of exactly two widths: ReadChipset limits the timer's start by it,
    // and PlatformText picks 8 digits for 32 bits and 6 for anything else.
    const std::uint64_t bits = t.UnsignedOf(*node, t.Key("pm-timer-bits"), 8);
    if (bits != 24 && bits != 32)
      t.FailKey("pm-timer-bits", *node, std::to_string(bits) + ": the PM timer has 24 or 32 bits");
    if (!Forgotten(t, "pm-timer-bits")) m.pmTimerBits = static_cast<unsigned>(bits);
  }
  if (auto costs = t.Table("costs")) {
    ReadCosts(*costs, m.costs);
    Finish(*costs);
  }
  if (auto memory = t.Table("memory")) {
    ReadMemory(*memory, m.memory);
    Finish(*memory);
  }
  if (auto interruptions = t.Table("interruptions")) {
    ReadInterruptions(*interruptions, m.interruptions);
    Finish(*interruptions);
  }
}

// Fills a fresh PlatformFile, so what the file leaves out keeps its default. Format and version
// come first, so that a file of another kind or version is refused for that reason and not for
// some key it happens to hold. Errors are thrown, so a half-filled result never reaches the
// caller.
PlatformFile Read(const toml::table& root, const std::string& file, const std::string& defaultName) {
  PlatformFile out;
  Profile& p = out.profile;
  p.name = defaultName;
  TableReader top(root, file, "");
  const toml::node* format = top.Take("format");
  if (format == nullptr) {
    throw InputError(tomlinput::ErrorLine(file, 1, "format",
                                          "missing; a platform file begins with format = \"" +
                                              std::string(kPlatformFormat) + "\" and version = " +
                                              std::to_string(kPlatformVersion)));
  }
  if (const std::string given = top.StringOf(*format, "format"); given != kPlatformFormat) {
    top.FailKey("format", *format, "\"" + given + "\" is not \"" + kPlatformFormat + "\"");
  }
  const toml::node* version = top.Take("version");
  if (version == nullptr) {
    throw InputError(tomlinput::ErrorLine(file, 1, "version",
                                          "missing; this vantrel-emu reads version " + std::to_string(kPlatformVersion)));
  }
  if (!version->is_integer())
    top.FailKey("version", *version, "expected an integer, found " + tomlinput::TypeName(*version));
  // Only an exact match is read; older and newer versions are refused alike.
  if (version->as_integer()->get() != kPlatformVersion) {
    top.FailKey("version", *version,
                "version " + std::to_string(version->as_integer()->get()) +
                    " is not read by this vantrel-emu (it reads version " + std::to_string(kPlatformVersion) + ")");
  }
  if (!Forgotten(top, "name")) p.name = top.String("name", p.name);
  // Only a name the file gives is blamed. If the key is absent, the default name is kept as it was
  // passed in, even an empty one.
  if (const toml::node* name = top.Take("name"); name != nullptr && p.name.empty())
    top.FailKey("name", *name, "an empty name");
  const std::string description = top.String("description", "");
  if (!Forgotten(top, "description")) out.description = description;
  // The machine first: the chipset's PM timer start is checked against its width.
  if (auto machine = top.Table("machine")) {
    ReadMachine(*machine, p.machine);
    Finish(*machine);
  }
  if (auto protocols = top.Table("protocols")) {
    ReadProtocols(*protocols, p);
    Finish(*protocols);
  }
  if (auto chipset = top.Table("chipset")) {
    ReadChipset(*chipset, p);
    Finish(*chipset);
  }
  if (auto pcd = top.Table("pcd")) {
    ReadPcd(*pcd, p);
    Finish(*pcd);
  }
  if (auto firmware = top.Table("firmware")) {
    ReadFirmware(*firmware, p);
    Finish(*firmware);
  }
  Finish(top);
  return out;
}

// ---- writing --------------------------------------------------------------------------

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Hexadecimal with at least `digits` digits; above TOML's signed range, as a string.
std::string Hex(std::uint64_t value, int digits = 1) {
  char text[32];
  // Hex(0x70, 4) gives 0x0070, and 2^63 gives the quoted "0x8000000000000000", since TOML integers
  // end at 2^63 - 1.
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::string("\"") + text + "\"";
  return text;
}

std::string Decimal(std::uint64_t value) {
  // Beyond that range the value goes out in Hex's quoted hexadecimal form, not as a decimal
  // string.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return Hex(value);
  return std::to_string(value);
}

std::string Bool(bool value) { return value ? "true" : "false"; }
std::string Time(Picoseconds t) { return Quoted(cli::TimeText(t)); }

// The counterpart of BytesOf, with one space between pairs. The result has only digits and spaces,
// so it needs no escaping and is quoted directly.
std::string Bytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
    text += (i ? " " : "") + std::string(byte);
  }
  return "\"" + text + "\"";
}

// A file name as a platform name a file can hold: each byte that starts no well-formed UTF-8
// character becomes U+FFFD, and so does each character these files refuse. A Linux file
// name is any bytes, a TOML string only UTF-8, and a dump must read back.
std::string NameOfFile(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = tomlinput::shield::Decode(bytes, i, &c);
    // A length of 0 means no character starts here. Moving on by a single byte lets the next turn
    // find a good character right behind the bad byte; otherwise the step is the character's own
    // length, which is why the loop head has no increment.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out += tomlinput::shield::IsCarrier(c) ? kReplacement : bytes.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

// A std::set does not move its strings when it grows, so pointers given out earlier stay valid as
// names are added. A name seen before gives the same pointer again.
const char* KeptRegionName(const std::string& name) {
  static std::set<std::string>* names = new std::set<std::string>();  // never freed: regions point here
  return names->insert(name).first->c_str();
}

void SetPlatformReaderMutantForTest(PlatformReaderMutant mutant) { gMutant = std::move(mutant); }

// On failure error is set and platform keeps its default value, so callers must look at error
// first. InputError is the one exception turned into text here; others pass through.
PlatformRead ParsePlatformText(std::string_view text, const std::string& file, const std::string& defaultName) {
  PlatformRead out;
  toml::table root;
  try {
    root = tomlinput::Parse(text, file);
  } catch (const InputError& error) {
    out.error = error.what();
    return out;
  }
  try {
    out.platform = Read(root, file, defaultName);
  } catch (const InputError& error) {
    out.error = error.what();
  }
  return out;
}

PlatformRead ReadPlatformFile(const std::string& path) {
  PlatformRead out;
  const InputFile file = ReadInputFile(path, "platform file");
  if (!file.error.empty()) {
    out.error = file.error;
    return out;
  }
  std::string stem = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // board.toml becomes board and a.b.toml becomes a.b. A dot in first place does not start an
  // extension, so .toml keeps its whole name.
  if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  if (stem.empty()) stem = "platform";
  // The full path goes along for the error messages; the stem is only a default, which a name key
  // in the file replaces.
  return ParsePlatformText(file.text, path, NameOfFile(stem));
}

// Writes the keys even where they equal the defaults, so the text still describes the same
// platform if a default changes. In TOML a key belongs to the last table header above it, so the
// plain [machine] keys must be written before [machine.costs] opens.
std::string PlatformText(const Profile& p, const std::string& description) {
  std::string o;
  auto line = [&o](const std::string& key, const std::string& value) { o += key + " = " + value + "\n"; };
  o += "# A Vantrel platform, every key written (vantrel-emu --dump-platform). A file needs\n"
       "# only the keys that differ from the default platform; Platforms/README.md says what\n"
       "# each key means. Run it with: vantrel-emu --platform FILE\n";
  line("format", Quoted(kPlatformFormat));
  line("version", std::to_string(kPlatformVersion));
  line("name", Quoted(p.name));
  line("description", Quoted(description));

  o += "\n[protocols]\n";
  line("cpu-arch", Bool(p.cpuArch));
  line("legacy-8259", Bool(p.legacy8259));
  line("pcd", Bool(p.pcd));
  line("status-code", Bool(p.statusCode));
  line("smm-base2", Bool(p.smmBase2));
  line("smm-communication", Bool(p.smmCommunication));
  line("smm-view", Quoted(p.smmView ? "smm" : "dxe"));

  o += "\n[chipset]\n";
  line("pmc-vendor-id", Hex(p.pmcVendorId, 4));
  line("pm-base-register", Hex(p.pmBaseRegister, 4));
  line("acpi-decode-enabled", Bool(p.acpiDecodeEnabled));
  line("lpc-acpi-base", Hex(p.lpcAcpiBase, 4));
  line("irq0-vector", Hex(p.irq0Vector, 2));
  // One hexadecimal digit covers four bits: 6 digits for a 24-bit timer, 8 for a 32-bit one.
  line("pm-timer-start", Hex(p.pmTimerStart, p.machine.pmTimerBits == 32 ? 8 : 6));
  line("port81", Hex(p.port81, 2));

  o += "\n[pcd]\n";
  line("mmcfg-buffer-size", Decimal(p.mmcfgPcdSize));
  // The readable form is used only if it gives back the very same bytes. Just one of the two keys
  // may be written, since ReadPcd refuses a file that has both.
  if (const auto segments = MmcfgSegmentsOf(p.mmcfgPcdContents)) {
    std::string list = "[\n";
    for (const auto& s : *segments) {
      // Each inline table stays on one line, while the array around it may span lines and end in a
      // comma.
      list += "  { base = " + Hex(s.base) + ", segment = " + std::to_string(s.segment) +
              ", start-bus = " + std::to_string(s.startBus) + ", end-bus = " + std::to_string(s.endBus) + " },\n";
    }
    line("mmcfg-segments", list + "]");
  } else {
    line("mmcfg-contents", Bytes(p.mmcfgPcdContents));
  }
  line("s3-private-data-ptr", Hex(p.s3PrivateDataPtr));
  line("s3-private-smm-data-ptr", Hex(p.s3PrivateSmmDataPtr));

  o += "\n[firmware]\n";
  line("hob-list", Bool(p.hobList));
  line("variable-services", Bool(p.variableServices));
  // No value is written as false, which ReadFirmware takes as none. Leaving the key out would
  // bring back the default on reading.
  line("debug-message-config", p.debugMessageConfig ? Bytes(*p.debugMessageConfig) : "false");
  line("level-hob", p.levelHob ? Hex(*p.levelHob, 8) : "false");
  line("level-hob-length", std::to_string(p.levelHobLength));
  line("published-tsc-frequency", p.publishedTscFrequency ? Decimal(*p.publishedTscFrequency) : "false");

  const MachineConfig& m = p.machine;
  o += "\n[machine]\n";
  line("tsc-frequency", Decimal(m.tscHz));
  line("ecam-base", Hex(m.ecamBase));
  line("pm-timer-bits", std::to_string(m.pmTimerBits));

  o += "\n[machine.costs]\n";
  line("port-access", Time(m.costs.portAccess));
  line("mmio-access", Time(m.costs.mmioAccess));
  line("service-call", Time(m.costs.serviceCall));
  line("pause", Time(m.costs.pause));
  line("tsc-read", Time(m.costs.tscRead));
  line("instruction", Time(m.costs.instruction));

  o += "\n[machine.memory]\n";
  line("high-ram-base", Hex(m.memory.highRamBase));
  line("high-ram-size", Hex(m.memory.highRamSize));
  if (m.memory.regions.empty()) {
    // The note behind the brackets is a TOML comment that runs to the end of the line, so nothing
    // more of the value may follow it.
    line("regions", "[]  # empty: the default map, with the RAM above 4 GiB above");
  } else {
    std::string list = "[\n";
    for (const auto& r : m.memory.regions) {
      const char* kind = "ram";
      for (const auto& k : kRegionKinds) {
        if (k.kind == r.kind) kind = k.name;
      }
      // The name is free text from a file or a caller, so it goes through Quoted; a quote mark in
      // it would otherwise end the string early.
      list += "  { base = " + Hex(r.base) + ", size = " + Hex(r.size) + ", kind = " + Quoted(kind) +
              ", name = " + Quoted(r.name != nullptr ? r.name : "") + " },\n";
    }
    line("regions", list + "]");
  }

  const InterruptionPlan& plan = m.interruptions;
  o += "\n[machine.interruptions]\n";
  const char* kind = "none";
  for (const auto& k : kInterruptionKinds) {
    if (k.kind == plan.kind) kind = k.name;
  }
  line("kind", Quoted(kind));
  line("length", Time(plan.length));
  line("period", Time(plan.period));
  line("first", Time(plan.first));
  line("seed", Decimal(plan.seed));
  if (plan.windows.empty()) {
    line("windows", "[]");
  } else {
    // Written in stored order; ReadInterruptions accepts the list only if it is sorted and
    // disjoint.
    std::string list = "[\n";
    for (const auto& w : plan.windows)
      list += "  { start = " + Time(w.start) + ", length = " + Time(w.length) + " },\n";
    line("windows", list + "]");
  }
  return o;
}

}  // namespace vemu
