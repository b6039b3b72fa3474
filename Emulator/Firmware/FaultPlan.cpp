/*
 * Keeps the rule list and the per-service bits in step: adding a rule sets its service's bit and
 * clearing empties both, because the lookup skips the rules when the bit is unset. Matching does
 * not use a rule up.
 */
#include "Firmware/FaultPlan.h"

namespace vemu {

void FaultPlan::Fail(Service service, unsigned nth, EFI_STATUS status, Outputs outputs) {
  rules_.push_back(Rule{service, nth, PlannedFault{status, outputs}});
  planned_.set(Index(service));
}

bool FaultPlan::Fail(std::string_view service, unsigned nth, EFI_STATUS status, Outputs outputs) {
  const std::optional<Service> row = FindService(service);
  if (!row) return false;
  Fail(*row, nth, status, outputs);
  return true;
}

void FaultPlan::Clear() {
  rules_.clear();
  planned_.reset();
}

std::optional<PlannedFault> FaultPlan::OnCall(Service service, std::uint64_t callNumber) const {
  if (!Planned(service)) return std::nullopt;
  for (const auto& rule : rules_)
    if (rule.service == service && (rule.nth == 0 || rule.nth == callNumber)) return rule.fault;
  return std::nullopt;
}

}  // namespace vemu
