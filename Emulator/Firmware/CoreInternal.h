// The DXE core's state, shared by the files of Emulator/Firmware (one concern per file:
// DxeCore.cpp gate and tables, Tpl.cpp, Events.cpp, HandleDatabase.cpp, Memory.cpp,
// ConfigurationTable.cpp, Variables.cpp, BootServices.cpp and RuntimeServices.cpp thunks).
#pragma once

#include <Uefi/Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/DxeCore.h"
#include "Firmware/LowMemory.h"
#include "Firmware/Printf.h"

namespace vemu {

// A GUID as an ordered key.
struct GuidKey {
  std::array<std::uint8_t, 16> bytes{};
  GuidKey() = default;
  explicit GuidKey(const EFI_GUID& guid) { std::memcpy(bytes.data(), &guid, 16); }
  EFI_GUID Guid() const {
    EFI_GUID g;
    std::memcpy(&g, bytes.data(), 16);
    return g;
  }
  auto operator<=>(const GuidKey&) const = default;
};

struct DxeCore::Impl {
  Impl(DxeCore& self, Machine& machine, const CoreProfile& profile, FaultPlan& faults);
  ~Impl();

  DxeCore& self;
  Machine& machine;
  CoreProfile profile;
  FaultPlan& faults;

  // ---- tables (below 4 GiB) ---------------------------------------------------------------
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_RUNTIME_SERVICES* rt = nullptr;
  void BuildTables();
  void UpdateSystemTableCrc();

  // ---- gate and log -------------------------------------------------------------------------
  CallLog calls;
  std::uint64_t injectedTotal = 0;
  BoundedLog<LogEntry> log{kBootLogHead, kBootLogTail};

  // ---- tokens: handles, events and registrations are addresses of 16-byte cells below
  // 4 GiB, never reused, so a stale one is recognised as unknown ---------------------------
  std::vector<std::pair<std::uint8_t*, std::size_t>> tokenChunks;  // base, cells used
  std::uint64_t tokenSerial = 0;
  void* NewToken(const char tag[4]);
  std::map<GuidKey, EFI_GUID*> internedGuids;
  EFI_GUID* Intern(const EFI_GUID& guid);

  // ---- TPL and events -------------------------------------------------------------------------
  struct Event {
    std::uint32_t type = 0;
    EFI_TPL notifyTpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    void* context = nullptr;
    std::optional<GuidKey> group;
    bool signalled = false;
    bool queued = false;
    bool timerArmed = false;
    bool periodic = false;
    std::uint64_t triggerTime = 0;  // core system time, 100 ns
    std::uint64_t period = 0;
  };
  EFI_TPL tpl = TPL_APPLICATION;
  std::map<void*, Event> events;
  std::array<std::deque<void*>, TPL_HIGH_LEVEL + 1> notifyQueues;
  std::size_t queuedNotifies = 0;  // in all the queues
  std::uint64_t nextTrigger = ~std::uint64_t{0};  // no armed timer is due before this time
  std::uint64_t systemTime = 0;  // sum of tick times, 100 ns
  TickLog ticks;
  std::uint64_t monotonicCount = 0;

