// Host cost of one tick through the real driver on the emulator: each iteration idles one
// period, so the machine delivers one IRQ0 and the driver's handler raises the TPL, sends the
// end of interrupt, reads the PM timer and reports to the DXE core's tick function. The
// idle loop's own cost (the same period without a driver on the line) is measured beside it.
#include <benchmark/benchmark.h>

#include "Emulator.h"
#include "Machine/Devices.h"

namespace {

using namespace vemu;

constexpr Picoseconds kPeriod = kPicosecondsPerSecond / 1000;

// One platform per driver kind for the whole process: the host-linked driver's globals are
// the module's and it boots once. The image platform is made after the host one, so the
// host benchmarks run first (the newest machine is the one the host driver reaches).
Emulator* Boot(bool image) {
  auto* emu = new Emulator;  // lives to the end of the process
  const EFI_STATUS status = image ? emu->BootImage(VANTREL_IMAGE_FILE) : emu->BootLinkedDriver();
  if (status != EFI_SUCCESS || !emu->ConnectTimer()) return nullptr;
  emu->Run(20 * kPeriod);
  return emu;
}

void Tick(benchmark::State& state, Emulator* emu) {
  if (emu == nullptr) {
    state.SkipWithError("boot failed");
    return;
  }
  const std::size_t before = emu->Ticks().size();
  for (auto _ : state) emu->Run(kPeriod);
  const std::size_t ticks = emu->Ticks().size() - before;
  state.SetItemsProcessed(static_cast<std::int64_t>(ticks));
  state.counters["ticks_per_iteration"] =
      static_cast<double>(ticks) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void HostLinkedTick(benchmark::State& state) {
  static Emulator* emu = Boot(false);
  Tick(state, emu);
}
BENCHMARK(HostLinkedTick);

void ImageTick(benchmark::State& state) {
  static Emulator* emu = Boot(true);
  Tick(state, emu);
}
BENCHMARK(ImageTick);

// The same idle period on a bare machine whose sink only sends the end of interrupt: what a
// tick costs the emulator without the driver and the DXE core.
void IdlePeriodTrivialSink(benchmark::State& state) {
  Machine m;
  m.SetInterruptSink([&m](std::uint8_t) { m.pic().EndOfInterrupt(0); });
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
  const std::uint64_t before = m.InterruptsDelivered();
  for (auto _ : state) {
    const Picoseconds deadline = m.Now() + kPeriod;
    while (m.Now() < deadline) m.IdleUntil(deadline);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(m.InterruptsDelivered() - before));
}
BENCHMARK(IdlePeriodTrivialSink);

}  // namespace
