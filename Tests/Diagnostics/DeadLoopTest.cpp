// A driver built with the dead-loop property bit (0x27): an assertion is reported, then
// CpuDeadLoop names the caller and spins for good. The spin runs in a child process that a
// timer ends; the child hands what the listener saw to the parent on stderr.
#include <Library/AssertModuleLocator.h>
#include <Library/DebugLib.h>
#include <signal.h>
#include <unistd.h>

#include <Library/BaseLib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "DiagnosticsSupport.h"
#include "ImageBuilder.h"
#include "Platform/Host/MemoryReadHook.h"

namespace {

vemu::Emulator* gChildEmu = nullptr;

void Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(2, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Still spinning when the timer fires: report what was sent and leave with code 42.
void OnAlarm(int) {
  if (gChildEmu != nullptr) {
    for (const auto& assertion : gChildEmu->statusCodes().Assertions()) Write("ASSERT " + assertion.description + "\n");
    for (const auto& message : gChildEmu->statusCodes().DebugMessages()) Write(message.text);
  }
  _exit(42);
}

void AssertAndSpin() {
  // First of all: in this build any assertion on the way (a platform that lacks something)
  // spins as well, and the child must end all the same.
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigaction(SIGALRM, &action, nullptr);
  alarm(2);
  static vemu::Emulator emu;
  gChildEmu = &emu;
  if (diagtest::StartDebugLevel(emu) != EFI_SUCCESS) _exit(1);
  emu.statusCodes().Clear();
  DebugAssert("Spin.c", 9, "spin");
  _exit(3);  // DebugAssert came back: the loop did not hold
}

// The host-linked driver is no PE image, so the scan is given one: the memory-read hook
// serves a crafted image whose header lies 0x100 below where the scan starts (the caller
// address rounded down to 16). The call to CpuDeadLoop inside DebugAssert is found in its
// code (a call rel32 whose target is CpuDeadLoop), so the caller address is known exactly.
diagtest::AlignedBuffer* gServedImage = nullptr;
std::uint64_t gServedBase = 0;
std::string gExpected;

std::optional<std::uint16_t> ServeImageBelowTheCaller(std::uint64_t address, unsigned width) {
  if (gServedBase == 0) gServedBase = address - 0x100;  // the first read is the rounded caller
  std::uint16_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint64_t at = address + i - gServedBase;
    if (address + i >= gServedBase && at < gServedImage->size()) value |= std::uint16_t(gServedImage->base()[at] << (8 * i));
  }
  return value;
}

std::uintptr_t ReturnAddressOfTheDeadLoopCall() {
  const auto* code = reinterpret_cast<const std::uint8_t*>(&DebugAssert);
  for (std::size_t i = 0; i < 4096; ++i) {
    if (code[i] != 0xE8) continue;
    std::int32_t rel;
    std::memcpy(&rel, code + i + 1, 4);
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(code + i + 5);
    if (next + rel == reinterpret_cast<std::uintptr_t>(&CpuDeadLoop)) return next;
  }
  return 0;
}

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

void OnAlarmCompare(int) {
  std::string got;
  if (gChildEmu != nullptr) {
    for (const auto& message : gChildEmu->statusCodes().DebugMessages()) got += message.text;
  }
  Write(Upper(got) == Upper(gExpected) ? std::string("MATCH\n") : "got:\n" + got + "want:\n" + gExpected);
  _exit(42);
}

void AssertAndSpinOverAServedImage() {
  struct sigaction action {};
  action.sa_handler = OnAlarmCompare;
  sigaction(SIGALRM, &action, nullptr);
  alarm(2);
  static vemu::Emulator emu;
  gChildEmu = &emu;
  if (diagtest::StartDebugLevel(emu) != EFI_SUCCESS) _exit(1);
  static diagtest::AlignedBuffer image(0x1000);
  diagtest::BuildImage(image, diagtest::ImageSpec{});
  gServedImage = &image;
  const std::uintptr_t caller = ReturnAddressOfTheDeadLoopCall();
  if (caller == 0) _exit(4);
  const std::uintptr_t base = (caller & ~std::uintptr_t(15)) - 0x100;
  char text[160];
  std::snprintf(text, sizeof text, "CpuDeadLoop, Caller address: 0x%X\nModule[Vantrel.efi], 0x%X:0x%X\n",
                unsigned(caller), unsigned(base), unsigned(caller - base));
  gExpected = text;
  vemu::SetMemoryReadHook(ServeImageBelowTheCaller);
  emu.statusCodes().Clear();
  DebugAssert("Spin.c", 9, "spin");
  _exit(3);
}

TEST(CpuDeadLoop, NamesTheExactCallerAddressAndTheModuleFoundBelowIt) {
  EXPECT_EXIT(AssertAndSpinOverAServedImage(), ::testing::ExitedWithCode(42), "^MATCH\n$");
}

TEST(CpuDeadLoop, AssertionStopsInTheLoopAfterNamingTheCaller) {
  EXPECT_EXIT(AssertAndSpin(), ::testing::ExitedWithCode(42),
              "ASSERT spin\nCpuDeadLoop, Caller address: 0x[0-9A-Fa-f]+\n"
              "(Cannot find Module base address...\n|Module\\[.*\\], 0x[0-9A-Fa-f]+:0x[0-9A-Fa-f]+\n)");
}

TEST(CpuDeadLoop, PropertyQueriesOfThisBuild) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_EQ(PcdDebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED, DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED);
}

}  // namespace
