// Wrong register program parsers for fuzz_register_program's bite tests.
#include <cstring>

#include "Cli/RegisterProgram.h"

// Sets one global from an exact, case-sensitive name, so selecting a second known name replaces
// the first.
bool SelectMutant(const char* name) {
  using vemu::cli::RegisterProgramParserMutant;
  if (std::strcmp(name, "values-unchecked") == 0) {
    vemu::cli::gRegisterProgramParserMutant = RegisterProgramParserMutant::kValuesUnchecked;
    return true;
  }
  if (std::strcmp(name, "errors-on-line-zero") == 0) {
    vemu::cli::gRegisterProgramParserMutant = RegisterProgramParserMutant::kErrorsOnLineZero;
    return true;
  }
  // An unknown name leaves the global untouched, and the bite runner's main then prints its usage
  // and returns 2.
  return false;
}
