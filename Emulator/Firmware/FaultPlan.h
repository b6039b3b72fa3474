// Faults planned for the service gate: fail the n-th call (1-based; 0 = every call) of a
// firmware service with a status, optionally poisoning the call's outputs the way a lying
// firmware might (junk in every output parameter before the error is returned). Services
// are the rows of Firmware/Services.h; the gate asks the plan on every call by row index.
//
//   FaultPlan plan;
//   plan.Fail("gBS->LocateProtocol", 2, EFI_NOT_FOUND);
//   plan.Fail(Service::Legacy8259GetMask, 1, EFI_DEVICE_ERROR, Outputs::Poisoned);
#pragma once

#include <Uefi/Uefi.h>

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Firmware/Services.h"

namespace vemu {

// What a failed call leaves in its output parameters.
enum class Outputs : std::uint8_t {
  Kept,      // untouched, as a well-behaved firmware leaves them
  Poisoned,  // every output parameter filled with kPoisonByte
};

// The junk a poisoned failure writes: a non-canonical address as a pointer, an absurd size
// or count, a BOOLEAN that is neither TRUE nor FALSE; easy to spot in a dump.
constexpr std::uint8_t kPoisonByte = 0xAF;

struct PlannedFault {
  EFI_STATUS status = EFI_SUCCESS;
  Outputs outputs = Outputs::Kept;
};

class FaultPlan {
 public:
  void Fail(Service service, unsigned nth, EFI_STATUS status, Outputs outputs = Outputs::Kept);
  // By the service's name in the table; false (and nothing planned) for an unknown name.
  bool Fail(std::string_view service, unsigned nth, EFI_STATUS status, Outputs outputs = Outputs::Kept);
  void Clear();

  // Whether any rule names the service: the gate's cheap test on every call.
  bool Planned(Service service) const { return planned_[Index(service)]; }
  // The fault for this call of the service, if any (the first rule that matches decides).
  std::optional<PlannedFault> OnCall(Service service, std::uint64_t callNumber) const;

 private:
  struct Rule {
    Service service;
    unsigned nth;
    PlannedFault fault;
  };
  std::vector<Rule> rules_;
  std::bitset<kServiceCount> planned_;
};

}  // namespace vemu
