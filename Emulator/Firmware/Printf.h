// printf into a std::string, for the emulator's log lines and reports; never truncated.
//
//   Printf("0x%08llX", static_cast<unsigned long long>(address))  // "0x000FA040"
#pragma once

#include <string>

namespace vemu {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vemu
