// A platform for the DXE core's tests: the services are called through the tables' function
// pointers, as a driver calls them.
#pragma once

#include <gtest/gtest.h>

#include <Uefi/Uefi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"

namespace vemu::test {

// GUIDs no producer installs.
inline EFI_GUID kGuidA = {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
inline EFI_GUID kGuidB = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
inline EFI_GUID kGuidC = {0xC0C0C0C0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

class CoreTest : public ::testing::Test {
 protected:
  void Boot(const Profile& profile = Profile{}) {
    emu = std::make_unique<Emulator>(profile);
    st = emu->SystemTable();
    bs = st->BootServices;
    rt = st->RuntimeServices;
  }
  void SetUp() override { Boot(); }

  DxeCore& core() { return emu->core(); }
  // The calls of one service, in order.
  std::vector<ServiceCall> CallsOf(const std::string& service) const {
    std::vector<ServiceCall> out;
    for (const auto& c : emu->Calls())
      if (c.service == service) out.push_back(c);
    return out;
  }
  bool LogHas(const std::string& text) const {
    for (const auto& line : emu->BootLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<Emulator> emu;
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_RUNTIME_SERVICES* rt = nullptr;
};

inline bool Below4G(const void* p) { return reinterpret_cast<std::uintptr_t>(p) < 0x100000000ULL; }

}  // namespace vemu::test
