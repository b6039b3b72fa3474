// The S3 boot script table decoded from its bytes: a pure function from the bytes it is
// given to the entries they hold and every problem found in them. It reads nothing outside
// the bytes it is given, whatever they say, and knows nothing of where they came from.
//
// Table format: a 13-byte header entry (opcode 0x00AA, length 13, version 1, the table
// length: 0 while the table is open, TableLength + 3 once closed), entries from offset 13,
// each a 16-bit opcode and an 8-bit total length first, and, in a closed table, a 3-byte
// terminate entry (opcode 0x00FF) at TableLength. A memory-write entry (opcode 0x0002) is
// 19 bytes of head (width code 4, count 4, address 8) and element size x count bytes of
// data; the element size is 1 << (width & 3), codes 0-3 plain, 4-7 FIFO (one address),
// 8-11 fill (one value).
//
//   bootscript::Limits limits{tableLength, tablePages * 4096};
//   bootscript::Decoded table = bootscript::Decode(bytes.data(), bytes.size(), limits);
//   for (const auto& entry : table.entries) if (!entry.sound) break;  // an executor stops here
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootscript {

constexpr std::uint16_t kHeaderOpcode = 0x00AA;
constexpr std::uint16_t kMemWriteOpcode = 0x0002;
constexpr std::uint16_t kTerminateOpcode = 0x00FF;
constexpr std::uint8_t kHeaderLength = 13;
constexpr std::uint8_t kTerminateLength = 3;
constexpr std::uint8_t kMemWriteHeadLength = 19;
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kPageSize = 4096;
constexpr std::uint32_t kLastWidthCode = 11;

enum class EntryKind { kHeader, kMemWrite, kTerminate, kUnknown };
enum class Form { kPlain, kFifo, kFill };

struct Entry {
  std::size_t offset = 0;  // from the start of the table
  std::uint16_t opcode = 0;
  std::uint8_t length = 0;  // the entry's own length byte
  EntryKind kind = EntryKind::kUnknown;
  // True when the entry decoded whole and no problem was found in it: only such an entry
  // may be acted on.
  bool sound = false;
  // Header.
  std::uint16_t version = 0;
  std::uint32_t tableLengthField = 0;
  // Memory write.
  std::uint32_t width = 0;
  unsigned elementSize = 0;
  Form form = Form::kPlain;
  std::uint32_t count = 0;
  std::uint64_t address = 0;
  std::vector<std::uint64_t> values;  // the elements that lie inside the entry's length
};

struct Problem {
  std::size_t offset;  // of the entry (or the place) it concerns
  std::string text;
};

struct Limits {
  // TableLength of the private record (header and entries, no terminate). Without it the
  // header's table length stands in for it when the table is closed; with neither, the
  // walk goes to the first terminate entry or the end of the bytes.
  std::optional<std::uint32_t> tableLength;
  // TablePages x 4096: no entry may run past it. 0: the bytes given are the limit.
  std::size_t allocation = 0;
};

struct Decoded {
  std::vector<Entry> entries;  // in table order, the header first
  std::vector<Problem> problems;
  bool open = false;        // the header's table length is 0
  bool terminated = false;  // the walk ended at a sound terminate entry
  std::optional<std::uint32_t> tableLength;  // the length the walk used, if it had one
  bool Clean() const { return problems.empty(); }
};

Decoded Decode(const std::uint8_t* bytes, std::size_t size, const Limits& limits);

// "plain", "FIFO", "fill".
const char* FormName(Form form);
// Every element write an entry stands for, as an executor makes them: address, value.
struct ElementWrite {
  std::uint64_t address;
  unsigned size;
  std::uint64_t value;
};
std::vector<ElementWrite> ElementWrites(const Entry& entry);

// The boot script library's private record, where PcdS3BootScriptTablePrivateDataPtr points:
// 24 bytes, packed, little-endian (TableBase 8, TableLength 4, TablePages 2, InSmm 1,
// AtRuntime 1, BootTimeLength 4, SmmLocked 1, BackFromS3 1, 2 reserved).
constexpr std::size_t kPrivateRecordSize = 24;
struct PrivateRecord {
  std::uint64_t tableBase = 0;
  std::uint32_t tableLength = 0;
  std::uint16_t tablePages = 0;
  std::uint8_t inSmm = 0;
  std::uint8_t atRuntime = 0;
  std::uint32_t bootTimeLength = 0;
  std::uint8_t smmLocked = 0;
  std::uint8_t backFromS3 = 0;
};
PrivateRecord DecodePrivateRecord(const std::uint8_t (&bytes)[kPrivateRecordSize]);

// Test-only: deliberately wrong decoders, for the bite tests of the fuzz target's checks.
// Never set outside them.
enum class TestMutant { kNone, kLengthByteUnchecked };
void SetTestMutant(TestMutant mutant);

}  // namespace bootscript
