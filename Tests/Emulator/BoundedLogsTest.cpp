// The core's logs do not grow with virtual time: calls, ticks and boot log lines keep a
// head and a tail with absolute sequence numbers, and what they count stays exact.
#include <numeric>

#include "CoreFixture.h"
#include "Firmware/BoundedLog.h"

namespace vemu::test {
namespace {

struct Shape {
  std::size_t head, tail, appended;
};

void PrintTo(const Shape& s, std::ostream* out) {
  *out << "head " << s.head << ", tail " << s.tail << ", " << s.appended << " appended";
}

class BoundedLogShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BoundedLogShapes, KeepsTheHeadAndTheLatestWithTheirNumbers) {
  const Shape& s = GetParam();
  BoundedLog<std::uint64_t> log(s.head, s.tail);
  for (std::uint64_t i = 0; i < s.appended; ++i) log.Append(i * 10);
  // What a plain vector would keep of the same values, by sequence number.
  std::vector<std::uint64_t> kept;
  for (std::uint64_t i = 0; i < s.appended; ++i)
    if (i < s.head || i + s.tail >= s.appended) kept.push_back(i);
  EXPECT_EQ(log.size(), s.appended);
  EXPECT_EQ(log.dropped(), s.appended - kept.size());
  std::vector<std::uint64_t> seen;
  for (auto it = log.begin(); it != log.end(); ++it) {
    EXPECT_EQ(*it, it.sequence() * 10);
    seen.push_back(it.sequence());
  }
  EXPECT_EQ(seen, kept);
  for (std::uint64_t i = 0; i < s.appended + 2; ++i) {
    const bool isKept = std::find(kept.begin(), kept.end(), i) != kept.end();
    EXPECT_EQ(log.Kept(i), isKept) << i;
    if (isKept) EXPECT_EQ(log[i], i * 10);
    // The next one a reader can still get, from wherever it stopped.
    const auto next = std::find_if(kept.begin(), kept.end(), [&](std::uint64_t k) { return k >= i; });
    EXPECT_EQ(log.NextKept(i), next == kept.end() ? log.size() : *next) << i;
  }
  if (!kept.empty()) {
    EXPECT_EQ(log.front(), kept.front() * 10);
    if (kept.back() == s.appended - 1) EXPECT_EQ(log.back(), (s.appended - 1) * 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoundedLogShapes,
                         ::testing::Values(Shape{0, 4, 0}, Shape{0, 4, 3}, Shape{0, 4, 4}, Shape{0, 4, 11},
                                           Shape{2, 4, 5}, Shape{2, 4, 6}, Shape{2, 4, 7}, Shape{2, 4, 23},
                                           Shape{3, 0, 9}, Shape{1, 1, 5}));

TEST(BoundedLog, ASlotStaysItsEntrysUntilTheTailComesRound) {
  BoundedLog<int> log(2, 4);
  log.Reserve();
  for (int i = 0; i < 6; ++i) log.Append(i);
  EXPECT_TRUE(log.StillInSlot(0));  // the head is never reused
  EXPECT_TRUE(log.StillInSlot(2));
  log.Append(6);  // takes entry 2's slot
  EXPECT_FALSE(log.StillInSlot(2));
  EXPECT_TRUE(log.StillInSlot(3));
  EXPECT_TRUE(log.StillInSlot(1));
}

TEST(BoundedLogDeathTest, ReadingAnEntryLetGoSaysSo) {
  BoundedLog<int> log(1, 2);
  for (int i = 0; i < 5; ++i) log.Append(i);
  EXPECT_DEATH(log.at(2), "entry 2 of 5 appended \\(2 dropped after the first 1\\)");
}

// Statistics of more ticks than the window holds, against the same sums worked out here.
TEST(TickLog, StatisticsCountEveryTickThatTheWindowLetGo) {
  TickLog log;
  const std::uint64_t n = TickLog::kWindow * 3 + 17;
  std::uint64_t total = 0, afterFirst = 0, smallest = ~0ull, largest = 0;
  Picoseconds time = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t reported = 10000 + (i * 7919) % 13 - 6;  // 9994..10006, 1st: 9994
    time += reported * 100000;
    log.Add(time, i == 0 ? 123456 : reported);
    total += i == 0 ? 123456 : reported;
    if (i > 0) {
      afterFirst += reported;
      smallest = std::min(smallest, reported);
      largest = std::max(largest, reported);
    }
  }
  const TickStatistics& s = log.Statistics();
  EXPECT_EQ(s.count, n);
  EXPECT_EQ(s.reportedTotal, total);
  EXPECT_EQ(s.reportedAfterFirst, afterFirst);
  EXPECT_EQ(s.smallestAfterFirst, smallest);
  EXPECT_EQ(s.largestAfterFirst, largest);
  EXPECT_EQ(s.first.reported, 123456u);
  EXPECT_EQ(s.last.trueTime, time);
  EXPECT_EQ(log.size(), n);
  EXPECT_EQ(log.front().reported, 123456u);  // the first tick is always kept
  EXPECT_EQ(log.back().trueTime, time);
  EXPECT_TRUE(log.Kept(n - TickLog::kWindow));
  EXPECT_FALSE(log.Kept(n - TickLog::kWindow - 1));
}

// A run long enough to come round every log: the counts stay exact, the boot's calls and the
// latest stay readable, and size() marks still find what came after them.
TEST_F(CoreTest, LongRunKeepsTheBootsCallsAndTheLatest) {
  ASSERT_EQ(emu->BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_TRUE(emu->ConnectTimer());
  const std::uint64_t bootCalls = emu->Calls().size();
  ASSERT_LT(bootCalls, CallLog::kHead);
  const ServiceCall firstCall = emu->Calls()[0];
  const std::vector<std::string> bootLog = emu->BootLog();
  emu->Run(70 * kPicosecondsPerSecond);  // 70000 ticks, 3 calls each

  const CallLog& calls = emu->Calls();
  EXPECT_GT(calls.size(), CallLog::kHead + CallLog::kTail);
  EXPECT_EQ(calls.size() - calls.dropped(), CallLog::kHead + CallLog::kTail);
  std::uint64_t counted = 0;
  for (const ServiceInfo& info : kServiceTable) counted += core().CallCount(info.id);
  EXPECT_EQ(counted, calls.size());
  EXPECT_EQ(core().CallCount(Service::Legacy8259EndOfInterrupt), emu->machine().InterruptsDelivered());
  EXPECT_EQ(calls[0].service, firstCall.service);
  EXPECT_EQ(calls[0].detail, firstCall.detail);
  EXPECT_FALSE(calls.Kept(CallLog::kHead));
  // Sequence numbers are absolute: every kept call is the one counted at its number.
  std::uint64_t expected = 0;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    const ServiceCall call = *it;
    if (expected == CallLog::kHead) expected = calls.size() - CallLog::kTail;
    EXPECT_EQ(call.sequence, expected);
    ++expected;
  }
  EXPECT_EQ(expected, calls.size());

  const std::uint64_t mark = calls.size();
  emu->Run(2 * kPicosecondsPerSecond / 1000);
  std::vector<std::string> after;
  for (std::uint64_t i = mark; i < calls.size(); ++i) after.emplace_back(calls[i].service);
  const std::vector<std::string> tick = {"gBS->RaiseTPL", "Legacy8259->EndOfInterrupt", "gBS->RestoreTPL"};
  ASSERT_EQ(after.size(), 2 * tick.size());
  EXPECT_TRUE(std::equal(tick.begin(), tick.end(), after.begin()));

  const TickLog& ticks = emu->Ticks();
  EXPECT_EQ(ticks.size(), emu->machine().InterruptsDelivered());
  EXPECT_EQ(ticks.size() - ticks.dropped(), TickLog::kWindow + 1);
  EXPECT_EQ(emu->ReportedTotal(), ticks.Statistics().reportedTotal);
  EXPECT_EQ(emu->BootLog(), bootLog);  // a run of ticks adds no boot log lines
}

TEST_F(CoreTest, BootLogSaysHowManyLinesItDropped) {
  const std::uint64_t before = core().LogEntries().size();
  const std::uint64_t extra = DxeCore::kBootLogHead + DxeCore::kBootLogTail + 1000;
  for (std::uint64_t i = 0; i < extra; ++i) core().Log("line " + std::to_string(i));
  const std::uint64_t total = before + extra;
  const std::uint64_t dropped = total - DxeCore::kBootLogHead - DxeCore::kBootLogTail;
  EXPECT_EQ(core().LogEntries().size(), total);
  EXPECT_EQ(core().LogEntries().dropped(), dropped);
  const std::vector<std::string> lines = emu->BootLog();
  ASSERT_EQ(lines.size(), DxeCore::kBootLogHead + 1 + DxeCore::kBootLogTail);
  const std::string& note = lines[DxeCore::kBootLogHead];
  EXPECT_NE(note.find("DXE core: " + std::to_string(dropped) + " boot log lines dropped here"), std::string::npos)
      << note;
  EXPECT_NE(lines[DxeCore::kBootLogHead - 1].find("line " + std::to_string(DxeCore::kBootLogHead - before - 1)),
            std::string::npos);
  EXPECT_NE(lines.back().find("line " + std::to_string(extra - 1)), std::string::npos);
  EXPECT_NE(lines[DxeCore::kBootLogHead + 1].find("line " + std::to_string(extra - DxeCore::kBootLogTail)),
            std::string::npos);
}

// A call keeps its arguments when it is made; the text is made when the log is read, from
// the copy, whatever the caller did with its own variables since.
TEST_F(CoreTest, DetailsAreTheArgumentsAsThenPassed) {
  EFI_GUID guid = kGuidB;
  void* found = nullptr;
  bs->LocateProtocol(&guid, nullptr, &found);
  guid = kGuidC;
  EXPECT_EQ(emu->Calls().back().detail, GuidName(kGuidB));
  CHAR16 name[] = u"SomeVariableWithAVeryLongNameThatGoesOnAndOnAndOn";
  UINTN size = 0;
  rt->GetVariable(name, &guid, nullptr, &size, nullptr);
  name[0] = u'X';
  EXPECT_EQ(emu->Calls().back().detail, "SomeVariableWithAVeryLongNameThatGoesOn... " + GuidName(kGuidC));
}

}  // namespace
}  // namespace vemu::test
