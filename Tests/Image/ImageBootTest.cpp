// The real Vantrel.efi booted on the emulator: the same platform and the same boot as the
// host-linked driver, reached through the loader and the CPU trap.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Image/ImageLoader.h"
#include "Protocols/StatusCodeListener.h"
#include "ImageBytes.h"

namespace {

using vemu::Emulator;
using vemu::kPicosecondsPerSecond;

constexpr vemu::Picoseconds kMillisecond = kPicosecondsPerSecond / 1000;

std::string Log(const Emulator& emu) {
  std::string text;
  for (auto& line : emu.BootLog()) text += line + "\n";
  return text;
}

// The image's base from the core's "Loading driver at 0x... " line.
std::uint64_t ImageBase(const Emulator& emu) {
  std::regex loading("Loading driver at (0x[0-9A-Fa-f]+)");
  for (auto& line : emu.BootLog()) {
    std::smatch m;
    if (std::regex_search(line, m, loading)) return std::stoull(m[1].str(), nullptr, 16);
  }
  return 0;
}

TEST(ImageBoot, DefaultProfileInstallsTheTimerFromTheImage) {
  REQUIRE_IMAGE();
  Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS) << Log(emu);
  std::uint64_t base = ImageBase(emu);
  ASSERT_NE(base, 0u) << Log(emu);
  EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
  ASSERT_NE(timer, nullptr) << Log(emu);
  // The protocol instance and its services are the image's own, not the host build's.
  auto inImage = [&](const void* p) {
    auto address = reinterpret_cast<std::uint64_t>(p);
    return address >= base && address - base < 0x100000;
  };
  EXPECT_TRUE(inImage(timer));
  EXPECT_TRUE(inImage(reinterpret_cast<const void*>(timer->RegisterHandler)));
  EXPECT_TRUE(inImage(reinterpret_cast<const void*>(timer->GenerateSoftInterrupt)));
  UINT64 period = 0;
  EXPECT_EQ(timer->GetTimerPeriod(timer, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 10000u);
}

TEST(ImageBoot, ProgramsThe8254ThroughTheTrap) {
  REQUIRE_IMAGE();
  Emulator emu(ImageProfile());
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS) << Log(emu);
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pit;
  for (auto& access : emu.machine().PortLog()) {
    if (access.write && (access.port == 0x43 || access.port == 0x40)) pit.push_back({access.port, access.value});
  }
  // Control word 0x36, then the 1 ms count 1193 (0x04A9) low byte first.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> expected = {{0x43, 0x36}, {0x40, 0xA9}, {0x40, 0x04}};
  ASSERT_GE(pit.size(), 3u);
  EXPECT_EQ(std::vector(pit.end() - 3, pit.end()), expected);
}

TEST(ImageBoot, TicksFlowThroughTheImagesHandler) {
  REQUIRE_IMAGE();
  Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS) << Log(emu);
  ASSERT_TRUE(emu.ConnectTimer()) << Log(emu);
  emu.Run(20 * kMillisecond);
  const auto& ticks = emu.Ticks();
  ASSERT_GE(ticks.size(), 18u) << Log(emu);
  EXPECT_LE(ticks.size(), 21u);
  // Each report is the time measured on the PM timer: about 1 ms, and in sum the time that passed.
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(ticks[i].reported), 10000.0, 100.0) << "tick " << i;
  }
  double elapsed100ns = static_cast<double>(ticks.back().trueTime - ticks.front().trueTime) / 100'000.0;
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < ticks.size(); ++i) sum += ticks[i].reported;
  EXPECT_NEAR(static_cast<double>(sum), elapsed100ns, 30.0);
}

TEST(ImageBoot, SameBootAsTheHostLinkedDriver) {
  REQUIRE_IMAGE();
  std::vector<std::string> imageCalls, hostCalls;
  std::vector<std::string> imageLog, hostLog;
  auto driverLines = [](const Emulator& emu) {
    std::vector<std::string> lines;
    for (auto& line : emu.BootLog()) {
      // Lines the driver produced (status code records), without the core's own lines,
      // which name addresses.
      if (line.find("Loading driver") == std::string::npos && line.find("entry returned") == std::string::npos)
        lines.push_back(line);
    }
    return lines;
  };
  {
    Emulator emu(ImageProfile());
    ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
    for (const auto& call : emu.Calls()) imageCalls.push_back(std::string(call.service) + " " + std::to_string(call.status));
    imageLog = driverLines(emu);
  }
  {
    Emulator emu(ImageProfile());
    ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
    for (const auto& call : emu.Calls()) hostCalls.push_back(std::string(call.service) + " " + std::to_string(call.status));
    hostLog = driverLines(emu);
  }
  EXPECT_EQ(imageCalls, hostCalls);
  EXPECT_EQ(imageLog.size(), hostLog.size());
}

