// Device rules as the datasheets give them, each failing a deliberately wrong driver call:
// the 8254's minimum count per mode and its byte order, the 8259's in-service priority and
// an interrupt on a vector with no handler, the PM timer's width.
#include <gtest/gtest.h>

#include <Library/IoLib.h>

#include <string>

#include "Emulator.h"
#include "Machine/Devices.h"
#include "Protocols/PlatformProtocols.h"
#include "StrictBench.h"

// The driver's own port writes: a control word for counter 0 and a two-byte count
// (exported, so a fault's call chain can name it).
__attribute__((noinline)) void ProgramCounter0(unsigned mode, std::uint16_t count) {
  IoWrite8(0x43, static_cast<UINT8>(0x30 | (mode << 1)));
  IoWrite8(0x40, static_cast<UINT8>(count));
  IoWrite8(0x40, static_cast<UINT8>(count >> 8));
  asm volatile("" ::: "memory");  // keeps the last call from becoming a tail call
}

namespace vemu {
namespace {

struct CountCase {
  unsigned mode;
  std::uint16_t count;
  bool fault;
};

class PitCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(PitCount, BelowItsModesMinimumIsAProgrammingError) {
  const CountCase& c = GetParam();
  if (c.fault) strict::ExpectPlatformFault(FaultRule::kPitProgramming, 0x40, "the count under test is illegal");
  Machine machine;
  ProgramCounter0(c.mode, c.count);
  EXPECT_EQ(machine.Faults().size(), c.fault ? 1u : 0u);
  if (c.fault) {
    EXPECT_EQ(machine.Faults()[0].what,
              "8254 counter 0: initial count 1 is below the minimum of 2 for mode " + std::to_string(c.mode) + " (" +
                  Pit8254::kModes[c.mode].name + ")");
  }
  EXPECT_EQ(machine.pit().Channel(0).divisor, c.count == 0 ? 65536u : c.count) << "the model still loads it";
}

// Count 0 stands for 65536, the maximum in every mode.
INSTANTIATE_TEST_SUITE_P(Datasheet, PitCount,
                         ::testing::Values(CountCase{0, 1, false}, CountCase{1, 1, false}, CountCase{2, 1, true},
                                           CountCase{3, 1, true}, CountCase{4, 1, false}, CountCase{5, 1, false},
                                           CountCase{2, 2, false}, CountCase{3, 2, false}, CountCase{3, 0, false},
                                           CountCase{3, 1193, false}),
                         [](const auto& info) {
                           return "Mode" + std::to_string(info.param.mode) + "Count" + std::to_string(info.param.count);
                         });

TEST(PitRules, TheDriversModeThreeCountOfOneIsCaughtWithItsCaller) {
  strict::ExpectPlatformFault(FaultRule::kPitProgramming, 0x40, "a deliberately wrong driver call: mode 3, count 1");
  Emulator emu;
  ProgramCounter0(3, 1);
  ASSERT_EQ(emu.machine().Faults().size(), 1u);
  const PlatformFault& fault = emu.machine().Faults()[0];
  EXPECT_EQ(fault.direction, AccessDirection::kWrite);
  const std::string chain = DescribeCallers(fault.source.callers);
  EXPECT_EQ(chain.rfind("IoWrite8", 0), 0u) << chain;
  EXPECT_NE(chain.find("ProgramCounter0"), std::string::npos) << chain;
}

TEST(PitRules, AnotherRoutineBetweenTheTwoBytesOfACountIsAProgrammingError) {
  strict::ExpectPlatformFault(FaultRule::kPitProgramming, 0x43, "interleaves two programmings of counter 0");
  Machine machine;
  IoWrite8(0x43, 0x36);
  IoWrite8(0x40, 0xA9);  // the first routine's LSB of 1193 ...
  ProgramCounter0(3, 11932);  // ... an interrupt's routine programs the counter in between
  IoWrite8(0x40, 0x04);  // the first routine's MSB: a stray byte
  ASSERT_EQ(machine.Faults().size(), 1u);
  EXPECT_NE(machine.Faults()[0].what.find("abandons a two-byte count whose LSB 0xA9 was written"), std::string::npos)
      << machine.Faults()[0].what;
  // The stray byte is what the datasheet says: the LSB of a new count, which waits for its
  // MSB; the counter runs the second routine's count, not the one the first recorded.
  EXPECT_EQ(machine.pit().Channel(0).divisor, 11932u);
  IoWrite8(0x40, 0x00);
  EXPECT_EQ(machine.pit().Channel(0).divisor, 4u) << "the stray LSB 0x04 and this MSB";
}

TEST(PitRules, ABcdCountWithADigitAboveNineIsAProgrammingError) {
  strict::ExpectPlatformFault(FaultRule::kPitProgramming, 0x40, "writes a BCD count 0x12A4");
  Machine machine;
  IoWrite8(0x43, 0x37);  // mode 3, BCD
  IoWrite8(0x40, 0xA4);
  IoWrite8(0x40, 0x12);
  ASSERT_EQ(machine.Faults().size(), 1u);
  EXPECT_NE(machine.Faults()[0].what.find("count 0x12A4 has a digit above 9"), std::string::npos);
}

// An IRQ left in service holds off every lower priority, on both chips, until its EOI; then
// the held requests come in priority order.
TEST(PicRules, AnIrqLeftInServiceBlocksLowerPriorities) {
  Machine machine;
  std::vector<std::uint8_t> taken;
  machine.SetInterruptSink([&](std::uint8_t vector) { taken.push_back(vector); });
  machine.pic().SetVectorBases(0x68, 0x70);
  machine.pic().SetMask(0xFEF8);  // IRQ 0, 1, 2 (the cascade) and 8
  machine.EnableInterrupts();
  machine.pic().PulseIrq(0);
  machine.Spend(0);
  ASSERT_EQ(taken, std::vector<std::uint8_t>{0x68});
  machine.pic().PulseIrq(8);
  machine.pic().PulseIrq(1);
  machine.Spend(1000);
  EXPECT_EQ(taken.size(), 1u) << "IRQ0 in service holds IRQ1 and the slave's IRQ8";
  machine.pic().PulseIrq(0);
  machine.Spend(1000);
  EXPECT_EQ(taken.size(), 1u) << "nor is IRQ0 itself taken again";
  machine.pic().EndOfInterrupt(0);
  machine.Spend(0);
  // IRQ0 again, then IRQ1 (above the cascade's IRQ2), then IRQ8: each stays in service.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1], 0x68);
  machine.pic().EndOfInterrupt(0);
  machine.Spend(0);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2], 0x69);
  machine.pic().EndOfInterrupt(1);
  machine.Spend(0);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[3], 0x70);
  EXPECT_TRUE(machine.Faults().empty());
}

