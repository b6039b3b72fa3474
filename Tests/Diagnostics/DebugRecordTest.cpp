// Debug message and assertion records as they reach the platform's status code protocol,
// byte for byte: the 20-byte header, the packed argument slots, the cut file names.
#include <Library/DebugLib.h>

#include "DiagnosticsSupport.h"

using diagtest::Extended;
using diagtest::GuidBytes;
using diagtest::Le;
using diagtest::Slice;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own emulator and record
// log. The level is settled at the default before the body runs, which lets both DEBUG_INFO and
// DEBUG_ERROR messages through.
class DebugRecords : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
  // half-started driver.
  void SetUp() override { ASSERT_EQ(diagtest::StartDebugLevel(emu), EFI_SUCCESS); }
  // Refers to the live log. Adding a record may move the vector's elements, so a reference to one
  // record must not be kept across another message.
  const std::vector<vemu::StatusCodeRecord>& Records() { return emu.statusCodes().Records(); }
  // The debug record's extended data: ErrorLevel at 0, slots from 4, format from 100.
  std::vector<std::uint8_t> LastExtended() {
    // An ASSERT macro cannot be used in a function that returns a value, so the check does not
    // stop here, and the next line must avoid calling back() on an empty vector.
    EXPECT_FALSE(Records().empty());
    return Records().empty() ? std::vector<std::uint8_t>{} : Extended(Records().back());
  }
  // Slots are 8 bytes each and start right after the 4-byte level. Slot 0 is at offset 4 and slot
  // 11 at 92, ending exactly where the format begins at 100.
  std::uint64_t Slot(const std::vector<std::uint8_t>& data, int slot) { return Le(data, 4 + 8 * slot, 8); }
  vemu::Emulator emu;
};

TEST_F(DebugRecords, HeaderAndStatusCodeOfADebugMessage) {
  DebugPrint(DEBUG_INFO, "Hello %d\n", 7);
  ASSERT_EQ(Records().size(), 1u);
  const auto& record = Records().back();
  EXPECT_EQ(record.type, 0x00000003u);
  EXPECT_EQ(record.value, 0x03050000u);
  EXPECT_EQ(record.instance, 0u);
  ASSERT_TRUE(record.callerId.has_value());
  EXPECT_EQ(GuidBytes(*record.callerId), GuidBytes(diagtest::kFileGuid));
  // HeaderSize 20, Size 104 + 10, data type GUID: the header's own bytes.
  std::vector<std::uint8_t> header = Slice(record.data, 0, 20);
  // HeaderSize and Size are 16-bit little-endian values. Size leaves out the header: 4 for the
  // level, 96 for twelve slots, 10 for the format with its NUL and 4 trailing bytes make 114.
  std::vector<std::uint8_t> expected = {20, 0, 114, 0};
  auto guid = GuidBytes(diagtest::kDebugDataGuid);
  expected.insert(expected.end(), guid.begin(), guid.end());
  EXPECT_EQ(header, expected);
  ASSERT_EQ(record.data.size(), 20u + 114u);

  auto data = Extended(record);
  EXPECT_EQ(Slice(data, 0, 4), (std::vector<std::uint8_t>{0x40, 0, 0, 0}));
  EXPECT_EQ(Slice(data, 4, 8), (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
  const char format[] = "Hello %d\n";
  EXPECT_EQ(Slice(data, 100, sizeof(format)), std::vector<std::uint8_t>(format, format + sizeof(format)));
  // Unused slots and the 4 bytes past the NUL carry nothing; this build zero-fills them.
  for (int slot = 1; slot < 12; ++slot) EXPECT_EQ(Slot(data, slot), 0u);
  EXPECT_EQ(Le(data, 100 + sizeof(format), 4), 0u);
  // The record carries the format and the raw argument; the final text is put together on the
  // receiving side.
  EXPECT_EQ(emu.statusCodes().DebugMessages().back().text, "Hello 7\n");
}

// The limit counts the NUL: 104 fixed bytes plus 103 characters plus 1 gives 208, the largest size
// sent. One more character would need 209, and that message is dropped whole, neither cut nor
// reported by an assertion.
TEST_F(DebugRecords, FormatOf103CharactersIsSentWithSize208And104IsDropped) {
  std::string f103(103, 'a');
  DebugPrint(DEBUG_ERROR, f103.c_str());
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records().back().Size(), 208u);
  auto data = LastExtended();
  ASSERT_EQ(data.size(), 208u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[100])), f103);
  // The NUL of the longest format sits at 100 + 103.
  EXPECT_EQ(data[203], 0);
  EXPECT_EQ(Le(data, 204, 4), 0u);  // the 4 trailing bytes lie inside the work buffer

  std::string f104(104, 'b');
  DebugPrint(DEBUG_ERROR, f104.c_str());
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(emu.statusCodes().Assertions().empty());
}

