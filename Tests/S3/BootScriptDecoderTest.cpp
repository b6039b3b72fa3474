// The boot script decoder on tables built byte by byte: good tables open and closed, every
// width form, and tables that lie in each way the format allows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BootScript/BootScriptDecoder.h"

namespace {

using bootscript::Decode;
using bootscript::EntryKind;
using bootscript::Form;

// Builds a table by appending fields, with no checks, so that broken tables are as easy to make as
// good ones. The builder calls return the table itself and can be chained. Start with Header,
// because Close patches bytes inside it.
struct Table {
  std::vector<std::uint8_t> bytes;

  // The 13 header bytes are opcode at 0, length at 2, version at 3, the table length field at 5
  // and four zero bytes at 9. The defaults describe a good open table, whose field is 0; each
  // argument lets a test spoil one part alone.
  static Table Header(std::uint32_t field = 0, std::uint16_t opcode = 0xAA, std::uint8_t length = 13,
                      std::uint16_t version = 1) {
    Table t;
    t.Put(opcode, 2);
    t.Put(length, 1);
    t.Put(version, 2);
    t.Put(field, 4);
    t.Put(0, 4);
    return t;
  }
  // Appends the low `size` bytes of the value, lowest first. A size of 0 appends nothing, and
  // sizes above 8 would shift too far.
  Table& Put(std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // A memory-write entry; `length` 0 means the right one (kept in 8 bits, as the library does).
  Table& MemWrite(std::uint32_t width, std::uint32_t count, std::uint64_t address, std::vector<std::uint64_t> values,
                  unsigned length = 0) {
    // The two low bits of the width code give the element size in the plain, FIFO and fill forms
    // alike: codes 2 and 6 give 4 bytes, 8 gives 1 and 9 gives 2.
    const unsigned size = 1u << (width & 3);
    Put(2, 2);
    // The head takes 2 + 1 + 4 + 4 + 8 = 19 bytes and the data follows it. `count` is written as
    // given and is not compared with the number of values, so a caller who wants a sound entry
    // must pass as many values as it counts.
    Put(length != 0 ? length : (19 + size * count) & 0xFF, 1);
    Put(width, 4);
    Put(count, 4);
    Put(address, 8);
    for (auto v : values) Put(v, size);
    return *this;
  }
  // The terminate entry is opcode 0xFF and its length byte, 3 bytes in all. Another `length`
  // spoils the byte without changing the entry's real size.
  Table& Terminate(std::uint8_t length = 3) { return Put(0xFF, 2).Put(length, 1); }
  // Closes: the header's field says TableLength + 3 (the terminate entry counted).
  Table& Close() {
    // Taken before the terminate entry is appended, hence the + 3. A 13-byte header with one
    // 27-byte entry gives 43, written at offset 5.
    const std::uint32_t total = static_cast<std::uint32_t>(bytes.size() + 3);
    std::memcpy(bytes.data() + 5, &total, 4);
    return Terminate();
  }
  // Counts all bytes so far, a terminate entry included. It equals TableLength only while the
  // table is still open.
  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes.size()); }
};

