// The status code protocol: what is reported reaches the listener and the boot log, and
// the service can fail by plan.
#include <Guids.h>

#include <cstring>
#include <vector>

#include "Protocols/ProtocolTestSupport.h"
#include "Protocols/StatusCodeListener.h"

namespace {

using protocoltest::PlatformFixture;

using StatusCodeProtocolTest = PlatformFixture;

// Lays the record out by offset: the 20-byte header, the level at 20, zeros from 24 where the
// twelve argument slots go, and the format from 120 with its NUL. "Hello from the driver\n" has 22
// characters, so the whole record comes to 143 bytes.
std::vector<std::uint8_t> DebugRecord(const char* format) {
  std::vector<std::uint8_t> bytes(20 + 100, 0);
  const EFI_GUID type = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
  const std::uint16_t headerSize = 20;
  // Size counts what follows the header, NUL included: 100 + 22 + 1 = 123 for the message used
  // below.
  const std::uint16_t size = static_cast<std::uint16_t>(100 + std::strlen(format) + 1);
  std::memcpy(bytes.data(), &headerSize, 2);
  std::memcpy(bytes.data() + 2, &size, 2);
  std::memcpy(bytes.data() + 4, &type, 16);
  const std::uint32_t level = 0x40;
  std::memcpy(bytes.data() + 20, &level, 4);
  bytes.insert(bytes.end(), format, format + std::strlen(format) + 1);
  return bytes;
}

TEST_F(StatusCodeProtocolTest, ReportsReachTheListenerAndTheBootLog) {
  auto* protocol = vemu::PlatformProtocols::Current()->StatusCode();
  ASSERT_NE(protocol, nullptr);
  const EFI_GUID guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  // Compares pointers: a lookup by GUID must give the very object that Current() hands out.
  EXPECT_EQ(emu.core().FindProtocol(guid), protocol);
  auto record = DebugRecord("Hello from the driver\n");
  const EFI_GUID caller = VANTREL_FILE_GUID;
  EXPECT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, 0x03050000, 0, &caller,
                                       reinterpret_cast<EFI_STATUS_CODE_DATA*>(record.data())),
            EFI_SUCCESS);
  ASSERT_EQ(emu.statusCodes().DebugMessages().size(), 1u);
  EXPECT_EQ(emu.statusCodes().DebugMessages()[0].text, "Hello from the driver\n");
  EXPECT_EQ(LogLinesWith("Hello from the driver"), 1u);

  // The 2 picks the second report: the one above has already succeeded, the next must return the
  // planned error.
  emu.faults().Fail("StatusCode->ReportStatusCode", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, 0x03050000, 0, &caller,
                                       reinterpret_cast<EFI_STATUS_CODE_DATA*>(record.data())),
            EFI_DEVICE_ERROR);
  // Still one record, because a report that fails by plan must not reach the listener.
  EXPECT_EQ(emu.statusCodes().Records().size(), 1u);
}

// The profile switch takes away the published protocol, yet statusCodes() must still answer, with
// no records.
TEST(StatusCodeProtocolAbsent, ListenerStillExists) {
  vemu::Profile profile;
  profile.statusCode = false;
  vemu::Emulator emu(profile);
  const EFI_GUID guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  EXPECT_EQ(emu.core().FindProtocol(guid), nullptr);
  EXPECT_TRUE(emu.statusCodes().Records().empty());
}

}  // namespace
