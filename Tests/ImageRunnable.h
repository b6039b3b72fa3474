// For tests that boot the real Vantrel.efi: the image must be built, and the platform's
// ECAM window must be free in this process for the CPU trap to map (the image reaches PCI
// configuration space there). Under AddressSanitizer the default window at 0x80000000 is
// shadow memory; ImageProfile() then moves segment 0 to 0x60000000 through the platform's
// MMCFG table, as a platform that decodes ECAM elsewhere publishes it, so the same tests
// run there too. Needs VANTREL_IMAGE_FILE and VANTREL_IMAGE_REQUIRED from the test's
// CMakeLists.
//
//   TEST(X, Y) {
//     REQUIRE_IMAGE();
//     vemu::Emulator emu(ImageProfile());          // or ImageProfile(someProfile)
//     ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "Emulator.h"

namespace imagerun {

constexpr std::uint64_t kDefaultEcamBase = 0x80000000ULL;
// Below AddressSanitizer's shadow (which starts at 0x7FFF8000), clear of the DXE core's
// region and the image's placement, and unused by the default platform.
constexpr std::uint64_t kMovedEcamBase = 0x60000000ULL;

inline bool AddressRangeFree(std::uint64_t base) {
  void* p = mmap(reinterpret_cast<void*>(base), 1 << 20, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, 1 << 20);
  return p == reinterpret_cast<void*>(base);
}

// Where the tests' platform puts its ECAM window: the default when this process can map
// it, else the moved one; 0 when neither is free.
inline std::uint64_t EcamBase() {
  if (AddressRangeFree(kDefaultEcamBase)) return kDefaultEcamBase;
  if (AddressRangeFree(kMovedEcamBase)) return kMovedEcamBase;
  return 0;
}

// `profile` as the image can run it in this process: unchanged where the default window is
// free, otherwise with segment 0 moved (a profile that places its own window keeps it).
inline vemu::Profile ImageProfile(vemu::Profile profile = vemu::Profile{}) {
  const std::uint64_t base = EcamBase();
  if (base != 0 && base != kDefaultEcamBase && profile.machine.ecamBase == kDefaultEcamBase &&
      profile.mmcfgPcdContents.empty()) {
    profile.machine.ecamBase = base;
    profile.mmcfgPcdContents = vemu::MmcfgTable(base, 8);
  }
  return profile;
}

inline bool ImageBuilt() {
  std::ifstream in(VANTREL_IMAGE_FILE, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace imagerun

using imagerun::ImageProfile;

// The image is part of every build that makes it (VANTREL_IMAGE_REQUIRED): then a missing
// image fails the test. Only where no ECAM window at all can be mapped does a test skip,
// and it says why.
#define REQUIRE_IMAGE()                                                                          \
  do {                                                                                           \
    if (!imagerun::ImageBuilt()) {                                                               \
      if (VANTREL_IMAGE_REQUIRED) FAIL() << "no image at " << VANTREL_IMAGE_FILE;                \
      GTEST_SKIP() << "Vantrel.efi not built in this configuration";                             \
    }                                                                                            \
    if (imagerun::EcamBase() == 0) {                                                             \
      GTEST_SKIP() << "neither 0x80000000 nor 0x60000000 is free for the ECAM window here";      \
    }                                                                                            \
  } while (0)
