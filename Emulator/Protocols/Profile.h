// A platform profile: everything a platform is built from. The defaults are the built-in
// default platform: every protocol present, power management controller at 0:31:2 with PM
// base register 0x0501, ECAM at 0x80000000, ACPI decoding off, TSC 3 GHz, no
// DebugMessageConfig variable.
//
// The DXE core's own part is CoreProfile (Firmware/CoreProfile.h), the machine's is
// MachineConfig (Machine/Machine.h); the protocol producers of this layer read the rest, and
// the facade (Emulator.h) composes the platform from the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/CoreProfile.h"
#include "Machine/Machine.h"

namespace vemu {

struct Profile : CoreProfile {
  std::string name = "default";

  // Protocols the platform produces.
  bool cpuArch = true;
  bool legacy8259 = true;
  bool pcd = true;
  bool statusCode = true;
  bool smmBase2 = true;
  bool smmCommunication = true;

  // SMM Base2 view given to the driver: false = DXE view (InSmm FALSE, GetSmstLocation
  // refused), true = SMM view (InSmm TRUE, an SMM system table).
  bool smmView = false;

  // Chipset.
  MachineConfig machine{};
  std::uint16_t pmcVendorId = 0x8086;   // 0xFFFF: no function at 0:31:2
  std::uint16_t pmBaseRegister = 0x0501;
  bool acpiDecodeEnabled = false;       // LPC 0:31:0 register 0x44 bit 7
  std::uint16_t lpcAcpiBase = 0x0000;   // LPC 0:31:0 register 0x40
  std::uint8_t irq0Vector = 0x68;
  std::uint32_t pmTimerStart = 0;       // initial 24-bit PM timer count (to place wraps)
  std::uint8_t port81 = 0x00;           // trace control byte

  // PCD database.
  std::size_t mmcfgPcdSize = 256;                 // token 17 buffer, zero-filled
  std::vector<std::uint8_t> mmcfgPcdContents;     // copied to the start of that buffer
  std::uint64_t s3PrivateDataPtr = 0;             // token 0x30000
  std::uint64_t s3PrivateSmmDataPtr = 0;          // token 0x30001

  // Configuration table entries present before the driver starts.
  std::optional<std::uint64_t> publishedTscFrequency;
};

// An MMCFG table as a platform's earlier module leaves it in PcdMmcfgTable (token 17):
// `segments` segments (1 to 16), each for buses 0-255, segment 0's enhanced configuration
// space at `segment0Base`, the others at 0.
std::vector<std::uint8_t> MmcfgTable(std::uint64_t segment0Base, unsigned segments);

}  // namespace vemu
