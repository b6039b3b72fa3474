// The 8259 pair: initialisation, vectors, masks, EOI, priority, register reads, ELCR.
#include <gtest/gtest.h>

#include <vector>

#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"

namespace vemu {
namespace {

// Initialisation through the ports, as legacy firmware writes it.
void InitThroughPorts(Machine& m, std::uint8_t masterBase, std::uint8_t slaveBase) {
  m.IoWrite(0x20, 1, 0x11);
  m.IoWrite(0x21, 1, masterBase);
  m.IoWrite(0x21, 1, 0x04);
  m.IoWrite(0x21, 1, 0x01);
  m.IoWrite(0xA0, 1, 0x11);
  m.IoWrite(0xA1, 1, slaveBase);
  m.IoWrite(0xA1, 1, 0x02);
  m.IoWrite(0xA1, 1, 0x01);
}

TEST(Pic8259, StartsInitialisedWithEverythingMasked) {
  Pic8259Pair pic;
  EXPECT_TRUE(pic.Initialized());
  EXPECT_EQ(pic.Mask(), 0xFFFF);
  EXPECT_EQ(pic.MasterBase(), 0x08);
  EXPECT_EQ(pic.SlaveBase(), 0x70);
  pic.PulseIrq(0);
  EXPECT_TRUE(pic.IrqRequested(0));
  EXPECT_FALSE(pic.InterruptPending());
}

TEST(Pic8259, IcwSequenceSetsVectorsAndClearsMaskAndService) {
  Machine m;
  m.pic().SetMask(0xFFFE);
  m.pic().PulseIrq(0);
  m.pic().Acknowledge();
  ASSERT_EQ(m.pic().Isr(), 0x0001);
  InitThroughPorts(m, 0x20, 0x28);
  EXPECT_TRUE(m.pic().Initialized());
  EXPECT_EQ(m.pic().VectorOf(0), 0x20);
  EXPECT_EQ(m.pic().VectorOf(7), 0x27);
  EXPECT_EQ(m.pic().VectorOf(8), 0x28);
  EXPECT_EQ(m.pic().VectorOf(15), 0x2F);
  EXPECT_EQ(m.pic().Mask(), 0x0000);  // ICW1 clears the mask
  EXPECT_EQ(m.pic().Isr(), 0x0000);
  EXPECT_EQ(m.IoRead(0x21, 1), 0x00u);

  // Mid-sequence the chip takes no requests.
  m.IoWrite(0x20, 1, 0x11);
  EXPECT_FALSE(m.pic().Initialized());
  m.pic().PulseIrq(1);
  EXPECT_FALSE(m.pic().InterruptPending());
  m.IoWrite(0x21, 1, 0x67);  // low three bits of ICW2 are ignored
  m.IoWrite(0x21, 1, 0x04);
  m.IoWrite(0x21, 1, 0x01);
  EXPECT_TRUE(m.pic().Initialized());
  EXPECT_EQ(m.pic().VectorOf(0), 0x60);
}

TEST(Pic8259, SetVectorBasesKeepsTheMasks) {
  Pic8259Pair pic;
  pic.SetMask(0xBEFA);
  pic.SetVectorBases(0x68, 0x70);
  EXPECT_EQ(pic.Mask(), 0xBEFA);
  EXPECT_EQ(pic.VectorOf(0), 0x68);
  EXPECT_EQ(pic.VectorOf(9), 0x71);
}

TEST(Pic8259, AcknowledgeMovesIrrToIsrAndReturnsTheVector) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFFFE);
  pic.PulseIrq(0);
  ASSERT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x68);
  EXPECT_EQ(pic.Irr() & 1, 0);
  EXPECT_EQ(pic.Isr(), 0x0001);
  EXPECT_FALSE(pic.InterruptPending());
  // A new edge while IRQ0 is in service waits in IRR until the EOI.
  pic.PulseIrq(0);
  EXPECT_TRUE(pic.IrqRequested(0));
  EXPECT_FALSE(pic.InterruptPending());
  pic.EndOfInterrupt(0);
  EXPECT_EQ(pic.Isr(), 0);
  EXPECT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x68);
}