// Looks for a fragment in any of the problems, so a test can pin the telling words while the
// decoder stays free to report more.
bool HasProblem(const bootscript::Decoded& d, const std::string& text) {
  for (const auto& p : d.problems) {
    if (p.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Problems(const bootscript::Decoded& d) {
  std::string all;
  for (const auto& p : d.problems) all += "+" + std::to_string(p.offset) + " " + p.text + "\n";
  return all;
}

TEST(BootScriptDecoder, GoodTables) {
  // Open: the entries end at TableLength, no terminate entry.
  Table open = Table::Header().MemWrite(2, 1, 0x800F8060, {0x12345678}).MemWrite(1, 1, 0x800FA0A0, {0xBEEF});
  auto d = Decode(open.bytes.data(), open.bytes.size(), {open.Length(), 4096});
  EXPECT_TRUE(d.Clean()) << Problems(d);
  EXPECT_TRUE(d.open);
  EXPECT_FALSE(d.terminated);
  // The header is counted as entry 0, so the first memory write is entry 1. It starts at 13 and
  // takes 19 + 4 = 23 bytes, which puts the next one at 36.
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[1].offset, 13u);
  EXPECT_EQ(d.entries[1].length, 23u);
  EXPECT_EQ(d.entries[1].address, 0x800F8060u);
  EXPECT_EQ(d.entries[1].values, std::vector<std::uint64_t>{0x12345678});
  EXPECT_EQ(d.entries[2].elementSize, 2u);
  EXPECT_EQ(d.entries[2].offset, 36u);

  // Closed, with the record's TableLength and without it (the header's field stands in).
  Table closed = Table::Header().MemWrite(3, 1, 0x800F8070, {0x1122334455667788ULL});
  // Read before Close, which adds 3 bytes that TableLength leaves out. The value is 13 + 27 = 40,
  // and that is also where the terminate entry must be found.
  const std::uint32_t length = closed.Length();
  closed.Close();
  // In the second pass no TableLength is given, so the decoder has to derive it from the header:
  // 43 - 3 = 40.
  for (std::optional<std::uint32_t> given : {std::optional<std::uint32_t>(length), std::optional<std::uint32_t>()}) {
    auto c = Decode(closed.bytes.data(), closed.bytes.size(), {given, 8 * 4096});
    EXPECT_TRUE(c.Clean()) << Problems(c);
    EXPECT_FALSE(c.open);
    EXPECT_TRUE(c.terminated);
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[2].kind, EntryKind::kTerminate);
    EXPECT_EQ(c.entries[2].offset, length);
    EXPECT_EQ(c.tableLength, std::optional<std::uint32_t>(length));
  }

  // FIFO and fill forms with a count, and count 0.
  Table forms = Table::Header()
                    .MemWrite(6, 3, 0x800F8090, {1, 2, 3})
                    .MemWrite(8, 4, 0x800FA0B0, {0x5A, 0x5A, 0x5A, 0x5A})
                    .MemWrite(2, 0, 0x800F8060, {})
                    .MemWrite(2, 2, 0x800F8080, {0xA, 0xB});
  auto f = Decode(forms.bytes.data(), forms.bytes.size(), {forms.Length(), 4096});
  EXPECT_TRUE(f.Clean()) << Problems(f);
  ASSERT_EQ(f.entries.size(), 5u);
  EXPECT_EQ(f.entries[1].form, Form::kFifo);
  EXPECT_EQ(f.entries[2].form, Form::kFill);
  // An entry with count 0 is sound: it is the bare 19-byte head without values.
  EXPECT_EQ(f.entries[3].length, 19u);
  EXPECT_TRUE(f.entries[3].values.empty());
  // ElementWrites expands an entry into the single writes a replay makes. The FIFO form keeps the
  // address and steps through the values; the fill form steps the address by the element size, so
  // its fourth byte lands at 0xB0 + 3; the plain form steps both.
  auto fifo = bootscript::ElementWrites(f.entries[1]);
  ASSERT_EQ(fifo.size(), 3u);
  EXPECT_EQ(fifo[2].address, 0x800F8090u);
  EXPECT_EQ(fifo[2].value, 3u);
  auto fill = bootscript::ElementWrites(f.entries[2]);
  ASSERT_EQ(fill.size(), 4u);
  EXPECT_EQ(fill[3].address, 0x800FA0B3u);
  EXPECT_EQ(fill[3].value, 0x5Au);
  auto plain = bootscript::ElementWrites(f.entries[4]);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].address, 0x800F8084u);
  EXPECT_EQ(plain[1].value, 0xBu);

  // A fill writes its first element to every address: the buffer stays where it is, so the
  // elements recorded after the first are never written, whatever they hold.
  Table uneven = Table::Header().MemWrite(9, 3, 0x800FA0C0, {0x1234, 0x5678, 0x9ABC});
  auto u = Decode(uneven.bytes.data(), uneven.bytes.size(), {uneven.Length(), 4096});
  EXPECT_TRUE(u.Clean()) << Problems(u);
  ASSERT_EQ(u.entries.size(), 2u);
  auto spread = bootscript::ElementWrites(u.entries[1]);
  ASSERT_EQ(spread.size(), 3u);
  for (std::size_t i = 0; i < spread.size(); ++i) {
    EXPECT_EQ(spread[i].address, 0x800FA0C0u + 2 * i);
    EXPECT_EQ(spread[i].size, 2u);
    EXPECT_EQ(spread[i].value, 0x1234u);
  }
}