TEST(ImageBoot, BootLogShowsTheImagesMessages) {
  REQUIRE_IMAGE();
  Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  std::string log = Log(emu);
  EXPECT_NE(log.find("Loading driver at 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("Vantrel.efi entry returned Success"), std::string::npos) << log;
  // The debug records the image sent through the status code protocol were decoded.
  EXPECT_FALSE(emu.statusCodes().DebugMessages().empty()) << log;
}

// A fault the trap does not emulate, inside the real image: the emulator reports where in
// the image it happened and exits with its own status instead of dying of the signal.
TEST(ImageBoot, CrashInsideTheImageIsReportedWithItsOffset) {
  auto bytes = imagetest::ReadImageFile();
  REQUIRE_IMAGE_BYTES(bytes);
  REQUIRE_IMAGE();
  // Put ud2 at the entry point of a copy of the image.
  auto at = imagetest::Locate(bytes);
  std::uint32_t entry = imagetest::Get<std::uint32_t>(bytes, at.optional + 16);
  int text = imagetest::FindSection(bytes, ".text");
  ASSERT_GE(text, 0);
  std::uint32_t rva = imagetest::Get<std::uint32_t>(bytes, at.Section(text) + 12);
  std::uint32_t raw = imagetest::Get<std::uint32_t>(bytes, at.Section(text) + 20);
  bytes[entry - rva + raw] = 0x0F;
  bytes[entry - rva + raw + 1] = 0x0B;
  std::string path = ::testing::TempDir() + "/ud2-" + std::to_string(getpid()) + ".efi";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  char offset[32];
  std::snprintf(offset, sizeof offset, "offset 0x%x ", entry);
  EXPECT_EXIT(
      {
        Emulator emu(ImageProfile());
        emu.BootImage(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode),
      std::string("the image crashed: signal 4 .*in Vantrel.efi at ") + offset + ".*instruction bytes: 0f 0b");
  std::remove(path.c_str());
}

// An image that breaks the calling convention by leaving the x87 unit in MMX state (an MMX
// instruction and no emms) must not turn the emulator's own long double figures into NaN:
// each way back from the image's code empties the x87 stack.
TEST(ImageBoot, MmxStateLeftByTheImageDoesNotReachTheEmulatorsArithmetic) {
  auto bytes = imagetest::ReadImageFile();
  REQUIRE_IMAGE_BYTES(bytes);
  REQUIRE_IMAGE();
  // In the int3 padding of .text: pxor mm0, mm0; jmp to the real entry. The entry moves there.
  auto at = imagetest::Locate(bytes);
  const std::uint32_t entry = imagetest::Get<std::uint32_t>(bytes, at.optional + 16);
  const int text = imagetest::FindSection(bytes, ".text");
  ASSERT_GE(text, 0);
  const std::uint32_t rva = imagetest::Get<std::uint32_t>(bytes, at.Section(text) + 12);
  const std::uint32_t size = imagetest::Get<std::uint32_t>(bytes, at.Section(text) + 8);
  const std::uint32_t raw = imagetest::Get<std::uint32_t>(bytes, at.Section(text) + 20);
  const std::vector<std::uint8_t> pad(10, 0xCC);
  const auto found = std::search(bytes.begin() + raw, bytes.begin() + raw + size, pad.begin(), pad.end());
  ASSERT_NE(found, bytes.begin() + raw + size) << "no int3 padding in .text";
  const std::uint32_t site = rva + static_cast<std::uint32_t>(found - (bytes.begin() + raw)) + 1;
  std::uint8_t* code = bytes.data() + raw + (site - rva);
  code[0] = 0x0F, code[1] = 0xEF, code[2] = 0xC0;  // pxor mm0, mm0
  code[3] = 0xE9;                                  // jmp rel32
  imagetest::Put<std::int32_t>(bytes, raw + (site - rva) + 4, static_cast<std::int32_t>(entry - (site + 8)));
  imagetest::Put<std::uint32_t>(bytes, at.optional + 16, site);
  const std::string path = ::testing::TempDir() + "/mmx-" + std::to_string(getpid()) + ".efi";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(path), EFI_SUCCESS);
  std::remove(path.c_str());
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(10 * vemu::kPicosecondsPerSecond / 1000);
  volatile long double three = 3.0L;
  const long double third = three / 9.0L;
  EXPECT_TRUE(std::isfinite(third)) << "the x87 stack still holds the image's MMX state";
  EXPECT_GT(emu.core().Ticks().size(), 5u);
}

TEST(ImageBoot, RefusedImageIsALoadErrorWithItsReason) {
  Emulator emu;
  EXPECT_EQ(emu.BootImage("/nonexistent/Vantrel.efi"), EFI_LOAD_ERROR);
  EXPECT_NE(Log(emu).find("cannot open"), std::string::npos) << Log(emu);
  EXPECT_EQ(emu.TimerProtocol(), nullptr);
}

}  // namespace
