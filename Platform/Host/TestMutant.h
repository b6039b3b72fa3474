// Host build only: switches the driver's test mutants (Include/Library/TestMutantLib.h) on
// and off. A mutant stays as set across the platforms a process builds, until switched off;
// no driver code is changed by it, only the branch the driver asks about.
#pragma once

#include <Library/TestMutantLib.h>

#include <optional>
#include <string_view>

namespace vemu {

void SetTestMutant(TEST_MUTANT mutant, bool active);
bool TestMutantIsActive(TEST_MUTANT mutant);
// The mutant with this name ("unguarded-set-timer-period"), if any.
std::optional<TEST_MUTANT> FindTestMutant(std::string_view name);
std::string_view TestMutantName(TEST_MUTANT mutant);

}  // namespace vemu
