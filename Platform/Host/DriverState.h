// Host build only: the host-linked driver is one module in a process that may boot many
// platforms one after another (a test binary run whole, a fuzz target, a benchmark). Firmware
// loads a fresh copy of the module every time; here the emulator calls ResetDriverState()
// when it builds a platform, so each one meets the driver's globals and its libraries' state
// (PCD protocol, debug level, boot script pointers, ...) as they were at load.
//
// Every driver global is constant-initialised, so its load-time bytes are its whole initial
// state: they are copied once before main and written back by each reset.
#pragma once

#include <cstddef>

namespace vemu {

void ResetDriverState();

// The bytes a reset covers (data and zero-initialised parts together); 0 if the process
// links no driver globals.
std::size_t DriverStateBytes();

}  // namespace vemu
