// The text of every file of Platforms/, embedded when the program is built (CMake generates
// the definition from the files), so vantrel-emu never reads the source tree at run time.
#pragma once

#include <cstddef>

namespace vemu {

struct EmbeddedPlatform {
  const char* name;  // the file's stem: the profile name
  const char* text;  // the whole file
  std::size_t size;
};

// In the order --list-profiles shows them, "default" first.
extern const EmbeddedPlatform kBuiltInPlatformTexts[];
extern const std::size_t kBuiltInPlatformCount;

}  // namespace vemu
