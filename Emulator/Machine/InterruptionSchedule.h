// The windows an InterruptionPlan (Machine.h) makes, one after the other in time, and the
// rules a plan must meet. The machine asks for the next window only when it has taken the
// last, so a plan of any length costs the same memory, and no plan (kNone) costs one
// comparison per clock step.
//
//   InterruptionSchedule s(plan);              // plan checked with CheckInterruptionPlan first
//   for (auto w = s.Next(); w; w = s.Next()) ...   // starts strictly increasing, disjoint
//
// Random plans draw from their own generator (SplitMix64), never from the standard
// library's distributions, whose output differs between library implementations: the same
// seed gives the same windows on every machine and with every compiler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Machine/Machine.h"

namespace vemu {

// "" for a plan the machine can act on, else why not (one line, no trailing period).
// kNone: always fine. kFixed: length above 0 and below the period. kRandom: the same, the
// period being the mean spacing. kList: at least one window, each of length above 0,
// sorted by start and disjoint (a window may start where the one before ends). Starts and
// lengths are limited to 10 days, so no sum of them overflows.
std::string CheckInterruptionPlan(const InterruptionPlan& plan);

class InterruptionSchedule {
 public:
  InterruptionSchedule() = default;  // no windows
  // The plan must pass CheckInterruptionPlan (the machine refuses one that does not).
  explicit InterruptionSchedule(const InterruptionPlan& plan);

  // The next window, in order of start; nullopt once a list is used up (fixed and random
  // plans never end).
  std::optional<InterruptionWindow> Next();

  // kRandom: the spacing from one window's start to the next is `length` plus a whole number
  // of picoseconds drawn uniformly from [0, 2 x (period - length)], so the mean spacing is
  // exactly `period` and windows never overlap. The first window starts uniformly in
  // [first, first + 2 x (period - length)].
  // The draw: SplitMix64 seeded with `seed`, the value v in [0, n] taken as the high 64 bits
  // of v64 x (n + 1).
  static std::uint64_t SplitMix64(std::uint64_t& state);

 private:
  InterruptionPlan plan_{};
  std::uint64_t state_ = 0;   // kRandom: the generator
  std::size_t index_ = 0;     // kList: the next window; kFixed: windows made so far
  Picoseconds nextStart_ = 0;
  bool started_ = false;
};

}  // namespace vemu