// The size is 104 plus the 22 characters of the format and its NUL, 127. For %a just the address
// is packed, so the string must still exist when the receiver formats the message.
TEST_F(DebugRecords, ModuleMessagePacksAPointerAndTwoLowHalves) {
  static const char name[] = "Vantrel.efi";
  DebugPrint(0x88000000, "Module[%a], 0x%x:0x%x\n", name, 0x1122334455667788ull, 0xAAAABBBBCCCCDDDDull);
  auto data = LastExtended();
  EXPECT_EQ(Records().back().Size(), 127u);
  ASSERT_EQ(data.size(), 127u);
  EXPECT_EQ(Le(data, 0, 4), 0x88000000u);
  EXPECT_EQ(Slot(data, 0), reinterpret_cast<std::uint64_t>(name));
  // A plain %x takes 32 bits, so 0x1122334455667788 loses its upper half before it is stored.
  EXPECT_EQ(Slot(data, 1), 0x55667788u);
  EXPECT_EQ(Slot(data, 2), 0xCCCCDDDDu);
  EXPECT_EQ(emu.statusCodes().DebugMessages().back().text, "Module[Vantrel.efi], 0x55667788:0xCCCCDDDD\n");
}

struct PackCase {
  const char* format;
  std::vector<std::uint64_t> arguments;  // passed as 8-byte slots
  std::vector<std::uint64_t> slots;      // expected record slots
};

// Calls DebugPrint with up to 13 arguments, each a full 8-byte slot.
void Print(const char* format, const std::vector<std::uint64_t>& a) {
  // Zero-filled so that arguments the case does not give are passed as 0. DebugPrint gets thirteen
  // arguments on every call, and those without a conversion are ignored.
  std::uint64_t v[13] = {};
  for (std::size_t i = 0; i < a.size() && i < 13; ++i) v[i] = a[i];
  DebugPrint(DEBUG_ERROR, format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);
}

