// Interruption windows from the machine's side: a window holds delivery and steals time, the
// 8254's edges in it merge so that N of them lose N - 1, the schedules make the windows they
// promise, bad plans are refused with a reason, and a machine that delivers inside windows
// (the test-only wrong machine) fails the lost-tick check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Machine/Devices.h"
#include "Machine/InterruptionSchedule.h"
#include "Machine/Machine.h"
#include "MachineTestSupport.h"

namespace vemu {
namespace {

using test::PitClocks;
using test::TickRecorder;

constexpr Picoseconds kMs = kPicosecondsPerSecond / 1000;
constexpr Picoseconds kUs = kPicosecondsPerMicrosecond;

InterruptionPlan List(std::vector<InterruptionWindow> windows) {
  InterruptionPlan plan;
  plan.kind = InterruptionPlan::Kind::kList;
  plan.windows = std::move(windows);
  return plan;
}

InterruptionPlan Periodic(InterruptionPlan::Kind kind, Picoseconds length, Picoseconds period, Picoseconds first,
                          std::uint64_t seed = 0) {
  InterruptionPlan plan;
  plan.kind = kind;
  plan.length = length;
  plan.period = period;
  plan.first = first;
  plan.seed = seed;
  return plan;
}

Machine WithPlan(const InterruptionPlan& plan) {
  MachineConfig config;
  config.interruptions = plan;
  return Machine(config);
}

// The idle loop as Emulator::Run runs it.
void Idle(Machine& m, Picoseconds until) {
  while (m.Now() < until) {
    m.EnableInterrupts();
    m.IdleUntil(until);
  }
}

// 8254 edges (1193 counts from `load`) in [from, to]: an edge at a window's start is held
// too (the system management interrupt goes before the maskable one at the same boundary),
// and one at its end merges with the held request before the processor is back.
std::uint64_t EdgesIn(Picoseconds load, Picoseconds from, Picoseconds to) {
  std::uint64_t n = 0;
  for (std::uint64_t k = 1; load + PitClocks(1193 * k) <= to; ++k) n += load + PitClocks(1193 * k) >= from;
  return n;
}

// The lost-tick oracle: an idle machine at 1 ms with one window must lose exactly the edges
// the window held but one, deliver none inside it and take the held one when it ends.
// Empty when all holds, else what did not.
std::string CheckOneWindow(Machine& m, TickRecorder& ticks, Picoseconds load, InterruptionWindow w) {
  const Picoseconds end = w.start + w.length;
  std::string found;
  const std::uint64_t held = EdgesIn(load, w.start, end);
  if (m.TicksLost() != held - 1) {
    found += "lost " + std::to_string(m.TicksLost()) + ", expected " + std::to_string(held - 1) + "; ";
  }
  for (Picoseconds t : ticks.times) {
    if (t > w.start && t < end) found += "a tick at " + std::to_string(t) + " ps inside the window; ";
  }
  if (std::find(ticks.times.begin(), ticks.times.end(), end) == ticks.times.end()) {
    found += "no tick at the window's end; ";
  }
  return found;
}

struct HeldCase {
  const char* name;
  Picoseconds start;
  Picoseconds length;
  std::uint64_t edges;  // worked out by hand: edge k at 2 us + k x 1193 input clocks
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class WindowsHold : public ::testing::TestWithParam<HeldCase> {};

TEST_P(WindowsHold, EdgesMergeTheHeldOneIsTakenAtTheEndAndTimeIsStolen) {
  const HeldCase& c = GetParam();
  const InterruptionWindow w{c.start, c.length};
  Machine m = WithPlan(List({w}));
  TickRecorder ticks(m);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  ASSERT_EQ(load, 2 * kUs);  // the cases' edge times count on it
  Idle(m, c.start + c.length + 10 * kMs);
  EXPECT_EQ(CheckOneWindow(m, ticks, load, w), "");
  EXPECT_EQ(EdgesIn(load, w.start, w.start + w.length), c.edges);
  EXPECT_EQ(m.TicksLost(), c.edges - 1);
  EXPECT_EQ(m.InterruptionWindowsTaken(), 1u);
  EXPECT_EQ(m.InterruptionTimeTaken(), c.length);
  ASSERT_EQ(m.InterruptionWindowsKept().size(), 1u);
  EXPECT_EQ(m.InterruptionWindowsKept()[0].start, c.start);  // idle: taken at its start
}

INSTANTIATE_TEST_SUITE_P(Lengths, WindowsHold,
                         ::testing::Values(HeldCase{"TwoEdges", 10 * kMs + 500 * kUs, 1600 * kUs, 2},
                                           HeldCase{"SixEdges", 10 * kMs, 5 * kMs, 6},
                                           HeldCase{"TwentyOneEdges", 79 * kMs, 21 * kMs, 21},
                                           // Edges 7 to 10: both ends on an edge.
                                           HeldCase{"FromAnEdgeToAnEdge", 2 * kUs + PitClocks(1193 * 7),
                                                    PitClocks(1193 * 10) - PitClocks(1193 * 7), 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptionWindows, TheWrongMachineThatDeliversInsideWindowsFailsTheLostTickCheck) {
  const InterruptionWindow w{79 * kMs, 21 * kMs};
  Machine m = WithPlan(List({w}));
  m.SetDeliverInsideWindowsForTest(true);
  TickRecorder ticks(m);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  Idle(m, 120 * kMs);
  const std::string found = CheckOneWindow(m, ticks, load, w);
  EXPECT_NE(found.find("lost 0, expected 20"), std::string::npos) << found;
  EXPECT_NE(found.find("inside the window"), std::string::npos) << found;
}

TEST(InterruptionWindows, AWindowReachedInsideAnAccessStartsAtTheBoundaryAfterItAndAHeldRequestWaitsForTheFlag) {
  const Picoseconds start = 10 * kMs + 300 * kUs;
  Machine m = WithPlan(List({{start, 4 * kMs}}));
  TickRecorder ticks(m);
  ticks.ProgramOneMillisecond();
  m.DisableInterrupts();
  m.Spend(start - m.Now() - 200'000);  // 200 ns before the start
  const Picoseconds before = m.Now();
  m.IoRead(0x80, 1);  // 1 us: the window begins when it ends
  EXPECT_EQ(m.Now(), before + kUs + 4 * kMs);
  ASSERT_EQ(m.InterruptionWindowsKept().size(), 1u);
  EXPECT_EQ(m.InterruptionWindowsKept()[0].start, before + kUs);
  // Interrupts were off: the merged request waits for the flag, then one interrupt comes.
  EXPECT_TRUE(ticks.times.empty());
  EXPECT_TRUE(m.pic().IrqRequested(0));
  m.EnableInterrupts();
  m.Spend(0);
  EXPECT_EQ(ticks.times.size(), 1u);
  EXPECT_EQ(ticks.times[0], before + kUs + 4 * kMs);
}

TEST(InterruptionWindows, AnIdleWaitThatEndsInsideAWindowEndsWithTheWindowAndOneAfterItIsUntouched) {
  Machine m = WithPlan(List({{2 * kMs, 3 * kMs}}));
  m.IdleUntil(3 * kMs);  // interrupts off: a plain wait
  EXPECT_EQ(m.Now(), 5 * kMs);
  m.IdleUntil(6 * kMs);
  EXPECT_EQ(m.Now(), 6 * kMs);
  EXPECT_EQ(m.InterruptionWindowsTaken(), 1u);
}

// ---- the schedules --------------------------------------------------------------------------

std::vector<InterruptionWindow> Take(const InterruptionPlan& plan, std::size_t n) {
  InterruptionSchedule s(plan);
  std::vector<InterruptionWindow> out;
  for (auto w = s.Next(); w && out.size() < n; w = s.Next()) out.push_back(*w);
  return out;
}

TEST(InterruptionSchedule, FixedListAndRandomPlansMakeTheWindowsTheyPromise) {
  const auto fixed = Take(Periodic(InterruptionPlan::Kind::kFixed, 21 * kMs, 100 * kMs, 79 * kMs), 4);
  ASSERT_EQ(fixed.size(), 4u);
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    EXPECT_EQ(fixed[i].start, 79 * kMs + i * 100 * kMs);
    EXPECT_EQ(fixed[i].length, 21 * kMs);
  }
  const std::vector<InterruptionWindow> listed{{1 * kMs, 2 * kMs}, {3 * kMs, 1}, {9 * kMs, 5 * kMs}};
  const auto list = Take(List(listed), 10);
  ASSERT_EQ(list.size(), 3u);  // and then no more
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].start, listed[i].start);
    EXPECT_EQ(list[i].length, listed[i].length);
  }

