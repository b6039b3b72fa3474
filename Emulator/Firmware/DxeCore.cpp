// The DXE core object: its tables, the service gate every service passes, the boot log and
// the token cells that stand for handles, events and registrations.
#include "Firmware/DxeCore.h"

#include <Guids.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "Firmware/AddressText.h"
#include "Firmware/CoreInternal.h"
#include "Firmware/LowMemory.h"
#include "Machine/Machine.h"

namespace vemu {

CoreState* gCoreImpl = nullptr;
namespace {
DxeCore* gCurrentCore = nullptr;
constexpr UINT32 kTableRevision = (2u << 16) | 70u;  // UEFI 2.70
constexpr char16_t kFirmwareVendor[] = u"Vantrel DXE emulator";
}  // namespace

CoreState& CoreImpl() { return *gCoreImpl; }

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::uint32_t Crc32(const void* data, std::size_t size) {
  // IEEE 802.3, reflected, as the UEFI specification uses for table headers.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// ---- construction -------------------------------------------------------------------------

DxeCore::Impl::Impl(DxeCore& s, Machine& m, const Profile& p, FaultPlan& f)
    : self(s), machine(m), profile(p), faults(f), highArena(HighArena(m)) {}

DxeCore::Impl::~Impl() {
  machine.SetFaultContext(nullptr);
  for (auto& [address, run] : pageRuns) {
    machine.RevokeMemory(address, run.pages * kPageSize);
    lowmem::Unmap(address, run.pages);
  }
  for (auto& [address, block] : poolBlocks) machine.RevokeMemory(address, block.capacity);
  for (auto& [address, pages] : poolChunks) {
    UnpoisonPoolChunk(address, pages * kPageSize);  // the next mapping here starts clean
    lowmem::Unmap(address, pages);
  }
  for (auto& [address, pages] : internalPages) {
    machine.RevokeMemory(address, pages * kPageSize);
    lowmem::Unmap(address, pages);
  }
}

void* DxeCore::Impl::InternalPages(std::size_t pages) {
  auto address = lowmem::MapBelow(kLowMemoryLimit - 1, pages);
  if (!address) {
    Log("DXE core: out of low memory for its own structures");
    return nullptr;
  }
  internalPages.emplace_back(*address, pages);
  machine.GrantMemory(*address, pages * kPageSize, "firmware tables");
  return reinterpret_cast<void*>(*address);
}

void DxeCore::Impl::BuildTables() {
  // One page holds the three tables and the vendor string.
  auto* page = static_cast<std::uint8_t*>(InternalPages(1));
  st = reinterpret_cast<EFI_SYSTEM_TABLE*>(page);
  bs = reinterpret_cast<EFI_BOOT_SERVICES*>(page + 128);
  rt = reinterpret_cast<EFI_RUNTIME_SERVICES*>(page + 512);
  auto* vendor = reinterpret_cast<CHAR16*>(page + 1024);
  std::memcpy(vendor, kFirmwareVendor, sizeof kFirmwareVendor);

  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = kTableRevision;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillBootServices(bs);
  bs->Hdr.CRC32 = 0;
  bs->Hdr.CRC32 = Crc32(bs, sizeof *bs);

  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = kTableRevision;
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  FillRuntimeServices(rt);
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = Crc32(rt, sizeof *rt);

  st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st->Hdr.Revision = kTableRevision;
  st->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x00010000;
  st->RuntimeServices = rt;
  st->BootServices = bs;
  st->NumberOfTableEntries = 0;
  st->ConfigurationTable = nullptr;
  UpdateSystemTableCrc();
}

void DxeCore::Impl::UpdateSystemTableCrc() {
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(st, sizeof *st);
}

DxeCore::DxeCore(Machine& machine, const Profile& profile, FaultPlan& faults)
    : impl_(std::make_unique<Impl>(*this, machine, profile, faults)) {
  gCoreImpl = impl_.get();
  gCurrentCore = this;
  // A platform fault names the firmware call the driver made last before it.
  machine.SetFaultContext([impl = impl_.get()]() -> std::string {
    if (impl->calls.empty()) return "";
    const ServiceCall& last = impl->calls.back();
    std::string text = "last firmware call before it: " + last.service;
    if (!last.detail.empty()) text += " (" + last.detail + ")";
    return text;
  });
  impl_->BuildTables();
  if (profile.debugMessageConfig) {
    const EFI_GUID vendor = DEBUG_MESSAGE_CONFIG_GUID;
    SetVariable(u"DebugMessageConfig", vendor, 0x7 /* NV+BS+RT */, *profile.debugMessageConfig);
  }
  Log(Printf("DXE core: UEFI %u.%u system table at %s, TPL_APPLICATION", kTableRevision >> 16,
             kTableRevision & 0xFFFF, AddressText(impl_->st).c_str()));
  if (profile.hobList) impl_->BuildHobList();
}

DxeCore::~DxeCore() {
  if (gCurrentCore == this) {
    gCurrentCore = nullptr;
    gCoreImpl = nullptr;
  }
}

DxeCore& DxeCore::Current() { return *gCurrentCore; }

EFI_SYSTEM_TABLE* DxeCore::SystemTable() { return impl_->st; }
EFI_BOOT_SERVICES* DxeCore::BootServices() { return impl_->bs; }
EFI_RUNTIME_SERVICES* DxeCore::RuntimeServices() { return impl_->rt; }
Machine& DxeCore::machine() { return impl_->machine; }

// ---- service gate ----------------------------------------------------------------------------

DxeCore::Call DxeCore::Impl::Gate(const std::string& service, bool canFail) {
  const unsigned number = ++callCounts[service];
  ++callTotal;
  std::optional<EFI_STATUS> planned = faults.OnCall(service, number);
  if (planned && !canFail) {
    Log(Printf("FaultPlan: %s cannot fail; call %u goes ahead", service.c_str(), number));
    planned.reset();
  }
  std::size_t index = static_cast<std::size_t>(-1);
  if (calls.size() < kCallLogLimit) {
    index = calls.size();
    calls.push_back(ServiceCall{service, {}, planned.value_or(EFI_SUCCESS), machine.Now(), planned.has_value()});
    if (calls.size() == kCallLogLimit) Log("DXE core: call log full; later calls are counted only");
  }
  // The call costs time with interrupts as they are: a tick can arrive at the boundary.
  machine.Spend(machine.config().costs.serviceCall);
  return Call(self, index, planned.has_value(), planned.value_or(EFI_SUCCESS));
}

DxeCore::Call DxeCore::Enter(const std::string& service) { return impl_->Gate(service, true); }
DxeCore::Call DxeCore::EnterVoid(const std::string& service) { return impl_->Gate(service, false); }

EFI_STATUS DxeCore::Call::Return(EFI_STATUS status) {
  status_ = status;
  auto& calls = core_.impl_->calls;
  if (index_ < calls.size()) calls[index_].status = status;
  return status;
}

void DxeCore::Call::Detail(std::string text) {
  auto& calls = core_.impl_->calls;
  if (index_ < calls.size()) calls[index_].detail = std::move(text);
}

DxeCore::Call::~Call() = default;

const std::vector<ServiceCall>& DxeCore::Calls() const { return impl_->calls; }
std::uint64_t DxeCore::CallTotal() const { return impl_->callTotal; }

unsigned DxeCore::CallCount(const std::string& service) const {
  auto it = impl_->callCounts.find(service);
  return it == impl_->callCounts.end() ? 0 : it->second;
}

// ---- tokens ------------------------------------------------------------------------------------

void* DxeCore::Impl::NewToken(const char tag[4]) {
  constexpr std::size_t kChunkPages = 16, kCells = kChunkPages * kPageSize / 16;
  if (tokenChunks.empty() || tokenChunks.back().second == kCells) {
    auto* chunk = static_cast<std::uint8_t*>(InternalPages(kChunkPages));
    if (chunk == nullptr) return nullptr;
    tokenChunks.emplace_back(chunk, 0);
  }
  auto& [base, used] = tokenChunks.back();
  std::uint8_t* cell = base + 16 * used++;
  // Readable in a memory dump: a tag and a serial number.
  std::memcpy(cell, tag, 4);
  const std::uint64_t serial = ++tokenSerial;
  std::memcpy(cell + 8, &serial, 8);
  return cell;
}

EFI_GUID* DxeCore::Impl::Intern(const EFI_GUID& guid) {
  GuidKey key(guid);
  auto it = internedGuids.find(key);
  if (it != internedGuids.end()) return it->second;
  auto* cell = static_cast<EFI_GUID*>(NewToken("GUID"));
  if (cell == nullptr) return nullptr;
  *cell = guid;
  internedGuids.emplace(key, cell);
  return cell;
}

// ---- boot log ---------------------------------------------------------------------------------

std::string DxeCore::Stamp(Picoseconds time) {
  const std::uint64_t micros = time / kPicosecondsPerMicrosecond;
  return Printf("[%3llu.%06llu] ", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
}

void DxeCore::Impl::Log(const std::string& line) {
  const Picoseconds now = machine.Now();
  log.push_back(LogEntry{now, line});
  logLines.push_back(Stamp(now) + line);
  if (profile.echoBootLog) std::cout << logLines.back() << '\n' << std::flush;
}

void DxeCore::Log(const std::string& line) { impl_->Log(line); }
const std::vector<std::string>& DxeCore::LogLines() const { return impl_->logLines; }
const std::vector<DxeCore::LogEntry>& DxeCore::LogEntries() const { return impl_->log; }

}  // namespace vemu