// One malformed table with the bounds it is decoded under. The expectation has two parts, the
// words of the problem and the point where the entries stop being sound.
struct Bad {
  const char* name;
  Table table;
  std::optional<std::uint32_t> tableLength;  // nullopt: Length() of the table
  // When false, no TableLength reaches the decoder, whatever `tableLength` holds.
  bool useLength;
  std::size_t allocation;
  std::size_t given;  // bytes handed to the decoder (0: all)
  const char* problem;
  std::size_t stopsAtEntry;  // index of the first entry that is not sound (entries.size(): none)
};

TEST(BootScriptDecoder, MalformedTablesAreNamed) {
  const std::vector<std::uint64_t> one{0x11223344};
  Table wrappedData = Table::Header();
  wrappedData.MemWrite(0, 237, 0x1000, std::vector<std::uint64_t>(237, 0));  // length byte (19 + 237) & 0xFF = 0
  // Terminated at 36 with another entry behind it. Length() is then 62, so the terminate entry
  // lies before the table's end.
  Table earlyEnd = Table::Header().MemWrite(2, 1, 0x1000, one);
  earlyEnd.Terminate().MemWrite(2, 1, 0x2000, one);
  Table unknownFirst = Table::Header().Put(0x0042, 2).Put(5, 1).Put(0, 2);
  unknownFirst.MemWrite(2, 1, 0x1000, one);
  // The header field says 99, while a TableLength of 36 calls for 36 + 3 = 39.
  Table closedWrong = Table::Header(99).MemWrite(2, 1, 0x1000, one);
  closedWrong.Terminate();
  // The field is a correct 39 here, so the fault lies solely in the entry at 36, which has an
  // opcode other than 0xFF.
  Table noTerminate = Table::Header(13 + 23 + 3).MemWrite(2, 1, 0x1000, one);
  noTerminate.Put(0xEE, 2).Put(3, 1);
  Table badTerminate = Table::Header(13 + 23 + 3).MemWrite(2, 1, 0x1000, one);
  badTerminate.Terminate(4);

  // The bounds are tried one by one. The same 36-byte table, whose entry spans 13 to 36, meets a
  // TableLength of 30, an allocation of 30 and a buffer of 30, and each limit must be named in its
  // own words. In the wrapped case 237 data bytes make the length byte 0, which would leave a walk
  // by lengths standing still.
  const std::vector<Bad> cases = {
      {"short of a header", Table::Header().Put(0, 0), std::nullopt, false, 0, 12, "the header at +0x0000 of 13 bytes", 0},
      {"header opcode", Table::Header(0, 0xAB), std::nullopt, true, 4096, 0, "header opcode 0x00AB, not 0x00AA", 0},
      {"header length", Table::Header(0, 0xAA, 12), std::nullopt, true, 4096, 0, "header length 12, not 13", 0},
      {"header version", Table::Header(0, 0xAA, 13, 2), std::nullopt, true, 4096, 0, "header version 2, not 1", 0},
      {"header table length", closedWrong, 36, true, 4096, 0, "neither 0 (open) nor TableLength + 3 = 39", 0},
      {"no terminate at TableLength", noTerminate, 36, true, 4096, 0,
       "no terminate entry at TableBase + TableLength (+0x0024): opcode 0x00EE", 2},
      {"terminate length", badTerminate, 36, true, 4096, 0, "no terminate entry at TableBase + TableLength", 2},
      {"terminate before TableLength", earlyEnd, std::nullopt, true, 4096, 0, "before the table's end at TableLength", 2},
      {"unknown opcode", unknownFirst, std::nullopt, true, 4096, 0, "unknown opcode 0x0042 at +0x000D (5 bytes)", 1},
      {"length byte disagrees", Table::Header().MemWrite(2, 2, 0x1000, {1, 2}, 23), std::nullopt, true, 4096, 0,
       "length byte 23 disagrees with 19 + size x count = 27", 1},
      {"length byte wrapped", wrappedData, 13 + 256, true, 4096, 0, "has length 0, shorter than its own opcode", 1},
      {"width code", Table::Header().MemWrite(12, 1, 0x1000, {7}), std::nullopt, true, 4096, 0,
       "width code 12, not a memory-write width (0-11)", 1},
      {"shorter than a memory-write head", Table::Header().Put(2, 2).Put(10, 1).Put(0, 7), std::nullopt, true, 4096, 0,
       "of 10 bytes is shorter than its 19-byte head", 1},
      {"past TableLength", Table::Header().MemWrite(2, 1, 0x1000, one), 30, true, 4096, 0,
       "entry at +0x000D of 23 bytes runs past TableLength 30", 1},
      {"past the allocation", Table::Header().MemWrite(2, 1, 0x1000, one), std::nullopt, false, 30, 0,
       "runs past TablePages x 4096 = 30 bytes", 1},
      {"past the bytes given", Table::Header().MemWrite(2, 1, 0x1000, one), std::nullopt, true, 4096, 30,
       "runs past the 30 bytes that could be read", 1},
      {"TableLength past the allocation", Table::Header().MemWrite(2, 1, 0x1000, one), 5000, true, 4096, 0,
       "TableLength 5000 runs past TablePages x 4096 = 4096 bytes", 0},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // Three outcomes: no length at all, the case's own length, or the table's full byte count when
    // the case names none.
    std::optional<std::uint32_t> length = c.useLength ? (c.tableLength ? c.tableLength : c.table.Length()) : std::nullopt;
    // An exact-size copy: a read past it is a sanitizer error.
    const std::size_t given = c.given != 0 ? c.given : c.table.bytes.size();
    // Clamped to the table's size, so that a `given` larger than the table cannot run past its
    // end.
    std::vector<std::uint8_t> bytes(c.table.bytes.begin(), c.table.bytes.begin() + std::min(given, c.table.bytes.size()));
    const auto d = Decode(bytes.data(), bytes.size(), {length, c.allocation});
    EXPECT_TRUE(HasProblem(d, c.problem)) << Problems(d);
    // The entry count stands for "none unsound". An expected 0 therefore also holds when the
    // decoder returns no entries at all, as it may for a buffer too short for a header.
    std::size_t firstUnsound = d.entries.size();
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
      if (!d.entries[i].sound) {
        firstUnsound = i;
        break;
      }
    }
    EXPECT_EQ(firstUnsound, c.stopsAtEntry);
  }
}

