// The protocol producers of the simulated platform (CPU Arch, Legacy 8259, PI PCD, status
// code). The SMM producers are in SmmPlatform.h.
#pragma once

#include <memory>

#include "Emulator.h"

namespace vemu {

class DxeCore;
class Machine;

class PlatformProtocols {
 public:
  // Installs every protocol the profile asks for into the core's handle database.
  PlatformProtocols(DxeCore& core, Machine& machine, const Profile& profile);
  ~PlatformProtocols();
  StatusCodeListener& statusCodes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