int gIrq1Calls = 0;
VOID EFIAPI CountIrq1(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) { ++gIrq1Calls; }

// A driver that unmasks IRQ0 through the Legacy 8259 protocol without hooking its vector:
// the tick reaches an empty vector (a fault), stays in service unacknowledged, and every
// lower priority is held off behind it.
TEST(PicRules, AnUnhandledIrq0IsAFaultAndHoldsOffLowerPriorities) {
  strict::ExpectPlatformFault(FaultRule::kUnhandledInterrupt, 0x68,
                              "a deliberately wrong driver: IRQ0 unmasked with no handler hooked");
  Emulator emu;
  PlatformProtocols& platform = *PlatformProtocols::Current();
  EFI_LEGACY_8259_PROTOCOL* legacy = platform.Legacy8259();
  EFI_CPU_ARCH_PROTOCOL* cpu = platform.CpuArch();
  gIrq1Calls = 0;
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x69, CountIrq1), EFI_SUCCESS);
  ProgramCounter0(3, 1193);
  legacy->EnableIrq(legacy, Efi8259Irq1, FALSE);
  legacy->EnableIrq(legacy, Efi8259Irq0, FALSE);
  emu.Run(3 * kPicosecondsPerSecond / 1000);
  emu.machine().pic().PulseIrq(1);
  emu.Run(kPicosecondsPerSecond / 1000);
  EXPECT_EQ(gIrq1Calls, 0);
  ASSERT_EQ(emu.machine().Faults().size(), 1u);
  const PlatformFault& fault = emu.machine().Faults()[0];
  EXPECT_EQ(fault.count, 1u) << "unacknowledged, no second tick came";
  EXPECT_NE(fault.what.find("vector 0x68 was delivered but no handler is registered"), std::string::npos);
  EXPECT_EQ(fault.context.rfind("last firmware call before it: ", 0), 0u) << fault.context;
  EXPECT_EQ(emu.machine().pic().Isr() & 1, 1);
}

struct PmWidthCase {
  unsigned bits;
  std::uint32_t start;
  std::uint32_t afterOneSecond;  // 3579545 counts later
};

class PmTimerWidth : public ::testing::TestWithParam<PmWidthCase> {};

TEST_P(PmTimerWidth, CountsAndWrapsAtItsWidth) {
  const PmWidthCase& c = GetParam();
  MachineConfig config;
  config.pmTimerBits = c.bits;
  Machine machine(config);
  machine.pmTimer().SetStartCount(c.start);
  EXPECT_EQ(machine.pmTimer().Width(), c.bits == 32 ? 32u : 24u);
  machine.Spend(kPicosecondsPerSecond);
  EXPECT_EQ(machine.pmTimer().Count(), c.afterOneSecond);
  machine.pmTimer().SetPort(0x508);
  EXPECT_EQ(machine.IoRead(0x508, 4), c.afterOneSecond);
  EXPECT_EQ(machine.IoRead(0x50B, 1), c.afterOneSecond >> 24);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, PmTimerWidth,
    ::testing::Values(PmWidthCase{24, 0xFFFFFF00u, 0x369E99u - 0x100u},      // 24 bits: wraps past 0xFFFFFF
                      PmWidthCase{24, 0x12FFFFFFu, 0xFFFFFFu + 0x369E99u - 0x1000000u},  // start masked
                      PmWidthCase{32, 0xFFFFFF00u, 0x369E99u - 0x100u},      // 32 bits: wraps past 2^32
                      PmWidthCase{32, 0x00FFFF00u, 0x00FFFF00u + 0x369E99u}),  // ... but not at 2^24
    [](const auto& info) { return std::to_string(info.param.bits) + "Bits" + std::to_string(info.index); });

}  // namespace
}  // namespace vemu
