// Deliberately wrong boot script decoders for fuzz_boot_script_decode's bite tests.
#include <cstring>

#include "BootScript/BootScriptDecoder.h"

bool SelectMutant(const char* name) {
  if (std::strcmp(name, "length-byte-unchecked") == 0) {
    bootscript::SetTestMutant(bootscript::TestMutant::kLengthByteUnchecked);
    return true;
  }
  return false;
}
