// The switches behind TEST_MUTANT(...) in the host build. Kept outside the driver's
// sections, so building a platform (which puts the driver's globals back as loaded) leaves
// them as a test set them.
#include "TestMutant.h"

#include <array>

BOOLEAN gTestMutantActive[TestMutantCount] = {};

namespace {
constexpr std::array<std::string_view, TestMutantCount> kNames = {
    "unguarded-set-timer-period", "set-timer-period-leaves-interrupts-off", "soft-tick-reports-period",
    "tick-without-eoi", "unmask-before-hook", "records-long-period-asked",
    "smm-copy-outside-smm", "ready-to-lock-leaves-table-open"};
}  // namespace

void vemu::SetTestMutant(TEST_MUTANT mutant, bool active) {
  if (mutant < TestMutantCount) gTestMutantActive[mutant] = active ? TRUE : FALSE;
}

bool vemu::TestMutantIsActive(TEST_MUTANT mutant) {
  return mutant < TestMutantCount && gTestMutantActive[mutant] != FALSE;
}

std::optional<TEST_MUTANT> vemu::FindTestMutant(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<TEST_MUTANT>(i);
  return std::nullopt;
}

std::string_view vemu::TestMutantName(TEST_MUTANT mutant) {
  return mutant < TestMutantCount ? kNames[mutant] : std::string_view{};
}
