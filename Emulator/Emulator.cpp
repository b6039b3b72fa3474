// The emulator facade: a platform built from a profile (machine, chipset set-up, DXE core,
// protocol producers, SMM side), a driver booted on it, the DXE core's side of the timer
// protocol afterwards, and everything kept for inspection.
#include "Emulator.h"

#include <Guids.h>
#include <Library/UefiDriverEntryPoint.h>

#include <algorithm>

#include "Firmware/AddressText.h"
#include "Firmware/DxeCore.h"
#include "Image/CpuTrap.h"
#include "Image/ImageLoader.h"
#include "Machine/AcpiPmTimer.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/Port81.h"
#include "Machine/Uart16550.h"
#include "Platform/Host/DriverState.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SmmPlatform.h"
#include "Protocols/StatusCodeListener.h"

namespace vemu {

// ---- Emulator ----------------------------------------------------------------------------------

namespace {
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kTimerArchGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
const EFI_GUID kTscFrequencyGuid = TSC_FREQUENCY_TABLE_GUID;
const EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
const EFI_GUID kDxeSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_HANDLE kNoHandle = nullptr;
}  // namespace

struct Emulator::Impl {
  explicit Impl(const Profile& p) : profile(p), machine(p.machine) {}

  Profile profile;
  FaultPlan faults;
  Machine machine;  // first in, last out: everything below refers to it
  std::unique_ptr<DxeCore> core;
  std::unique_ptr<PlatformProtocols> protocols;
  std::unique_ptr<SmmPlatform> smm;
  std::unique_ptr<ImageSession> session;  // the real image, when booted
  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  bool booted = false;

