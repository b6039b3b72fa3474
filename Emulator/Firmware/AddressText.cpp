#include "Firmware/AddressText.h"

#include <cstdio>

// The linker marks where the executable's image starts (its ELF header) and where its
// zero-filled data ends. Weak, so an unusual link prints plain numbers instead of failing.
extern "C" {
extern const char __ehdr_start[] __attribute__((weak));
extern const char _end[] __attribute__((weak));
}

namespace vemu {

bool InHostExecutable(std::uint64_t address) {
  const auto start = reinterpret_cast<std::uintptr_t>(__ehdr_start);
  const auto end = reinterpret_cast<std::uintptr_t>(_end);
  return start != 0 && end > start && address >= start && address < end;
}

std::string AddressText(std::uint64_t address, const char* prefix) {
  char text[48];
  if (InHostExecutable(address)) {
    const auto offset = address - reinterpret_cast<std::uintptr_t>(__ehdr_start);
    std::snprintf(text, sizeof text, "host+%s%llX", prefix, static_cast<unsigned long long>(offset));
  } else {
    std::snprintf(text, sizeof text, "%s%llX", prefix, static_cast<unsigned long long>(address));
  }
  return text;
}

}  // namespace vemu
