// PCI configuration space: one store behind ECAM, mechanism 1 and the direct calls.
#include <gtest/gtest.h>

#include <array>

#include "Machine/Devices.h"
#include "Machine/PciConfigSpace.h"

namespace vemu {
namespace {

class PciConfigTest : public ::testing::Test {
 protected:
  PciConfigTest() : ecam(machine.config().ecamBase) {
    machine.pci().AddFunction(0, 31, 2, 0x8086, 0xA0A1);
    machine.pci().AddFunction(0x5A, 3, 5, 0x1234, 0x5678);
  }
  static std::uint64_t EcamOffset(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    return std::uint64_t{bus} << 20 | dev << 15 | fn << 12 | reg;
  }
  static std::uint32_t Cf8(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC);
  }
  Machine machine;
  std::uint64_t ecam;
};

TEST_F(PciConfigTest, NewFunctionHasItsIdsAndZeros) {
  EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0, 31, 2, 0), 4), 0xA0A18086u);
  EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0, 31, 2, 0x40), 4), 0u);
  EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0x5A, 3, 5, 0), 2), 0x1234u);
}

TEST_F(PciConfigTest, Cf8CfcAndEcamReachOneStore) {
  // Mechanism 1 dword write, read back through ECAM and directly.
  machine.IoWrite(0xCF8, 4, Cf8(0x5A, 3, 5, 0x40));
  EXPECT_EQ(machine.IoRead(0xCF8, 4), Cf8(0x5A, 3, 5, 0x40));
  machine.IoWrite(0xCFC, 4, 0xDEADBEEF);
  EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0x5A, 3, 5, 0x40), 4), 0xDEADBEEFu);
  EXPECT_EQ(machine.pci().Read32(0x5A, 3, 5, 0x40), 0xDEADBEEFu);

  // Sub-ports reach the byte or word they name.
  EXPECT_EQ(machine.IoRead(0xCFD, 1), 0xBEu);
  EXPECT_EQ(machine.IoRead(0xCFE, 2), 0xDEADu);
  EXPECT_EQ(machine.IoRead(0xCFF, 1), 0xDEu);
  machine.IoWrite(0xCFE, 1, 0x11);
  EXPECT_EQ(machine.pci().Read32(0x5A, 3, 5, 0x40), 0xDE11BEEFu);

  // ECAM write of each width, seen through mechanism 1.
  machine.MmioWrite(ecam + EcamOffset(0x5A, 3, 5, 0x41), 1, 0x77);
  machine.MmioWrite(ecam + EcamOffset(0x5A, 3, 5, 0x42), 2, 0x6655);
  EXPECT_EQ(machine.IoRead(0xCFC, 4), 0x665577EFu);
  machine.MmioWrite(ecam + EcamOffset(0x5A, 3, 5, 0x48), 8, 0x0123456789ABCDEFull);
  machine.IoWrite(0xCF8, 4, Cf8(0x5A, 3, 5, 0x4C));
  EXPECT_EQ(machine.IoRead(0xCFC, 4), 0x01234567u);

  // The low two bits of the latch register offset are not part of it.
  machine.IoWrite(0xCF8, 4, Cf8(0x5A, 3, 5, 0x48) | 3);
  EXPECT_EQ(machine.IoRead(0xCFC, 4), 0x89ABCDEFu);
}

TEST_F(PciConfigTest, StoreIsLittleEndianBytes) {
  machine.MmioWrite(ecam + EcamOffset(0, 31, 2, 0x10), 8, 0x0807060504030201ull);
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(machine.pci().Read8(0, 31, 2, 0x10 + i), i + 1) << i;
  }
  machine.pci().Write(0, 31, 2, 0x20, 4, 0xA1B2C3D4);
  const std::array<std::uint8_t, 4> expected{0xD4, 0xC3, 0xB2, 0xA1};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0, 31, 2, 0x20 + i), 1), expected[i]);
  }
  // Extended space up to 0xFFF, and an access past the end reads ones there.
  machine.MmioWrite(ecam + EcamOffset(0, 31, 2, 0xFFC), 4, 0x44332211);
  EXPECT_EQ(machine.pci().Read32(0, 31, 2, 0xFFC), 0x44332211u);
  EXPECT_EQ(machine.pci().Read(0, 31, 2, 0xFFE, 4), 0xFFFF4433u);
}

