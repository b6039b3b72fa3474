// The driver booted on the platform producers: its tick handler lands on the vector the
// 8259 protocol names, IRQ0 is unmasked edge-triggered and acknowledged on every tick, and
// its records come out of the listener decoded.
#include <Guids.h>

#include <cstring>

#include "Protocols/ProtocolTestSupport.h"
#include "Protocols/StatusCodeListener.h"

namespace {

using protocoltest::PlatformFixture;

constexpr std::uint32_t kDebugInfo = 0x40;
constexpr std::uint32_t kDebugError = 0x80000000u;

struct DriverOnPlatform : PlatformFixture {
  explicit DriverOnPlatform(vemu::Profile profile = vemu::Profile{}) : PlatformFixture(profile) {}
};

TEST_F(DriverOnPlatform, TicksArriveOnTheVectorTheProtocolNames) {
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_NE(platform().InterruptHandler(0x68), nullptr);
  EXPECT_EQ(pic().Mask() & 1, 0);   // IRQ0 unmasked
  EXPECT_EQ(pic().Elcr() & 1, 0);   // edge-triggered
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(10 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_GE(emu.Ticks().size(), 9u);
  EXPECT_EQ(emu.core().CallCount("Legacy8259->EndOfInterrupt"), emu.machine().InterruptsDelivered());
  EXPECT_EQ(pic().Isr(), 0);  // every tick acknowledged
  EXPECT_EQ(platform().SpuriousInterrupts(), 0u);
  EXPECT_EQ(emu.machine().InterruptsLost(), 0u);
}

TEST_F(DriverOnPlatform, DebugRecordsAreKeptRawAndDecoded) {
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto& listener = emu.statusCodes();
  const std::string start = "TimerDriverInitialize() Start\n";
  const vemu::DebugMessage* found = nullptr;
  std::size_t index = 0;
  for (std::size_t i = 0; i < listener.DebugMessages().size(); ++i) {
    if (listener.DebugMessages()[i].text == start) {
      found = &listener.DebugMessages()[i];
      index = i;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->level, kDebugInfo);
  EXPECT_EQ(found->format, start);
  EXPECT_EQ(LogLinesWith("] TimerDriverInitialize() Start"), 1u);
  // The raw record of that message: debug code, the module's caller ID, the 20-byte
  // header and 104 + n bytes of extended data.
  std::size_t debugRecords = 0;
  const vemu::StatusCodeRecord* raw = nullptr;
  for (const auto& record : listener.Records()) {
    if ((record.type & 0xFF) != EFI_DEBUG_CODE) continue;
    if (debugRecords++ == index) raw = &record;
  }
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->value, 0x03050000u);
  const EFI_GUID caller = VANTREL_FILE_GUID;
  ASSERT_TRUE(raw->callerId.has_value());
  EXPECT_EQ(std::memcmp(&*raw->callerId, &caller, 16), 0);
  EXPECT_EQ(raw->HeaderSize(), 20u);
  EXPECT_EQ(raw->Size(), 104u + start.size() + 1);
  EXPECT_EQ(raw->data.size(), 20u + raw->Size());
  EXPECT_EQ(std::memcmp(raw->data.data() + 20 + 100, start.c_str(), start.size() + 1), 0);
}

TEST_F(DriverOnPlatform, AFailingGetVectorIsReportedAsTheDriverSendsIt) {
  emu.faults().Fail("Legacy8259->GetVector", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto& listener = emu.statusCodes();
  bool message = false;
  for (const auto& m : listener.DebugMessages()) {
    message |= m.level == kDebugError && m.text == "\nASSERT_EFI_ERROR (Status = Device Error)\n";
  }
  EXPECT_TRUE(message);
  ASSERT_FALSE(listener.Assertions().empty());
  const vemu::Assertion& assertion = listener.Assertions().front();
  EXPECT_EQ(assertion.description, "!EFI_ERROR (Status)");
  EXPECT_NE(assertion.file.find("TimerDriverInitialize"), std::string::npos) << assertion.file;
  EXPECT_GT(assertion.line, 0u);
  EXPECT_EQ(LogLinesWith("ASSERT_EFI_ERROR (Status = Device Error)"), 1u);
  EXPECT_EQ(LogLinesWith("ASSERT " + assertion.file + "(" + std::to_string(assertion.line) + "): !EFI_ERROR (Status)"), 1u);
}

struct DriverOnOtherVector : DriverOnPlatform {
  static vemu::Profile Make() {
    vemu::Profile profile;
    profile.irq0Vector = 0x50;
    return profile;
  }
  DriverOnOtherVector() : DriverOnPlatform(Make()) {}
};

TEST_F(DriverOnOtherVector, HandlerFollowsTheVector) {
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_NE(platform().InterruptHandler(0x50), nullptr);
  EXPECT_EQ(platform().InterruptHandler(0x68), nullptr);
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_GE(emu.Ticks().size(), 4u);
  EXPECT_EQ(platform().SpuriousInterrupts(), 0u);
}

struct DriverWithoutHandler : DriverOnPlatform {};

// A driver that unmasked IRQ0 anyway would leave its first tick in service unacknowledged,
// counted here as a spurious interrupt on 0x68 (the count itself bites in NoCpuArch).
TEST_F(DriverWithoutHandler, RefusedRegistrationKeepsIrq0MaskedSoNoTickIsSpurious) {
  emu.faults().Fail("Cpu->RegisterInterruptHandler", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_FALSE(emu.ConnectTimer());
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  EXPECT_TRUE(emu.Ticks().empty());
  EXPECT_NE(pic().Mask() & 1, 0);
  EXPECT_EQ(platform().SpuriousInterrupts(), 0u);
  EXPECT_EQ(LogLinesWith("Spurious interrupt"), 0u);
}

}  // namespace
