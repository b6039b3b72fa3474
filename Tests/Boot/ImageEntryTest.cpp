// The timer's start-up and failure paths on the real Vantrel.efi, as the host-linked driver
// takes them: the image must behave the same through the loader and the CPU trap.
#include "ImageRunnable.h"
#include "Machine/Pic8259Pair.h"
#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

constexpr vemu::Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;

TEST(ImageEntry, TimerServicesOfTheImageProgramTheCounterAndTick) {
  REQUIRE_IMAGE();
  vemu::Emulator emu(ImageProfile());
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
  ASSERT_NE(timer, nullptr);
  EXPECT_NE(timer, &mTimerProtocol);  // the image's own instance
  std::uint64_t period = 0;
  ASSERT_EQ(timer->GetTimerPeriod(timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 10000u);
  EXPECT_EQ(timer->GetTimerPeriod(timer, nullptr), EFI_INVALID_PARAMETER);
  const auto count = PortWrites(emu, 0x40);
  ASSERT_GE(count.size(), 2u);
  EXPECT_EQ(count[count.size() - 2], 0xA9u);
  EXPECT_EQ(count[count.size() - 1], 0x04u);

  const std::size_t ports = emu.machine().PortLog().size();
  ASSERT_EQ(timer->SetTimerPeriod(timer, 549251), EFI_SUCCESS);
  auto writes = PitWrites(emu, ports);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].second, 0u);
  EXPECT_EQ(writes[2].second, 0u);
  ASSERT_EQ(timer->GetTimerPeriod(timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 549255u);
  // The shortest: count 2, the smallest count of mode 3, recorded as the 17 units it runs.
  const std::size_t shortest = emu.machine().PortLog().size();
  ASSERT_EQ(timer->SetTimerPeriod(timer, 1), EFI_SUCCESS);
  EXPECT_EQ(PitWrites(emu, shortest), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0x43, 0x36}, {0x40, 2}, {0x40, 0}}));
  ASSERT_EQ(timer->GetTimerPeriod(timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 17u);
  ASSERT_EQ(timer->SetTimerPeriod(timer, 10000), EFI_SUCCESS);

  ASSERT_TRUE(emu.ConnectTimer());
  EXPECT_EQ(timer->RegisterHandler(timer, OtherTick), EFI_ALREADY_STARTED);
  emu.Run(100 * kMs);
  EXPECT_NEAR(double(emu.Ticks().size()), 100.0, 2.0);
  EXPECT_NEAR(double(emu.ReportedTotal()), 1'000'000.0, 10'000.0);
  EXPECT_EQ(timer->GenerateSoftInterrupt(timer), EFI_SUCCESS);
  EXPECT_EQ(CountLogLines(emu, "TimerDriverGenerateSoftInterrupt() End"), 1u);
}

TEST(ImageEntry, FailedInstallOnTheImageReturnsItsStatusAndTearsDown) {
  REQUIRE_IMAGE();
  const unsigned nth = TimerInstallCallNumber();
  ASSERT_NE(nth, 0u);
  vemu::Emulator emu(ImageProfile());
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", nth, EFI_OUT_OF_RESOURCES);
  EXPECT_NE(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  EXPECT_EQ(emu.TimerProtocol(), nullptr);
  const std::size_t end = FindLogLine(emu, "TimerDriverInitialize() End");
  const std::size_t s3 = FindLogLine(emu, "S3BootScriptLibDeinitialize() in Vantrel module");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(s3, std::string::npos);
  EXPECT_LT(end, s3);
  const std::size_t install = FindCall(emu, "gBS->InstallMultipleProtocolInterfaces", "EFI_TIMER_ARCH_PROTOCOL");
  EXPECT_NE(FindCall(emu, "Cpu->RegisterInterruptHandler", "", install), std::string::npos);  // unhooked
  emu.Run(5 * kMs);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EndOfInterrupt", install), 0u);
}

TEST(ImageEntry, MissingProtocolsOnTheImageAreNotCalledThrough) {
  REQUIRE_IMAGE();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "no CPU protocol" : "no 8259 protocol");
    const auto result = InChild([which] {
      vemu::Profile profile;
      (which == 0 ? profile.cpuArch : profile.legacy8259) = false;
      vemu::Emulator emu(ImageProfile(profile));
      const EFI_STATUS status = emu.BootImage(VANTREL_IMAGE_FILE);
      EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
      std::uint64_t registered = 1, soft = 1;
      if (timer != nullptr) {
        registered = timer->RegisterHandler(timer, OtherTick);
        soft = timer->GenerateSoftInterrupt(timer);
        timer->SetTimerPeriod(timer, 0);
        timer->SetTimerPeriod(timer, 10000);
      }
      emu.Run(5 * kMs);
      return std::vector<std::uint64_t>{status, timer != nullptr, registered, soft};
    });
    ASSERT_EQ(result.size(), 4u) << "the child did not finish";
    EXPECT_EQ(result[0], EFI_SUCCESS);
    EXPECT_EQ(result[1], 1u);
    EXPECT_EQ(result[2], EFI_UNSUPPORTED);
    EXPECT_EQ(result[3], EFI_SUCCESS);
  }
}

