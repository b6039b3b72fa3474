// The Legacy 8259 protocol against the machine's 8259 pair: its state at install, vectors,
// masks through GetMask's pointers, edge/level, end of interrupt, modes, bad IRQs, faults.
#include <cstring>

#include "Protocols/ProtocolTestSupport.h"

namespace {

using protocoltest::PlatformFixture;

// Calls the interrupt controller protocol through its installed function table and compares what
// the protocol reports with the state of the emulated chip pair. Each test gets a fresh fixture
// with its own emulator, so it starts from the install state with every line masked. Tests that
// need an interrupt in service have to unmask the line, pulse it and acknowledge it, in that
// order. A second fixture builds the platform from a changed profile to show where the vector base
// comes from.
struct Legacy8259Test : PlatformFixture {
  EFI_LEGACY_8259_PROTOCOL* p = nullptr;
  void SetUp() override {
    p = platform().Legacy8259();
    ASSERT_NE(p, nullptr);
  }
  // The 0x1234 seed makes a GetMask that succeeds without writing visible, since no test expects
  // that value. EXPECT is used because gtest's ASSERT macros only compile in functions returning
  // void.
  UINT16 ProtectedMask() {
    UINT16 mask = 0x1234;
    EXPECT_EQ(p->GetMask(p, nullptr, nullptr, &mask, nullptr), EFI_SUCCESS);
    return mask;
  }
};

TEST_F(Legacy8259Test, InstalledInProtectedModeWithEverythingMasked) {
  UINT8 vector = 0;
  ASSERT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x68);
  // Vectors run consecutively from each chip's base: 0x68 + 7 = 0x6F for IRQ7, and the slave
  // starts over at 0x70 for IRQ8.
  ASSERT_EQ(p->GetVector(p, Efi8259Irq7, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x6F);
  ASSERT_EQ(p->GetVector(p, Efi8259Irq8, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x70);
  EXPECT_EQ(ProtectedMask(), 0xFFFF);
  EXPECT_EQ(pic().Mask(), 0xFFFF);
  EXPECT_EQ(pic().MasterBase(), 0x68);
  EXPECT_EQ(platform().Legacy8259Mode(), Efi8259ProtectedMode);
  // On a handle of its own, not shared with another protocol.
  const EFI_GUID guid = EFI_LEGACY_8259_PROTOCOL_GUID;
  const auto installed = emu.core().Protocols(guid);
  ASSERT_EQ(installed.size(), 1u);
  const EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  EXPECT_NE(emu.core().Protocols(cpuGuid).at(0).first, installed[0].first);
}

TEST_F(Legacy8259Test, EnableIrqUnmasksWithTheTriggerAskedFor) {
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq0, FALSE), EFI_SUCCESS);
  // A set bit means masked, so enabling IRQ0 clears bit 0: 0xFFFF becomes 0xFFFE.
  EXPECT_EQ(ProtectedMask(), 0xFFFE);
  EXPECT_EQ(pic().Mask(), 0xFFFE);
  EXPECT_EQ(pic().Elcr() & 1, 0);

  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq10, TRUE), EFI_SUCCESS);
  UINT16 mask = 0, edgeLevel = 0;
  ASSERT_EQ(p->GetMask(p, nullptr, nullptr, &mask, &edgeLevel), EFI_SUCCESS);
  // Bits 0 and 10 are now clear: 0xFFFF - 0x0001 - 0x0400 = 0xFBFE. The level trigger sets only
  // bit 10 of the edge/level word, 0x0400.
  EXPECT_EQ(mask, 0xFBFE);
  EXPECT_EQ(edgeLevel, 0x0400);
  EXPECT_EQ(pic().Elcr(), 0x0400);

  // Disabling must also drop the line's level bit, so both words return to what they were with
  // IRQ0 alone enabled.
  ASSERT_EQ(p->DisableIrq(p, Efi8259Irq10), EFI_SUCCESS);
  ASSERT_EQ(p->GetMask(p, nullptr, nullptr, &mask, &edgeLevel), EFI_SUCCESS);
  EXPECT_EQ(mask, 0xFFFE);
  EXPECT_EQ(edgeLevel, 0);
  // All four pointers are optional.
  EXPECT_EQ(p->GetMask(p, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(Legacy8259Test, EndOfInterruptClearsInService) {
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq0, FALSE), EFI_SUCCESS);
  pic().PulseIrq(0);
  ASSERT_TRUE(pic().InterruptPending());
  // Acknowledge returns the vector and moves the request into service, which is what sets bit 0 of
  // Isr.
  EXPECT_EQ(pic().Acknowledge(), 0x68);
  EXPECT_EQ(pic().Isr(), 0x0001);
  // A second edge waits behind the one in service.
  pic().PulseIrq(0);
  EXPECT_FALSE(pic().InterruptPending());
  ASSERT_EQ(p->EndOfInterrupt(p, Efi8259Irq0), EFI_SUCCESS);
  EXPECT_EQ(pic().Isr(), 0);
  // No new pulse is needed: the edge latched during service becomes deliverable once the
  // in-service bit is gone.
  EXPECT_TRUE(pic().InterruptPending());
}

