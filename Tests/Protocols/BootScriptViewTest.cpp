// The report's S3 boot script view on records and tables built byte by byte: the 24-byte
// private record, the 13-byte header, memory-write entries, the terminate entry, and tables
// that lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Cli/Report.h"

namespace {

std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Copies the value in the host's byte order and grows the vector with zero bytes when it is too
// short. Growing can move the storage, so take Address(bytes.data()) only after the last Put.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A one-page table, the record that points to it, and length, which is both the number of bytes
// used and the offset of the next entry. Nothing checks that an entry still fits in the 4096
// bytes.
struct Script {
  std::vector<std::uint8_t> table = std::vector<std::uint8_t>(4096, 0);
  std::vector<std::uint8_t> record = std::vector<std::uint8_t>(24, 0);
  std::size_t length = 0;

  Script() {
    // Little-endian fields: opcode 0x00AA, length byte 0x0D = 13, version 1 at offset 3, and the
    // table length at offset 5. That last one stays 0, meaning open, until Close fills it in.
    const std::uint8_t header[13] = {0xAA, 0x00, 0x0D, 0x01, 0x00, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    std::memcpy(table.data(), header, sizeof(header));
    length = 13;
  }
  // Appends one entry: opcode 0x0002, length byte 23 = 19 + 4 x 1, then width at 3, count at 7,
  // address at 11 and value at 19. The value takes 4 bytes whatever the width, so pass a width
  // code with 4-byte elements, such as 2 or 6.
  void MemWrite32(std::uint64_t address, std::uint32_t value, std::uint32_t width = 2) {
    const std::uint8_t head[3] = {0x02, 0x00, 23};
    std::memcpy(table.data() + length, head, 3);
    std::memcpy(table.data() + length + 3, &width, 4);
    const std::uint32_t count = 1;
    std::memcpy(table.data() + length + 7, &count, 4);
    std::memcpy(table.data() + length + 11, &address, 8);
    std::memcpy(table.data() + length + 19, &value, 4);
    length += 23;
  }
  // Call it after the last write. The header's total counts the 3-byte terminate entry, but length
  // is not advanced, so the record's TableLength leaves it out: after one write the header says 39
  // and the record 36. A later MemWrite32 would overwrite the terminate entry.
  void Close() {
    const std::uint8_t terminate[3] = {0xFF, 0x00, 0x03};
    std::memcpy(table.data() + length, terminate, 3);
    const std::uint32_t total = static_cast<std::uint32_t>(length + 3);
    std::memcpy(table.data() + 5, &total, 4);
    record[20] = 1;  // SmmLocked
  }
  // Fills the record from the current state, with base at 0, length at 8 and page count at 12, so
  // it comes after every change to the table or to length.
  std::string Describe() {
    Put<std::uint64_t>(record, 0, Address(table.data()));
    Put<std::uint32_t>(record, 8, static_cast<std::uint32_t>(length));
    Put<std::uint16_t>(record, 12, 1);
    return vemu::cli::DescribeBootScript(Address(record.data()));
  }
};

TEST(BootScriptView, OpenTableWithEntries) {
  Script script;
  script.MemWrite32(0xFED00040, 0xDEADBEEF);
  script.MemWrite32(0x800FA040, 0x501, 6);  // a FIFO width code keeps its own element size
  const std::string text = script.Describe();
  // 13 bytes of header and two entries of 23 make 59; the entries therefore start at 13 (0x0D) and
  // 36 (0x24).
  EXPECT_NE(text.find("TableLength 59, TablePages 1"), std::string::npos) << text;
  EXPECT_NE(text.find("+0x0000  header, version 1, table length 0 (open)"), std::string::npos) << text;
  EXPECT_NE(text.find("+0x000D  MEM_WRITE width 2 (4-byte), count 1, address 0xFED00040, value 0xDEADBEEF"),
            std::string::npos) << text;
  EXPECT_NE(text.find("+0x0024  MEM_WRITE width 6 (4-byte), count 1, address 0x800FA040, value 0x00000501"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("TERMINATE"), std::string::npos) << text;
}

TEST(BootScriptView, ClosedTableEndsWithItsTerminateEntry) {
  Script script;
  script.MemWrite32(0xFED00040, 1);
  script.Close();
  const std::string text = script.Describe();
  EXPECT_NE(text.find("SmmLocked 1"), std::string::npos) << text;
  EXPECT_NE(text.find("table length 39 (closed)"), std::string::npos) << text;
  EXPECT_NE(text.find("+0x0024  TERMINATE"), std::string::npos) << text;
}

TEST(BootScriptView, RecordWithoutTable) {
  std::vector<std::uint8_t> record(24, 0);
  const std::string text = vemu::cli::DescribeBootScript(Address(record.data()));
  EXPECT_NE(text.find("TableBase 0x0"), std::string::npos) << text;
  EXPECT_NE(text.find("no table yet"), std::string::npos) << text;
}

TEST(BootScriptView, LyingRecordsAndTablesDoNotCrash) {
  // A record that cannot be read at all.
  EXPECT_NE(vemu::cli::DescribeBootScript(0x10).find("is not readable"), std::string::npos);
  // A table base that leads nowhere.
  std::vector<std::uint8_t> record(24, 0);
  Put<std::uint64_t>(record, 0, 0x20);
  // Length and page count are close to the largest their fields hold, so a walk that believed them
  // would run far out of range.
  Put<std::uint32_t>(record, 8, 0xFFFFFFF0u);
  Put<std::uint16_t>(record, 12, 0xFFFF);
  EXPECT_NE(vemu::cli::DescribeBootScript(Address(record.data())).find("readable"), std::string::npos);
  // An entry of length 0 stops the walk instead of looping.
  Script script;
  // Offset 13 is the first entry after the header: opcode bytes 0x34 0x12 read as 0x1234, followed
  // by the length byte 0. Setting length to 100 makes the walk reach it.
  script.table[13] = 0x34;
  script.table[14] = 0x12;
  script.table[15] = 0;
  script.length = 100;
  const std::string text = script.Describe();
  EXPECT_NE(text.find("opcode 0x1234, 0 bytes (not decoded); walk stops"), std::string::npos) << text;
  // A table full of one-byte-long garbage entries is cut at a bounded number of lines.
  Script noisy;
  // Each entry is 3 bytes: opcode 0x0077, its high byte left at 0, and length 3. Within the 3900
  // bytes that makes about 1,295 entries, enough to pass the limit on lines.
  for (std::size_t i = 13; i < 4000; i += 3) {
    noisy.table[i] = 0x77;
    noisy.table[i + 2] = 3;
  }
  noisy.length = 3900;
  const std::string many = noisy.Describe();
  EXPECT_NE(many.find("more entries"), std::string::npos);
}

}  // namespace

namespace {

// Every entry is decoded by the boot script decoder, and what it found wrong is listed.
TEST(BootScriptView, ProblemsOfTheTableAreListed) {
  Script script;
  script.MemWrite32(0xFED00040, 1);
  // After one write length is 36, so the index is 36 - 4 - 19 + 2 = 15: the entry starts at 13 and
  // its length byte is the third.
  script.table[script.length - 4 - 19 + 2] = 22;  // the length byte disagrees with 19 + 4 x 1
  script.Close();
  const std::string text = script.Describe();
  EXPECT_NE(text.find("  problems:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("length byte 22 disagrees with 19 + size x count = 23"), std::string::npos) << text;
  EXPECT_NE(text.find("[problem]"), std::string::npos) << text;

  Script clean;
  clean.MemWrite32(0xFED00040, 1);
  clean.Close();
  EXPECT_NE(clean.Describe().find("decoded whole: header and terminate entry check out"), std::string::npos);
}

TEST(BootScriptView, CountsAndFormsShowEveryValue) {
  Script script;
  // Written by hand because MemWrite32 stores a single 4-byte value. Three 2-byte elements give a
  // length of 19 + 6 = 25, the amount length grows by below.
  const std::uint8_t head[3] = {0x02, 0x00, 19 + 3 * 2};
  std::memcpy(script.table.data() + script.length, head, 3);
  const std::uint32_t width = 5, count = 3;  // FIFO, 16-bit
  std::memcpy(script.table.data() + script.length + 3, &width, 4);
  std::memcpy(script.table.data() + script.length + 7, &count, 4);
  const std::uint64_t address = 0x800F8090;
  std::memcpy(script.table.data() + script.length + 11, &address, 8);
  const std::uint16_t values[3] = {0x1111, 0x2222, 0x3333};
  std::memcpy(script.table.data() + script.length + 19, values, 6);
  script.length += 25;
  const std::string text = script.Describe();
  EXPECT_NE(text.find("MEM_WRITE width 5 (2-byte), count 3, address 0x800F8090, values 0x1111 0x2222 0x3333 (FIFO: "
                      "every element to the one address)"),
            std::string::npos)
      << text;
}

}  // namespace
