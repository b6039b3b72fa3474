// The built-in platform profiles of vantrel-emu: the default platform and a few broken on
// purpose, each one thing away from the default. Each is a file of Platforms/, its text
// built into the program (PlatformFile/BuiltInPlatformTexts.h) and read at the first call.
#pragma once

#include <string>
#include <vector>

#include "Emulator.h"

namespace vemu::cli {

struct NamedProfile {
  std::string name;
  std::string description;
  Profile profile;
};

const std::vector<NamedProfile>& BuiltInProfiles();
const NamedProfile* FindProfile(const std::string& name);  // nullptr for a name not built in

}  // namespace vemu::cli
