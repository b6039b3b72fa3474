// Field-wise comparison of two platform profiles: the names of the fields that differ, so a
// test says which one a reader got wrong. Every field of Profile, CoreProfile and
// MachineConfig is compared here, once; a field added to them belongs here too (and in the
// platform file's reader, writer and Platforms/README.md).
#pragma once

#include <string>
#include <vector>

#include "Protocols/Profile.h"

namespace platformtest {

std::vector<std::string> ProfileDifferences(const vemu::Profile& a, const vemu::Profile& b);

}  // namespace platformtest