TEST_F(PciConfigTest, AbsentFunctionsReadAllOnesAndIgnoreWrites) {
  const std::uint64_t absent = ecam + EcamOffset(0, 30, 0, 0);
  EXPECT_EQ(machine.MmioRead(absent, 1), 0xFFu);
  EXPECT_EQ(machine.MmioRead(absent, 2), 0xFFFFu);
  EXPECT_EQ(machine.MmioRead(absent, 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.MmioRead(absent, 8), ~0ull);
  machine.MmioWrite(absent, 4, 0);
  EXPECT_FALSE(machine.pci().Present(0, 30, 0));
  EXPECT_EQ(machine.MmioRead(absent, 4), 0xFFFFFFFFu);

  machine.IoWrite(0xCF8, 4, Cf8(7, 0, 0, 0));
  EXPECT_EQ(machine.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.IoRead(0xCFE, 2), 0xFFFFu);
  machine.IoWrite(0xCFC, 4, 0);
  EXPECT_EQ(machine.pci().Read32(7, 0, 0, 0), 0xFFFFFFFFu);

  // A removed function is absent again, and a re-added one starts afresh.
  machine.pci().Write(0, 31, 2, 0x40, 2, 0x0501);
  machine.pci().RemoveFunction(0, 31, 2);
  EXPECT_EQ(machine.MmioRead(ecam + EcamOffset(0, 31, 2, 0), 4), 0xFFFFFFFFu);
  machine.pci().AddFunction(0, 31, 2);
  EXPECT_EQ(machine.pci().Read16(0, 31, 2, 0x40), 0u);
}

TEST_F(PciConfigTest, ConfigurationCyclesNeedTheEnableBit) {
  machine.IoWrite(0xCF8, 4, Cf8(0, 31, 2, 0) & 0x7FFFFFFF);
  EXPECT_EQ(machine.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  machine.IoWrite(0xCFC, 4, 0);
  EXPECT_EQ(machine.pci().Read16(0, 31, 2, 0), 0x8086u);
}

TEST_F(PciConfigTest, OnlyDwordAccessesReachTheAddressLatch) {
  machine.IoWrite(0xCF8, 4, Cf8(0, 31, 2, 0));
  machine.IoWrite(0xCF8, 1, 0x00);
  machine.IoWrite(0xCF9, 1, 0x06);
  machine.IoWrite(0xCFA, 2, 0x0000);
  EXPECT_EQ(machine.IoRead(0xCF8, 4), Cf8(0, 31, 2, 0));
  EXPECT_EQ(machine.IoRead(0xCF8, 1), 0xFFu);
  EXPECT_EQ(machine.IoRead(0xCFC, 2), 0x8086u);
}

TEST_F(PciConfigTest, EcamWindowBoundsAreExact) {
  // Last byte of the window: bus 255, device 31, function 7, register 0xFFF.
  machine.pci().AddFunction(255, 31, 7);
  machine.MmioWrite(ecam + EcamOffset(255, 31, 7, 0xFFF), 1, 0x5C);
  EXPECT_EQ(machine.pci().Read8(255, 31, 7, 0xFFF), 0x5Cu);
  // Just below the window is host memory, so it is not touched here; the ECAM offset of a
  // function is bus << 20 | device << 15 | function << 12.
  EXPECT_EQ(machine.MmioRead(ecam + 0xFA000, 2), 0x8086u);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

TEST(PciConfigWindow, FollowsTheConfiguredEcamBase) {
  MachineConfig config;
  config.ecamBase = 0xE0000000ULL;
  Machine machine(config);
  machine.pci().AddFunction(0, 31, 2, 0x8086, 0x1234);
  EXPECT_EQ(machine.MmioRead(0xE00FA000ULL, 4), 0x12348086u);
  machine.MmioWrite(0xE00FA040ULL, 2, 0x0501);
  EXPECT_EQ(machine.pci().Read16(0, 31, 2, 0x40), 0x0501u);
  // Outside the window, memory granted to the driver is host memory.
  std::uint32_t cell = 0x600DF00D;
  machine.GrantMemory(reinterpret_cast<std::uintptr_t>(&cell), sizeof cell, "test cell");
  EXPECT_EQ(machine.MmioRead(reinterpret_cast<std::uintptr_t>(&cell), 4), 0x600DF00Du);
}

}  // namespace
}  // namespace vemu
