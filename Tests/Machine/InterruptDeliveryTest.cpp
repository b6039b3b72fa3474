// Interrupt delivery from the machine's side: when interrupts are taken, the flag around the
// sink, nesting, blocking, idling, lost and spurious counts, and bit-for-bit repeatability.
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"
#include "Machine/Pit8254.h"
#include "Machine/VirtualTime.h"
#include "MachineTestSupport.h"
#include "StrictBench.h"

namespace vemu {
namespace {

using test::PitClocks;
using test::TickRecorder;

constexpr Picoseconds kMs = kPicosecondsPerSecond / 1000;

TEST(InterruptDelivery, SpendDeliversDueInterruptsWithTheFlagClearInsideTheSink) {
  Machine m;
  TickRecorder ticks(m);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  m.EnableInterrupts();
  m.Spend(PitClocks(1193) - (m.Now() - load) - 1);  // one picosecond before the edge
  EXPECT_TRUE(ticks.times.empty());
  m.Spend(1);
  ASSERT_EQ(ticks.times.size(), 1u);
  EXPECT_EQ(ticks.times[0], load + PitClocks(1193));
  EXPECT_FALSE(ticks.flagInside[0]);
  EXPECT_TRUE(m.InterruptsEnabled());  // the IRET
  EXPECT_EQ(m.InterruptsDelivered(), 1u);
  // A port access that spans an edge takes the interrupt after the access.
  m.Spend(PitClocks(2 * 1193) + load - m.Now() - 1);
  m.SetPortLogging(true);
  m.IoRead(0x80, 1);
  ASSERT_EQ(ticks.times.size(), 2u);
  EXPECT_EQ(ticks.times[1], m.PortLog()[0].time + kPicosecondsPerMicrosecond);
}

TEST(InterruptDelivery, FlagClearHoldsTheRequestUntilItIsSetAgain) {
  Machine m;
  TickRecorder ticks(m);
  ticks.ProgramOneMillisecond();
  m.Spend(5 * kMs);
  EXPECT_TRUE(ticks.times.empty());
  EXPECT_TRUE(m.pic().IrqRequested(0));
  m.EnableInterrupts();  // no delivery until something is spent
  EXPECT_TRUE(ticks.times.empty());
  m.Spend(0);
  EXPECT_EQ(ticks.times.size(), 1u);
}

// The driver's own STI (SetInterruptState through Platform/Host) is an instruction followed by
// a return: a request held while the flag was clear is taken before the caller's next
// statement, as on the processor, not at the caller's next device access.
TEST(InterruptDelivery, DriverStiTakesAHeldRequestBeforeItReturns) {
  Machine m;
  TickRecorder ticks(m);
  ticks.ProgramOneMillisecond();
  SetInterruptState(FALSE);
  m.Spend(5 * kMs);
  ASSERT_TRUE(m.pic().IrqRequested(0));
  const Picoseconds held = m.Now();
  SetInterruptState(TRUE);
  ASSERT_EQ(ticks.times.size(), 1u);
  EXPECT_EQ(ticks.times[0], held);
  SetInterruptState(TRUE);  // already set: nothing further is taken, no time passes
  EXPECT_EQ(ticks.times.size(), 1u);
  EXPECT_EQ(m.Now(), held);
}

TEST(InterruptDelivery, LostIrq0CountsEdgesThatFindIrrStillSet) {
  Machine m;
  TickRecorder ticks(m);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  // 10 edges while interrupts are off: the first is latched, 9 are lost.
  m.Spend(PitClocks(10 * 1193) + load - m.Now());
  EXPECT_EQ(m.pit().EdgeCount(), 10u);
  EXPECT_EQ(m.InterruptsLost(), 9u);
  m.EnableInterrupts();
  m.Spend(0);
  EXPECT_EQ(ticks.times.size(), 1u);

  // A handler that never sends the EOI: IRR fills again behind ISR and later edges are lost.
  Machine m2;
  TickRecorder noEoi(m2, /*eoi=*/false);
  const Picoseconds load2 = noEoi.ProgramOneMillisecond();
  m2.EnableInterrupts();
  while (m2.Now() < load2 + PitClocks(5 * 1193)) m2.Spend(kMs / 4);
  EXPECT_EQ(noEoi.times.size(), 1u);
  EXPECT_EQ(m2.InterruptsLost(), 3u);  // edge 1 delivered, edge 2 latched, 3-5 lost
  // Masked IRQ0: edges keep arriving and all but the first are lost.
  Machine m3;
  TickRecorder masked(m3);
  const Picoseconds load3 = masked.ProgramOneMillisecond();
  m3.pic().SetMask(0xFFFF);
  m3.EnableInterrupts();
  EXPECT_FALSE(m3.IdleUntil(load3 + PitClocks(3600ull * 1000 * 1193) + 1));
  EXPECT_EQ(m3.pit().EdgeCount(), 3'600'000u);
  EXPECT_EQ(m3.InterruptsLost(), 3'599'999u);
  EXPECT_TRUE(masked.times.empty());
}

TEST(InterruptDelivery, IdleUntilJumpsToTheNextInterruptOrTheDeadline) {
  Machine m;
  TickRecorder ticks(m);
  const Picoseconds load = ticks.ProgramOneMillisecond();
  // Flag clear: straight to the deadline, nothing delivered.
  EXPECT_FALSE(m.IdleUntil(load + 3 * kMs));
  EXPECT_EQ(m.Now(), load + 3 * kMs);
  EXPECT_TRUE(ticks.times.empty());
  // Flag set: the pending request is taken at once, then the next edge.
  m.EnableInterrupts();
  EXPECT_TRUE(m.IdleUntil(load + 10 * kMs));
  EXPECT_EQ(m.Now(), load + 3 * kMs);
  EXPECT_TRUE(m.IdleUntil(load + 10 * kMs));
  EXPECT_EQ(m.Now(), load + PitClocks(4 * 1193));
  // A deadline before the next edge.
  const Picoseconds before = load + PitClocks(5 * 1193) - 1;
  EXPECT_FALSE(m.IdleUntil(before));
  EXPECT_EQ(m.Now(), before);
  // A deadline exactly on an edge delivers it.
  EXPECT_TRUE(m.IdleUntil(before + 1));
  EXPECT_EQ(m.Now(), before + 1);
  // A deadline in the past moves nothing.
  EXPECT_FALSE(m.IdleUntil(load));
  EXPECT_EQ(m.Now(), before + 1);
  // No source at all: to the deadline.
  Machine quiet;
  quiet.EnableInterrupts();
  EXPECT_FALSE(quiet.IdleUntil(42 * kMs));
  EXPECT_EQ(quiet.Now(), 42 * kMs);
}

TEST(InterruptDelivery, BlockedDeliveryWaitsForTheNextUnblockedSpend) {
  Machine m;
  TickRecorder ticks(m);
  ticks.ProgramOneMillisecond();
  m.EnableInterrupts();
  m.SetInterruptDeliveryBlocked(true);
  m.Spend(3 * kMs);
  EXPECT_FALSE(m.IdleUntil(m.Now() + kMs));
  EXPECT_TRUE(ticks.times.empty());
  m.SetInterruptDeliveryBlocked(false);
  EXPECT_TRUE(ticks.times.empty());
  m.Spend(0);
  EXPECT_EQ(ticks.times.size(), 1u);
}

TEST(InterruptDelivery, HandlersThatLowerTheTplTakeNestedInterrupts) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  int depth = 0, maxDepth = 0, calls = 0;
  m.SetInterruptSink([&](std::uint8_t) {
    ++calls;
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    m.pic().EndOfInterrupt(0);
    if (depth < 3) {
      m.EnableInterrupts();  // the handler drops below TPL_HIGH_LEVEL
      m.Spend(1200 * kPicosecondsPerMicrosecond);  // longer than a tick
      EXPECT_TRUE(m.InterruptsEnabled());  // the nested IRET restored it
      m.DisableInterrupts();
    }
    --depth;
  });
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  ASSERT_TRUE(m.IdleUntil(kPicosecondsPerSecond));
  EXPECT_EQ(maxDepth, 3);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(m.InterruptsEnabled());
}

TEST(InterruptDelivery, RunawayNestingIsBoundedNotAStackOverflow) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  int depth = 0, maxDepth = 0, calls = 0;
  m.SetInterruptSink([&](std::uint8_t) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    m.pic().EndOfInterrupt(0);
    if (++calls < 500) {
      m.EnableInterrupts();
      m.Spend(2 * kMs);  // each handler takes the next tick inside itself
    }
    --depth;
  });
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  m.IdleUntil(kPicosecondsPerSecond);
  EXPECT_EQ(maxDepth, 64);  // the nesting bound of the machine
  EXPECT_EQ(calls, 500);
  EXPECT_EQ(depth, 0);
}

