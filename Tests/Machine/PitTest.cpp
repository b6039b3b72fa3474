// The 8254: channel 0's IRQ0 edges at exact times, control word decoding, count sequencing,
// latches and read-back.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Machine/Machine.h"
#include "Machine/Pit8254.h"
#include "Machine/VirtualTime.h"
#include "MachineTestSupport.h"

namespace vemu {
namespace {

using test::PitClocks;
using test::TickRecorder;

TEST(Pit8254, DriverProgrammingGivesIrq0Every1193ClocksAtExactTimes) {
  Machine machine;
  TickRecorder ticks(machine);
  const Picoseconds load = ticks.ProgramOneMillisecond();

  const auto view = machine.pit().Channel(0);
  EXPECT_TRUE(view.counting);
  EXPECT_EQ(view.mode, 3u);
  EXPECT_EQ(view.access, 3u);
  EXPECT_FALSE(view.bcd);
  EXPECT_EQ(view.divisor, 1193u);
  EXPECT_EQ(view.loadTime, load);

  machine.EnableInterrupts();
  for (int k = 1; k <= 2000; ++k) {
    ASSERT_TRUE(machine.IdleUntil(load + 10 * kPicosecondsPerSecond));
  }
  ASSERT_EQ(ticks.times.size(), 2000u);
  for (std::uint64_t k = 1; k <= 2000; ++k) {
    // Delivered the moment the edge rises: IdleUntil jumps to it.
    ASSERT_EQ(ticks.times[k - 1], load + PitClocks(k * 1193)) << "edge " << k;
    ASSERT_EQ(ticks.vectors[k - 1], 0x68);
  }
  // 1193 clocks is 999847746.0124 ps: not a whole number of picoseconds, yet no drift.
  EXPECT_EQ(ticks.times[0] - load, 999'847'747u);
  EXPECT_EQ(ticks.times[1] - ticks.times[0], 999'847'746u);
  EXPECT_EQ(ticks.times[1999] - load, 1'999'695'492'025u);  // ceil(2000 periods)
  EXPECT_EQ(machine.InterruptsLost(), 0u);
}

TEST(Pit8254, EdgeScheduleStaysExactOverHoursOfVirtualTime) {
  Machine machine;
  TickRecorder ticks(machine);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  const Picoseconds hours = 5 * 3600 * kPicosecondsPerSecond;
  machine.Spend(hours);  // interrupts off: all but the first edge are lost
  const std::uint64_t expectEdges = static_cast<std::uint64_t>(
      test::U128{machine.Now() - load} * 14'318'180u /
      (test::U128{1193} * 12u * kPicosecondsPerSecond));
  ASSERT_GT(expectEdges, 18'000'000u);
  EXPECT_EQ(machine.pit().EdgeCount(), expectEdges);
  EXPECT_EQ(machine.pit().NextEdge(), load + PitClocks((expectEdges + 1) * 1193));
  EXPECT_EQ(machine.InterruptsLost(), expectEdges - 1);
  EXPECT_TRUE(machine.pic().IrqRequested(0));
}

TEST(Pit8254, ControlWordStopsTheCounterUntilAFullCountIsWritten) {
  Machine machine;
  TickRecorder ticks(machine);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  machine.EnableInterrupts();
  ASSERT_TRUE(machine.IdleUntil(load + kPicosecondsPerSecond));
  ASSERT_EQ(ticks.times.size(), 1u);

  machine.IoWrite(0x43, 1, 0x36);
  EXPECT_FALSE(machine.pit().Channel(0).counting);
  EXPECT_EQ(machine.pit().NextEdge(), kNever);
  EXPECT_FALSE(machine.IdleUntil(machine.Now() + 50 * kPicosecondsPerSecond / 1000));
  machine.IoWrite(0x40, 1, 0xA9);  // LSB only: still waiting for the MSB
  EXPECT_FALSE(machine.IdleUntil(machine.Now() + 50 * kPicosecondsPerSecond / 1000));
  EXPECT_EQ(ticks.times.size(), 1u);

  const Picoseconds reload = machine.Now();
  machine.IoWrite(0x40, 1, 0x04);
  ASSERT_TRUE(machine.IdleUntil(reload + kPicosecondsPerSecond));
  ASSERT_EQ(ticks.times.size(), 2u);
  EXPECT_EQ(ticks.times[1], reload + PitClocks(1193));
}

TEST(Pit8254, CountWritesByAccessModeAndBcd) {
  struct Case {
    std::uint8_t control;
    std::vector<std::uint8_t> bytes;
    std::uint32_t divisor;
    unsigned mode;
    bool bcd;
  };
  const Case cases[] = {
      {0x36, {0xA9, 0x04}, 1193, 3, false},   // LSB then MSB
      {0x36, {0x00, 0x00}, 65536, 3, false},  // 0 is 65536
      {0x34, {0xFF, 0xFF}, 65535, 2, false},
      {0x16, {0x50}, 0x50, 3, false},          // LSB only
      {0x26, {0x04}, 0x400, 3, false},         // MSB only
      {0x37, {0x00, 0x10}, 1000, 3, true},     // BCD 1000
      {0x37, {0x00, 0x00}, 10000, 3, true},    // BCD 0 is 10000
      {0x3C, {0x10, 0x00}, 16, 6 - 4, false},  // mode 6 is mode 2
      {0x3E, {0x10, 0x00}, 16, 7 - 4, false},  // mode 7 is mode 3
      {0x30, {0x64, 0x00}, 100, 0, false},
      {0x38, {0x64, 0x00}, 100, 4, false},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.IoWrite(0x43, 1, c.control);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_FALSE(machine.pit().Channel(0).counting) << std::hex << int(c.control);
      machine.IoWrite(0x40, 1, c.bytes[i]);
    }
    const auto view = machine.pit().Channel(0);
    EXPECT_TRUE(view.counting) << std::hex << int(c.control);
    EXPECT_EQ(view.divisor, c.divisor) << std::hex << int(c.control);
    EXPECT_EQ(view.mode, c.mode) << std::hex << int(c.control);
    EXPECT_EQ(view.bcd, c.bcd) << std::hex << int(c.control);
  }
}

TEST(Pit8254, GateTriggeredModesDoNotCount) {
  for (std::uint8_t control : {std::uint8_t{0x32}, std::uint8_t{0x3A}}) {  // modes 1, 5
    Machine machine;
    machine.IoWrite(0x43, 1, control);
    machine.IoWrite(0x40, 1, 0x10);
    machine.IoWrite(0x40, 1, 0x00);
    EXPECT_FALSE(machine.pit().Channel(0).counting);
    EXPECT_EQ(machine.pit().NextEdge(), kNever);
  }
}

TEST(Pit8254, OneShotModesRaiseIrq0Once) {
  // Mode 0 at terminal count (N clocks), mode 4 one clock after it.
  for (auto [control, clocks] : {std::pair<std::uint8_t, std::uint64_t>{0x30, 100},
                                 std::pair<std::uint8_t, std::uint64_t>{0x38, 101}}) {
    Machine machine;
    TickRecorder ticks(machine);
    machine.IoWrite(0x43, 1, control);
    machine.IoWrite(0x40, 1, 100);
    const Picoseconds load = machine.Now();
    machine.IoWrite(0x40, 1, 0);
    machine.EnableInterrupts();
    EXPECT_TRUE(machine.IdleUntil(load + kPicosecondsPerSecond));
    EXPECT_FALSE(machine.IdleUntil(load + kPicosecondsPerSecond));
    ASSERT_EQ(ticks.times.size(), 1u);
    EXPECT_EQ(ticks.times[0], load + PitClocks(clocks));
  }
}

// Latching captures the count at the latch; reads then follow the access mode's byte order.
TEST(Pit8254, CounterLatchReadsTheCountAtTheLatch) {
  Machine machine;  // costs: every port access takes 1 us
  machine.IoWrite(0x43, 1, 0x34);  // mode 2, LSB then MSB
  machine.IoWrite(0x40, 1, 0xE8);
  const Picoseconds load = machine.Now();
  machine.IoWrite(0x40, 1, 0x03);  // 1000
  machine.Spend(3 * kPicosecondsPerSecond / 1000 + 123'456'789);
  const Picoseconds latchAt = machine.Now();
  machine.IoWrite(0x43, 1, 0x00);  // latch channel 0
  machine.Spend(777 * kPicosecondsPerMicrosecond);  // the latch holds still
  const std::uint32_t low = machine.IoRead(0x40, 1);
  const std::uint32_t high = machine.IoRead(0x40, 1);
  const std::uint64_t elapsed = TicksAt(latchAt - load, 14'318'180, 12);
  EXPECT_EQ(high << 8 | low, 1000 - elapsed % 1000);

  // After the latch is read out, reads follow the live count again.
  const Picoseconds liveAt = machine.Now();
  const std::uint32_t liveLow = machine.IoRead(0x40, 1);
  const std::uint32_t liveHigh = machine.IoRead(0x40, 1);
  const std::uint64_t lowElapsed = TicksAt(liveAt - load, 14'318'180, 12);
  const std::uint64_t highElapsed =
      TicksAt(liveAt + kPicosecondsPerMicrosecond - load, 14'318'180, 12);
  EXPECT_EQ(liveLow, (1000 - lowElapsed % 1000) & 0xFF);
  EXPECT_EQ(liveHigh, (1000 - highElapsed % 1000) >> 8);
}

TEST(Pit8254, SquareWaveCountsByTwos) {
  Machine machine;
  machine.IoWrite(0x43, 1, 0x36);
  machine.IoWrite(0x40, 1, 100);
  const Picoseconds load = machine.Now();
  machine.IoWrite(0x40, 1, 0);
  // Within each half period (50 clocks) the count runs 100, 98, ..., 2.
  for (std::uint64_t clocks : {0ull, 1ull, 10ull, 49ull, 50ull, 51ull, 99ull, 100ull, 12345ull}) {
    const Picoseconds at = load + PitClocks(clocks);
    if (at > machine.Now()) machine.Spend(at - machine.Now());
    const std::uint64_t e = TicksAt(machine.Now() - load, 14'318'180, 12);
    EXPECT_EQ(machine.pit().Channel(0).count, 100 - 2 * (e % 50)) << clocks;
    EXPECT_EQ(machine.pit().Channel(0).output, e % 100 < 50) << clocks;
  }
}

TEST(Pit8254, ReadBackLatchesStatusAndCount) {
  Machine machine;
  machine.IoWrite(0x43, 1, 0x34);  // mode 2, binary
  EXPECT_EQ(machine.IoRead(0x43, 1), 0xFFu);  // the control register is write-only
  machine.IoWrite(0x43, 1, 0xE2);  // read-back: status of channel 0
  // OUT high, null count (no count yet), access 3, mode 2, binary.
  EXPECT_EQ(machine.IoRead(0x40, 1), 0x80u | 0x40u | 0x30u | 0x04u);
  machine.IoWrite(0x40, 1, 0x10);
  machine.IoWrite(0x40, 1, 0x27);  // 10000
  // Status and count together: status comes first, then the count's two bytes.
  machine.IoWrite(0x43, 1, 0xC2);
  const Picoseconds latchAt = machine.Now() - kPicosecondsPerMicrosecond;
  const Picoseconds load = machine.pit().Channel(0).loadTime;
  EXPECT_EQ(machine.IoRead(0x40, 1), 0x80u | 0x30u | 0x04u);
  const std::uint32_t low = machine.IoRead(0x40, 1);
  const std::uint32_t high = machine.IoRead(0x40, 1);
  EXPECT_EQ(high << 8 | low, 10000 - TicksAt(latchAt - load, 14'318'180, 12));
}

TEST(Pit8254, BcdCountReadsInBcd) {
  Machine machine;
  machine.IoWrite(0x43, 1, 0x31);  // mode 0, BCD
  machine.IoWrite(0x40, 1, 0x00);
  const Picoseconds load = machine.Now();
  machine.IoWrite(0x40, 1, 0x10);  // 1000
  machine.Spend(PitClocks(7) - (machine.Now() - load));
  machine.IoWrite(0x43, 1, 0x00);
  const std::uint32_t low = machine.IoRead(0x40, 1);
  const std::uint32_t high = machine.IoRead(0x40, 1);
  EXPECT_EQ(high << 8 | low, 0x0993u);
}

TEST(Pit8254, OtherChannelsCountWithoutRaisingIrq0) {
  Machine machine;
  TickRecorder ticks(machine);
  machine.IoWrite(0x43, 1, 0xB6);  // channel 2, mode 3
  machine.IoWrite(0x42, 1, 0xA9);
  machine.IoWrite(0x42, 1, 0x04);
  EXPECT_TRUE(machine.pit().Channel(2).counting);
  EXPECT_EQ(machine.pit().Channel(2).divisor, 1193u);
  machine.EnableInterrupts();
  EXPECT_FALSE(machine.IdleUntil(kPicosecondsPerSecond));
  EXPECT_TRUE(ticks.times.empty());
  EXPECT_EQ(machine.pit().NextEdge(), kNever);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

TEST(Pit8254, InModeZeroTheFirstByteOfANewCountStopsTheCounter) {
  Machine machine;
  machine.IoWrite(0x43, 1, 0x30);
  machine.IoWrite(0x40, 1, 0x00);
  machine.IoWrite(0x40, 1, 0x80);
  ASSERT_TRUE(machine.pit().Channel(0).counting);
  machine.IoWrite(0x40, 1, 0x10);
  EXPECT_FALSE(machine.pit().Channel(0).counting);
  EXPECT_EQ(machine.pit().NextEdge(), kNever);
  const Picoseconds load = machine.Now();
  machine.IoWrite(0x40, 1, 0x00);
  EXPECT_TRUE(machine.pit().Channel(0).counting);
  EXPECT_EQ(machine.pit().NextEdge(), load + test::PitClocks(0x10));
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

// OUT of counter 0 by mode, as the datasheet draws it: clocks after the count was loaded
// and the level then. Mode 0 holds OUT low from its control word until terminal count;
// mode 2 drops it for the one clock in which the count is 1; mode 3 with an odd count is
// high for (N + 1) / 2 clocks and low for (N - 1) / 2.
struct OutCase {
  const char* name;
  std::uint8_t control;
  std::uint8_t count;
  std::vector<std::pair<std::uint64_t, bool>> levels;
};

class PitOutput : public ::testing::TestWithParam<OutCase> {};

TEST_P(PitOutput, FollowsItsModesWaveform) {
  const OutCase& c = GetParam();
  Machine machine;
  machine.IoWrite(0x43, 1, c.control);
  EXPECT_EQ(machine.pit().Channel(0).output, (c.control & 0x0E) != 0) << "after the control word";
  machine.IoWrite(0x43, 1, 0xE2);  // read-back status: OUT is bit 7
  EXPECT_EQ((machine.IoRead(0x40, 1) & 0x80) != 0, (c.control & 0x0E) != 0);
  const Picoseconds load = machine.Now();
  machine.IoWrite(0x40, 1, c.count);
  for (const auto& [clocks, high] : c.levels) {
    const Picoseconds at = load + PitClocks(clocks);
    if (at > machine.Now()) machine.Spend(at - machine.Now());
    ASSERT_EQ(TicksAt(machine.Now() - load, 14'318'180, 12), clocks);
    EXPECT_EQ(machine.pit().Channel(0).output, high) << clocks << " clocks";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Datasheet, PitOutput,
    // From clock 2: the write of the count itself takes a microsecond (1.19 clocks).
    ::testing::Values(OutCase{"Mode0", 0x10, 5, {{2, false}, {4, false}, {5, true}, {9, true}}},
                      OutCase{"Mode2", 0x14, 5, {{2, true}, {3, true}, {4, false}, {5, true}, {9, false}}},
                      OutCase{"Mode3Odd", 0x16, 5, {{2, true}, {3, false}, {4, false}, {5, true}, {7, true}}},
                      OutCase{"Mode3Even", 0x16, 6, {{2, true}, {3, false}, {5, false}, {6, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// In mode 4 (unlike mode 0) the first byte of a new two-byte count does not stop counting.
TEST(Pit8254, InModeFourTheFirstByteOfANewCountLeavesTheCounterRunning) {
  Machine machine;
  machine.IoWrite(0x43, 1, 0x38);
  machine.IoWrite(0x40, 1, 0x00);
  machine.IoWrite(0x40, 1, 0x80);
  const Picoseconds edge = machine.pit().NextEdge();
  machine.IoWrite(0x40, 1, 0x10);
  EXPECT_TRUE(machine.pit().Channel(0).counting);
  EXPECT_EQ(machine.pit().NextEdge(), edge);
}

// A latch of either kind (the counter latch command, read-back of the count or of the
// status) issued again before the first is read is ignored: the first one is read.
struct RelatchCase {
  const char* name;
  std::uint8_t latch;
  bool status;
};

class PitRelatch : public ::testing::TestWithParam<RelatchCase> {};

TEST_P(PitRelatch, ASecondLatchBeforeTheFirstIsReadIsIgnored) {
  const RelatchCase& c = GetParam();
  Machine machine;
  machine.IoWrite(0x43, 1, 0x34);  // mode 2
  if (c.status) machine.IoWrite(0x43, 1, c.latch);  // status with null count set
  machine.IoWrite(0x40, 1, 0x10);
  machine.IoWrite(0x40, 1, 0x27);  // 10000
  if (c.status) {
    machine.IoWrite(0x43, 1, c.latch);
    EXPECT_EQ(machine.IoRead(0x40, 1), 0x80u | 0x40u | 0x30u | 0x04u) << "the first status, null count set";
    return;
  }
  const std::uint16_t first = machine.pit().Channel(0).count;  // what the latch captures
  machine.IoWrite(0x43, 1, c.latch);
  machine.Spend(PitClocks(100));
  machine.IoWrite(0x43, 1, c.latch);
  const std::uint32_t low = machine.IoRead(0x40, 1);
  const std::uint32_t high = machine.IoRead(0x40, 1);
  EXPECT_GE(first - machine.pit().Channel(0).count, 100) << "the count moved on after the first latch";
  EXPECT_EQ(high << 8 | low, first);
}

INSTANTIATE_TEST_SUITE_P(Datasheet, PitRelatch,
                         ::testing::Values(RelatchCase{"CounterLatch", 0x00, false},
                                           RelatchCase{"ReadBackCount", 0xD2, false},
                                           RelatchCase{"ReadBackStatus", 0xE2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemu
