// The ACPI PM timer: exact counts, wraps, narrow reads, and the port following the PMC's
// base register however it is written.
#include <gtest/gtest.h>

#include "Machine/AcpiPmTimer.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/VirtualTime.h"
#include "MachineTestSupport.h"

namespace vemu {
namespace {

using test::PmCount;

// Port accesses cost nothing here, so a read sees exactly the time the test advanced to.
MachineConfig FreeAccesses() {
  MachineConfig config;
  config.costs.portAccess = 0;
  return config;
}

class PmTimerTest : public ::testing::Test {
 protected:
  PmTimerTest() : machine(FreeAccesses()) {
    machine.pci().AddFunction(0, 31, 2);
    machine.pci().Write(0, 31, 2, 0x40, 2, 0x0501);  // PM base 0x500, timer at 0x508
  }
  // Reads at the current time (the access is timed before its cost).
  std::uint32_t ReadTimer(std::uint16_t port = 0x508) { return machine.IoRead(port, 4); }
  void AdvanceTo(Picoseconds t) {
    ASSERT_GE(t, machine.Now());
    machine.Spend(t - machine.Now());
  }
  Machine machine;
};

TEST_F(PmTimerTest, CountsExactlyAt3579545Hz) {
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x508));
  // 1e12 / 3579545 = 279365.2 ps per tick.
  const Picoseconds times[] = {0,
                               279'365,
                               279'366,
                               kPicosecondsPerSecond,
                               kPicosecondsPerSecond + 1,
                               3600 * kPicosecondsPerSecond,
                               3600 * kPicosecondsPerSecond + 987'654'321,
                               10 * 3600 * kPicosecondsPerSecond + 3};
  for (Picoseconds t : times) {
    AdvanceTo(t);
    EXPECT_EQ(ReadTimer(), PmCount(t)) << t;
  }
  EXPECT_EQ(machine.pmTimer().CountAt(279'365), 0u);
  EXPECT_EQ(machine.pmTimer().CountAt(279'366), 1u);
  EXPECT_EQ(machine.pmTimer().CountAt(kPicosecondsPerSecond), 3'579'545u);
}

TEST_F(PmTimerTest, WrapsAt24BitsFromAChosenStart) {
  machine.pmTimer().SetStartCount(0xFFFFFE);
  EXPECT_EQ(ReadTimer(), 0xFFFFFEu);  // at time 0
  const Picoseconds wrap = machine.pmTimer().TimeOfCount(0, machine.Now());
  EXPECT_EQ(wrap, 558'731u);  // two ticks: ceil(2e12 / 3579545)
  AdvanceTo(wrap - 1);
  EXPECT_EQ(ReadTimer(), 0xFFFFFFu);
  AdvanceTo(wrap);
  EXPECT_EQ(ReadTimer(), 0x000000u);
  // A full span later it wraps again: 2^24 ticks, about 4.687 s.
  AdvanceTo(wrap + 4'687'000'000'000ULL);
  EXPECT_EQ(ReadTimer(), PmCount(machine.Now(), 0xFFFFFE));
  EXPECT_LT(ReadTimer(), 0x100u);
  EXPECT_EQ(ReadTimer() & 0xFF000000u, 0u);

  machine.pmTimer().SetCountNow(0x123456);
  EXPECT_EQ(machine.pmTimer().Count(), 0x123456u);
}

// A stalled counter reads the same value until the stall ends, then counts on from it; a
// second stall folds the first one in, and SetCountNow during a stall holds the new value.
TEST_F(PmTimerTest, StallFreezesTheCountAndResumesFromIt) {
  const Picoseconds ms = kPicosecondsPerSecond / 1000;
  AdvanceTo(ms);
  const std::uint32_t before = ReadTimer();
  machine.pmTimer().Stall(3 * ms);
  AdvanceTo(2 * ms);
  EXPECT_EQ(ReadTimer(), before);
  AdvanceTo(4 * ms);
  EXPECT_EQ(ReadTimer(), before + (PmCount(4 * ms) - PmCount(3 * ms)));
  const std::uint32_t resumed = ReadTimer();
  machine.pmTimer().Stall(kNever);
  machine.pmTimer().SetCountNow(0xFFFFF0);
  AdvanceTo(10 * ms);
  EXPECT_EQ(ReadTimer(), 0xFFFFF0u);
  EXPECT_NE(resumed, 0xFFFFF0u);
}

TEST_F(PmTimerTest, NarrowReadsSeeTheRegisterBytesAndUpperByteIsZero) {
  machine.pmTimer().SetStartCount(0xABCDEF);
  EXPECT_EQ(machine.pmTimer().CountAt(0), 0xABCDEFu);
  EXPECT_EQ(machine.pmTimer().Read(0, 1), 0xEFu);
  EXPECT_EQ(machine.pmTimer().Read(1, 1), 0xCDu);
  EXPECT_EQ(machine.pmTimer().Read(2, 2), 0x00ABu);
  EXPECT_EQ(machine.pmTimer().Read(3, 1), 0x00u);
  const Picoseconds t = machine.Now();
  EXPECT_EQ(machine.IoRead(0x509, 1), (PmCount(t, 0xABCDEF) >> 8) & 0xFF);
  const Picoseconds t2 = machine.Now();
  EXPECT_EQ(machine.IoRead(0x50A, 2), PmCount(t2, 0xABCDEF) >> 16);
  EXPECT_EQ(machine.IoRead(0x50B, 1), 0u);
}

TEST_F(PmTimerTest, WritesAreIgnored) {
  machine.IoWrite(0x508, 4, 0);
  machine.IoWrite(0x508, 1, 0);
  EXPECT_EQ(machine.pmTimer().StartCount(), 0u);
  EXPECT_EQ(ReadTimer(), PmCount(machine.Now()));
}

TEST_F(PmTimerTest, PortFollowsThePmcBaseRegisterOnEveryPath) {
  // Direct write.
  machine.pci().Write(0, 31, 2, 0x40, 2, 0x1803);
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x1808));
  EXPECT_EQ(machine.IoRead(0x508, 4), 0xFFFFFFFFu);  // the old port is empty now
  EXPECT_EQ(ReadTimer(0x1808), PmCount(machine.Now()));

  // Mechanism 1, one byte at 0xCFD (register 0x41).
  machine.IoWrite(0xCF8, 4, 0x8000FA40);
  machine.IoWrite(0xCFD, 1, 0x04);
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x0408));

  // ECAM, a dword covering registers 0x40-0x43.
  machine.MmioWrite(machine.config().ecamBase + 0xFA040, 4, 0x12340601);
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x0608));
  EXPECT_EQ(ReadTimer(0x608), PmCount(machine.Now()));

  // A write elsewhere in the function leaves it.
  machine.MmioWrite(machine.config().ecamBase + 0xFA044, 4, 0xFFFFFFFF);
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x0608));
}

TEST_F(PmTimerTest, NotDecodedWithoutThePmcOrWhenTheBaseDoesNotFit) {
  machine.pci().Write(0, 31, 2, 0x40, 2, 0xFFFF);  // 0xFFFC + 8 is past the port space
  EXPECT_EQ(machine.pmTimer().Port(), std::nullopt);
  machine.pci().Write(0, 31, 2, 0x40, 2, 0xFFF0);  // 0xFFF8: fits
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0xFFF8));
  machine.pci().RemoveFunction(0, 31, 2);
  EXPECT_EQ(machine.pmTimer().Port(), std::nullopt);
  EXPECT_EQ(machine.IoRead(0xFFF8, 4), 0xFFFFFFFFu);
  machine.pci().AddFunction(0, 31, 2);  // a fresh function: base 0, timer at 8
  EXPECT_EQ(machine.pmTimer().Port(), std::optional<std::uint16_t>(0x0008));
}

TEST_F(PmTimerTest, TakesPrecedenceOverAFixedDeviceItOverlaps) {
  machine.pci().Write(0, 31, 2, 0x40, 2, 0x0038);  // timer at 0x40-0x43, the 8254's ports
  EXPECT_EQ(ReadTimer(0x40), PmCount(machine.Now()));
  machine.IoWrite(0x43, 1, 0x36);  // goes nowhere
  EXPECT_FALSE(machine.pit().Channel(0).counting);
  EXPECT_EQ(machine.pit().Channel(0).mode, 0u);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

// The extended timer reads all 32 bits and wraps at 2^32, not at 2^24.
TEST_F(PmTimerTest, ExtendedTimerCountsThirtyTwoBitsAndWrapsAtTheirEnd) {
  machine.pmTimer().SetExtended(true);
  machine.pmTimer().SetCountNow(0xFFFFFFFEu);
  EXPECT_EQ(ReadTimer(), 0xFFFFFFFEu);
  AdvanceTo(machine.pmTimer().TimeOfCount(0x00000001u, machine.Now()));
  EXPECT_EQ(ReadTimer(), 0x00000001u);
  machine.pmTimer().SetCountNow(0x12FFFFFFu);
  AdvanceTo(machine.pmTimer().TimeOfCount(0x13000000u, machine.Now()));
  EXPECT_EQ(ReadTimer(), 0x13000000u);
  EXPECT_EQ(machine.IoRead(0x50B, 1), 0x13u);
  machine.pmTimer().SetExtended(false);
  EXPECT_EQ(ReadTimer() >> 24, 0u);
}

}  // namespace
}  // namespace vemu
