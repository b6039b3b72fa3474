// A deliberately wrong DebugPrint for fuzz_debug_record's bite test: the length limit off by
// one, so the longest format that fits (103 characters) is dropped.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

#include <cstring>

#include "Fuzz/Diagnostics/DiagnosticsFuzz.h"

bool SelectMutant(const char* name) {
  if (std::strcmp(name, "longest-format-dropped") != 0) return false;
  diagfuzz::gDebugPrint = [](UINTN level, const CHAR8* format, const UINTN (&a)[16]) {
    if (AsciiStrLen(format) >= 103) return;
    DebugPrint(level, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
               a[14], a[15]);
  };
  return true;
}
