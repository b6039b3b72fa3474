// The DXE core model: system table, boot and runtime services, handle and protocol
// database, events and TPL, memory, configuration table, HOB list and variable store.
// Every service, and every member of the protocols the emulator produces, passes the
// service gate: it costs virtual time, is counted and logged, and may fail by plan.
//
//   EFI_STATUS EFIAPI MyGetMask(...) {
//     auto call = Core().Enter("Legacy8259->GetMask");
//     if (call.Injected()) return call.Status();
//     ...
//     return call.Return(EFI_SUCCESS);
//   }
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator.h"

namespace vemu {

class Machine;

class DxeCore {
 public:
  DxeCore(Machine& machine, const Profile& profile, FaultPlan& faults);
  ~DxeCore();

  // The core of the running emulator (protocol producers reach it from EFIAPI thunks).
  static DxeCore& Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  Machine& machine();

  // ---- service gate ------------------------------------------------------------------------
  class Call {
   public:
    bool Injected() const { return injected_; }
    EFI_STATUS Status() const { return status_; }
    EFI_STATUS Return(EFI_STATUS status);  // records the result; returns it
    void Detail(std::string text);         // argument summary for the call log
    ~Call();
   private:
    friend class DxeCore;
    Call(DxeCore& core, std::size_t index, bool injected, EFI_STATUS status)
        : core_(core), index_(index), injected_(injected), status_(status) {}
    DxeCore& core_;
    std::size_t index_;
    bool injected_;
    EFI_STATUS status_;
  };
  Call Enter(const std::string& service);
  // For services that cannot fail (VOID results, RaiseTPL): a planned fault is logged and
  // the call goes ahead.
  Call EnterVoid(const std::string& service);
  const std::vector<ServiceCall>& Calls() const;
  unsigned CallCount(const std::string& service) const;
  // Every call made, also those past the limit of Calls() (which keeps the first million).
  std::uint64_t CallTotal() const;

  // ---- handle database (also what protocol producers use to publish) ------------------------
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);  // no gate
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void* FindProtocol(const EFI_GUID& guid) const;  // first installed interface, or nullptr
  std::vector<std::pair<EFI_HANDLE, void*>> Protocols(const EFI_GUID& guid) const;
  EFI_HANDLE NewHandle();

  // ---- TPL and events ---------------------------------------------------------------------------
  EFI_TPL CurrentTpl() const;
  void SignalEventGroup(const EFI_GUID& group);

  // ---- the core's tick function (what it registers with the timer protocol) -------------------
  // Records a TickRecord, advances the core's system time by Time and signals due timer events.
  EFI_TIMER_NOTIFY TickFunction() const;
  const std::vector<TickRecord>& Ticks() const;
  std::uint64_t ReportedTotal() const;  // sum of the Time arguments, 100 ns units

  // ---- memory -----------------------------------------------------------------------------------
  // Bytes and pages the driver holds, by memory type (leak accounting).
  std::uint64_t PoolBytesOutstanding() const;
  std::uint64_t PagesOutstanding() const;
  std::uint64_t PoolBytesOutstanding(EFI_MEMORY_TYPE type) const;
  std::uint64_t PagesOutstanding(EFI_MEMORY_TYPE type) const;
  // Tables, handles, events and pool come from one process-wide region below 4 GiB,
  // [0x10000000, 0x40000000) (Firmware/LowMemory.h), clear of the image loader's placement
  // and of the ECAM window; pages from there or from RAM above 4 GiB, as the caller asked.
  // What lies at an address: the page run or pool block holding it, with the memory type
  // it was allocated as and, for pages, how they were asked for.
  struct Allocation {
    enum class Kind { kPages, kPool };
    Kind kind;
    std::uint64_t base;
    std::uint64_t bytes;
    EFI_MEMORY_TYPE type;
    bool driver;                     // through the boot services table
    EFI_ALLOCATE_TYPE allocateType;  // pages only
    std::uint64_t limit;             // pages of AllocateMaxAddress: the limit; else ~0
  };
  std::optional<Allocation> AllocationAt(std::uint64_t address) const;
  // Pages below 4 GiB for the emulator's own use (not counted as the driver's).
  void* AllocateLowPages(std::size_t pages);
  // Pool below 4 GiB for the emulator's own structures; FreePool accepts it like any pool.
  void* AllocateLowPool(std::size_t bytes);

  // ---- configuration table, variables ----------------------------------------------------------
  void* FindConfigurationTable(const EFI_GUID& guid) const;
  // As gBS->InstallConfigurationTable, without the gate (the platform's own entries).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
  void SetVariable(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                   std::vector<std::uint8_t> data);

  // ---- boot log -------------------------------------------------------------------------------
  // One line, stamped with the virtual time; also echoed when the profile asks for it.
  void Log(const std::string& line);
  const std::vector<std::string>& LogLines() const;  // stamped: "[  0.001234] text"
  struct LogEntry {
    Picoseconds time;
    std::string text;  // unstamped
  };
  const std::vector<LogEntry>& LogEntries() const;
  // "[  0.001234] " for a virtual time.
  static std::string Stamp(Picoseconds time);

 private:
  struct Impl;
  friend struct CoreAccess;  // the EFIAPI thunks of Emulator/Firmware reach Impl through it
  std::unique_ptr<Impl> impl_;
};

// Printable name of a known GUID ("EFI_TIMER_ARCH_PROTOCOL"), else its registry form.
std::string GuidName(const EFI_GUID& guid);
std::string GuidText(const EFI_GUID& guid);
// The short text firmware prints for %r ("Success", "Not Found"), else the value in hex.
std::string StatusText(EFI_STATUS status);
bool operator==(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace vemu