  // Random: spacing length + U[0, 2 (period - length)], so within its bounds and about the
  // period on average; the first start in [first, first + 2 (period - length)].
  const Picoseconds length = 5 * kMs, period = 50 * kMs, first = 200 * kMs;
  const auto random = Take(Periodic(InterruptionPlan::Kind::kRandom, length, period, first, 7), 20000);
  ASSERT_EQ(random.size(), 20000u);
  EXPECT_GE(random[0].start, first);
  EXPECT_LE(random[0].start, first + 2 * (period - length));
  long double sum = 0;
  for (std::size_t i = 1; i < random.size(); ++i) {
    const Picoseconds gap = random[i].start - random[i - 1].start;
    ASSERT_GE(gap, length) << "window " << i << " overlaps the one before";
    ASSERT_LE(gap, length + 2 * (period - length));
    sum += gap;
  }
  EXPECT_NEAR(static_cast<double>(sum / (random.size() - 1)), static_cast<double>(period), 0.01 * period);
}

TEST(InterruptionSchedule, ARandomPlanIsItsSeedsOnEveryMachine) {
  const auto plan = [](std::uint64_t seed) {
    return Periodic(InterruptionPlan::Kind::kRandom, 1 * kMs, 10 * kMs, 0, seed);
  };
  const auto a = Take(plan(7), 500), b = Take(plan(7), 500), c = Take(plan(8), 500);
  std::size_t same = 0, differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    same += a[i].start == b[i].start;
    differ += a[i].start != c[i].start;
  }
  EXPECT_EQ(same, a.size());
  EXPECT_GT(differ, a.size() - 5);
  // Our own generator, not the standard library's distributions: these starts hold for
  // every compiler and library.
  // (SplitMix64's published first output for state 0, and seed 7's first starts worked out
  // by hand from the formula in InterruptionSchedule.h.)
  std::uint64_t state = 0;
  EXPECT_EQ(InterruptionSchedule::SplitMix64(state), 0xE220A8397B1DCDAFULL);
  const std::vector<Picoseconds> pinned{a[0].start, a[1].start, a[2].start};
  EXPECT_EQ(pinned, (std::vector<Picoseconds>{7016935471ULL, 8319124772ULL, 25532817023ULL}));
}

TEST(InterruptionSchedule, TheMachineTakesThePlannedWindowsWhileIdle) {
  for (const InterruptionPlan& plan : {Periodic(InterruptionPlan::Kind::kFixed, 3 * kMs, 20 * kMs, 5 * kMs),
                                       Periodic(InterruptionPlan::Kind::kRandom, 3 * kMs, 20 * kMs, 5 * kMs, 99),
                                       List({{1 * kMs, 1 * kMs}, {2 * kMs, 4 * kMs}, {100 * kMs, 1}})}) {
    Machine m = WithPlan(plan);
    TickRecorder ticks(m);
    ticks.ProgramOneMillisecond();
    Idle(m, 500 * kMs);
    const auto planned = Take(plan, m.InterruptionWindowsTaken() + 1);
    const auto& taken = m.InterruptionWindowsKept();
    ASSERT_GE(taken.size(), 3u);
    ASSERT_GE(planned.size(), taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].start, planned[i].start) << "window " << i;
      EXPECT_EQ(taken[i].length, planned[i].length) << "window " << i;
    }
    if (planned.size() > taken.size()) EXPECT_GT(planned[taken.size()].start, 500 * kMs - 1);
  }
}

