// The driver under interruption windows, host-linked and as the real image: a window that
// falls inside the tick handler, between the end of interrupt and the PM-timer reading,
// holds the handler; the report of that tick still covers exactly the PM-timer time since
// the previous reading (within the measurement's bound), the edges held are lost but one,
// and the reports keep adding up to true time. A nominal-period model loses the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator.h"
#include "ImageRunnable.h"
#include "Machine/Machine.h"

namespace {

using vemu::Picoseconds;

constexpr Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;
constexpr std::uint16_t kPmTimerPort = 0x508;  // default profile: PM base 0x500
// One PM-timer tick in 100 ns units (10^7 / 3579545).
constexpr double kPmTick = 2.7937;

enum class Driver { kHost, kImage };
void PrintTo(Driver d, std::ostream* out) { *out << (d == Driver::kHost ? "host-linked" : "image"); }

struct Outcome {
  std::vector<Picoseconds> pmReads;  // times of the driver's PM-timer readings
  std::vector<vemu::TickRecord> ticks;
  std::uint64_t lost = 0;
  std::vector<vemu::InterruptionWindow> windows;
  std::uint64_t reportedAfterFirst = 0;
  Picoseconds firstToLast = 0;
};

// Boots, registers the core's tick function and runs 60 ms with the port log on.
Outcome Boot(Driver driver, const vemu::InterruptionPlan& plan) {
  vemu::Profile profile = driver == Driver::kImage ? ImageProfile() : vemu::Profile{};
  profile.machine.interruptions = plan;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  const EFI_STATUS status = driver == Driver::kImage ? emu.BootImage(VANTREL_IMAGE_FILE) : emu.BootLinkedDriver();
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(emu.ConnectTimer());
  emu.Run(60 * kMs);
  Outcome run;
  for (const vemu::PortAccess& a : emu.machine().PortLog()) {
    if (a.port == kPmTimerPort && !a.write && a.width == 4) run.pmReads.push_back(a.time);
  }
  for (const vemu::TickRecord& t : emu.Ticks()) run.ticks.push_back(t);
  run.lost = emu.machine().TicksLost();
  run.windows = emu.machine().InterruptionWindowsKept();
  const vemu::TickStatistics& s = emu.Ticks().Statistics();
  run.reportedAfterFirst = s.reportedAfterFirst;
  run.firstToLast = s.last.trueTime - s.first.trueTime;
  return run;
}

// The PM-timer reading that made tick `i`'s report: the last one before the call.
std::size_t ReadingOf(const Outcome& run, std::size_t tick) {
  std::size_t found = 0;
  for (std::size_t r = 0; r < run.pmReads.size(); ++r) {
    if (run.pmReads[r] < run.ticks[tick].trueTime) found = r;
  }
  return found;
}

class TimerInterruption : public ::testing::TestWithParam<Driver> {};

TEST_P(TimerInterruption, AWindowInsideTheTickHandlerIsInThatTicksReportAndTheReportsStillAddUp) {
  if (GetParam() == Driver::kImage) REQUIRE_IMAGE();
  // Without windows, find tick 30's PM-timer reading; the run is the same up to there with
  // a window, which then starts just before that reading: the end of interrupt is done, the
  // reading waits for the window.
  const Outcome plain = Boot(GetParam(), vemu::InterruptionPlan{});
  ASSERT_GE(plain.ticks.size(), 40u);
  constexpr std::size_t kTick = 30;
  const std::size_t reading = ReadingOf(plain, kTick);
  ASSERT_GT(reading, 0u);
  const Picoseconds readAt = plain.pmReads[reading];
  ASSERT_GT(readAt, plain.ticks[kTick - 1].trueTime);  // the reading belongs to tick 30's handler

  vemu::InterruptionPlan plan;
  plan.kind = vemu::InterruptionPlan::Kind::kList;
  plan.windows = {{readAt - 1, 7 * kMs}};
  const Outcome held = Boot(GetParam(), plan);
  ASSERT_EQ(held.windows.size(), 1u);
  // Taken at the boundary after the access in progress: the end of interrupt's service
  // call, right before the reading.
  EXPECT_EQ(held.windows[0].start, readAt);
  const std::size_t heldReading = ReadingOf(held, kTick);
  EXPECT_EQ(held.pmReads[heldReading], readAt + 7 * kMs);  // the reading came after the window

  // Tick 30 reports the PM-timer time since tick 29's reading, window included, within one
  // PM tick either way and one unit of round-up.
  const double trueUnits =
      static_cast<double>(held.pmReads[heldReading] - held.pmReads[ReadingOf(held, kTick - 1)]) / 1e5;
  const double report = static_cast<double>(held.ticks[kTick].reported);
  EXPECT_GE(report, trueUnits - kPmTick);
  EXPECT_LE(report, trueUnits + kPmTick + 1);
  EXPECT_GT(report, 70000) << "the window is part of the report";

  // The 8254's edges in the window (seven periods) merged: six or seven lost, the held one
  // being the tick in progress.
  EXPECT_GE(held.lost, 6u);
  EXPECT_LE(held.lost, 7u);
  EXPECT_EQ(plain.lost, 0u);
  // And the whole run: reports after the first add up to true time from first tick to last.
  const double units = static_cast<double>(held.firstToLast) / 1e5;
  const double reports = static_cast<double>(held.ticks.size() - 1);
  EXPECT_GE(static_cast<double>(held.reportedAfterFirst), units - 2 * kPmTick);
  EXPECT_LE(static_cast<double>(held.reportedAfterFirst), units + 2 * kPmTick + reports);
  // A model that credits each tick with 1 ms misses the lost ticks' time.
  EXPECT_LT(reports * 10000, units - 5 * 10000);
}

// Windows count from power-on, so a platform's windows may fall inside the driver's entry:
// the entry is held and goes on. The image's entry watchdog (250 ms of virtual time) counts
// the image's own time, not the time the processor was away.
TEST_P(TimerInterruption, AWindowLongerThanTheEntryWatchdogDuringTheEntryHoldsItAndTheEntryGoesOn) {
  if (GetParam() == Driver::kImage) REQUIRE_IMAGE();
  vemu::InterruptionPlan plan;
  plan.kind = vemu::InterruptionPlan::Kind::kList;
  plan.windows = {{1 * kMs, 400 * kMs}};
  vemu::Profile profile = GetParam() == Driver::kImage ? ImageProfile() : vemu::Profile{};
  profile.machine.interruptions = plan;
  vemu::Emulator emu(profile);
  const EFI_STATUS status =
      GetParam() == Driver::kImage ? emu.BootImage(VANTREL_IMAGE_FILE) : emu.BootLinkedDriver();
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(emu.machine().InterruptionWindowsTaken(), 1u);
  EXPECT_GT(emu.machine().Now(), 401 * kMs) << "the entry ended after the window";
  ASSERT_TRUE(emu.ConnectTimer());
  emu.Run(20 * kMs);
  EXPECT_GE(emu.Ticks().size(), 19u);
}

INSTANTIATE_TEST_SUITE_P(Builds, TimerInterruption, ::testing::Values(Driver::kHost, Driver::kImage),
                         [](const auto& info) { return std::string(info.param == Driver::kHost ? "Host" : "Image"); });

}  // namespace
