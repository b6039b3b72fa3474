// The status code listener on records built byte by byte: debug messages, assertions,
// other codes, and records that are cut short or lie.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <Guids.h>

#include "Protocols/StatusCodeListener.h"

namespace vemu {
namespace {

constexpr EFI_GUID kCaller = VANTREL_FILE_GUID;
constexpr EFI_GUID kDebugGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
constexpr EFI_GUID kSpecificGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
constexpr std::uint32_t kDebugValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED;
constexpr std::uint32_t kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr std::uint32_t kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// EFI_STATUS_CODE_DATA header (20 bytes) in front of `ext`.
std::vector<std::uint8_t> WithHeader(const EFI_GUID& type, const std::vector<std::uint8_t>& ext,
                                     std::uint16_t headerSize = 20) {
  std::vector<std::uint8_t> bytes(headerSize < 20 ? 20 : headerSize, 0);
  Put<std::uint16_t>(bytes, 0, headerSize);
  Put<std::uint16_t>(bytes, 2, static_cast<std::uint16_t>(ext.size()));
  std::memcpy(bytes.data() + 4, &type, 16);
  bytes.insert(bytes.end(), ext.begin(), ext.end());
  return bytes;
}

// Extended data laid out as the driver's debug print sends it: level, 12 slots, format,
// and the 4 bytes beyond the NUL that the reported size counts.
std::vector<std::uint8_t> DebugExt(std::uint32_t level, std::vector<std::uint64_t> slots,
                                   const std::string& format) {
  std::vector<std::uint8_t> ext(100, 0xCC);
  Put(ext, 0, level);
  slots.resize(12, 0xDEADBEEFDEADBEEFULL);
  for (std::size_t i = 0; i < 12; ++i) Put(ext, 4 + 8 * i, slots[i]);
  ext.insert(ext.end(), format.begin(), format.end());
  ext.push_back(0);
  ext.insert(ext.end(), 4, 0xEE);
  return ext;
}

std::vector<std::uint8_t> AssertExt(std::uint32_t line, const std::string& file,
                                    const std::string& description) {
  std::vector<std::uint8_t> ext(40, 0xAB);
  Put(ext, 20, line);
  ext.insert(ext.end(), file.begin(), file.end());
  ext.push_back(0);
  ext.insert(ext.end(), description.begin(), description.end());
  ext.push_back(0);
  return ext;
}

struct Fixture : ::testing::Test {
  std::vector<std::string> log;
  StatusCodeListener listener{[this](const std::string& line) { log.push_back(line); }};

  void Send(std::uint32_t type, std::uint32_t value, std::vector<std::uint8_t> bytes) {
    listener.Report(type, value, 0, &kCaller, reinterpret_cast<EFI_STATUS_CODE_DATA*>(bytes.data()));
  }
};

using StatusCodeListenerTest = Fixture;

TEST_F(StatusCodeListenerTest, DebugRecordIsKeptRawAndFormatted) {
  const char name[] = "TimerDriverInitialize";
  const auto bytes = WithHeader(kDebugGuid, DebugExt(0x40, {reinterpret_cast<std::uintptr_t>(name), 0xFFFFFFFF00000500ULL},
                                                     "%a() base 0x%04x\n"));
  Send(EFI_DEBUG_CODE, kDebugValue, bytes);

  ASSERT_EQ(listener.Records().size(), 1u);
  const StatusCodeRecord& r = listener.Records()[0];
  EXPECT_EQ(r.type, EFI_DEBUG_CODE);
  EXPECT_EQ(r.value, kDebugValue);
  ASSERT_TRUE(r.callerId.has_value());
  EXPECT_EQ(std::memcmp(&*r.callerId, &kCaller, 16), 0);
  EXPECT_EQ(r.data, bytes);  // header and all HeaderSize + Size bytes, byte for byte
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.ExtendedSize(), 104u + 18u);