TEST_F(Legacy8259Test, EndOfInterruptOnTheSlaveAcknowledgesBothChips) {
  // The slave's requests reach the master through IRQ2, so IRQ9 cannot be delivered while that
  // line is masked.
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq2, FALSE), EFI_SUCCESS);  // the cascade
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq9, FALSE), EFI_SUCCESS);
  pic().PulseIrq(9);
  ASSERT_TRUE(pic().InterruptPending());
  EXPECT_EQ(pic().Acknowledge(), 0x71);
  // Bit 9 is the slave's own line and bit 2 the cascade on the master: 0x0200 + 0x0004. One
  // EndOfInterrupt for IRQ9 has to clear both, or the cascade bit would hold back later slave
  // interrupts.
  EXPECT_EQ(pic().Isr(), 0x0204);
  ASSERT_EQ(p->EndOfInterrupt(p, Efi8259Irq9), EFI_SUCCESS);
  EXPECT_EQ(pic().Isr(), 0);
}

TEST_F(Legacy8259Test, IrqOutOfRangeIsRefusedByEveryMember) {
  const auto bad = static_cast<EFI_8259_IRQ>(16);
  // Read as a signed number this is -1, which would slip past a check that only compares against
  // the upper limit; 16 is the first value beyond IRQ15.
  const auto worse = static_cast<EFI_8259_IRQ>(0xFFFFFFFFu);
  UINT8 vector = 0xAA;
  for (EFI_8259_IRQ irq : {bad, worse}) {
    EXPECT_EQ(p->GetVector(p, irq, &vector), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->EnableIrq(p, irq, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->DisableIrq(p, irq), EFI_INVALID_PARAMETER);
    EXPECT_EQ(p->EndOfInterrupt(p, irq), EFI_INVALID_PARAMETER);
  }
  // The seed survives, so a refused call does not touch the caller's output.
  EXPECT_EQ(vector, 0xAA);
  EXPECT_EQ(p->GetVector(p, Efi8259Irq0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetMode(p, Efi8259MaxMode, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetInterruptLine(p, nullptr, &vector), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pic().Mask(), 0xFFFF);
}

TEST_F(Legacy8259Test, EachModeKeepsItsOwnMaskAndVectors) {
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq0, FALSE), EFI_SUCCESS);
  UINT16 legacyMask = 0xFFF8;
  // The mask passed here belongs to the mode being entered; 0xFFF8 leaves IRQ0 to IRQ2 unmasked.
  ASSERT_EQ(p->SetMode(p, Efi8259LegacyMode, &legacyMask, nullptr), EFI_SUCCESS);
  UINT8 vector = 0;
  ASSERT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x08);
  EXPECT_EQ(pic().Mask(), 0xFFF8);

  // With null mask pointers the mode gets back the mask it had before, here the 0xFFFE left by
  // EnableIrq.
  ASSERT_EQ(p->SetMode(p, Efi8259ProtectedMode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x68);
  EXPECT_EQ(pic().Mask(), 0xFFFE);
  UINT16 legacy = 0, protectedMask = 0;
  ASSERT_EQ(p->GetMask(p, &legacy, nullptr, &protectedMask, nullptr), EFI_SUCCESS);
  EXPECT_EQ(legacy, 0xFFF8);
  EXPECT_EQ(protectedMask, 0xFFFE);

  // SetMask for the mode not in force only changes what that mode will get.
  UINT16 newLegacy = 0x0000;
  // Zero would unmask every line, so a write that leaked through to the chips would show at once.
  ASSERT_EQ(p->SetMask(p, &newLegacy, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pic().Mask(), 0xFFFE);
}

TEST_F(Legacy8259Test, SetVectorBaseMovesTheVectorsAndKeepsTheMask) {
  ASSERT_EQ(p->EnableIrq(p, Efi8259Irq0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(p->SetVectorBase(p, 0x50, 0x58), EFI_SUCCESS);
  UINT8 vector = 0;
  ASSERT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x50);
  ASSERT_EQ(p->GetVector(p, Efi8259Irq15, &vector), EFI_SUCCESS);
  // The slave has its own base: 0x58 + 7 = 0x5F.
  EXPECT_EQ(vector, 0x5F);
  // An 8259 takes a new base through its initialization sequence, which clears the mask register,
  // so the mask must be written back afterwards.
  EXPECT_EQ(pic().Mask(), 0xFFFE);
}

TEST_F(Legacy8259Test, MembersPassTheServiceGateAndFailByPlan) {
  // The number picks the call that fails: the first GetVector below succeeds and the second
  // returns the error.
  emu.faults().Fail("Legacy8259->GetVector", 2, EFI_DEVICE_ERROR);
  emu.faults().Fail("Legacy8259->GetMask", 0, EFI_UNSUPPORTED);
  UINT8 vector = 0xAA;
  EXPECT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  vector = 0xAA;
  EXPECT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_DEVICE_ERROR);
  EXPECT_EQ(vector, 0xAA);  // an injected failure writes nothing
  UINT16 mask = 0x1234;
  EXPECT_EQ(p->GetMask(p, nullptr, nullptr, &mask, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(mask, 0x1234);
  // Calls that fail by injection are counted too.
  EXPECT_EQ(emu.core().CallCount("Legacy8259->GetVector"), 2u);
  EXPECT_EQ(emu.core().CallCount("Legacy8259->GetMask"), 1u);
  p->EndOfInterrupt(p, Efi8259Irq0);
  EXPECT_EQ(emu.core().CallCount("Legacy8259->EndOfInterrupt"), 1u);
}

// Drivers reach members by their offset in the table, so the layout is checked on raw bytes: nine
// 8-byte slots make 72, and EnableIrq at 40 is the sixth.
TEST_F(Legacy8259Test, ProtocolTableBytes) {
  std::uint8_t bytes[sizeof(EFI_LEGACY_8259_PROTOCOL)];
  std::memcpy(bytes, p, sizeof(bytes));
  auto at = [&](std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, bytes + offset, 8);
    return v;
  };
  EXPECT_EQ(sizeof(bytes), 72u);
  EXPECT_EQ(at(8), reinterpret_cast<std::uintptr_t>(p->GetMask));
  EXPECT_EQ(at(32), reinterpret_cast<std::uintptr_t>(p->GetVector));
  EXPECT_EQ(at(40), reinterpret_cast<std::uintptr_t>(p->EnableIrq));
  EXPECT_EQ(at(48), reinterpret_cast<std::uintptr_t>(p->DisableIrq));
  EXPECT_EQ(at(64), reinterpret_cast<std::uintptr_t>(p->EndOfInterrupt));
  for (std::size_t offset = 0; offset < 72; offset += 8) EXPECT_NE(at(offset), 0u) << offset;
}

struct Legacy8259OtherVector : PlatformFixture {
  // Static because it runs to produce the base class argument, before the fixture object exists.
  static vemu::Profile Make() {
    vemu::Profile profile;
    profile.irq0Vector = 0x50;
    return profile;
  }
  Legacy8259OtherVector() : PlatformFixture(Make()) {}
};

TEST_F(Legacy8259OtherVector, Irq0VectorComesFromTheProfile) {
  EFI_LEGACY_8259_PROTOCOL* p = platform().Legacy8259();
  UINT8 vector = 0;
  ASSERT_EQ(p->GetVector(p, Efi8259Irq0, &vector), EFI_SUCCESS);
  EXPECT_EQ(vector, 0x50);
}

}  // namespace
