// The DXE core model: system table, boot and runtime services, handle and protocol
// database, events and TPL, memory, configuration table, HOB list and variable store.
// Every service, and every member of the protocols the emulator produces, passes the
// service gate under its row of the services table (Firmware/Services.h): it costs virtual
// time, is counted and logged, and may fail by plan.
//
//   EFI_STATUS EFIAPI MyGetVector(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_IRQ Irq, UINT8* Vector) {
//     auto call = DxeCore::Current().Enter<Service::Legacy8259GetVector>();
//     call.Keep<IrqDetail>(Irq);                      // formatted only when the log is read
//     if (call.Injected()) return call.Fail(Vector);  // the row's outputs, poisoned if planned
//     ...
//     return call.Return(EFI_SUCCESS);
//   }
#pragma once

#include <Uefi/Uefi.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Firmware/BoundedLog.h"
#include "Firmware/CallLog.h"
#include "Firmware/CoreProfile.h"
#include "Firmware/FaultPlan.h"
#include "Firmware/Services.h"
#include "Firmware/TickLog.h"
#include "Machine/Machine.h"

namespace vemu {

// A caller-sized output buffer, as a failing service names it to be poisoned.
struct OutBuffer {
  void* data = nullptr;
  std::size_t bytes = 0;
};

namespace gate {
template <typename T>
constexpr bool OutputMatches(const Output& output) {
  if constexpr (std::is_same_v<T, OutBuffer>) {
    return output.bytes == 0;
  } else if constexpr (std::is_pointer_v<T> && !std::is_void_v<std::remove_pointer_t<T>>) {
    return output.bytes == sizeof(std::remove_pointer_t<T>);
  } else {
    return false;
  }
}
// The outputs a thunk names agree with its row, in number and in width.
template <Service S, typename... T>
constexpr bool OutputsMatch() {
  constexpr const ServiceInfo& info = Describe(S);
  if (sizeof...(T) != info.outputs.size()) return false;
  std::size_t i = 0;
  return (OutputMatches<T>(info.outputs[i++]) && ... && true);
}
}  // namespace gate

class DxeCore {
 public:
  DxeCore(Machine& machine, const CoreProfile& profile, FaultPlan& faults);
  ~DxeCore();

  // The core of the running emulator (protocol producers reach it from EFIAPI thunks).
  static DxeCore& Current() { return *current_; }

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  Machine& machine();

  // ---- service gate ------------------------------------------------------------------------
  class Call {
   public:
    bool Injected() const { return injected_; }
    EFI_STATUS Status() const { return status_; }
    std::uint64_t Sequence() const { return sequence_; }
    EFI_STATUS Return(EFI_STATUS status) {  // records the result; returns it
      status_ = status;
      if (Kept()) record_->status = status;
      return status;
    }
    // Keeps the arguments for the call log; Format(values...) makes the detail text only
    // when someone reads the log.
    template <auto Format, typename... T>
    void Keep(const T&... values) {
      if (Kept()) KeepDetail<Format>(*record_, values...);
    }

   protected:
    friend class DxeCore;
    Call(DxeCore& core, std::uint64_t sequence, CallRecord* record, std::optional<PlannedFault> fault)
        : core_(core),
          record_(record),
          sequence_(sequence),
          injected_(fault.has_value()),
          poison_(fault && fault->outputs == Outputs::Poisoned),
          status_(fault ? fault->status : EFI_SUCCESS) {}
    // The record is still this call's (calls made inside it may have come round the log).
    bool Kept() const { return core_.callLog_->StillInSlot(sequence_); }
    void MarkPoisoned() {
      if (Kept()) record_->poisoned = true;
    }
    DxeCore& core_;
    CallRecord* record_;
    std::uint64_t sequence_;
    bool injected_;
    bool poison_;
    EFI_STATUS status_;
  };
  template <Service S>
  class GatedCall : public Call {
   public:
    explicit GatedCall(Call call) : Call(call) {}
    // The planned failure: when the plan asks for poison, fills every output the service's
    // row lists (pointers, in parameter order; NULL ones are skipped) with kPoisonByte, then
    // returns the planned status.
    template <typename... T>
    EFI_STATUS Fail(T... outputs) {
      static_assert(gate::OutputsMatch<S, T...>(), "the outputs named here are not the ones of the service's row");
      if (poison_) {
        (Poison(outputs), ...);
        MarkPoisoned();
      }
      return status_;
    }