// Every nested handler takes the next interrupt at once and gives it back with time spent:
// the deliveries of all levels draw from the outermost Spend's one budget. (With a budget
// per level each level restarted it, and the work grew as 4096 to the power of the depth.)
TEST(InterruptDelivery, NestedDeliveriesShareTheOutermostBudget) {
  Machine m;
  std::uint64_t calls = 0;
  m.SetInterruptSink([&](std::uint8_t) {
    ++calls;
    m.IoWrite(0x20, 1, 0x20);  // non-specific EOI
    m.EnableInterrupts();
    m.Spend(500 * kPicosecondsPerMicrosecond);
    m.DisableInterrupts();
  });
  m.IoWrite(0x43, 1, 0x34);  // mode 2, count 2: an edge every 1.7 us
  m.IoWrite(0x40, 1, 2);
  m.IoWrite(0x40, 1, 0);
  m.IoWrite(0x21, 1, 0xFE);
  m.EnableInterrupts();
  m.Spend(1);
  EXPECT_EQ(calls, 4096u);
  m.Spend(1);  // the next outermost Spend has a budget of its own
  EXPECT_EQ(calls, 2 * 4096u);
}

TEST(InterruptDelivery, LevelStormDoesNotHangASpend) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetElcr(0x0008);
  m.pic().SetMask(0xFFF7);
  std::uint64_t calls = 0;
  m.SetInterruptSink([&](std::uint8_t) {
    ++calls;
    m.pic().EndOfInterrupt(3);  // but the device keeps its line high
  });
  m.pic().RaiseIrq(3);
  m.EnableInterrupts();
  m.Spend(0);
  EXPECT_GT(calls, 0u);
  const std::uint64_t first = calls;
  m.Spend(0);
  EXPECT_GT(calls, first);  // it goes on, one bounded batch per Spend
  m.pic().LowerIrq(3);
  const std::uint64_t settled = calls;
  m.Spend(0);
  EXPECT_EQ(calls, settled);
}