TEST_F(DebugRecords, ArgumentPackingTable) {
  const std::uint64_t p = 0x00007FFF12345678ull;
  const std::uint64_t big = 0xFEDCBA9876543210ull;
  // A star takes a slot of its own, so %-*.*a fills three. The l and L prefixes keep all 8 bytes,
  // while plain d, x, u and X keep the low 32 bits. %%, a lone % at the end, an unfinished %5 and
  // unknown letters take no argument: in "%q %, %z %d" the %d still gets the first one, cut to
  // 0x76543210.
  const std::vector<PackCase> cases = {
      {"%-*.*a", {7, 9, p}, {7, 9, p}},
      {"100%% done", {big}, {}},
      {"trailing %", {big}, {}},
      {"%ld %Lx %lu %lX", {big, big, big, big}, {big, big, big, big}},
      {"%d %x %u %X", {big, big, big, big}, {0x76543210, 0x76543210, 0x76543210, 0x76543210}},
      {"%p %s %S %g %t %c %r", {1, 2, 3, 4, 5, 6, big}, {1, 2, 3, 4, 5, 6, big}},
      {"%08x|%+5d|% d", {big, big, big}, {0x76543210, 0x76543210, 0x76543210}},
      {"%q %, %z %d", {big}, {0x76543210}},
      {"%5", {big}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The log grows over the whole table, so each case checks for one more record instead of a
    // fixed count.
    std::size_t before = Records().size();
    Print(c.format, c.arguments);
    ASSERT_EQ(Records().size(), before + 1);
    auto data = LastExtended();
    EXPECT_EQ(data.size(), 104u + std::strlen(c.format) + 1);
    for (std::size_t slot = 0; slot < 12; ++slot)
      EXPECT_EQ(Slot(data, slot), slot < c.slots.size() ? c.slots[slot] : 0) << "slot " << slot;
  }
}

// Twelve slots fill offsets 4 to 99. A thirteenth would start at 100 and overwrite the format, so
// the message is given up with an assertion instead.
TEST_F(DebugRecords, TwelveConversionsAreSentThirteenAreDroppedWithTheAssertion) {
  std::vector<std::uint64_t> args;
  for (int i = 1; i <= 13; ++i) args.push_back(i);
  Print("%d%d%d%d%d%d%d%d%d%d%d%d", args);
  ASSERT_EQ(Records().size(), 1u);
  auto data = LastExtended();
  for (int slot = 0; slot < 12; ++slot) EXPECT_EQ(Slot(data, slot), std::uint64_t(slot + 1));
  EXPECT_TRUE(emu.statusCodes().Assertions().empty());

  Print("%d%d%d%d%d%d%d%d%d%d%d%d%d", args);
  ASSERT_EQ(emu.statusCodes().Assertions().size(), 1u);
  EXPECT_EQ(emu.statusCodes().Assertions()[0].description, "(CHAR8 *)BaseListMarker <= FormatString");
  // Only the assertion went out, no message.
  ASSERT_EQ(Records().size(), 2u);
  // The last record is the assertion, recognised by its type, which differs from the 0x00000003 of
  // a debug message.
  EXPECT_EQ(Records().back().type, 0x90000002u);

  // Width stars count toward the twelve slots too.
  Print("%*d%*d%*d%*d%*d%*d%d", args);
  // Six star and value pairs make twelve slots, and the final %d is the thirteenth. The count is 2
  // because the assertion from the previous print is still in the log.
  EXPECT_EQ(emu.statusCodes().Assertions().size(), 2u);
}

// The one record in the log is the assertion itself, so DebugPrint leaves after reporting it and
// does not go on to read the format.
TEST_F(DebugRecords, NullFormatAssertsAndSendsNothing) {
  DebugPrint(DEBUG_ERROR, nullptr);
  ASSERT_EQ(emu.statusCodes().Assertions().size(), 1u);
  EXPECT_EQ(emu.statusCodes().Assertions()[0].description, "Format != ((void *) 0)");
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(DebugRecords, MessageOutsideTheCurrentLevelIsNotSent) {
  mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, DEBUG_ERROR);
  DEBUG((DEBUG_INFO, "not shown %d\n", 1));
  EXPECT_TRUE(Records().empty());
  // One shared bit is enough to pass: DEBUG_ERROR matches the mask even though DEBUG_INFO does
  // not.
  DEBUG((DEBUG_ERROR | DEBUG_INFO, "shown\n"));
  EXPECT_EQ(Records().size(), 1u);
  // Bit 27 alone passes the default level; levels with bits only above bit 31 never pass.
  mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, 0x8800004F);
  DEBUG((0x08000000, "bit 27\n"));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_FALSE(DebugPrintLevelEnabled(0x100000000ull));
  EXPECT_FALSE(DebugPrintLevelEnabled(0));
  // Bit 32 is ignored and bit 0 is part of 0x8800004F, so this level passes, while the same value
  // without bit 0 is refused above.
  EXPECT_TRUE(DebugPrintLevelEnabled(0x100000001ull));
}

TEST_F(DebugRecords, PropertyQueriesOfThisBuild) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_TRUE(DebugPrintEnabled());
  EXPECT_TRUE(DebugCodeEnabled());
}

// The line number is stored in 32 bits, so 0x0102030405 arrives as 0x02030405. The data is 40
// fixed bytes followed by two NUL-terminated strings of 7 bytes each, 54 in all.
TEST_F(DebugRecords, AssertionRecordBytes) {
  DebugAssert("File.c", 0x0102030405ull, "x == 1");
  ASSERT_EQ(Records().size(), 1u);
  const auto& record = Records().back();
  EXPECT_EQ(record.type, 0x90000002u);
  EXPECT_EQ(record.value, 0x03050007u);
  EXPECT_EQ(record.instance, 0u);
  EXPECT_EQ(GuidBytes(*record.callerId), GuidBytes(diagtest::kFileGuid));
  EXPECT_EQ(Slice(record.data, 4, 16), GuidBytes(diagtest::kSpecificDataGuid));
  auto data = Extended(record);
  ASSERT_EQ(data.size(), 40u + 7 + 7);
  EXPECT_EQ(Le(data, 20, 4), 0x02030405u);
  // The inner NUL ends the file name, and sizeof also counts the closing one, so the comparison
  // covers both terminators.
  const char text[] = "File.c\0x == 1";
  EXPECT_EQ(Slice(data, 40, sizeof(text)), std::vector<std::uint8_t>(text, text + sizeof(text)));
  const auto& assertion = emu.statusCodes().Assertions().back();
  EXPECT_EQ(assertion.file, "File.c");
  EXPECT_EQ(assertion.line, 0x02030405u);
  EXPECT_EQ(assertion.description, "x == 1");
}

// Lengths are in characters without the NUL: first what is passed in, then what must be left in
// the record.
struct CutCase {
  std::size_t fileLength;
  std::size_t descriptionLength;
  std::size_t keptFile;
  std::size_t keptDescription;
};

