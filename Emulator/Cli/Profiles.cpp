#include "Cli/Profiles.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "PlatformFile/BuiltInPlatformTexts.h"
#include "PlatformFile/PlatformFile.h"

namespace vemu::cli {

namespace {

// The program's own files: one that does not read is a defect of this build, which the
// tests of the built-in platforms catch before anyone runs it.
NamedProfile Read(const EmbeddedPlatform& embedded) {
  const PlatformRead read = ParsePlatformText(std::string_view(embedded.text, embedded.size),
                                              "Platforms/" + std::string(embedded.name) + ".toml", embedded.name);
  if (!read.platform) {
    std::fprintf(stderr, "vantrel-emu: built-in platform: %s\n", read.error.c_str());
    std::abort();
  }
  return {read.platform->profile.name, read.platform->description, read.platform->profile};
}

}  // namespace

const std::vector<NamedProfile>& BuiltInProfiles() {
  static const std::vector<NamedProfile> profiles = [] {
    std::vector<NamedProfile> all;
    for (std::size_t i = 0; i < kBuiltInPlatformCount; ++i) all.push_back(Read(kBuiltInPlatformTexts[i]));
    return all;
  }();
  return profiles;
}

// A run boots on one platform: only its file is read (the stem is the profile's name).
const NamedProfile* FindProfile(const std::string& name) {
  static std::vector<std::optional<NamedProfile>> read(kBuiltInPlatformCount);
  for (std::size_t i = 0; i < kBuiltInPlatformCount; ++i) {
    if (name != kBuiltInPlatformTexts[i].name) continue;
    if (!read[i]) read[i] = Read(kBuiltInPlatformTexts[i]);
    return &*read[i];
  }
  return nullptr;
}

}  // namespace vemu::cli
