// What the DXE core model is built from: the parts of a platform profile that its own
// services answer for (HOB list, variable store, the boot log's echo). The platform profile
// (Protocols/Profile.h) extends it with the machine, the chipset and the protocol producers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vemu {

struct CoreProfile {
  bool hobList = true;           // HOB list in the configuration table
  bool variableServices = true;  // false: GetVariable answers EFI_NOT_AVAILABLE_YET

  // Variable store and HOBs.
  std::optional<std::vector<std::uint8_t>> debugMessageConfig;  // absent by default
  std::optional<std::uint32_t> levelHob;                        // level HOB data
  std::uint16_t levelHobLength = 32;

  // Boot log to stdout as it happens (vantrel-emu); tests keep it quiet.
  bool echoBootLog = false;
};

}  // namespace vemu