  void SetUpChipset();
  EFI_HANDLE MakeImageHandle(void* base, std::uint64_t size);
};

void Emulator::Impl::SetUpChipset() {
  auto& pci = machine.pci();
  pci.AddFunction(0, 0, 0, 0x8086, 0x0000);  // host bridge
  // LPC bridge: the ACPI base and its decode enable, as the TSC calibration reads them.
  pci.AddFunction(0, 31, 0, 0x8086, 0x0000);
  pci.Write(0, 31, 0, 0x40, 2, profile.lpcAcpiBase);
  pci.Write(0, 31, 0, 0x44, 1, profile.acpiDecodeEnabled ? 0x80 : 0x00);
  // Power management controller: its base register places the PM timer.
  if (profile.pmcVendorId != 0xFFFF) {
    pci.AddFunction(0, 31, 2, profile.pmcVendorId, 0x0000);
    pci.Write(0, 31, 2, 0x40, 2, profile.pmBaseRegister);
  }
  machine.pmTimer().SetStartCount(profile.pmTimerStart);
  machine.port81().Set(profile.port81);
  // What the chipset holds now is what it comes back with after a power loss (S3Sleep).
  pci.KeepPowerOnState();
}

// One image handle per platform; booting fills in where the image is.
EFI_HANDLE Emulator::Impl::MakeImageHandle(void* base, std::uint64_t size) {
  if (loadedImage == nullptr) {
    loadedImage = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(core->AllocateLowPool(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
    if (loadedImage == nullptr) return nullptr;
    *loadedImage = EFI_LOADED_IMAGE_PROTOCOL{};
    loadedImage->Revision = 0x1000;
    loadedImage->SystemTable = core->SystemTable();
    loadedImage->ImageCodeType = EfiBootServicesCode;
    loadedImage->ImageDataType = EfiBootServicesData;
    loadedImage->Unload = nullptr;
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(core->InstallProtocol(&handle, kLoadedImageGuid, loadedImage))) return nullptr;
    imageHandle = handle;
  }
  loadedImage->ImageBase = base;
  loadedImage->ImageSize = size;
  return imageHandle;
}

Emulator::Emulator(const Profile& profile) : impl_(std::make_unique<Impl>(profile)) {
  // A new platform loads the host-linked driver afresh, as firmware loads each module.
  ResetDriverState();
  Impl& m = *impl_;
  m.SetUpChipset();
  m.core = std::make_unique<DxeCore>(m.machine, m.profile, m.faults);
  m.core->Log("Platform \"" + m.profile.name + "\": " + std::to_string(m.profile.machine.tscHz) + " Hz TSC, ECAM at 0x" +
              [&] {
                char text[20];
                std::snprintf(text, sizeof text, "%llX", (unsigned long long)m.profile.machine.ecamBase);
                return std::string(text);
              }());
  m.protocols = std::make_unique<PlatformProtocols>(*m.core, m.machine, m.profile);
  if (m.profile.smmBase2 || m.profile.smmCommunication)
    m.smm = std::make_unique<SmmPlatform>(*m.core, m.machine, m.profile);
  if (m.profile.publishedTscFrequency) {
    auto* cell = static_cast<std::uint64_t*>(m.core->AllocateLowPool(sizeof(std::uint64_t)));
    if (cell != nullptr) {
      *cell = *m.profile.publishedTscFrequency;
      m.core->InstallConfigurationTable(kTscFrequencyGuid, cell);
    }
  }
}

Emulator::~Emulator() = default;

const Profile& Emulator::profile() const { return impl_->profile; }
Machine& Emulator::machine() { return impl_->machine; }
DxeCore& Emulator::core() { return *impl_->core; }
FaultPlan& Emulator::faults() { return impl_->faults; }

StatusCodeListener& Emulator::statusCodes() { return impl_->protocols->statusCodes(); }

EFI_SYSTEM_TABLE* Emulator::SystemTable() { return impl_->core->SystemTable(); }
EFI_HANDLE Emulator::ImageHandle() {
  // Made on first use, so that a boot log shows it after the "Loading driver" line; tests
  // that run library constructors without booting get the same handle.
  if (impl_->imageHandle == nullptr) impl_->MakeImageHandle(nullptr, 0);
  return impl_->imageHandle;
}

namespace {
std::string HexAddress(const void* p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%010llX", (unsigned long long)reinterpret_cast<std::uintptr_t>(p));
  return text;
}
}  // namespace

EFI_STATUS Emulator::BootLinkedDriver() {
  Impl& m = *impl_;
  DxeCore& core = *m.core;
  if (m.booted) {
    core.Log("Loading driver Vantrel: a driver is already loaded on this platform");
    return EFI_ALREADY_STARTED;
  }
  m.booted = true;
  core.Log("Loading driver Vantrel (host-linked) EntryPoint=" +
           AddressText(reinterpret_cast<const void*>(&ModuleEntryPoint), "0x"));
  EFI_HANDLE handle = m.MakeImageHandle(reinterpret_cast<void*>(&ModuleEntryPoint), 0);
  if (handle == nullptr) {
    core.Log("Loading driver Vantrel: no image handle, Out of Resources");
    return EFI_OUT_OF_RESOURCES;
  }
  // The dispatcher starts a driver at TPL_APPLICATION with interrupts enabled.
  if (core.CurrentTpl() != TPL_APPLICATION) core.Log("Loading driver Vantrel: TPL is not TPL_APPLICATION");
  m.machine.EnableInterrupts();
  const EFI_STATUS status = ModuleEntryPoint(handle, core.SystemTable());
  core.Log("Driver Vantrel entry returned " + StatusText(status));
  return status;
}

namespace {
// For crash reports of the image: the service the driver called last. No allocation: it
// runs on the way down.
const char* LastCallName(void* core) {
  const auto& calls = static_cast<const DxeCore*>(core)->Calls();
  const CallRecord* last = calls.empty() ? nullptr : calls.Find(calls.size() - 1);
  // The table's names are string literals, so the view ends in a NUL.
  return last == nullptr ? nullptr : NameOf(last->service).data();
}
}  // namespace

EFI_STATUS Emulator::BootImage(const std::string& path, const LoadOptions& options) {
  Impl& m = *impl_;
  DxeCore& core = *m.core;
  if (m.booted) {
    core.Log("Loading driver " + path + ": a driver is already loaded on this platform");
    return EFI_ALREADY_STARTED;
  }
  m.booted = true;
  std::string error;
  auto image = LoadImageFile(path, &error, options);
  if (!image) {
    core.Log("Loading driver " + path + " failed: " + error);
    return EFI_LOAD_ERROR;
  }
  const void* base = reinterpret_cast<const void*>(image->base());
  const std::uint64_t size = image->size();
  core.Log("Loading driver at " + HexAddress(base) + " EntryPoint=" +
           HexAddress(reinterpret_cast<const void*>(image->base() + image->entryRva())) + " Vantrel.efi");
  m.session = std::make_unique<ImageSession>(m.machine, std::move(image));
  if (!m.session->trap().ecamMapped()) {
    // The image's configuration accesses would read and write whatever holds the window's
    // addresses in this process (AddressSanitizer's shadow memory at the default base).
    m.session.reset();
    core.Log("Loading driver " + path + " failed: the platform's ECAM window at " +
             HexAddress(reinterpret_cast<const void*>(m.machine.config().ecamBase)) +
             " cannot be mapped in this process (under AddressSanitizer its shadow memory is there), so the "
             "image's PCI configuration accesses would not reach the machine; move the window "
             "(vantrel-emu --ecam-base 0x60000000)");
    return EFI_LOAD_ERROR;
  }
  m.session->trap().SetLastCall(LastCallName, &core);
  // The loaded image is memory the driver was given: its code and data.
  m.machine.GrantMemory(reinterpret_cast<std::uint64_t>(base), size, "Vantrel.efi image");
  EFI_HANDLE handle = m.MakeImageHandle(const_cast<void*>(base), size);
  if (handle == nullptr) {
    core.Log("Loading driver Vantrel.efi: no image handle, Out of Resources");
    return EFI_OUT_OF_RESOURCES;
  }
  if (core.CurrentTpl() != TPL_APPLICATION) core.Log("Loading driver Vantrel.efi: TPL is not TPL_APPLICATION");
  m.machine.EnableInterrupts();
  core.SetGuestCode(true);
  const EFI_STATUS status = m.session->Start(handle, core.SystemTable());
  core.LeaveGuestCode();
  core.Log("Driver Vantrel.efi entry returned " + StatusText(status));
  return status;
}

ImageSession* Emulator::imageSession() { return impl_->session.get(); }

EFI_TIMER_ARCH_PROTOCOL* Emulator::TimerProtocol() {
  return static_cast<EFI_TIMER_ARCH_PROTOCOL*>(impl_->core->FindProtocol(kTimerArchGuid));
}

bool Emulator::ConnectTimer() {
  DxeCore& core = *impl_->core;
  EFI_TIMER_ARCH_PROTOCOL* timer = TimerProtocol();
  if (timer == nullptr) {
    core.Log("DXE core: no EFI_TIMER_ARCH_PROTOCOL installed; timer events will not run");
    return false;
  }
  const EFI_STATUS status = timer->RegisterHandler(timer, core.TickFunction());
  core.LeaveGuestCode();
  if (EFI_ERROR(status)) {
    core.Log("DXE core: Timer->RegisterHandler failed, " + StatusText(status));
    return false;
  }
  core.Log("DXE core: tick function registered with EFI_TIMER_ARCH_PROTOCOL");
  return true;
}

void Emulator::Run(Picoseconds duration) {
  Machine& machine = impl_->machine;
  DxeCore& core = *impl_->core;
  if (core.CurrentTpl() != TPL_APPLICATION)
    core.Log("Run: TPL is " + std::to_string(core.CurrentTpl()) + ", not TPL_APPLICATION");
  const Picoseconds deadline = machine.Now() + duration;
  while (machine.Now() < deadline) {
    machine.EnableInterrupts();  // the idle loop runs with interrupts on
    machine.IdleUntil(deadline);
  }
}

const TickLog& Emulator::Ticks() const { return impl_->core->Ticks(); }
std::uint64_t Emulator::ReportedTotal() const { return impl_->core->ReportedTotal(); }

void Emulator::SignalExitBootServices() {
  impl_->core->Log("ExitBootServices: signalling EFI_EVENT_GROUP_EXIT_BOOT_SERVICES");
  impl_->core->SignalEventGroup(kExitBootServicesGroup);
}

void Emulator::InstallDxeSmmReadyToLock() {
  EFI_HANDLE handle = kNoHandle;
  impl_->core->InstallProtocol(&handle, kDxeSmmReadyToLockGuid, nullptr);
}

namespace {
void NoSmm(DxeCore& core, const char* what) {
  core.Log(std::string(what) + ": the platform has no SMM side (profile without SMM Base2 and communication)");
}
}  // namespace

void Emulator::InstallSmmReadyToLock() {
  if (impl_->smm) {
    impl_->smm->InstallSmmReadyToLock();
  } else {
    NoSmm(*impl_->core, "SMM ready-to-lock");
  }
}

void Emulator::InstallSmmExitBootServices() {
  if (impl_->smm) {
    impl_->smm->InstallSmmExitBootServices();
  } else {
    NoSmm(*impl_->core, "SMM exit-boot-services");
  }
}

void Emulator::InstallSmmLegacyBoot() {
  if (impl_->smm) {
    impl_->smm->InstallSmmLegacyBoot();
  } else {
    NoSmm(*impl_->core, "SMM legacy boot");
  }
}

void Emulator::S3Sleep() {
  impl_->core->Log("S3 sleep: the chipset loses power; PCI functions back to their power-on registers, RAM and "
                   "SMRAM keep their contents");
  // The processor comes back from S3 with interrupts off; nothing turns them on again here.
  impl_->machine.DisableInterrupts();
  impl_->machine.pci().PowerLoss();
}

void Emulator::S3Resume() {
  if (impl_->smm) {
    impl_->smm->S3Resume();
  } else {
    NoSmm(*impl_->core, "S3 resume");
  }
}

const CallLog& Emulator::Calls() const { return impl_->core->Calls(); }

std::vector<std::string> Emulator::BootLog() const {
  // Status code lines reach the core's log through the listener's sink, so the core's log
  // is already the whole boot log in time order.
  return impl_->core->LogLines();
}

std::string Emulator::SerialOutput() const { return impl_->machine.com1().Output(); }

}  // namespace vemu
