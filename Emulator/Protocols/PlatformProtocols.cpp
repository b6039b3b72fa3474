/*
 * Publishes the platform's protocols for one emulator instance and lets tests inspect their state.
 * The constructor registers the instance, fills the PCD store, installs what the profile enables
 * and then routes machine interrupts to Dispatch; the accessors read the same Impl. Two parallel
 * lists of live instances make Current() and ActivePlatform() agree on the newest one. The core
 * and the machine must outlive the object, which keeps references to both.
 */
#include "Protocols/PlatformProtocols.h"

#include <Guids.h>

#include "Protocols/PlatformProtocolsInternal.h"

namespace vemu {

namespace {

// Live instances, most recent last: when the newest goes, the one before it is current
// again (tests may hold two platforms at once).
std::vector<PlatformProtocols*> gLive;
// Matches gLive index for index: both are pushed and erased together, because the destructor finds
// a position in one and uses it for both.
std::vector<PlatformProtocols::Impl*> gLiveImpl;

constexpr EFI_GUID kMmcfgSpace = MMCFG_TOKEN_SPACE_GUID;
constexpr EFI_GUID kKitSpace = MDE_MODULE_PKG_TOKEN_SPACE_GUID;

}  // namespace

PlatformProtocols::Impl* ActivePlatform() { return gLiveImpl.empty() ? nullptr : gLiveImpl.back(); }

PlatformProtocols::Impl::Impl(DxeCore& core, Machine& machine, const Profile& profile)
    : core(core),
      machine(machine),
      profile(profile),
      listener([&core](const std::string& line) { core.Log(line); }),
      pcd([&core](std::size_t pages) { return core.AllocateLowPages(pages); }) {}

PlatformProtocols::PlatformProtocols(DxeCore& core, Machine& machine, const Profile& profile)
    : impl_(std::make_unique<Impl>(core, machine, profile)) {
  gLive.push_back(this);
  gLiveImpl.push_back(impl_.get());
  Impl& p = *impl_;
  // The PCD database exists whether or not the protocol is published, so tests can look at
  // it either way.
  p.PopulatePcd();
  if (profile.statusCode) p.InstallStatusCode();
  if (profile.cpuArch) p.InstallCpuArch();
  if (profile.legacy8259) p.InstallLegacy8259();
  if (profile.pcd) p.InstallPcd();
  // Vectors are dispatched by the CPU protocol; without it, every vector is spurious.
  machine.SetInterruptSink([&p](std::uint8_t vector) { p.Dispatch(vector); });
}

PlatformProtocols::~PlatformProtocols() {
  // The sink's lambda holds a reference to *impl_, so it must be detached before impl_ is
  // destroyed.
  impl_->machine.SetInterruptSink(nullptr);
  // Removal is by position, so instances may go in any order: with A, B and C live, destroying B
  // leaves A and C, and C stays current.
  for (std::size_t i = gLive.size(); i-- > 0;) {
    if (gLive[i] == this) {
      gLive.erase(gLive.begin() + static_cast<std::ptrdiff_t>(i));
      gLiveImpl.erase(gLiveImpl.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

PlatformProtocols* PlatformProtocols::Current() { return gLive.empty() ? nullptr : gLive.back(); }

StatusCodeListener& PlatformProtocols::statusCodes() { return impl_->listener; }
PcdStore& PlatformProtocols::pcd() { return impl_->pcd; }

EFI_CPU_ARCH_PROTOCOL* PlatformProtocols::CpuArch() { return impl_->cpu; }
EFI_LEGACY_8259_PROTOCOL* PlatformProtocols::Legacy8259() { return impl_->legacy8259; }
EFI_PCD_PROTOCOL* PlatformProtocols::Pcd() { return impl_->pcdProtocol; }
EFI_STATUS_CODE_PROTOCOL* PlatformProtocols::StatusCode() { return impl_->statusCode; }

std::vector<std::uint8_t> PlatformProtocols::MmcfgTable() const {
  // The bytes are copied out, so the result does not follow later changes to the token.
  const PcdStore::Token* token = impl_->pcd.Find(kMmcfgSpace, 17);
  if (token == nullptr) return {};
  return std::vector<std::uint8_t>(token->data, token->data + token->size);
}

std::uint64_t PlatformProtocols::S3PrivateDataPtr() const {
  // A missing token and a stored zero both read as 0.
  return impl_->pcd.GetValue(kKitSpace, 0x30000).value_or(0);
}

std::uint64_t PlatformProtocols::S3PrivateSmmDataPtr() const {
  return impl_->pcd.GetValue(kKitSpace, 0x30001).value_or(0);
}

// An 8-bit vector cannot exceed the 256-entry table, so no range check is needed.
EFI_CPU_INTERRUPT_HANDLER PlatformProtocols::InterruptHandler(std::uint8_t vector) const {
  return impl_->handlers[vector];
}

std::uint64_t PlatformProtocols::SpuriousInterrupts(std::uint8_t vector) const {
  return impl_->spurious[vector];
}

std::uint64_t PlatformProtocols::SpuriousInterrupts() const { return impl_->spuriousTotal; }

EFI_8259_MODE PlatformProtocols::Legacy8259Mode() const { return impl_->mode; }

}  // namespace vemu
