// Speed of the machine model. The figure that matters is virtual seconds per wall second of
// the idle loop at 1 ms ticks (reported as the "virtual_s_per_s" counter): the emulator must
// run hours of boot time in seconds.
#include <benchmark/benchmark.h>

#include "Machine/Devices.h"

namespace {

using namespace vemu;

// A platform with IRQ0 on vector 0x68 and the 8254 at 1 ms, as the timer driver leaves it.
void SetUpTicking(Machine& m) {
  m.pci().AddFunction(0, 31, 2);
  m.pci().Write(0, 31, 2, 0x40, 2, 0x0501);
  m.pic().SetVectorBases(0x68, 0x70);
  m.pic().SetMask(0xFFFE);
  m.IoWrite(0x43, 1, 0x36);
  m.IoWrite(0x40, 1, 0xA9);
  m.IoWrite(0x40, 1, 0x04);
  m.EnableInterrupts();
}

// Idle with a trivial sink (EOI only): one iteration is one virtual second.
void IdleLoopTrivialSink(benchmark::State& state) {
  Machine m;
  m.SetInterruptSink([&m](std::uint8_t) { m.pic().EndOfInterrupt(0); });
  SetUpTicking(m);
  for (auto _ : state) {
    const Picoseconds deadline = m.Now() + kPicosecondsPerSecond;
    while (m.Now() < deadline) m.IdleUntil(deadline);
  }
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ticks"] = static_cast<double>(m.InterruptsDelivered());
}
BENCHMARK(IdleLoopTrivialSink)->Unit(benchmark::kMillisecond);

// Idle with the work of the driver's tick handler at the port level: an EOI through port
// 0x20 and one PM timer read per tick.
void IdleLoopHandlerPortWork(benchmark::State& state) {
  Machine m;
  std::uint64_t sum = 0;
  m.SetInterruptSink([&](std::uint8_t) {
    m.IoWrite(0x20, 1, 0x60);
    sum += m.IoRead(0x508, 4);
  });
  SetUpTicking(m);
  for (auto _ : state) {
    const Picoseconds deadline = m.Now() + kPicosecondsPerSecond;
    while (m.Now() < deadline) m.IdleUntil(deadline);
  }
  benchmark::DoNotOptimize(sum);
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(IdleLoopHandlerPortWork)->Unit(benchmark::kMillisecond);

// One port access (decode, device, cost, the due-interrupt check), logging off.
void PortReadPmTimer(benchmark::State& state) {
  Machine m;
  SetUpTicking(m);
  m.DisableInterrupts();
  for (auto _ : state) benchmark::DoNotOptimize(m.IoRead(0x508, 4));
}
BENCHMARK(PortReadPmTimer);

// A PAUSE spin: the cheapest Spend().
void PauseSpin(benchmark::State& state) {
  Machine m;
  m.SetInterruptSink([&m](std::uint8_t) { m.pic().EndOfInterrupt(0); });
  SetUpTicking(m);
  for (auto _ : state) m.Pause();
}
BENCHMARK(PauseSpin);

}  // namespace
