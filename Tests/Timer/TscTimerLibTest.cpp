// TSC calibration against the ACPI PM timer, on the emulator's default platform (TSC 3 GHz).
#include <Library/TscTimerLib.h>

#include <cstring>

#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

const EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;

// The configuration cycles of a port log: (CF8 address, data port, width, write, value).
struct Cycle {
  std::uint32_t address;
  std::uint16_t port;
  unsigned width;
  bool write;
  std::uint32_t value;
  bool operator==(const Cycle&) const = default;
};

std::vector<Cycle> ConfigCycles(vemu::Emulator& emu) {
  std::vector<Cycle> cycles;
  std::uint32_t address = 0;
  for (const auto& a : emu.machine().PortLog()) {
    if (a.port == 0xCF8 && a.write && a.width == 4) {
      address = a.value;
    } else if (a.port >= 0xCFC && a.port <= 0xCFF) {
      cycles.push_back({address, a.port, a.width, a.write, a.value});
    }
  }
  return cycles;
}

std::uint64_t Published(vemu::Emulator& emu) {
  auto* cell = static_cast<std::uint64_t*>(emu.core().FindConfigurationTable(kTscGuid));
  return cell != nullptr ? *cell : 0;
}

TEST(TscTimerLib, MeasuresThreeGigahertzAndPublishesIt) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const std::uint64_t hz = Published(emu);
  // 3580 PM ticks at 3 GHz are 3000381 TSC counts, times 1000; the loop ends on the first
  // reading past the window, one port access (1 us) late at most.
  RecordProperty("TscFrequency", std::to_string(hz));
  // Within a PM tick (279 ns) early at the start and one loop pass (a 1 us port read and a
  // pause) late at the end.
  EXPECT_GE(hz, 3'000'381'000ULL - 1'000'000ULL);
  EXPECT_LE(hz, 3'000'381'000ULL + 4'000'000ULL);
  std::printf("TscFrequency measured on the default profile: %llu\n", (unsigned long long)hz);
}

// The worked value exactly. A port read costs 1.000127 us here and a TSC read nothing, so
// the 1000th read of the counter after the first comes 1000127 ns later: 3579.9996 PM ticks,
// which is tick 3580 from any start but one that falls within 0.0004 of a tick boundary, and
// exactly 3000381 counts of a 3 GHz TSC (3 counts per 1000 ps, and 1000127000 ps is a
// multiple of 1000). Both TSC reads follow their counter read by one port read, so the
// difference is those 3000381 counts: 3000381000 Hz.
TEST(TscTimerLib, FixedPortReadCostsGiveExactlyTheWorkedValue) {
  vemu::Profile profile;
  profile.machine.costs.portAccess = 1'000'127;
  profile.machine.costs.tscRead = 0;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(Published(emu), 3'000'381'000ULL);
  // The loop ended on the read that first showed 3580 ticks past the start.
  std::vector<vemu::PortAccess> reads;
  for (const auto& a : emu.machine().PortLog())
    if (!a.write && a.port == kPmTimerPort && reads.size() < 1001) reads.push_back(a);
  ASSERT_EQ(reads.size(), 1001u);
  EXPECT_EQ(TicksBetween(reads.front().value, reads.back().value), 3580u);
  EXPECT_LT(TicksBetween(reads.front().value, reads[999].value), 3580u);
}

TEST(TscTimerLib, EntryBytesAreTheGuidAndAPointerToAnEightByteCount) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const EFI_SYSTEM_TABLE* st = emu.SystemTable();
  const unsigned char guidBytes[16] = {0xE3, 0xA7, 0xA6, 0xDB, 0x57, 0xBB, 0xE7, 0x4B,
                                       0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87};
  const unsigned char* entry = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&st->ConfigurationTable[i]);
    if (std::memcmp(bytes, guidBytes, 16) == 0) entry = bytes;
  }
  ASSERT_NE(entry, nullptr);
  std::uint64_t pointer = 0;
  std::memcpy(&pointer, entry + 16, 8);
  const auto* cell = reinterpret_cast<const unsigned char*>(pointer);
  std::uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = (value << 8) | cell[b];  // little-endian UINT64
  EXPECT_EQ(value, Published(emu));
}

