// The DXE core object: its tables, the service gate every service passes, the boot log and
// the token cells that stand for handles, events and registrations.
#include "Firmware/DxeCore.h"

#include <Guids.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "Firmware/AddressText.h"
#include "Firmware/CoreInternal.h"
#include "Firmware/LowMemory.h"
#include "Machine/Machine.h"

namespace vemu {

// Brings the core to life and answers for what every service shares: the firmware tables, the slow
// path of the gate, the token cells and the boot log. The constructor makes the Impl, publishes it
// through the two globals and copies the pointers the inline gate needs, and only then builds
// tables, variables and HOB list. Enter counts a call and hands it to EnterPlanned when the fault
// plan has something for that service. Tables and tokens both draw on InternalPages, whose pages
// stay mapped until the Impl is destroyed.
CoreState* gCoreImpl = nullptr;
DxeCore* DxeCore::current_ = nullptr;
namespace {
constexpr UINT32 kTableRevision = (2u << 16) | 70u;  // UEFI 2.70
constexpr char16_t kFirmwareVendor[] = u"Vantrel DXE emulator";
}  // namespace


std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// The lookup table is built once, on first use. Empty input gives 0, and the ASCII digits
// "123456789" give 0xCBF43926, a handy check after any change here.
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

DxeCore::Impl::Impl(DxeCore& s, Machine& m, const CoreProfile& p, FaultPlan& f)
    : self(s), machine(m), profile(p), faults(f), highArena(HighArena(m)) {}

// The fault context goes first because its lambda holds a raw pointer to this object. After that,
// each range is revoked from the machine before it is unmapped, so the machine never keeps a grant
// to memory that is gone.
DxeCore::Impl::~Impl() {
  machine.SetFaultContext(nullptr);
  for (auto& [address, run] : pageRuns) {
    machine.RevokeMemory(address, run.pages * kPageSize);
    lowmem::Unmap(address, run.pages);
  }
  // Blocks are only revoked here: they are carved out of the pool chunks, which the next loop
  // unmaps whole. The range is the carved capacity, which can exceed the size the caller asked
  // for.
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

// Recording the pages in internalPages is what lets the destructor find them. On failure nothing
// is recorded and the caller gets nullptr.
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
  // The offsets leave room for each table: with 8-byte pointers the system table takes 120 of its
  // 128 bytes, and boot services take 376, ending at 504, below 512. A table that grows needs its
  // successors moved.
  st = reinterpret_cast<EFI_SYSTEM_TABLE*>(page);
  bs = reinterpret_cast<EFI_BOOT_SERVICES*>(page + 128);
  rt = reinterpret_cast<EFI_RUNTIME_SERVICES*>(page + 512);
  auto* vendor = reinterpret_cast<CHAR16*>(page + 1024);
  std::memcpy(vendor, kFirmwareVendor, sizeof kFirmwareVendor);

  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = kTableRevision;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillBootServices(bs);
  // The checksum covers its own field, which must therefore read as zero while it is computed. It
  // also has to follow the filling of the thunks, since a later change to any entry would
  // invalidate it.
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

// Call this after every change to a system table field, or the header checksum no longer matches.
void DxeCore::Impl::UpdateSystemTableCrc() {
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(st, sizeof *st);
}

DxeCore::DxeCore(Machine& machine, const CoreProfile& profile, FaultPlan& faults)
    : impl_(std::make_unique<Impl>(*this, machine, profile, faults)) {
  // These come before anything below that logs or stores a variable. With several cores alive, the
  // newest takes over both globals.
  gCoreImpl = impl_.get();
  current_ = this;
  callLog_ = &impl_->calls;
  faults_ = &faults;
  machine_ = &machine;
  serviceCallCost_ = machine.config().costs.serviceCall;
  // A platform fault names the firmware call the driver made last before it.
  machine.SetFaultContext([impl = impl_.get()]() -> std::string {
    if (impl->calls.empty()) return "";
    // Taken as a copy, at the time of the fault, so the text names the latest call then and not
    // the latest at construction.
    const ServiceCall last = impl->calls.back();
    std::string text = "last firmware call before it: " + std::string(last.service);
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

// An older core destroyed after a newer one was built leaves the newer one's globals alone. When
// the current core goes, the globals become null; an earlier core is not put back. This body runs
// before impl_ is destroyed.
DxeCore::~DxeCore() {
  if (current_ == this) {
    current_ = nullptr;
    gCoreImpl = nullptr;
  }
}


EFI_SYSTEM_TABLE* DxeCore::SystemTable() { return impl_->st; }
EFI_BOOT_SERVICES* DxeCore::BootServices() { return impl_->bs; }
EFI_RUNTIME_SERVICES* DxeCore::RuntimeServices() { return impl_->rt; }
Machine& DxeCore::machine() { return impl_->machine; }

// ---- service gate ----------------------------------------------------------------------------

DxeCore::Call DxeCore::EnterPlanned(Service service, std::uint64_t number) {
  // Enter has already counted this call, so `number` includes it; the first call of a service
  // arrives as 1.
  Impl& m = *impl_;
  std::optional<PlannedFault> planned = m.faults.OnCall(service, number);
  if (planned && Describe(service).canFail == CanFail::No) {
    m.Log(Printf("FaultPlan: %s cannot fail; call %llu goes ahead", std::string(NameOf(service)).c_str(),
                 static_cast<unsigned long long>(number)));
    // Dropping the fault here keeps it out of the injected counts, and the record and the Call
    // then look like those of an ordinary call.
    planned.reset();
  }
  if (planned) {
    ++m.injectedTotal;
    ++injectedCounts_[Index(service)];
  }
  // Read before Append: the size at this point is the index the new record will get.
  const std::uint64_t sequence = m.calls.size();
  CallRecord& record =
      m.calls.Append(service, m.machine.Now(), planned ? planned->status : EFI_SUCCESS, planned.has_value());
  // The hook runs after the record exists but before time is spent, the same order as in Enter.
  // Calls made meanwhile may reuse the record's slot, which is why Call checks Kept() before
  // writing to it.
  if (boundaryHook_ != nullptr) boundaryHook_(boundaryContext_, Boundary{sequence, service, number});
  m.machine.Spend(serviceCallCost_);
  return Call(*this, sequence, &record, planned);
}

const CallLog& DxeCore::Calls() const { return impl_->calls; }
std::uint64_t DxeCore::CallTotal() const { return impl_->calls.size(); }
std::uint64_t DxeCore::InjectedTotal() const { return impl_->injectedTotal; }
std::uint64_t DxeCore::InjectedCount(Service service) const { return injectedCounts_[Index(service)]; }
std::uint64_t DxeCore::CallCount(Service service) const { return callCounts_[Index(service)]; }

std::uint64_t DxeCore::CallCount(std::string_view service) const {
  const std::optional<Service> row = FindService(service);
  return row ? CallCount(*row) : 0;
}

// ---- tokens ------------------------------------------------------------------------------------

void* DxeCore::Impl::NewToken(const char tag[4]) {
  constexpr std::size_t kChunkPages = 16, kCells = kChunkPages * kPageSize / 16;
  // Only the last chunk can have free cells. With 4 KiB pages a chunk holds 16 * 4096 / 16 = 4096
  // of them.
  if (tokenChunks.empty() || tokenChunks.back().second == kCells) {
    auto* chunk = static_cast<std::uint8_t*>(InternalPages(kChunkPages));
    if (chunk == nullptr) return nullptr;
    tokenChunks.emplace_back(chunk, 0);
  }
  auto& [base, used] = tokenChunks.back();
  // Cells are handed out in order: with 3 used, the next lies at base + 48. `used` only grows,
  // which is what keeps an address from being issued twice.
  std::uint8_t* cell = base + 16 * used++;
  // Readable in a memory dump: a tag and a serial number.
  std::memcpy(cell, tag, 4);
  const std::uint64_t serial = ++tokenSerial;
  std::memcpy(cell + 8, &serial, 8);
  return cell;
}

// Gives each distinct GUID one address that stays valid as long as the core. A GUID fills all 16
// bytes of its cell, overwriting the tag and serial. A failed allocation is not remembered, so a
// later call tries again.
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
  // Fractions of a microsecond are cut off, not rounded: 12,345,678 microseconds print as "[
  // 12.345678] ".
  const std::uint64_t micros = time / kPicosecondsPerMicrosecond;
  return Printf("[%3llu.%06llu] ", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
}

void DxeCore::Impl::Log(const std::string& line) {
  // Read once, so the stored entry and the echoed line carry the same time.
  const Picoseconds now = machine.Now();
  log.Append(LogEntry{now, line});
  if (profile.echoBootLog) std::cout << Stamp(now) << line << '\n' << std::flush;
}

void DxeCore::Log(const std::string& line) { impl_->Log(line); }

std::vector<std::string> DxeCore::LogLines() const {
  const auto& log = impl_->log;
  std::vector<std::string> lines;
  // One extra place for the notice about dropped lines.
  lines.reserve(log.size() - log.dropped() + 1);
  bool noted = log.dropped() == 0;
  for (auto it = log.begin(); it != log.end(); ++it) {
    // Sequences count from 0, so the head holds those below headLimit(), and the first kept entry
    // at or past it follows the gap. The notice goes in once, just before that entry and with its
    // time stamp.
    if (!noted && it.sequence() >= log.headLimit()) {
      lines.push_back(Stamp(it->time) + Printf("DXE core: %llu boot log lines dropped here (the first %zu and the last %zu are kept)",
                                             static_cast<unsigned long long>(log.dropped()), log.headLimit(),
                                             log.tailLimit()));
      noted = true;
    }
    lines.push_back(Stamp(it->time) + it->text);
  }
  return lines;
}

const BoundedLog<DxeCore::LogEntry>& DxeCore::LogEntries() const { return impl_->log; }

}  // namespace vemu