TEST(InterruptDelivery, WithoutASinkAcknowledgedVectorsAreSpuriousAndAFault) {
  strict::ExpectPlatformFault(FaultRule::kUnhandledInterrupt, 0x68, "no processor side takes the vector");
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  EXPECT_TRUE(m.IdleUntil(kPicosecondsPerSecond));
  EXPECT_EQ(m.SpuriousInterrupts(), 1u);
  EXPECT_EQ(m.InterruptsDelivered(), 0u);
  EXPECT_EQ(m.pic().Isr(), 0x0001);  // nobody sent the EOI
  ASSERT_EQ(m.Faults().size(), 1u);
  EXPECT_EQ(m.Faults()[0].address, 0x68u);
  EXPECT_FALSE(m.IdleUntil(kPicosecondsPerSecond));
  EXPECT_EQ(m.Now(), kPicosecondsPerSecond);
}

TEST(InterruptDelivery, SinkMayReplaceItselfWhileRunning) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  int first = 0, second = 0;
  std::string big(256, 'x');  // captured state that a destroyed closure would lose
  m.SetInterruptSink([&, big](std::uint8_t) {
    m.SetInterruptSink([&](std::uint8_t) {
      ++second;
      m.pic().EndOfInterrupt(0);
    });
    first += static_cast<int>(big.size());
    m.pic().EndOfInterrupt(0);
  });
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  m.IdleUntil(kPicosecondsPerSecond);
  m.IdleUntil(kPicosecondsPerSecond);
  EXPECT_EQ(first, 256);
  EXPECT_EQ(second, 1);
}

// A scenario with every kind of activity, run twice: the logs must match exactly.
std::tuple<std::vector<PortAccess>, std::vector<Picoseconds>, std::string, std::uint64_t>
RunScenario() {
  Machine m;
  m.pci().AddFunction(0, 31, 2);
  m.pci().Write(0, 31, 2, 0x40, 2, 0x0501);
  m.pmTimer().SetStartCount(0xFFF000);
  m.port81().Set(0x5D);
  m.SetPortLogging(true);
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  std::vector<Picoseconds> ticks;
  m.SetInterruptSink([&](std::uint8_t) {
    ticks.push_back(m.Now());
    m.IoWrite(0x20, 1, 0x60);
    m.IoRead(0x508, 4);
  });
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  for (int i = 0; i < 200; ++i) {
    m.IoRead(0x81, 1);
    for (char c : std::string("tick\r\n")) {
      while (!(m.IoRead(0x3FD, 1) & 0x20)) {
      }
      m.IoWrite(0x3F8, 1, static_cast<std::uint8_t>(c));
    }
    m.ReadTsc();
    m.IdleUntil(m.Now() + 1'500'000'000);
  }
  return {m.PortLog(), ticks, m.com1().Output(), m.ReadTsc()};
}

TEST(Determinism, TwoIdenticalRunsGiveIdenticalLogs) {
  const auto a = RunScenario();
  const auto b = RunScenario();
  const auto& logA = std::get<0>(a);
  const auto& logB = std::get<0>(b);
  ASSERT_EQ(logA.size(), logB.size());
  ASSERT_GT(logA.size(), 1000u);
  for (std::size_t i = 0; i < logA.size(); ++i) {
    ASSERT_EQ(logA[i].time, logB[i].time) << i;
    ASSERT_EQ(logA[i].port, logB[i].port) << i;
    ASSERT_EQ(logA[i].width, logB[i].width) << i;
    ASSERT_EQ(logA[i].write, logB[i].write) << i;
    ASSERT_EQ(logA[i].value, logB[i].value) << i;
  }
  EXPECT_EQ(std::get<1>(a), std::get<1>(b));
  EXPECT_GT(std::get<1>(a).size(), 100u);
  EXPECT_EQ(std::get<2>(a), std::get<2>(b));
  EXPECT_EQ(std::get<3>(a), std::get<3>(b));
}

}  // namespace
}  // namespace vemu