// ---- validation -----------------------------------------------------------------------------

struct BadPlan {
  const char* name;
  InterruptionPlan plan;
  const char* mentions;
};

void PrintTo(const BadPlan& c, std::ostream* out) { *out << c.name; }

class RefusedPlans : public ::testing::TestWithParam<BadPlan> {};

TEST_P(RefusedPlans, AreRefusedWithTheirReasonOnOneLine) {
  const BadPlan& c = GetParam();
  const std::string why = CheckInterruptionPlan(c.plan);
  EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPlans,
    ::testing::Values(
        BadPlan{"FixedLengthZero", Periodic(InterruptionPlan::Kind::kFixed, 0, 100 * kMs, 0), "length must be above 0"},
        BadPlan{"FixedLengthIsPeriod", Periodic(InterruptionPlan::Kind::kFixed, 100 * kMs, 100 * kMs, 0), "at most half the period"},
        BadPlan{"FixedJustOverHalf", Periodic(InterruptionPlan::Kind::kFixed, 50 * kMs + 1, 100 * kMs, 0), "at most half the period"},
        BadPlan{"RandomLongerThanMean", Periodic(InterruptionPlan::Kind::kRandom, 2 * kMs, 1 * kMs, 0, 1), "at most half the mean period"},
        BadPlan{"FixedPeriodUnder10us", Periodic(InterruptionPlan::Kind::kFixed, 1, 2, 0), "at least 10us"},
        BadPlan{"RandomMeanUnder10us", Periodic(InterruptionPlan::Kind::kRandom, 1'000'000, 10'000'000 - 1, 0, 1), "at least 10us"},
        BadPlan{"FixedBeyondTenDays", Periodic(InterruptionPlan::Kind::kFixed, kMs, 864001ULL * kPicosecondsPerSecond, 0), "10 days"},
        BadPlan{"EmptyList", List({}), "no window"},
        BadPlan{"ListLengthZero", List({{1 * kMs, 1 * kMs}, {5 * kMs, 0}}), "window 2 has length 0"},
        BadPlan{"ListUnsorted", List({{5 * kMs, 1 * kMs}, {1 * kMs, 1 * kMs}}), "must be sorted"},
        BadPlan{"ListOverlapping", List({{1 * kMs, 3 * kMs}, {2 * kMs, 1 * kMs}}), "must not overlap"},
        // Touching is allowed (GoodPlansPassAndWindowsMayTouch); one picosecond less is not.
        BadPlan{"ListOverlappingByOnePicosecond", List({{1 * kMs, 1 * kMs}, {2 * kMs - 1, 1 * kMs}}), "must not overlap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptionPlans, GoodPlansPassAndWindowsMayTouch) {
  EXPECT_EQ(CheckInterruptionPlan(InterruptionPlan{}), "");
  EXPECT_EQ(CheckInterruptionPlan(Periodic(InterruptionPlan::Kind::kFixed, 5'000'000, 10'000'000, 0)), "");
  EXPECT_EQ(CheckInterruptionPlan(List({{1 * kMs, 1 * kMs}, {2 * kMs, 1 * kMs}})), "");
}

}  // namespace
}  // namespace vemu
