// A driver built with the dead-loop property bit (0x27): an assertion is reported, then
// CpuDeadLoop names the caller and spins for good. The spin runs in a child process that a
// timer ends; the child hands what the listener saw to the parent on stderr.
#include <Library/AssertModuleLocator.h>
#include <Library/DebugLib.h>
#include <signal.h>
#include <unistd.h>

#include "DiagnosticsSupport.h"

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