// The data may take 200 bytes, 40 of them fixed. The file name has priority and keeps up to 158
// characters, since 40 + 159 + 1 leaves just the NUL of the description. The description gets what
// remains: with a 10-character file name, 160 - 11 = 149 bytes, or 148 characters and a NUL.
TEST_F(DebugRecords, AssertionCuttingTable) {
  const std::vector<CutCase> cases = {
      {100, 80, 100, 58},  // 40 + 101 + 81 > 200: D = 160 - 101 = 59
      {100, 58, 100, 58},  // exactly 200: nothing cut
      {159, 10, 158, 0},
      {300, 10, 158, 0},
      {158, 1, 158, 0},    // 40 + 159 < 200: the description is cut to its NUL
      {158, 0, 158, 0},
      {10, 500, 10, 148},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileLength << "+" << c.descriptionLength);
    std::string file(c.fileLength, 'f'), description(c.descriptionLength, 'd');
    DebugAssert(file.c_str(), 42, description.c_str());
    auto data = LastExtended();
    // Both terminators are counted even when the description is cut to nothing, so the receiver
    // still finds two complete strings.
    std::size_t size = 40 + c.keptFile + 1 + c.keptDescription + 1;
    EXPECT_EQ(data.size(), size);
    EXPECT_LE(data.size(), 200u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[40])), file.substr(0, c.keptFile));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[40 + c.keptFile + 1])),
              description.substr(0, c.keptDescription));
  }
}

TEST_F(DebugRecords, AssertEfiErrorSendsTheMessageThenTheAssertion) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  ASSERT_EFI_ERROR(Status);
  ASSERT_EQ(Records().size(), 2u);
  auto message = Extended(Records()[0]);
  EXPECT_EQ(Records()[0].type, EFI_DEBUG_CODE);
  EXPECT_EQ(Le(message, 0, 4), 0x80000000u);
  EXPECT_EQ(Slot(message, 0), EFI_NOT_FOUND);  // %r: the whole 8-byte status
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[100])), "\nASSERT_EFI_ERROR (Status = %r)\n");
  EXPECT_EQ(emu.statusCodes().DebugMessages()[0].text, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  ASSERT_EQ(emu.statusCodes().Assertions().size(), 1u);
  EXPECT_EQ(emu.statusCodes().Assertions()[0].description, "!EFI_ERROR (Status)");
  // The path in __FILE__ depends on how the compiler was called, so the test looks for the file
  // name anywhere in it.
  EXPECT_NE(emu.statusCodes().Assertions()[0].file.find("DebugRecordTest.cpp"), std::string::npos);
}

// A status is an error when its top bit is set. Warnings are non-zero but have that bit clear, and
// 0x7FFFFFFFFFFFFFFF is the largest value without it.
TEST_F(DebugRecords, AssertEfiErrorWithAWarningOrSuccessDoesNothing) {
  EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_WARN_BUFFER_TOO_SMALL, EFI_WARN_STALE_DATA, 0x7FFFFFFFFFFFFFFFull};
  for (EFI_STATUS Status : statuses) ASSERT_EFI_ERROR(Status);
  EXPECT_TRUE(Records().empty());
}

TEST_F(DebugRecords, AssertionTextsAreTheExpandedExpressions) {
  // Driver code sees only our NULL; test code has the standard library's, so the NULL text
  // is taken from a driver assertion.
  UefiBootServicesTableLibConstructor(nullptr, emu.SystemTable());
  // This build returns from a failed assertion, which lets the test go on and compare the texts.
  // ASSERT(TRUE) adds no record, so the total stays at two.
  ASSERT(FALSE);
  ASSERT(TRUE);
  const auto& assertions = emu.statusCodes().Assertions();
  ASSERT_EQ(assertions.size(), 2u);
  EXPECT_EQ(assertions[0].description, "gImageHandle != ((void *) 0)");
  EXPECT_EQ(assertions[1].description, "((BOOLEAN)(0==1))");
}

TEST_F(DebugRecords, MessagesAtHighTplStillGoOut) {
  // The protocol is located by a report at TPL_NOTIFY or below (LocateProtocol may not be
  // called above); from then on messages from the tick path go out as well.
  DEBUG((DEBUG_ERROR, "start\n"));
  // The first message has already located the protocol, so the one sent at TPL_HIGH_LEVEL needs no
  // LocateProtocol call. Without that earlier message it could not be delivered from here.
  EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  DEBUG((DEBUG_ERROR, "tick %d\n", 3));
  gBS->RestoreTPL(old);
  ASSERT_EQ(emu.statusCodes().DebugMessages().size(), 2u);
  EXPECT_EQ(emu.statusCodes().DebugMessages()[1].text, "tick 3\n");
}

}  // namespace