TEST(Pic8259, MaskedRequestsWaitInIrr) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  pic.PulseIrq(0);
  EXPECT_FALSE(pic.InterruptPending());
  pic.SetMask(0xFFFE);
  EXPECT_TRUE(pic.InterruptPending());
  pic.SetMask(0xFFFF);
  EXPECT_FALSE(pic.InterruptPending());
  EXPECT_TRUE(pic.IrqRequested(0));
}

TEST(Pic8259, SlaveRequestsCascadeThroughIrq2) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFDFF);  // IRQ9 open, IRQ2 masked at the master
  pic.PulseIrq(9);
  EXPECT_FALSE(pic.InterruptPending());
  pic.SetMask(0xFDFB);
  ASSERT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x71);
  EXPECT_EQ(pic.Isr(), 0x0204);  // IRQ9 at the slave, IRQ2 at the master
  pic.EndOfInterrupt(9);
  EXPECT_EQ(pic.Isr(), 0x0000);
}

TEST(Pic8259, PriorityDecidesWhatIsDelivered) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFFFC);  // IRQ 0, 1 open
  pic.PulseIrq(1);
  pic.PulseIrq(0);
  EXPECT_EQ(pic.Acknowledge(), 0x68);  // IRQ0 first
  // IRQ1 is lower than IRQ0 in service: held.
  EXPECT_FALSE(pic.InterruptPending());
  pic.EndOfInterrupt(0);
  EXPECT_EQ(pic.Acknowledge(), 0x69);
  // IRQ0 preempts IRQ1 in service.
  pic.PulseIrq(0);
  EXPECT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x68);
  EXPECT_EQ(pic.Isr(), 0x0003);
}

TEST(Pic8259, NonSpecificEoiClearsTheHighestInService) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFC);
  m.pic().PulseIrq(1);
  m.pic().Acknowledge();
  m.pic().PulseIrq(0);
  m.pic().Acknowledge();
  ASSERT_EQ(m.pic().Isr(), 0x0003);
  m.IoWrite(0x20, 1, 0x20);
  EXPECT_EQ(m.pic().Isr(), 0x0002);
  m.IoWrite(0x20, 1, 0x20);
  EXPECT_EQ(m.pic().Isr(), 0x0000);
  // Specific EOI names its level.
  m.pic().PulseIrq(1);
  m.pic().Acknowledge();
  m.IoWrite(0x20, 1, 0x60);  // EOI for level 0: nothing of IRQ1's
  EXPECT_EQ(m.pic().Isr(), 0x0002);
  m.IoWrite(0x20, 1, 0x61);
  EXPECT_EQ(m.pic().Isr(), 0x0000);
}

TEST(Pic8259, Ocw3SelectsIrrOrIsrAtTheCommandPort) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  m.pic().PulseIrq(0);
  m.pic().PulseIrq(5);  // masked, still requested
  EXPECT_EQ(m.IoRead(0x20, 1), 0x21u);  // IRR after initialisation
  m.pic().Acknowledge();
  m.IoWrite(0x20, 1, 0x0B);
  EXPECT_EQ(m.IoRead(0x20, 1), 0x01u);  // ISR
  m.IoWrite(0x20, 1, 0x0A);
  EXPECT_EQ(m.IoRead(0x20, 1), 0x20u);  // IRR again
  EXPECT_EQ(m.IoRead(0x21, 1), 0xFEu);  // the mask
  EXPECT_EQ(m.IoRead(0xA1, 1), 0xFFu);
}

TEST(Pic8259, PollCommandAcknowledgesWithoutAVector) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFF7);
  m.pic().PulseIrq(3);
  m.IoWrite(0x20, 1, 0x0C);
  EXPECT_EQ(m.IoRead(0x20, 1), 0x83u);
  EXPECT_EQ(m.pic().Isr(), 0x0008);
  m.IoWrite(0x20, 1, 0x0C);
  EXPECT_EQ(m.IoRead(0x20, 1), 0x00u);  // nothing left
}