TEST(TscTimerLib, PublishedEntryMeansNoCycleNoReadNoAllocation) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  auto* cell = static_cast<std::uint64_t*>(emu.core().FindConfigurationTable(kTscGuid));
  ASSERT_NE(cell, nullptr);
  const std::uint64_t before = *cell;
  const std::size_t entries = emu.SystemTable()->NumberOfTableEntries;
  emu.machine().SetPortLogging(true);
  emu.machine().ClearLogs();
  const std::size_t calls = emu.Calls().size();
  EXPECT_EQ(TscTimerLibConstructor(emu.ImageHandle(), emu.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(emu.machine().PortLog().empty());
  EXPECT_EQ(CountCalls(emu, "gBS->AllocatePool", calls), 0u);
  EXPECT_EQ(CountCalls(emu, "gBS->InstallConfigurationTable", calls), 0u);
  EXPECT_EQ(emu.core().FindConfigurationTable(kTscGuid), cell);
  EXPECT_EQ(*cell, before);
  EXPECT_EQ(emu.SystemTable()->NumberOfTableEntries, entries);
}

TEST(TscTimerLib, ProfileEntryIsTakenAsPublished) {
  vemu::Profile profile;
  profile.publishedTscFrequency = 2'100'000'000ULL;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(Published(emu), 2'100'000'000ULL);
  EXPECT_EQ(CountCalls(emu, "gBS->InstallConfigurationTable"), 0u);
  // Nothing of the calibration: no configuration cycle at all.
  EXPECT_TRUE(ConfigCycles(emu).empty());
}

TEST(TscTimerLib, DecodingOffWritesTheDefaultBaseBeforeEnablingIt) {
  vemu::Emulator emu;  // default platform: ACPI decoding off
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const std::vector<Cycle> expected = {
      {0x8000F844, 0xCFC, 1, false, 0x00},  // decode bit clear
      {0x8000F840, 0xCFC, 2, true, 0x0500},
      {0x8000F844, 0xCFC, 1, false, 0x00},
      {0x8000F844, 0xCFC, 1, true, 0x80},
      {0x8000FA40, 0xCFC, 2, false, 0x0501},
  };
  EXPECT_EQ(ConfigCycles(emu), expected);
  // Every cycle wrote 0xCF8 itself: one address write per data access, Or8 keeping its own.
  std::size_t addressWrites = 0;
  for (const auto& a : emu.machine().PortLog()) addressWrites += (a.port == 0xCF8 && a.write);
  EXPECT_EQ(addressWrites, 4u);
  EXPECT_EQ(emu.machine().InterruptsEnabled(), true);
}

TEST(TscTimerLib, DecodingOnWritesNothing) {
  vemu::Profile profile;
  profile.acpiDecodeEnabled = true;
  profile.lpcAcpiBase = 0x0400;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto cycles = ConfigCycles(emu);
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0].address, 0x8000F844u);
  EXPECT_EQ(cycles[1].address, 0x8000FA40u);
  for (const auto& c : cycles) EXPECT_FALSE(c.write);
  EXPECT_GE(Published(emu), 3'000'381'000ULL - 1'000'000ULL);
}

// The PM reads of the calibration: from the read of 0:31:2 register 0x40 to the first read
// that ends the wait.
std::vector<vemu::PortAccess> CalibrationAccesses(vemu::Emulator& emu) {
  std::vector<vemu::PortAccess> reads;
  bool inWindow = false;
  for (const auto& a : emu.machine().PortLog()) {
    if (a.port == 0xCF8 && a.write && a.value == 0x8000FA40) inWindow = true;
    if (inWindow && !a.write && a.port == kPmTimerPort) reads.push_back(a);
    if (inWindow && reads.size() >= 2 &&
        ((reads.front().value + 3579 - reads.back().value) & 0x800000) != 0) {
      break;
    }
  }
  return reads;
}

std::vector<std::uint32_t> CalibrationReads(vemu::Emulator& emu) {
  std::vector<std::uint32_t> values;
  for (const auto& a : CalibrationAccesses(emu)) values.push_back(a.value & 0xFFFFFF);
  return values;
}

