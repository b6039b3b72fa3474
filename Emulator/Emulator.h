// The DXE emulator as tests, benchmarks, fuzzers and vantrel-emu use it: one platform
// (machine model + firmware services + protocol producers) built from a profile, a driver
// booted on it, and everything it did kept for inspection.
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
#include <optional>
#include <string>
#include <vector>

#include "Image/ImageLoader.h"
#include "Machine/Machine.h"

namespace vemu {

class DxeCore;
class StatusCodeListener;

// A platform profile. The defaults are the built-in default platform: every protocol
// present, power management controller at 0:31:2 with PM base register 0x0501, ECAM at
// 0x80000000, ACPI decoding off, TSC 3 GHz, no DebugMessageConfig variable.
struct Profile {
  std::string name = "default";

  // Protocols the platform produces.
  bool cpuArch = true;
  bool legacy8259 = true;
  bool pcd = true;
  bool statusCode = true;
  bool smmBase2 = true;
  bool smmCommunication = true;
  bool hobList = true;             // HOB list in the configuration table
  bool variableServices = true;    // false: GetVariable answers EFI_NOT_AVAILABLE_YET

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

  // Variable store and HOBs.
  std::optional<std::vector<std::uint8_t>> debugMessageConfig;  // absent by default
  std::optional<std::uint32_t> levelHob;                        // level HOB data
  std::uint16_t levelHobLength = 32;

  // Configuration table entries present before the driver starts.
  std::optional<std::uint64_t> publishedTscFrequency;

  // Boot log to stdout as it happens (vantrel-emu); tests keep it quiet.
  bool echoBootLog = false;
};

// Fail the n-th call (1-based; 0 = every call) of a named firmware service with a status.
// Names are "gBS->LocateProtocol", "gRT->GetVariable", "Cpu->RegisterInterruptHandler",
// "Legacy8259->GetMask", "Pcd->GetPtr", "StatusCode->ReportStatusCode",
// "SmmBase2->InSmm", "SmmCommunication->Communicate", "Smst->SmmAllocatePool", ...
class FaultPlan {
 public:
  void Fail(const std::string& service, unsigned nth, EFI_STATUS status);
  void Clear();
  // Called by every service on entry: the injected status, if any, for this call.
  std::optional<EFI_STATUS> OnCall(const std::string& service, unsigned callNumber) const;

 private:
  struct Rule {
    std::string service;
    unsigned nth;
    EFI_STATUS status;
  };
  std::vector<Rule> rules_;
};

// Every firmware service call the driver made, in order.
struct ServiceCall {
  std::string service;   // as FaultPlan names it
  std::string detail;    // short argument text, e.g. the GUID's name
  EFI_STATUS status;     // what the service returned (0 for VOID services)
  Picoseconds time;
  bool injected;         // the status came from the fault plan
};

// What the DXE core's tick function received.
struct TickRecord {
  Picoseconds trueTime;  // machine time at the call
  std::uint64_t reported;  // the Time argument, 100 ns units
};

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
  const std::vector<TickRecord>& Ticks() const;
  std::uint64_t ReportedTotal() const;  // sum of reported times, 100 ns units

  // Platform events.
  void SignalExitBootServices();
  void InstallDxeSmmReadyToLock();
  void InstallSmmReadyToLock();           // SMM view
  void InstallSmmExitBootServices();      // SMM view
  void InstallSmmLegacyBoot();            // SMM view
  void S3Resume();                        // writes restore-in-place lock boxes back

  // ---- inspection ------------------------------------------------------------------------
  const std::vector<ServiceCall>& Calls() const;
  std::vector<std::string> BootLog() const;  // decoded status code lines and core messages
  std::string SerialOutput() const;          // COM1

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