TEST(Pic8259, AutomaticEoiLeavesNothingInService) {
  Machine m;
  m.IoWrite(0x20, 1, 0x11);
  m.IoWrite(0x21, 1, 0x68);
  m.IoWrite(0x21, 1, 0x04);
  m.IoWrite(0x21, 1, 0x03);  // ICW4 with AEOI
  m.pic().SetMask(0xFFFE);
  m.pic().PulseIrq(0);
  EXPECT_EQ(m.pic().Acknowledge(), 0x68);
  EXPECT_EQ(m.pic().Isr(), 0);
  m.pic().PulseIrq(0);
  EXPECT_TRUE(m.pic().InterruptPending());
}

TEST(Pic8259, SpuriousAcknowledgeGivesIrq7WithoutService) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  EXPECT_EQ(pic.Acknowledge(), 0x6F);
  EXPECT_EQ(pic.Isr(), 0);
}

TEST(Pic8259, ElcrSelectsLevelTriggeringExceptOnEdgeOnlyIrqs) {
  Machine m;
  m.IoWrite(0x4D0, 1, 0xFF);
  m.IoWrite(0x4D1, 1, 0xFF);
  EXPECT_EQ(m.IoRead(0x4D0, 1), 0xF8u);  // IRQ 0, 1, 2 edge only
  EXPECT_EQ(m.IoRead(0x4D1, 1), 0xDEu);  // IRQ 8, 13 edge only
  EXPECT_EQ(m.pic().Elcr(), 0xDEF8);

  Pic8259Pair& pic = m.pic();
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFFF7);
  pic.RaiseIrq(3);  // level: requested while the line is high
  EXPECT_EQ(pic.Acknowledge(), 0x6B);
  pic.EndOfInterrupt(3);
  EXPECT_TRUE(pic.InterruptPending());  // still high: asks again
  pic.LowerIrq(3);
  EXPECT_FALSE(pic.IrqRequested(3));
  EXPECT_FALSE(pic.InterruptPending());

  // An edge input latches the rising edge, and the fall does not undo it.
  pic.SetElcr(0);
  pic.RaiseIrq(3);
  pic.LowerIrq(3);
  EXPECT_TRUE(pic.IrqRequested(3));
  pic.RaiseIrq(4);  // masked: latched anyway
  EXPECT_TRUE(pic.IrqRequested(4));
}

TEST(Pic8259, RotationMovesTheLowestPriority) {
  Machine m;
  Pic8259Pair& pic = m.pic();
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFFFC);
  m.IoWrite(0x20, 1, 0xC0);  // set priority: IRQ0 lowest, IRQ1 highest
  pic.PulseIrq(0);
  pic.PulseIrq(1);
  EXPECT_EQ(pic.Acknowledge(), 0x69);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

// The slave's requests rank at the master's IRQ2: above IRQ 3-7, below IRQ 0-1.
TEST(Pic8259, SlaveInServiceRanksAsIrq2AtTheMaster) {
  Pic8259Pair pic;
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFEF2);  // IRQ 0, 2, 3, 8 open
  pic.PulseIrq(8);
  EXPECT_EQ(pic.Acknowledge(), 0x70);
  pic.PulseIrq(3);
  EXPECT_FALSE(pic.InterruptPending());  // below the cascade in service
  pic.PulseIrq(0);
  EXPECT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x68);
  EXPECT_EQ(pic.Isr(), 0x0105);
  pic.EndOfInterrupt(0);
  pic.EndOfInterrupt(8);  // slave and master
  EXPECT_EQ(pic.Acknowledge(), 0x6B);
}