   private:
    template <typename T>
    static void Poison(T* output) {
      if (output != nullptr) std::memset(const_cast<std::remove_const_t<T>*>(output), kPoisonByte, sizeof(T));
    }
    static void Poison(OutBuffer buffer) {
      if (buffer.data != nullptr && buffer.bytes != 0) std::memset(buffer.data, kPoisonByte, buffer.bytes);
    }
  };
  // Every call passes here first: it is counted, logged and asked of the fault plan, and it
  // costs virtual time. A planned fault on a service that cannot fail (its row says so: VOID
  // results, RaiseTPL) is logged and the call goes ahead.
  template <Service S>
  GatedCall<S> Enter() {
    LeaveGuestCode();
    const std::uint64_t number = ++callCounts_[Index(S)];
    if (faults_->Planned(S)) [[unlikely]] return GatedCall<S>(EnterPlanned(S, number));
    const std::uint64_t sequence = callLog_->size();
    CallRecord& record = callLog_->Append(S, machine_->Now(), EFI_SUCCESS, false);
    if (boundaryHook_ != nullptr) [[unlikely]] boundaryHook_(boundaryContext_, Boundary{sequence, S, number});
    // The call costs time with interrupts as they are: a tick can arrive at the boundary.
    machine_->Spend(serviceCallCost_);
    return GatedCall<S>(Call(*this, sequence, &record, std::nullopt));
  }

  // ---- firmware-call boundaries -----------------------------------------------------------
  // Every call through the gate is a boundary: the instant before the call starts to cost
  // time, where an interrupt raised now is taken if the interrupt flag allows it, as hardware
  // would take it at that instruction boundary. The interrupt-timing explorer hooks here
  // (Tests/Explorer); unset, the gate pays one predictable branch.
  struct Boundary {
    std::uint64_t index;   // the call's place among all gated calls of this core (its sequence)
    Service service;
    std::uint64_t number;  // 1-based, per service
  };
  using BoundaryHook = void (*)(void* context, const Boundary& boundary);
  void SetBoundaryHook(BoundaryHook hook, void* context) {
    boundaryHook_ = hook;
    boundaryContext_ = context;
  }

  // ---- code we run but did not build ----------------------------------------------------
  // A loaded image need not keep the calling convention: one that leaves the x87 unit in MMX
  // state (no emms) would turn every long double the emulator computes into a NaN. So each
  // way back from its code into ours (a gated call, the DXE core's tick function, the end of
  // an interrupt handler or of the entry) empties the x87 stack, as a call boundary requires.
  void SetGuestCode(bool loaded) { guestCode_ = loaded; }
  void LeaveGuestCode() const {
    if (guestCode_) asm volatile("emms" ::: "memory");
  }

  const CallLog& Calls() const;
  // Exact counts, whatever the call log still keeps.
  std::uint64_t CallCount(Service service) const;
  std::uint64_t CallCount(std::string_view service) const;  // by the table's name; 0 if unknown
  std::uint64_t CallTotal() const;
  std::uint64_t InjectedTotal() const;  // calls that failed by plan
  std::uint64_t InjectedCount(Service service) const;

  // ---- handle database (also what protocol producers use to publish) ------------------------
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);  // no gate
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void* FindProtocol(const EFI_GUID& guid) const;  // first installed interface, or nullptr
  std::vector<std::pair<EFI_HANDLE, void*>> Protocols(const EFI_GUID& guid) const;
  EFI_HANDLE NewHandle();

  // ---- TPL and events ---------------------------------------------------------------------------
  EFI_TPL CurrentTpl() const;
  void SignalEventGroup(const EFI_GUID& group);
  // Events open now: those of `group`, or with nullptr those in no group (leak accounting).
  std::size_t OpenEvents(const EFI_GUID* group) const;

  // ---- the core's tick function (what it registers with the timer protocol) -------------------
  // Records the tick, advances the core's system time by Time and signals due timer events.
  EFI_TIMER_NOTIFY TickFunction() const;
  const TickLog& Ticks() const;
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
  // One line, stamped with the virtual time; also echoed when the profile asks for it. The
  // log keeps the first kBootLogHead lines and the latest kBootLogTail.
  static constexpr std::size_t kBootLogHead = 8192;
  static constexpr std::size_t kBootLogTail = 2048;
  void Log(const std::string& line);
  // Stamped, "[  0.001234] text"; where lines were dropped, one line says how many.
  std::vector<std::string> LogLines() const;
  struct LogEntry {
    Picoseconds time = 0;
    std::string text;  // unstamped
  };
  const BoundedLog<LogEntry>& LogEntries() const;
  // "[  0.001234] " for a virtual time.
  static std::string Stamp(Picoseconds time);

 private:
  Call EnterPlanned(Service service, std::uint64_t number);
  // What every call reaches inline (the rest of the core is behind Impl).
  static DxeCore* current_;
  CallLog* callLog_ = nullptr;  // the Impl's
  FaultPlan* faults_ = nullptr;
  Machine* machine_ = nullptr;
  Picoseconds serviceCallCost_ = 0;
  BoundaryHook boundaryHook_ = nullptr;
  void* boundaryContext_ = nullptr;
  bool guestCode_ = false;
  std::array<std::uint64_t, kServiceCount> callCounts_{};
  std::array<std::uint64_t, kServiceCount> injectedCounts_{};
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