// The image with its hook refused, as `vantrel-emu --fail
// Cpu->RegisterInterruptHandler:1:EFI_ALREADY_STARTED` runs it: IRQ0 stays masked through
// the boot, a period set later and the whole run, and no interrupt is taken at all.
TEST(ImageEntry, RefusedHookOnTheImageKeepsIrq0MaskedForTheWholeRun) {
  REQUIRE_IMAGE();
  vemu::Emulator emu(ImageProfile());
  emu.faults().Fail("Cpu->RegisterInterruptHandler", 1, EFI_ALREADY_STARTED);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->RegisterHandler(timer, OtherTick), EFI_UNSUPPORTED);
  EXPECT_FALSE(emu.ConnectTimer());
  const std::size_t ports = emu.machine().PortLog().size();
  ASSERT_EQ(timer->SetTimerPeriod(timer, 20000), EFI_SUCCESS);
  EXPECT_EQ(PitWrites(emu, ports), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0x43, 0x36}, {0x40, 0x52}, {0x40, 0x09}}));
  emu.Run(50 * kMs);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->EnableIrq"), 0u);
  EXPECT_EQ(CountCalls(emu, "Legacy8259->SetMask"), 0u);
  EXPECT_EQ(PortWrites(emu, 0x21).size() + PortWrites(emu, 0xA1).size(), 0u);
  EXPECT_NE(emu.machine().pic().Mask() & 1, 0);
  EXPECT_EQ(emu.machine().InterruptsDelivered(), 0u);
  EXPECT_EQ(emu.machine().SpuriousInterrupts(), 0u);
  EXPECT_TRUE(emu.Ticks().empty());
}

// vantrel-emu's no-pcd and mmcfg-pcd-small profiles: without a table the driver touches no
// memory at all (no window, no PMC lookup); with the 144-byte buffer the table still fits, is
// filled, and every access lies in the ECAM window. Host-linked driver and image alike.
struct ProfileCase {
  const char* name;
  void (*prepare)(vemu::Profile&);
  bool image;
  std::size_t ecamAccesses;
  friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
};

const ProfileCase kProfileCases[] = {
    {"NoPcdHost", [](vemu::Profile& p) { p.pcd = false; }, false, 0},
    {"NoPcdImage", [](vemu::Profile& p) { p.pcd = false; }, true, 0},
    {"MmcfgPcdSmallHost", [](vemu::Profile& p) { p.mmcfgPcdSize = 144; }, false, 2},
    {"MmcfgPcdSmallImage", [](vemu::Profile& p) { p.mmcfgPcdSize = 144; }, true, 2},
};

class ProfileMemory : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileMemory, NoAccessOutsideTheEcamWindow) {
  vemu::Profile profile;
  GetParam().prepare(profile);
  if (GetParam().image) {
    REQUIRE_IMAGE();
    // With a PCD the image fills the table itself, segment 0 at PcdEcamBaseAddress: no
    // platform can move that window out of AddressSanitizer's shadow.
    if (profile.pcd && !imagerun::AddressRangeFree(imagerun::kDefaultEcamBase)) {
      GTEST_SKIP() << "the image fills the MMCFG table with 0x80000000 itself, and that window cannot be mapped "
                      "here (AddressSanitizer's shadow)";
    }
    profile = ImageProfile(profile);
  }
  vemu::Emulator emu(profile);
  emu.machine().SetMmioLogging(true);
  ASSERT_EQ(GetParam().image ? emu.BootImage(VANTREL_IMAGE_FILE) : emu.BootLinkedDriver(), EFI_SUCCESS);
  emu.ConnectTimer();
  emu.Run(5 * kMs);
  const auto& log = emu.machine().MmioLog();
  for (const auto& a : log) {
    EXPECT_TRUE(a.address >= 0x80000000ULL && a.address < 0x90000000ULL) << std::hex << a.address;
  }
  EXPECT_EQ(log.size(), GetParam().ecamAccesses);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileMemory, ::testing::ValuesIn(kProfileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
