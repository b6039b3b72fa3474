// The DXE emulator as tests, benchmarks, fuzzers and vantrel-emu use it: one platform
// (machine model + firmware services + protocol producers) built from a profile, a driver
// booted on it, and everything it did kept for inspection. The facade only composes: the
// profile is the protocols layer's (Protocols/Profile.h), the fault plan, the call log and
// the tick log are the DXE core's (Firmware/).
//
//   vemu::Profile profile;                       // the built-in default platform
//   profile.debugMessageConfig = {...};          // change what a test needs
//   vemu::Emulator emu(profile);
//   emu.faults().Fail("gBS->LocateProtocol", 2, EFI_NOT_FOUND);
//   EFI_STATUS status = emu.BootLinkedDriver();  // the host-linked driver's image entry
//   emu.ConnectTimer();                          // the DXE core registers its tick function
//   emu.Run(10 * vemu::kPicosecondsPerSecond / 1000);
//   for (auto& line : emu.BootLog()) ...
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Image/ImageLoader.h"
#include "Firmware/CallLog.h"
#include "Firmware/FaultPlan.h"
#include "Firmware/TickLog.h"
#include "Machine/Machine.h"
#include "Protocols/Profile.h"

namespace vemu {

class DxeCore;
class StatusCodeListener;

class Emulator {
 public:
  explicit Emulator(const Profile& profile = Profile{});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const Profile& profile() const;
  Machine& machine();
  DxeCore& core();
  FaultPlan& faults();
  StatusCodeListener& statusCodes();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_HANDLE ImageHandle();

  // Calls the host-linked driver's ModuleEntryPoint at TPL_APPLICATION with interrupts on.
  EFI_STATUS BootLinkedDriver();
  // Loads and starts the real Vantrel.efi (Emulator/Image); the status of its entry, or an
  // error if the image could not be loaded (the reason is in the boot log).
  EFI_STATUS BootImage(const std::string& path, const LoadOptions& options = LoadOptions{});
  // The loaded image and its trap, once BootImage has loaded one; nullptr before.
  ImageSession* imageSession();

  // ---- the DXE core's side once the driver is loaded -----------------------------------
  EFI_TIMER_ARCH_PROTOCOL* TimerProtocol();  // first installed instance, or nullptr
  // Registers the core's own tick function through the timer protocol; false without one.
  bool ConnectTimer();
  // Idles (interrupts on, TPL_APPLICATION) for `duration` of virtual time, delivering ticks.
  void Run(Picoseconds duration);
  const TickLog& Ticks() const;  // statistics of every tick, the latest ticks themselves
  std::uint64_t ReportedTotal() const;  // sum of reported times, 100 ns units

  // Platform events.
  void SignalExitBootServices();
  void InstallDxeSmmReadyToLock();
  void InstallSmmReadyToLock();           // SMM view
  void InstallSmmExitBootServices();      // SMM view
  void InstallSmmLegacyBoot();            // SMM view
  // S3 sleep: the PCI functions' registers go back to their power-on values (what the
  // profile's chipset programming gave them), the interrupt flag is cleared; RAM, SMRAM,
  // the 8254 and the 8259 keep their state.
  void S3Sleep();
  void S3Resume();                        // writes restore-in-place lock boxes back

  // ---- inspection ------------------------------------------------------------------------
  const CallLog& Calls() const;  // the boot's calls and the latest; counts: core().CallCount()
  std::vector<std::string> BootLog() const;  // decoded status code lines and core messages
  std::string SerialOutput() const;          // COM1

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
