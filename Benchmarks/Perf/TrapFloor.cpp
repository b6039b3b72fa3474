// vantrel-perf trapfloor: the image's tick against the trap's floor (see TrapFloor.h).
#include "TrapFloor.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "Image/CpuTrap.h"
#include "Image/ImageLoader.h"
#include "Machine/Machine.h"

namespace perf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFloorTraps = 200'000;
constexpr vemu::Picoseconds kMillisecond = vemu::kPicosecondsPerSecond / 1000;
constexpr int kTickSeconds = 2;  // virtual seconds of 1 ms ticks per run

// Nine significant digits with trailing zeros dropped, so 1234.50 comes out as 1234.5. The text
// goes into the JSON unquoted, as a number.
std::string Num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string List(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ",") + Num(values[i]);
  return out + "]";
}

// Nanoseconds per trapped `in al,0x61`, in a loop of guest code on a machine of its own.
double FloorRun() {
  // Both live for one run only, so this trap is gone on return, before another machine arms its
  // own.
  vemu::Machine machine;
  vemu::CpuTrap trap(machine);
  // mov ecx,N; L: in al,0x61; dec ecx; jnz L; ret
  std::vector<std::uint8_t> code = {0xB9};
  // The count goes in low byte first, as the mov stores its immediate: 200,000 is 0x30D40, giving
  // 40 0D 03 00.
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(kFloorTraps >> (8 * i)));
  // The jump's 0xFA is -6, counted from the ret at offset 11, so it lands on the `in` at offset 5
  // and leaves the mov out of the loop. The code changes only al, ecx and flags, which the calling
  // convention lets a function clobber.
  code.insert(code.end(), {0xE4, 0x61, 0xFF, 0xC9, 0x75, 0xFA, 0xC3});
  // Filled while writable and made executable afterwards, so the page is never both at once.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  mprotect(page, 4096, PROT_READ | PROT_EXEC);
  trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "floor");
  const auto start = Clock::now();
  reinterpret_cast<void (*)()>(page)();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  munmap(page, 4096);
  // The loop's dec and jnz are counted too. A run of 0.2 s gives 0.2e9 / 200,000 = 1000 ns per
  // trap.
  return seconds * 1e9 / kFloorTraps;
}

}  // namespace

// Returns 1 without an image path, 2 if the image fails to boot or its timer does not connect, and
// 0 after a full measurement whatever the ratio: the goal of 1.5 is printed but not compared.
int TrapFloor(const std::string& image, std::uint64_t repeat) {
  if (image.empty()) {
    std::fprintf(stderr, "vantrel-perf: trapfloor needs --image PATH\n");
    return 1;
  }
  std::vector<double> floors, ticks;
  for (std::uint64_t r = 0; r < repeat; ++r) floors.push_back(FloorRun());

  auto booted = std::make_unique<vemu::Emulator>();
  vemu::Emulator& emu = *booted;
  if (emu.BootImage(image) != EFI_SUCCESS || !emu.ConnectTimer()) {
    std::fprintf(stderr, "vantrel-perf: the image did not start\n");
    return 2;
  }
  emu.Run(50 * kMillisecond);  // past the boot's own traps
  vemu::CpuTrap& trap = emu.imageSession()->trap();
  // Declared outside the loop because the per-tick figures below use the last run's tick count and
  // counters.
  std::uint64_t tickCount = 0;
  vemu::CpuTrap::Counts before{}, after{};
  for (std::uint64_t r = 0; r < repeat; ++r) {
    const std::size_t ticksBefore = emu.Ticks().size();
    before = trap.counts();
    const auto start = Clock::now();
    for (int s = 0; s < kTickSeconds; ++s) emu.Run(vemu::kPicosecondsPerSecond);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    after = trap.counts();
    tickCount = emu.Ticks().size() - ticksBefore;
    // 2000 ticks in 0.01 s make 5000 ns each; a run without ticks records 0 instead of dividing by
    // zero.
    ticks.push_back(tickCount == 0 ? 0 : seconds * 1e9 / static_cast<double>(tickCount));
    std::fprintf(stderr, "vantrel-perf trapfloor: %llu ticks at %.0f ns each\n",
                 static_cast<unsigned long long>(tickCount), ticks.back());
  }
  // Turns counter differences into averages: with 2000 ticks, 4000 port reads become 2 per tick.
  // Without ticks each average is 0.
  const double perTick = tickCount == 0 ? 0 : 1.0 / static_cast<double>(tickCount);
  const double portReads = static_cast<double>(after.portReads - before.portReads) * perTick;
  const double portWrites = static_cast<double>(after.portWrites - before.portWrites) * perTick;
  const double mmio = static_cast<double>(after.mmioReads + after.mmioWrites - before.mmioReads - before.mmioWrites) * perTick;
  const double tsc = static_cast<double>(after.tscReads - before.tscReads) * perTick;
  const double flags = static_cast<double>(after.interruptFlagChanges + after.rflagsReads - before.interruptFlagChanges -
                                           before.rflagsReads) * perTick;
  booted.reset();  // its trap must be gone before the floor's is armed
  for (std::uint64_t r = 0; r < repeat; ++r) floors.push_back(FloorRun());

  const double floor = *std::min_element(floors.begin(), floors.end());
  const double tick = *std::min_element(ticks.begin(), ticks.end());
  std::fprintf(stderr, "vantrel-perf trapfloor: floor %.0f ns per trap, image tick %.0f ns = %.2f x the floor\n", floor,
               tick, tick / floor);
  // Only the JSON goes to stdout; progress and the summary go to stderr, so the output can be
  // piped to a parser.
  std::printf("{\"mode\":\"trapfloor\",\"driver\":\"image\",\"wall\":{\"floor_ns_per_trap\":%s,\"image_ns_per_tick\":%s,"
              "\"tick_over_floor\":%s,\"goal_tick_over_floor\":1.5,\"floor_runs_ns\":%s,\"tick_runs_ns\":%s},"
              "\"virtual\":{\"ticks\":%llu,\"traps_per_tick\":{\"port_reads\":%s,\"port_writes\":%s,\"mmio\":%s,"
              "\"rdtsc\":%s,\"interrupt_flag\":%s}}}\n",
              Num(floor).c_str(), Num(tick).c_str(), Num(tick / floor).c_str(), List(floors).c_str(),
              List(ticks).c_str(), static_cast<unsigned long long>(tickCount), Num(portReads).c_str(),
              Num(portWrites).c_str(), Num(mmio).c_str(), Num(tsc).c_str(), Num(flags).c_str());
  return 0;
}

}  // namespace perf
