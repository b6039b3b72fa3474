// A platform with its protocol producers and nothing booted: tests call the protocol
// members the way a driver would, through the installed tables.
#pragma once

#include <gtest/gtest.h>

#include <Uefi/Uefi.h>

#include <string>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"
#include "Protocols/PlatformProtocols.h"

namespace protocoltest {

struct PlatformFixture : ::testing::Test {
  explicit PlatformFixture(vemu::Profile profile = vemu::Profile{}) : emu(profile) {}

  vemu::Emulator emu;
  vemu::PlatformProtocols& platform() { return *vemu::PlatformProtocols::Current(); }
  vemu::Pic8259Pair& pic() { return emu.machine().pic(); }

  std::size_t LogLinesWith(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : emu.BootLog()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

}  // namespace protocoltest
