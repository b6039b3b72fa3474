// Every test runs on the strict bench: a platform fault (Machine/PlatformFault.h) that a
// test did not say it expects fails that test. The shared test main (StrictBenchMain.cpp,
// linked by vantrel_add_test instead of gtest_main) collects the faults of every machine
// the test made and checks them when the test ends, after its fixture is gone.
//
// A test that means to make a fault says which one and why; the fault must then happen
// (at least once), so the expectation itself cannot go stale unnoticed:
//
//   TEST(Timer, ModeThreeCountOfOneIsFlagged) {
//     strict::ExpectPlatformFault(vemu::FaultRule::kPitProgramming, 0x40,
//                                 "programs count 1 in mode 3 on purpose");
//     ...
//   }
//
// RecordedFaults() shows what was collected so far, for tests that look at the details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Machine/PlatformFault.h"

namespace strict {

// This test expects at least one fault of `rule` (at `address`: a memory address, port or
// vector as the rule has it), for the reason given.
void ExpectPlatformFault(vemu::FaultRule rule, std::string why);
void ExpectPlatformFault(vemu::FaultRule rule, std::uint64_t address, std::string why);

// The distinct faults recorded since the test started, in order.
const std::vector<vemu::PlatformFault>& RecordedFaults();

}  // namespace strict