  EFI_TPL RaiseTpl(EFI_TPL newTpl);    // checked, logs misuse
  void RestoreTpl(EFI_TPL oldTpl);     // checked, dispatches
  bool DispatchAbove(EFI_TPL level);   // runs queued notifications above `level`; any ran
  void SetInterruptsFor(EFI_TPL level);
  EFI_STATUS CreateEvent(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                         const EFI_GUID* group, EFI_EVENT* event, bool ex);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  void SignalOne(void* token);
  void QueueNotify(void* token);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, std::uint64_t triggerTime);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* list, UINTN* index);
  void SignalGroup(const GuidKey& group);
  void Tick(std::uint64_t time);
  // The core's lock around its own work: notifications signalled inside it run when it ends
  // (those above the caller's TPL).
  static constexpr EFI_TPL kCoreLockTpl = TPL_HIGH_LEVEL - 1;
  struct TplGuard {
    Impl& impl;
    EFI_TPL old;
    explicit TplGuard(Impl& i);
    ~TplGuard();
  };

  // ---- handle database ------------------------------------------------------------------------
  struct Interface {
    GuidKey guid;
    void* interface;
  };
  struct Handle {
    std::vector<Interface> protocols;  // in installation order
  };
  struct Registration {
    GuidKey guid;
    void* event;
    std::deque<std::pair<void*, void*>> pending;  // (handle, interface) installed since
  };
  std::map<void*, Handle> handles;
  std::vector<void*> handleOrder;
  std::map<GuidKey, std::vector<std::pair<void*, void*>>> byProtocol;  // installation order
  std::map<void*, Registration> registrations;

  void* CreateHandle();
  Handle* FindHandle(void* handle);
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);  // notifies
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface, void* newInterface);
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, void*>>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID*, void*>>& pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, void* registration, void** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, std::uint32_t attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller);
  std::vector<void*> Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, EFI_STATUS* status);
  void NotifyInstalled(const GuidKey& guid, void* handle, void* interface);

  // ---- memory ---------------------------------------------------------------------------------
  struct PageRun {
    std::uint64_t pages;
    EFI_MEMORY_TYPE type;
    bool driver;  // through the boot services table (leak accounting)
    EFI_ALLOCATE_TYPE allocateType;
    std::uint64_t limit;  // AllocateMaxAddress: the limit asked for; else ~0
  };
  struct PoolBlock {
    std::uint64_t size;      // as requested
    std::uint64_t capacity;  // as carved
    EFI_MEMORY_TYPE type;
    bool driver;
  };
  std::map<std::uint64_t, PageRun> pageRuns;
  std::map<std::uint64_t, PoolBlock> poolBlocks;
  std::map<std::uint64_t, std::uint64_t> poolFree;            // address -> bytes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> poolChunks;  // address, pages
  std::vector<std::pair<std::uint64_t, std::uint64_t>> internalPages;

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory, bool driver);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer, bool driver);
  EFI_STATUS FreePool(void* buffer);
  void* InternalPages(std::size_t pages);  // zeroed, never freed before the core goes
  static bool ValidMemoryType(std::uint32_t type);
  // The arena of RAM above 4 GiB the machine's memory map offers, if any.
  static std::optional<lowmem::Arena> HighArena(const Machine& machine);
  std::optional<lowmem::Arena> highArena;

  // ---- configuration table and HOB list ------------------------------------------------------
  EFI_CONFIGURATION_TABLE* configTable = nullptr;
  std::size_t configCapacity = 0;
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table);
  void* FindConfigurationTable(const EFI_GUID& guid) const;
  void BuildHobList();

  // ---- variables --------------------------------------------------------------------------------
  struct Variable {
    std::uint32_t attributes;
    std::vector<std::uint8_t> data;
  };
  std::map<std::pair<std::u16string, GuidKey>, Variable> variables;
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, void* data);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data);
  EFI_STATUS GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid);

  void Log(const std::string& line);
};

struct CoreAccess {
  using State = DxeCore::Impl;
};
using CoreState = CoreAccess::State;

// The core behind the EFIAPI thunks (the most recently constructed live core).
extern CoreState* gCoreImpl;
inline CoreState& CoreImpl() { return *gCoreImpl; }

std::string Hex(std::uint64_t value);  // "3F7A6018": upper case, no prefix
std::uint32_t Crc32(const void* data, std::size_t size);
void UnpoisonPoolChunk(std::uint64_t address, std::uint64_t bytes);  // Memory.cpp

// Boot and runtime services tables of thunks (BootServices.cpp, RuntimeServices.cpp).
void FillBootServices(EFI_BOOT_SERVICES* bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt);

}  // namespace vemu
