// What running the real image costs: one trapped instruction against the same access made
// directly on the machine, and a second of virtual time with the image against the
// host-linked driver.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "Emulator.h"
#include "Image/CpuTrap.h"
#include "Machine/Machine.h"

namespace {

using GuestFunction = void (*)();

// A guest page of `count` copies of `instruction`, then ret.
void* GuestLoop(vemu::CpuTrap& trap, std::vector<std::uint8_t> instruction, int count) {
  std::vector<std::uint8_t> code;
  for (int i = 0; i < count; ++i) code.insert(code.end(), instruction.begin(), instruction.end());
  code.push_back(0xC3);
  void* page = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  mprotect(page, 65536, PROT_READ | PROT_EXEC);
  trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 65536, "guest");
  return page;
}

constexpr int kPerIteration = 1000;

void TrappedPortRead(benchmark::State& state) {
  vemu::Machine machine;
  vemu::CpuTrap trap(machine);
  auto code = reinterpret_cast<GuestFunction>(GuestLoop(trap, {0xE4, 0x61}, kPerIteration));  // in al,0x61
  for (auto _ : state) code();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(TrappedPortRead);

void DirectPortRead(benchmark::State& state) {
  vemu::Machine machine;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) benchmark::DoNotOptimize(machine.IoRead(0x61, 1));
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(DirectPortRead);

void TrappedRdtsc(benchmark::State& state) {
  vemu::Machine machine;
  vemu::CpuTrap trap(machine);
  auto code = reinterpret_cast<GuestFunction>(GuestLoop(trap, {0x0F, 0x31}, kPerIteration));
  for (auto _ : state) code();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(TrappedRdtsc);

void TrappedEcamRead(benchmark::State& state) {
  vemu::Machine machine;
  vemu::CpuTrap trap(machine);
  if (!trap.ecamMapped()) {
    state.SkipWithError("ECAM window taken");
    return;
  }
  // movzx eax,word [rdi] repeated, RDI = the PMC vendor ID
  void* page = GuestLoop(trap, {0x0F, 0xB7, 0x07}, kPerIteration);
  auto code = reinterpret_cast<void (*)(std::uint64_t)>(page);  // RDI = address
  for (auto _ : state) code(0x800FA000);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(TrappedEcamRead);

// One virtual second of 1 ms ticks: items = virtual milliseconds.
void RunOneSecond(benchmark::State& state, bool image) {
  for (auto _ : state) {
    vemu::Emulator emu;
    EFI_STATUS status = image ? emu.BootImage(VANTREL_IMAGE_FILE) : emu.BootLinkedDriver();
    if (status != EFI_SUCCESS || !emu.ConnectTimer()) {
      state.SkipWithError("boot failed");
      return;
    }
    emu.Run(vemu::kPicosecondsPerSecond);
    benchmark::DoNotOptimize(emu.Ticks().size());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void ImageOneVirtualSecond(benchmark::State& state) { RunOneSecond(state, true); }
void LinkedOneVirtualSecond(benchmark::State& state) { RunOneSecond(state, false); }
BENCHMARK(ImageOneVirtualSecond)->Unit(benchmark::kMillisecond);
// The host-linked driver's module globals live as long as the process (the image's are
// fresh with every load), so it boots once per process.
BENCHMARK(LinkedOneVirtualSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
