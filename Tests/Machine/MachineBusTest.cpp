// The buses themselves: unmapped ports, granted memory, costs, logs, Current().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Machine/Devices.h"
#include "StrictBench.h"

namespace vemu {
namespace {

TEST(PortBus, UnmappedPortsReadAllOnesAndIgnoreWrites) {
  Machine m;
  // 0x0000 and 0xFFFF are the two ends of the 16-bit port range, so the default answer is checked
  // at its limits too.
  for (std::uint16_t port : {std::uint16_t{0x1234}, std::uint16_t{0x0000}, std::uint16_t{0xFFFF},
                             std::uint16_t{0x0508}}) {
    EXPECT_EQ(m.IoRead(port, 1), 0xFFu) << port;
    EXPECT_EQ(m.IoRead(port, 2), 0xFFFFu) << port;
    EXPECT_EQ(m.IoRead(port, 4), 0xFFFFFFFFu) << port;
    m.IoWrite(port, 4, 0);
  }
  // The loop wrote zeros to 0x1234. Reading all ones again shows that an unmapped write leaves no
  // stored value behind.
  EXPECT_EQ(m.IoRead(0x1234, 4), 0xFFFFFFFFu);
}

TEST(PortBus, WideAccessesToByteDevicesAreByteCycles) {
  Machine m;
  // The word splits low byte first: 0x00 goes to 0x3FE and 0x5A to 0x3FF.
  m.IoWrite(0x3FE, 2, 0x5A00);  // MSR (status, ignored) and scratch at 0x3FF
  EXPECT_EQ(m.IoRead(0x3FF, 1), 0x5Au);
  m.port81().Set(0x42);
  // The lowest port supplies the lowest byte, so 0x42 from port 0x81 lands in bits 8-15 and the
  // other three ports contribute 0xFF each.
  EXPECT_EQ(m.IoRead(0x80, 4), 0xFFFF42FFu);  // 0x80, 0x81, 0x82, 0x83
}

TEST(MemoryBus, GrantedMemoryIsAccessedInPlaceAtEachWidth) {
  Machine m;
  // The host address of the buffer serves as the bus address. Aligning it to 8 makes the read at
  // offset 1 below certain to be unaligned.
  alignas(8) std::uint8_t buffer[16] = {};
  const auto at = reinterpret_cast<std::uintptr_t>(buffer);
  m.GrantMemory(at, sizeof buffer, "test buffer");
  m.MmioWrite(at, 8, 0x1122334455667788ull);
  m.MmioWrite(at + 8, 4, 0xAABBCCDD);
  m.MmioWrite(at + 12, 2, 0xEEFF);
  m.MmioWrite(at + 14, 1, 0x99);
  // Byte 15 is never written, so its zero shows that the one-byte write at offset 14 does not
  // spill over.
  const std::uint8_t expected[16] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                     0xDD, 0xCC, 0xBB, 0xAA, 0xFF, 0xEE, 0x99, 0x00};
  EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
  EXPECT_EQ(m.MmioRead(at + 1, 4), 0x44556677u);  // unaligned is fine on this processor
  EXPECT_EQ(m.MmioRead(at + 12, 2), 0xEEFFu);
  EXPECT_EQ(m.MmioRead(at + 8, 8), 0x0099EEFFAABBCCDDull);
  EXPECT_EQ(m.MmioRead(at + 14, 1), 0x99u);
}

TEST(MemoryBus, HolesFloatAndDropWritesAndAreFaults) {
  // A driver that computed a wrong physical address in a hole must see open bus, not crash
  // the emulator, and the access is recorded; likewise a granted read-only page is not
  // written.
  strict::ExpectPlatformFault(FaultRule::kMemory, 0x90000000, "reads and writes a hole on purpose");
  Machine machine;
  EXPECT_EQ(machine.MmioRead(0x90000000, 2), 0xFFFFu);
  EXPECT_EQ(machine.MmioRead(0x90000000, 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.MmioRead(0x90000000, 8), ~0ULL);
  machine.MmioWrite(0x90000000, 4, 0x12345678);
  EXPECT_EQ(machine.MmioRead(0x90000000, 1), 0xFFu);
  // The five are reads of 2, 4, 8 and 1 bytes and one 4-byte write, all at the same address.
  EXPECT_EQ(machine.Faults().size(), 5u) << "each width and direction is its own fault";

  // A constant with static storage usually sits in a read-only page, where a write passed straight
  // through would crash the test process.
  static const std::uint32_t kReadOnly = 0xCAFEF00D;
  machine.GrantMemory(reinterpret_cast<std::uintptr_t>(&kReadOnly), sizeof kReadOnly, "test constant");
  machine.MmioWrite(reinterpret_cast<std::uintptr_t>(&kReadOnly), 4, 1);
  EXPECT_EQ(machine.MmioRead(reinterpret_cast<std::uintptr_t>(&kReadOnly), 4), 0xCAFEF00Du);
}

TEST(Costs, EachAccessSpendsItsConfiguredCostAfterTheAccess) {
  // The four costs all differ, so each step of the clock shows which one was charged: 1000 + 1000
  // + 300 + 11 + 70 = 2381.
  MachineConfig config;
  config.costs.portAccess = 1000;
  config.costs.mmioAccess = 300;
  config.costs.tscRead = 70;
  config.costs.pause = 11;
  config.tscHz = 2'500'000'000ULL;
  Machine m(config);
  m.SetPortLogging(true);
  m.IoRead(0x80, 1);
  EXPECT_EQ(m.Now(), 1000u);
  m.IoWrite(0x80, 1, 0);
  EXPECT_EQ(m.Now(), 2000u);
  ASSERT_EQ(m.PortLog().size(), 2u);
  EXPECT_EQ(m.PortLog()[0].time, 0u);  // the access is timed before its cost
  EXPECT_EQ(m.PortLog()[1].time, 1000u);
  std::uint32_t cell = 0;
  m.GrantMemory(reinterpret_cast<std::uintptr_t>(&cell), sizeof cell, "test cell");
  m.MmioRead(reinterpret_cast<std::uintptr_t>(&cell), 4);
  EXPECT_EQ(m.Now(), 2300u);
  m.Pause();
  EXPECT_EQ(m.Now(), 2311u);
  // The TSC value is taken before its cost: floor(2311 ps * 2.5 GHz) = 5.
  EXPECT_EQ(m.ReadTsc(), 5u);
  EXPECT_EQ(m.Now(), 2381u);
  // This brings the clock to exactly one second, where the TSC must equal its frequency. That read
  // then costs another 70 ps.
  m.Spend(kPicosecondsPerSecond - 2381);
  EXPECT_EQ(m.ReadTsc(), 2'500'000'000ULL);
  // An hour in, still exact: floor(t * hz / 1e12).
  m.Spend(3600 * kPicosecondsPerSecond + 1);
  // At about 3.6e15 ps the product with the frequency is near 9e24, far beyond 64 bits. Now() must
  // be sampled before ReadTsc(), which moves the clock on.
  const unsigned __int128 expect =
      (unsigned __int128)m.Now() * 2'500'000'000ULL / kPicosecondsPerSecond;
  EXPECT_EQ(m.ReadTsc(), static_cast<std::uint64_t>(expect));
}

TEST(Logs, OffByDefaultAndCleared) {
  Machine m;
  m.IoWrite(0x81, 1, 7);
  std::uint64_t cell = 0;
  m.GrantMemory(reinterpret_cast<std::uintptr_t>(&cell), sizeof cell, "test cell");
  m.MmioWrite(reinterpret_cast<std::uintptr_t>(&cell), 8, 1);
  EXPECT_TRUE(m.PortLog().empty());
  EXPECT_TRUE(m.MmioLog().empty());
  // The counters run even while logging is off; only the log entries depend on the switches.
  EXPECT_EQ(m.PortAccessCount(), 1u);
  EXPECT_EQ(m.MmioAccessCount(), 1u);

  m.SetPortLogging(true);
  m.SetMmioLogging(true);
  m.IoWrite(0x81, 1, 0x1FF);  // wider than the access: cut to its width
  m.IoRead(0xCFC, 2);
  m.MmioWrite(reinterpret_cast<std::uintptr_t>(&cell), 2, 0xABCD);
  ASSERT_EQ(m.PortLog().size(), 2u);
  EXPECT_EQ(m.PortLog()[0].port, 0x81);
  EXPECT_EQ(m.PortLog()[0].width, 1);
  EXPECT_TRUE(m.PortLog()[0].write);
  EXPECT_EQ(m.PortLog()[0].value, 0xFFu);
  EXPECT_EQ(m.PortLog()[1].port, 0xCFC);
  EXPECT_FALSE(m.PortLog()[1].write);
  // For a read, the log holds the value returned, here all ones at the access width.
  EXPECT_EQ(m.PortLog()[1].value, 0xFFFFu);
  ASSERT_EQ(m.MmioLog().size(), 1u);
  EXPECT_EQ(m.MmioLog()[0].address, reinterpret_cast<std::uintptr_t>(&cell));
  EXPECT_EQ(m.MmioLog()[0].value, 0xABCDu);
  // One write came before logging was switched on and two accesses after it, so switching it on
  // does not reset the count.
  EXPECT_EQ(m.PortAccessCount(), 3u);

  m.ClearLogs();
  EXPECT_TRUE(m.PortLog().empty());
  EXPECT_TRUE(m.MmioLog().empty());
  EXPECT_EQ(m.PortAccessCount(), 0u);
  EXPECT_EQ(m.MmioAccessCount(), 0u);
}

TEST(Current, IsTheNewestLiveMachine) {
  // This needs every Machine from earlier tests in the process to be gone already.
  EXPECT_EQ(Machine::Current(), nullptr);
  {
    Machine first;
    EXPECT_EQ(Machine::Current(), &first);
    {
      Machine second;
      EXPECT_EQ(Machine::Current(), &second);
    }
    // `first` is still alive here, yet destroying the current machine leaves null until another is
    // constructed.
    EXPECT_EQ(Machine::Current(), nullptr);  // cleared, not handed back
    auto third = std::make_unique<Machine>();
    EXPECT_EQ(Machine::Current(), third.get());
  }
  // Locals die in reverse order, so `third` goes first and clears the pointer; the later end of
  // `first` leaves it null.
  EXPECT_EQ(Machine::Current(), nullptr);
}

TEST(Breakpoint, CountsAndCallsTheHook) {
  Machine m;
  m.Breakpoint();
  int calls = 0;
  m.SetBreakpointHook([&] { ++calls; });
  m.Breakpoint();
  m.Breakpoint();
  // The first breakpoint came before the hook was set, so it is counted without a call: 3 against
  // 2.
  EXPECT_EQ(m.BreakpointCount(), 3u);
  EXPECT_EQ(calls, 2);
  // Null removes the hook, and the next breakpoint must run without calling it.
  m.SetBreakpointHook(nullptr);
  m.Breakpoint();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vemu
