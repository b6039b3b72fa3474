// Deliberately wrong boot script library pieces for fuzz_boot_script_record's bite tests.
#include <cstring>

#include "Platform/Host/TestMutant.h"

bool SelectMutant(const char* name) {
  if (std::strcmp(name, "smm-copy-outside-smm") == 0) {
    vemu::SetTestMutant(TestMutantSmmCopyOutsideSmm, true);
    return true;
  }
  return false;
}
