// Deliberately wrong drivers, for the sweep's own bite tests: each oracle of the sweep must
// fail a driver that breaks what it checks. Only the test build of the sweep
// (vantrel-sweep-mutants, Mutants.cpp) has any; it takes --mutant NAME and selects one at
// run time for every run it makes. vantrel-sweep (NoMutants.cpp) and Vantrel.efi have none.
#pragma once

#include <span>
#include <string_view>

namespace sweep {

struct Mutant {
  const char* name;
  const char* what;
};

std::span<const Mutant> Mutants();
// False for a name that is none of Mutants().
bool SelectMutant(std::string_view name);

}  // namespace sweep