TEST(TscTimerLib, ResultIsTheTscAcrossTheWindowTimesAThousand) {
  vemu::Emulator emu;
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto reads = CalibrationAccesses(emu);
  ASSERT_GE(reads.size(), 2u);
  // Each TSC read follows its counter read by the same path, so the TSC difference is the
  // 3 GHz count over the time between the first and the last counter read: 3 counts per ns,
  // times 1000, is 3 per picosecond.
  const std::uint64_t window = reads.back().time - reads.front().time;
  EXPECT_NEAR(double(Published(emu)), 3.0 * double(window), 3000.0);
  EXPECT_GE(TicksBetween(reads.front().value, reads.back().value), 3580u);
  EXPECT_LT(TicksBetween(reads.front().value, reads[reads.size() - 2].value), 3580u);
}

TEST(TscTimerLib, WrapDuringTheWaitStillEndsAfter3580Ticks) {
  // A first run finds where the counter stands when the calibration starts; the second places
  // that point 1000 ticks before the wrap. The emulator is deterministic, so both runs match.
  const auto probe = InChild([] {
    vemu::Emulator probe;
    probe.machine().SetPortLogging(true);
    probe.BootLinkedDriver();
    const auto reads = CalibrationReads(probe);
    return std::vector<std::uint64_t>{reads.empty() ? 0 : reads.front(), Published(probe)};
  });
  ASSERT_EQ(probe.size(), 2u);
  const std::uint64_t probeStart = probe[0];
  const std::uint64_t unwrapped = probe[1];
  ASSERT_NE(unwrapped, 0u);

  vemu::Profile profile;
  profile.pmTimerStart = std::uint32_t(0x1000000u - 1000u - probeStart) & 0xFFFFFF;
  vemu::Emulator emu(profile);
  emu.machine().SetPortLogging(true);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const auto reads = CalibrationReads(emu);
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads.front(), 0xFFFFFFu - 999u);
  EXPECT_LT(reads.back(), 0x1000u);  // the window crossed the wrap
  EXPECT_GE(TicksBetween(reads.front(), reads.back()), 3580u);
  EXPECT_LT(TicksBetween(reads.front(), reads[reads.size() - 2]), 3580u);
  EXPECT_EQ(Published(emu), unwrapped);
}

// The per-service number of the AllocatePool call that makes the TSC cell: the last one
// before the entry is installed.
unsigned TscAllocationCallNumber() {
  auto values = InChild([] {
    vemu::Emulator baseline;
    baseline.BootLinkedDriver();
    const std::size_t install = FindCall(baseline, "gBS->InstallConfigurationTable");
    std::uint64_t n = 0, last = 0;
    const auto& calls = baseline.Calls();
    for (std::size_t i = 0; i < calls.size() && i < install; ++i) {
      if (calls[i].service == "gBS->AllocatePool") last = ++n;
    }
    return std::vector<std::uint64_t>{last};
  });
  return values.empty() ? 0 : unsigned(values[0]);
}

TEST(TscTimerLib, FailedAllocationIsReportedAndNothingIsWrittenOrPublished) {
  const unsigned nth = TscAllocationCallNumber();
  ASSERT_NE(nth, 0u);
  vemu::Emulator emu;
  emu.faults().Fail("gBS->AllocatePool", nth, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_GE(CountLogLines(emu, "ASSERT_EFI_ERROR (Status = Out of Resources)"), 1u);
  EXPECT_EQ(emu.core().FindConfigurationTable(kTscGuid), nullptr);
  EXPECT_EQ(CountCalls(emu, "gBS->InstallConfigurationTable"), 0u);
}

TEST(TscTimerLib, AStoppedPmTimerEndsTheWaitWithoutPublishing) {
  // A platform without the PMC: the timer port is not decoded and reads a constant.
  vemu::Profile profile;
  profile.pmcVendorId = 0xFFFF;
  vemu::Emulator emu(profile);
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(emu.core().FindConfigurationTable(kTscGuid), nullptr);
  EXPECT_EQ(CountCalls(emu, "gBS->InstallConfigurationTable"), 0u);
  // The cell that was not filled is handed back: the measurement makes no firmware call, so
  // the cell's allocation and its release are neighbours in the call log, the long wait
  // between them.
  bool freed = false;
  const auto& calls = emu.Calls();
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i].service == "gBS->AllocatePool" && calls[i + 1].service == "gBS->FreePool" &&
        calls[i + 1].time - calls[i].time > vemu::kPicosecondsPerSecond / 100) {
      freed = true;
    }
  }
  EXPECT_TRUE(freed);
}

}  // namespace
