// How the boot log and the report show an address, so that two runs print the same text.
// Platform memory (the pages below 4 GiB, a loaded image) prints as the number it is. The
// host-linked driver is part of the emulator's own executable, which the host places
// somewhere else on every run: an address inside that executable prints as its offset there,
// "host+" and the offset, the same on every run of one build.
//
//   AddressText(0x3FFEBAD0)             "3FFEBAD0"
//   AddressText(&mTimerProtocol, "0x")  "host+0x2E7330"
#pragma once

#include <cstdint>
#include <string>

namespace vemu {

std::string AddressText(std::uint64_t address, const char* prefix = "");
inline std::string AddressText(const void* address, const char* prefix = "") {
  return AddressText(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)), prefix);
}

// True for an address inside the emulator's executable (code, data or zero-filled data).
bool InHostExecutable(std::uint64_t address);

}  // namespace vemu