  ASSERT_EQ(listener.DebugMessages().size(), 1u);
  EXPECT_EQ(listener.DebugMessages()[0].level, 0x40u);
  EXPECT_EQ(listener.DebugMessages()[0].text, "TimerDriverInitialize() base 0x0500\n");
  EXPECT_EQ(log, std::vector<std::string>{"TimerDriverInitialize() base 0x0500"});
}

TEST_F(StatusCodeListenerTest, AssertEfiErrorMessageAndAssertionRecord) {
  Send(EFI_DEBUG_CODE, kDebugValue,
       WithHeader(kDebugGuid, DebugExt(0x80000000, {EFI_NOT_FOUND}, "\nASSERT_EFI_ERROR (Status = %r)\n")));
  Send(kAssertType, kAssertValue,
       WithHeader(kSpecificGuid, AssertExt(0xFFFFFFFF, "Vantrel/Dxe/Timer.cpp", "!EFI_ERROR (Status)")));

  ASSERT_EQ(listener.DebugMessages().size(), 1u);
  EXPECT_EQ(listener.DebugMessages()[0].text, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  ASSERT_EQ(listener.Assertions().size(), 1u);
  EXPECT_EQ(listener.Assertions()[0].file, "Vantrel/Dxe/Timer.cpp");
  EXPECT_EQ(listener.Assertions()[0].line, 0xFFFFFFFFu);
  EXPECT_EQ(listener.Assertions()[0].description, "!EFI_ERROR (Status)");
  EXPECT_EQ(log, (std::vector<std::string>{"ASSERT_EFI_ERROR (Status = Not Found)",
                                           "ASSERT Vantrel/Dxe/Timer.cpp(4294967295): !EFI_ERROR (Status)"}));
}

TEST_F(StatusCodeListenerTest, CutAssertionsAsTheDriverSendsThem) {
  // A 158-character file name fills the record; the description is empty.
  const std::string file(158, 'f');
  Send(kAssertType, kAssertValue, WithHeader(kSpecificGuid, AssertExt(7, file, "")));
  // No NUL anywhere after the file name: the text ends with the record.
  std::vector<std::uint8_t> ext(40, 0);
  Put<std::uint32_t>(ext, 20, 9);
  for (char c : std::string("a.c")) ext.push_back(static_cast<std::uint8_t>(c));
  Send(kAssertType, kAssertValue, WithHeader(kSpecificGuid, ext));

  ASSERT_EQ(listener.Assertions().size(), 2u);
  EXPECT_EQ(listener.Assertions()[0].file, file);
  EXPECT_EQ(listener.Assertions()[0].description, "");
  EXPECT_EQ(listener.Assertions()[1].file, "a.c");
  EXPECT_EQ(listener.Assertions()[1].line, 9u);
  EXPECT_EQ(log.back(), "ASSERT a.c(9): ");
}

TEST_F(StatusCodeListenerTest, OtherCodesGetAGenericLine) {
  listener.Report(EFI_PROGRESS_CODE, 0x03051001, 2, nullptr, nullptr);
  Send(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x01020003, WithHeader(kSpecificGuid, {1, 2, 3}));
  // A debug code with another data type is not a debug message.
  Send(EFI_DEBUG_CODE, kDebugValue, WithHeader(kSpecificGuid, DebugExt(0x40, {}, "x")));

  EXPECT_TRUE(listener.DebugMessages().empty());
  EXPECT_TRUE(listener.Assertions().empty());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Status code: progress 0x00000001, value 0x03051001, instance 2");
  EXPECT_EQ(log[1],
            "Status code: error 0x80000002 (major), value 0x01020003, instance 0, caller "
            "90CB75DB-71FC-489D-AACF-943477EC7212, 3 bytes of "
            "335984BD-E805-409A-B8F8-D27ECE5FF7A6 data");
  EXPECT_NE(log[2].find("Status code: debug"), std::string::npos);
}

TEST_F(StatusCodeListenerTest, MalformedRecordsAreReportedNotTrusted) {
  // Extended data too short for the slots and the format.
  Send(EFI_DEBUG_CODE, kDebugValue, WithHeader(kDebugGuid, std::vector<std::uint8_t>(60, 0)));
  // An assertion too short to reach the file name.
  Send(kAssertType, kAssertValue, WithHeader(kSpecificGuid, std::vector<std::uint8_t>(30, 0)));
  // A header that claims to be smaller than itself.
  Send(EFI_DEBUG_CODE, kDebugValue, WithHeader(kDebugGuid, DebugExt(0x40, {}, "hi"), 8));
  // A Data pointer that leads nowhere, and a caller ID that does.
  listener.Report(EFI_DEBUG_CODE, kDebugValue, 0, reinterpret_cast<const EFI_GUID*>(0x20),
                  reinterpret_cast<EFI_STATUS_CODE_DATA*>(0x1000));

  EXPECT_TRUE(listener.DebugMessages().empty());
  EXPECT_TRUE(listener.Assertions().empty());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("malformed debug message record"), std::string::npos);
  EXPECT_NE(log[1].find("malformed assertion record"), std::string::npos);
  EXPECT_NE(log[2].find("malformed debug message record"), std::string::npos);
  EXPECT_NE(log[3].find("data unreadable"), std::string::npos);
  EXPECT_FALSE(listener.Records()[3].callerId.has_value());
}

TEST_F(StatusCodeListenerTest, RecordRunningIntoUnmappedMemoryIsCutShort) {
  // The record sits at the end of a readable page; its header announces more bytes than
  // there are before the unmapped page behind it.
  const long page = 4096;
  auto* area = static_cast<std::uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  auto bytes = WithHeader(kDebugGuid, DebugExt(0x40, {}, "truncated message"));
  Put<std::uint16_t>(bytes, 2, 4000);  // Size far beyond the page
  std::uint8_t* at = area + page - bytes.size();
  std::memcpy(at, bytes.data(), bytes.size());

  listener.Report(EFI_DEBUG_CODE, kDebugValue, 0, &kCaller, reinterpret_cast<EFI_STATUS_CODE_DATA*>(at));
  ASSERT_EQ(listener.Records().size(), 1u);
  EXPECT_TRUE(listener.Records()[0].truncated);
  EXPECT_EQ(listener.Records()[0].data.size(), bytes.size());
  ASSERT_EQ(listener.DebugMessages().size(), 1u);
  EXPECT_EQ(listener.DebugMessages()[0].text, "truncated message");
  munmap(area, 2 * page);
}

TEST_F(StatusCodeListenerTest, RandomRecordsNeverCrash) {
  std::mt19937_64 random(12345);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bytes(random() % 400);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Keep the record's own claims about its size honest half of the time, so that the
    // decoders (not just the length checks) see random content.
    if (bytes.size() >= 20 && (i & 1)) {
      Put<std::uint16_t>(bytes, 0, 20);
      Put<std::uint16_t>(bytes, 2, static_cast<std::uint16_t>(bytes.size() - 20));
      std::memcpy(bytes.data() + 4, (i & 2) ? &kDebugGuid : &kSpecificGuid, 16);
    }
    bytes.resize(bytes.size() + 0x20000);  // whatever the header claims stays inside
    const std::uint32_t type = (i & 2) ? EFI_DEBUG_CODE : kAssertType;
    listener.Report(type, kAssertValue, 0, &kCaller, reinterpret_cast<EFI_STATUS_CODE_DATA*>(bytes.data()));
  }
  EXPECT_EQ(listener.Records().size(), 3000u);
  listener.Clear();
  EXPECT_TRUE(listener.Records().empty());
  EXPECT_TRUE(listener.DebugMessages().empty());
}

}  // namespace
}  // namespace vemu
