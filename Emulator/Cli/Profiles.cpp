#include "Cli/Profiles.h"

#include <cstdio>
#include <cstdlib>

#include "PlatformFile/BuiltInPlatformTexts.h"
#include "PlatformFile/PlatformFile.h"

namespace vemu::cli {

namespace {

// The program's own files: one that does not read is a defect of this build, which the
// tests of the built-in platforms catch before anyone runs it.
std::vector<NamedProfile> ReadAll() {
  std::vector<NamedProfile> all;
  for (std::size_t i = 0; i < kBuiltInPlatformCount; ++i) {
    const EmbeddedPlatform& embedded = kBuiltInPlatformTexts[i];
    const PlatformRead read = ParsePlatformText(std::string_view(embedded.text, embedded.size),
                                                "Platforms/" + std::string(embedded.name) + ".toml", embedded.name);
    if (!read.platform) {
      std::fprintf(stderr, "vantrel-emu: built-in platform: %s\n", read.error.c_str());
      std::abort();
    }
    all.push_back({read.platform->profile.name, read.platform->description, read.platform->profile});
  }
  return all;
}

}  // namespace

const std::vector<NamedProfile>& BuiltInProfiles() {
  static const std::vector<NamedProfile> profiles = ReadAll();
  return profiles;
}

}  // namespace vemu::cli
