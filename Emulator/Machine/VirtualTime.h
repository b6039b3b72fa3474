// Exact conversions between virtual time (picoseconds) and device clocks. Every product is
// formed in 128 bits, so hours (indeed months) of virtual time convert without rounding
// drift: a count derived from a time is always floor(t * hz / 1e12), never an accumulation.
#pragma once

#include <cstdint>

#include "Machine/Machine.h"

namespace vemu {

using Uint128 = unsigned __int128;

constexpr Picoseconds kNever = ~Picoseconds{0};

// floor(t * numerator / (denominator * 1e12)): whole ticks of a clock of
// numerator/denominator Hz that have elapsed after t picoseconds.
constexpr std::uint64_t TicksAt(Picoseconds t, std::uint64_t numerator,
                                std::uint64_t denominator = 1) {
  return static_cast<std::uint64_t>(Uint128{t} * numerator /
                                    (Uint128{denominator} * kPicosecondsPerSecond));
}

// ceil(ticks * denominator * 1e12 / numerator): the first picosecond at which `ticks` whole
// ticks of that clock have elapsed.
constexpr Picoseconds TimeOfTick(std::uint64_t ticks, std::uint64_t numerator,
                                 std::uint64_t denominator = 1) {
  const Uint128 scaled = Uint128{ticks} * denominator * kPicosecondsPerSecond;
  return static_cast<Picoseconds>((scaled + numerator - 1) / numerator);
}

}  // namespace vemu