TEST(Pic8259, SpecialMaskModeLetsLowerLevelsThroughAMaskedService) {
  Machine m;
  Pic8259Pair& pic = m.pic();
  pic.SetVectorBases(0x68, 0x70);
  pic.SetMask(0xFFF6);  // IRQ 0 and 3
  pic.PulseIrq(0);
  EXPECT_EQ(pic.Acknowledge(), 0x68);
  pic.PulseIrq(3);
  EXPECT_FALSE(pic.InterruptPending());
  m.IoWrite(0x20, 1, 0x68);  // OCW3: set special mask mode
  pic.SetMask(0xFFF7);       // mask the level in service
  EXPECT_TRUE(pic.InterruptPending());
  EXPECT_EQ(pic.Acknowledge(), 0x6B);
  m.IoWrite(0x20, 1, 0x48);  // reset special mask mode
  pic.EndOfInterrupt(3);
  pic.EndOfInterrupt(0);
  EXPECT_EQ(pic.Isr(), 0);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

// The rotating-priority commands: after IRQ0 is served and ended by the command, IRQ0 ranks
// lowest, so with IRQ0 and IRQ1 both requested IRQ1 goes first. Without rotation IRQ0 would.
struct RotationCase {
  const char* name;
  bool autoEoi;
  std::vector<std::uint8_t> before;  // OCW2 before IRQ0 is served
  std::vector<std::uint8_t> after;   // OCW2 after (ending it)
  bool rotates;
};

class PicRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(PicRotation, TheServedLevelBecomesTheLowest) {
  const RotationCase& c = GetParam();
  Machine m;
  m.IoWrite(0x20, 1, 0x11);
  m.IoWrite(0x21, 1, 0x68);
  m.IoWrite(0x21, 1, 0x04);
  m.IoWrite(0x21, 1, c.autoEoi ? 0x03 : 0x01);
  m.pic().SetMask(0xFFFC);
  for (std::uint8_t ocw2 : c.before) m.IoWrite(0x20, 1, ocw2);
  m.pic().PulseIrq(0);
  ASSERT_EQ(m.pic().Acknowledge(), 0x68);
  for (std::uint8_t ocw2 : c.after) m.IoWrite(0x20, 1, ocw2);
  ASSERT_EQ(m.pic().Isr(), 0);
  m.pic().PulseIrq(0);
  m.pic().PulseIrq(1);
  EXPECT_EQ(m.pic().Acknowledge(), c.rotates ? 0x69 : 0x68);
}

INSTANTIATE_TEST_SUITE_P(
    Ocw2, PicRotation,
    ::testing::Values(RotationCase{"NonSpecificEoi", false, {}, {0x20}, false},
                      RotationCase{"RotateOnNonSpecificEoi", false, {}, {0xA0}, true},
                      RotationCase{"SpecificEoi", false, {}, {0x60}, false},
                      RotationCase{"RotateOnSpecificEoi", false, {}, {0xE0}, true},
                      RotationCase{"AutomaticEoi", true, {}, {}, false},
                      RotationCase{"RotateInAutomaticEoi", true, {0x80}, {}, true},
                      RotationCase{"RotateInAutomaticEoiCleared", true, {0x80, 0x00}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ICW1 resets the edge sense: an edge latched before initialisation is forgotten.
TEST(Pic8259, InitialisationForgetsLatchedEdges) {
  Machine m;
  m.pic().PulseIrq(3);
  ASSERT_TRUE(m.pic().IrqRequested(3));
  m.pic().SetVectorBases(0x68, 0x70);
  EXPECT_FALSE(m.pic().IrqRequested(3));
}

// OCW3 changes the register read at the command port only when its RR bit is set.
TEST(Pic8259, Ocw3WithoutReadRegisterKeepsTheChoice) {
  Machine m;
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  m.pic().PulseIrq(0);
  m.pic().Acknowledge();
  m.pic().PulseIrq(0);  // IRR0 and ISR0 both set; IRR1 set too, to tell them apart
  m.pic().PulseIrq(1);
  m.IoWrite(0x20, 1, 0x0B);  // read ISR
  EXPECT_EQ(m.IoRead(0x20, 1), 0x01u);
  m.IoWrite(0x20, 1, 0x08);  // OCW3, RR clear: no change
  EXPECT_EQ(m.IoRead(0x20, 1), 0x01u);
  m.IoWrite(0x20, 1, 0x0A);  // read IRR
  EXPECT_EQ(m.IoRead(0x20, 1), 0x03u);
}

}  // namespace
}  // namespace vemu
