// For tests that boot the real Vantrel.efi on the default platform: the image must be built
// and the ECAM window's physical address free in this process (the image reaches PCI
// configuration space there; AddressSanitizer's shadow takes it). Needs VANTREL_IMAGE_FILE
// and VANTREL_IMAGE_REQUIRED from the test's CMakeLists.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>

inline bool ImageRunnable() {
  std::ifstream in(VANTREL_IMAGE_FILE, std::ios::binary);
  if (!in) return false;
  void* p = mmap(reinterpret_cast<void*>(0x80000000ULL), 1 << 20, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, 1 << 20);
  return p == reinterpret_cast<void*>(0x80000000ULL);
}

#define REQUIRE_IMAGE()                                                          \
  do {                                                                           \
    if (!ImageRunnable()) {                                                      \
      if (VANTREL_IMAGE_REQUIRED) FAIL() << "no runnable " << VANTREL_IMAGE_FILE; \
      GTEST_SKIP() << "Vantrel.efi not built or its ECAM window taken";          \
    }                                                                            \
  } while (0)
