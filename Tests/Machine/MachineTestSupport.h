// Shared set-up of the machine tests: exact reference formulas written independently of the
// models, and a machine whose 8259 routes IRQ0 to a recording sink.
#pragma once

#include <cstdint>
#include <vector>

#include "Machine/Machine.h"
#include "Machine/Devices.h"

namespace vemu::test {

using U128 = unsigned __int128;

// First picosecond at which `clocks` whole 8254 input clocks (14318180 / 12 Hz) have passed.
inline Picoseconds PitClocks(std::uint64_t clocks) {
  const U128 scaled = U128{clocks} * 12u * 1'000'000'000'000ULL;
  return static_cast<Picoseconds>((scaled + 14'318'180u - 1) / 14'318'180u);
}

// The PM timer's count at time t from start `start`.
inline std::uint32_t PmCount(Picoseconds t, std::uint32_t start = 0) {
  const U128 ticks = U128{t} * 3'579'545u / 1'000'000'000'000ULL;
  return static_cast<std::uint32_t>((start + static_cast<std::uint64_t>(ticks)) & 0xFFFFFF);
}

// IRQ0 on vector 0x68, only IRQ0 unmasked; the sink records each vector and its time and
// sends the EOI as a tick handler would.
struct TickRecorder {
  explicit TickRecorder(Machine& m, bool eoi = true) : machine(m) {
    machine.pic().SetVectorBases(0x68, 0x70);
    machine.pic().SetMask(0xFFFE);
    machine.SetInterruptSink([this, eoi](std::uint8_t vector) {
      vectors.push_back(vector);
      times.push_back(machine.Now());
      flagInside.push_back(machine.InterruptsEnabled());
      if (eoi) machine.pic().EndOfInterrupt(0);
    });
  }
  // The driver's programming of 1 ms: 0x36, 0xA9, 0x04. Returns the load time (the moment
  // of the write that completes the count).
  Picoseconds ProgramOneMillisecond() {
    machine.IoWrite(0x43, 1, 0x36);
    machine.IoWrite(0x40, 1, 0xA9);
    const Picoseconds load = machine.Now();
    machine.IoWrite(0x40, 1, 0x04);
    return load;
  }

  Machine& machine;
  std::vector<std::uint8_t> vectors;
  std::vector<Picoseconds> times;
  std::vector<bool> flagInside;
};

}  // namespace vemu::test
