// vantrel-sweep sweeps the driver as it is: no mutant, no --mutant option.
#include "Mutants.h"

namespace sweep {

std::span<const Mutant> Mutants() { return {}; }
bool SelectMutant(std::string_view) { return false; }

}  // namespace sweep