// An unknown opcode is a problem but does not end the walk: its length byte 5 leads from 13 to 18,
// where the memory write must be found and be sound.
TEST(BootScriptDecoder, UnknownOpcodesAreWalkedPastByTheirLength) {
  Table t = Table::Header().Put(0x0042, 2).Put(5, 1).Put(0, 2);
  t.MemWrite(2, 1, 0x1000, {9});
  const auto d = Decode(t.bytes.data(), t.bytes.size(), {t.Length(), 4096});
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[1].kind, EntryKind::kUnknown);
  EXPECT_EQ(d.entries[2].kind, EntryKind::kMemWrite);
  EXPECT_TRUE(d.entries[2].sound);
}

}  // namespace

namespace {

// The private record's bytes as the boot script library lays them out, each field a
// distinct value: a field read from the wrong offset or with the wrong size shows.
TEST(BootScriptDecoder, PrivateRecordFieldsAtTheirOffsets) {
  // Multi-byte fields are little-endian, so the first eight bytes read 0x0102030405060708. The
  // fields add up to 8 + 4 + 2 + 1 + 1 + 4 + 1 + 1 + 2 = 24 bytes.
  const std::uint8_t bytes[bootscript::kPrivateRecordSize] = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // TableBase
      0x34, 0x12, 0x00, 0x00,                          // TableLength
      0x03, 0x00,                                      // TablePages
      0x01, 0x00,                                      // InSmm, AtRuntime
      0x78, 0x56, 0x34, 0x12,                          // BootTimeLength
      0x01, 0x01,                                      // SmmLocked, BackFromS3
      0xEE, 0xEE};                                     // reserved
  const bootscript::PrivateRecord r = bootscript::DecodePrivateRecord(bytes);
  EXPECT_EQ(r.tableBase, 0x0102030405060708ULL);
  EXPECT_EQ(r.tableLength, 0x1234u);
  EXPECT_EQ(r.tablePages, 3u);
  EXPECT_EQ(r.inSmm, 1u);
  EXPECT_EQ(r.atRuntime, 0u);
  EXPECT_EQ(r.bootTimeLength, 0x12345678u);
  EXPECT_EQ(r.smmLocked, 1u);
  EXPECT_EQ(r.backFromS3, 1u);
}

}  // namespace
