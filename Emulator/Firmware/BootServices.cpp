// The boot services table: one EFIAPI thunk per member. Each passes the service gate under
// its row of the services table ("gBS->Name"), then does the work in the core. Members this
// core does not provide answer EFI_UNSUPPORTED and say so in the boot log.
#include <algorithm>
#include <cstring>

#include "Firmware/CoreInternal.h"
#include "Machine/Machine.h"

namespace vemu {
namespace {

// Calls made through an EFI_BOOT_SERVICES table land here and become calls on the one core state
// that C() returns. The usual path is to enter the gate, keep the raw arguments with a formatter
// for the call log, let a planned fault answer through call.Fail, and otherwise pass the core's
// status to call.Return. The table's signatures have no room for an object pointer, so the thunks
// find their state through DxeCore::Current() and C(). A few services do their work on the spot:
// the stall loop, the monotonic count, the CRC, the memory copies and the reading of variadic
// protocol lists. FillBootServices is the one function visible outside; it puts the thunks into a
// table.
CoreState& C() { return CoreImpl(); }

// The array index is the numeric EFI_MEMORY_TYPE, so the names must stay in the enum's order: type
// 4 gives "EfiBootServicesData". The list holds 15 names, and 15 or above gets the fallback text
// instead of reading past the array.
const char* MemoryTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"EfiReservedMemoryType",  "EfiLoaderCode",          "EfiLoaderData",
                                       "EfiBootServicesCode",    "EfiBootServicesData",    "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData", "EfiConventionalMemory",  "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace", "EfiPalCode",         "EfiPersistentMemory"};
  return type < std::size(kNames) ? kNames[type] : "OEM/OS memory type";
}

// The value comes straight from the driver and is kept before the core has looked at it, so an
// out-of-range type must still format: 2 gives "AllocateAddress", 3 gives "invalid allocate type".
const char* AllocateTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"};
  return type < std::size(kNames) ? kNames[type] : "invalid allocate type";
}

// ---- call details (formatted only when the call log is read) ------------------------------------

std::string GuidText(GuidArg guid) { return guid.present ? GuidName(guid.guid) : "NULL"; }
std::string TplDetail(EFI_TPL tpl) { return Printf("%llu", (unsigned long long)tpl); }
// The address is appended only when the caller supplied one. Type 2, memory type 4, 3 pages at
// 0x100000 reads "AllocateAddress EfiBootServicesData 3 pages 0x100000"; with hasAddress false the
// text ends at "pages".
std::string PagesDetail(std::uint32_t type, std::uint32_t memoryType, std::uint64_t pages, bool hasAddress,
                        std::uint64_t address) {
  std::string detail = Printf("%s %s %llu pages", AllocateTypeName(type), MemoryTypeName(memoryType),
                              (unsigned long long)pages);
  if (hasAddress) detail += " " + Printf("0x%llX", (unsigned long long)address);
  return detail;
}
std::string FreePagesDetail(std::uint64_t memory, std::uint64_t pages) {
  return Printf("0x%llX %llu pages", (unsigned long long)memory, (unsigned long long)pages);
}
std::string PoolDetail(std::uint32_t memoryType, std::uint64_t size) {
  return Printf("%s %llu bytes", MemoryTypeName(memoryType), (unsigned long long)size);
}
std::string AddressDetail(std::uintptr_t address) { return Hex(address); }
std::string EventDetail(std::uint32_t type, EFI_TPL tpl) {
  return Printf("type 0x%X TPL %llu", type, (unsigned long long)tpl);
}
// Extends the CreateEvent text with the event group, so both services read alike in the log; a
// null group shows as "NULL".
std::string EventExDetail(std::uint32_t type, EFI_TPL tpl, GuidArg group) {
  return EventDetail(type, tpl) + " " + GuidText(group);
}
// The trigger is printed raw, in the 100 ns units of gBS->SetTimer: a periodic timer of 10 ms
// reads "type 1 100000".
std::string TimerDetail(std::uint32_t type, std::uint64_t trigger) {
  return Printf("type %u %llu", type, (unsigned long long)trigger);
}
std::string StallDetail(std::uint64_t microseconds) { return Printf("%llu us", (unsigned long long)microseconds); }
std::string WatchdogDetail(std::uint64_t timeout, std::uint64_t code) {
  return Printf("%llu s code 0x%llX", (unsigned long long)timeout, (unsigned long long)code);
}
std::string BytesDetail(std::uint64_t length) { return Printf("%llu bytes", (unsigned long long)length); }
std::string SetMemDetail(std::uint64_t size, std::uint8_t value) {
  return Printf("%llu bytes 0x%02X", (unsigned long long)size, value);
}

// The GUIDs of a variadic list, as many as a detail can hold.
struct GuidListArg {
  // Length of the whole list, which may exceed the three GUIDs stored below. Code that indexes
  // guids must bound itself by the array size as well.
  std::uint32_t count = 0;
  EFI_GUID guids[3]{};
};
// Shows the stored GUIDs and counts the rest: a list of five gives three names and " (+2 more)",
// an empty list gives an empty text.
std::string GuidListDetail(GuidListArg list) {
  std::string text;
  const std::uint32_t shown = std::min<std::uint32_t>(list.count, std::size(list.guids));
  for (std::uint32_t i = 0; i < shown; ++i) text += (i == 0 ? "" : " ") + GuidName(list.guids[i]);
  if (list.count > shown) text += Printf(" (+%u more)", list.count - shown);
  return text;
}

// A member this core does not provide: gated like any other (and so it can fail by plan,
// poisoning its outputs), then EFI_UNSUPPORTED.
template <Service S, typename... T>
EFI_STATUS Unsupported(T... outputs) {
  auto call = DxeCore::Current().Enter<S>();
  // The planned fault is checked first, so a test can make an unprovided service return a status
  // of its choice. On the ordinary path below, the outputs are not handed to the call, and the
  // caller's variables stay as they were.
  if (call.Injected()) return call.Fail(outputs...);
  C().Log(std::string(NameOf(S)) + ": not provided by this DXE core, EFI_UNSUPPORTED");
  return call.Return(EFI_UNSUPPORTED);
}

// ---- TPL -------------------------------------------------------------------------------------------

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  auto call = DxeCore::Current().Enter<Service::BsRaiseTpl>();
  call.Keep<TplDetail>(NewTpl);
  // The result is the previous TPL and not a status, so there is no way to report a planned
  // failure, and no Injected check. RestoreTpl, CopyMem and SetMem return nothing and leave the
  // check out for the same reason.
  return C().RaiseTpl(NewTpl);
}

VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  auto call = DxeCore::Current().Enter<Service::BsRestoreTpl>();
  call.Keep<TplDetail>(OldTpl);
  // The gate object is still in scope while the core restores the level, so whatever the core runs
  // during the restore happens inside this call.
  C().RestoreTpl(OldTpl);
}

// ---- memory ----------------------------------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  auto call = DxeCore::Current().Enter<Service::BsAllocatePages>();
  // Memory is an input just for AllocateMaxAddress and AllocateAddress. With AllocateAnyPages the
  // caller may leave it uninitialized, so its value must not be read for the log; a null pointer
  // is not followed either.
  const bool hasAddress = Type != AllocateAnyPages && Memory != nullptr;
  call.Keep<PagesDetail>(std::uint32_t(Type), std::uint32_t(MemoryType), std::uint64_t(Pages), hasAddress,
                         std::uint64_t(hasAddress ? *Memory : 0));
  if (call.Injected()) return call.Fail(Memory);
  return call.Return(C().AllocatePages(Type, MemoryType, Pages, Memory, true));
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto call = DxeCore::Current().Enter<Service::BsFreePages>();
  call.Keep<FreePagesDetail>(std::uint64_t(Memory), std::uint64_t(Pages));
  if (call.Injected()) return call.Fail();
  return call.Return(C().FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  // The descriptor buffer's length is read from *MemoryMapSize while the arguments are being
  // built. That has to come before a failing call overwrites the outputs, because MemoryMapSize is
  // one of them. A null size pointer makes the buffer count as 0 bytes.
  return Unsupported<Service::BsGetMemoryMap>(MemoryMapSize,
                                              OutBuffer{MemoryMap, MemoryMapSize != nullptr ? *MemoryMapSize : 0},
                                              MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  auto call = DxeCore::Current().Enter<Service::BsAllocatePool>();
  call.Keep<PoolDetail>(std::uint32_t(PoolType), std::uint64_t(Size));
  if (call.Injected()) return call.Fail(Buffer);
  return call.Return(C().AllocatePool(PoolType, Size, Buffer, true));
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  auto call = DxeCore::Current().Enter<Service::BsFreePool>();
  call.Keep<AddressDetail>(reinterpret_cast<std::uintptr_t>(Buffer));
  if (call.Injected()) return call.Fail();
  return call.Return(C().FreePool(Buffer));
}

// ---- events ----------------------------------------------------------------------------------------

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  auto call = DxeCore::Current().Enter<Service::BsCreateEvent>();
  call.Keep<EventDetail>(std::uint32_t(Type), NotifyTpl);
  if (call.Injected()) return call.Fail(Event);
  // CreateEvent and CreateEventEx share one core routine. A null group can come from either, so
  // the last argument, false here and true there, is what tells the core which service was called.
  return call.Return(C().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, false));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                CONST VOID* NotifyContext, CONST EFI_GUID* EventGroup, EFI_EVENT* Event) {
  auto call = DxeCore::Current().Enter<Service::BsCreateEventEx>();
  call.Keep<EventExDetail>(std::uint32_t(Type), NotifyTpl, GuidArg::Of(EventGroup));
  if (call.Injected()) return call.Fail(Event);
  return call.Return(C().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, true));
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  auto call = DxeCore::Current().Enter<Service::BsSetTimer>();
  call.Keep<TimerDetail>(std::uint32_t(Type), std::uint64_t(TriggerTime));
  if (call.Injected()) return call.Fail();
  return call.Return(C().SetTimer(Event, Type, TriggerTime));
}

// No detail is kept for this service, nor for SignalEvent, CloseEvent and CheckEvent: the log gets
// the call without its event handle.
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  auto call = DxeCore::Current().Enter<Service::BsWaitForEvent>();
  if (call.Injected()) return call.Fail(Index);
  return call.Return(C().WaitForEvent(NumberOfEvents, Event, Index));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter<Service::BsSignalEvent>();
  if (call.Injected()) return call.Fail();
  return call.Return(C().SignalEvent(Event));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter<Service::BsCloseEvent>();
  if (call.Injected()) return call.Fail();
  return call.Return(C().CloseEvent(Event));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter<Service::BsCheckEvent>();
  if (call.Injected()) return call.Fail();
  return call.Return(C().CheckEvent(Event));
}

// ---- protocols -------------------------------------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                           VOID* Interface) {
  auto call = DxeCore::Current().Enter<Service::BsInstallProtocolInterface>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail(Handle);
  // The core takes the GUID by reference, so a null pointer has to be turned away before it is
  // dereferenced in the next line. The check follows the Injected test, so a planned fault wins
  // even when the arguments are bad. EFI_NATIVE_INTERFACE is the one interface type UEFI defines.
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Install(Handle, *Protocol, Interface));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  auto call = DxeCore::Current().Enter<Service::BsReinstallProtocolInterface>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail();
  // Same need as in InstallProtocolInterface: *Protocol is dereferenced below. Services such as
  // HandleProtocol and LocateProtocol pass the pointer on instead, which leaves a null GUID for
  // the core to judge.
  if (Protocol == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Reinstall(Handle, *Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface) {
  auto call = DxeCore::Current().Enter<Service::BsUninstallProtocolInterface>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail();
  if (Protocol == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Uninstall(Handle, *Protocol, Interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  auto call = DxeCore::Current().Enter<Service::BsHandleProtocol>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail(Interface);
  return call.Return(C().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  auto call = DxeCore::Current().Enter<Service::BsRegisterProtocolNotify>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail(Registration);
  return call.Return(C().RegisterProtocolNotify(Protocol, Event, Registration));
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  auto call = DxeCore::Current().Enter<Service::BsLocateHandle>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  // BufferSize is both input and output. Its value is copied into the OutBuffer before Fail runs,
  // so the handle buffer is covered at the size the caller gave, in bytes, and not at an
  // overwritten one.
  if (call.Injected()) return call.Fail(BufferSize, OutBuffer{Buffer, BufferSize != nullptr ? *BufferSize : 0});
  return call.Return(C().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID*, VOID** DevicePath, EFI_HANDLE* Device) {
  return Unsupported<Service::BsLocateDevicePath>(DevicePath, Device);
}

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  auto call = DxeCore::Current().Enter<Service::BsInstallConfigurationTable>();
  call.Keep<GuidText>(GuidArg::Of(Guid));
  if (call.Injected()) return call.Fail();
  return call.Return(C().InstallConfigurationTable(Guid, Table));
}

// ---- images and the rest ---------------------------------------------------------------------------

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, VOID*, VOID*, UINTN, EFI_HANDLE* ImageHandle) {
  return Unsupported<Service::BsLoadImage>(ImageHandle);
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN* ExitDataSize, CHAR16** ExitData) {
  return Unsupported<Service::BsStartImage>(ExitDataSize, ExitData);
}
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return Unsupported<Service::BsExit>(); }
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return Unsupported<Service::BsUnloadImage>(); }
// A driver cannot leave boot services through the table. The matching event comes from
// Emulator::SignalExitBootServices, which signals the event group on the core directly.
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return Unsupported<Service::BsExitBootServices>(); }

// The counter is raised first and then returned: with 4 stored, the caller gets 5 and 5 is stored.
// A planned fault or a null Count returns before the increment, so failed calls use up no number.
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  auto call = DxeCore::Current().Enter<Service::BsGetNextMonotonicCount>();
  if (call.Injected()) return call.Fail(Count);
  if (Count == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  *Count = ++C().monotonicCount;
  return call.Return(EFI_SUCCESS);
}

constexpr Picoseconds kStallLimit = 60 * kPicosecondsPerSecond;

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  auto call = DxeCore::Current().Enter<Service::BsStall>();
  call.Keep<StallDetail>(std::uint64_t(Microseconds));
  if (call.Injected()) return call.Fail();
  // A busy wait: time passes and every tick that falls inside it is delivered (with
  // interrupts on, the machine idles from one interrupt to the next). A wait beyond
  // kStallLimit would keep the run from ever ending; it is cut there and logged.
  Machine& machine = C().machine;
  // Starts at the limit, so the branch that cuts the wait has nothing to do but log.
  Picoseconds total = kStallLimit;
  // The comparison is made in microseconds, before multiplying, because a huge UINTN times
  // 1,000,000 would wrap around to a short wait. The bound is 60,000,000: exactly that many
  // microseconds runs in full, 60,000,001 is cut to 60 s.
  if (Microseconds <= kStallLimit / kPicosecondsPerMicrosecond) {
    total = Microseconds * kPicosecondsPerMicrosecond;
  } else {
    C().Log(Printf("gBS->Stall(%llu): cut to 60 s of virtual time", (unsigned long long)Microseconds));
  }
  // An absolute end time means that virtual time used by interrupt handlers during the wait counts
  // towards it instead of lengthening it. A stall of 0 gives an end equal to now, and the loop
  // does not run.
  const Picoseconds end = machine.Now() + total;
  // IdleUntil may come back before the end, so the time is tested again after each step. The
  // interrupt flag is read anew on each pass too, since a handler may have changed it.
  while (machine.Now() < end) {
    if (machine.InterruptsEnabled()) {
      machine.IdleUntil(end);
    } else {
      // With interrupts off no tick can be delivered, so the rest of the wait is spent in one
      // step.
      machine.Spend(end - machine.Now());
    }
  }
  // A wait that was cut still reports success; the driver can notice the difference just by
  // reading a clock.
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN, CHAR16*) {
  auto call = DxeCore::Current().Enter<Service::BsSetWatchdogTimer>();
  // Timeout and code are all that is recorded; the data size and the text are left unnamed and
  // ignored.
  call.Keep<WatchdogDetail>(std::uint64_t(Timeout), std::uint64_t(WatchdogCode));
  if (call.Injected()) return call.Fail();
  // There is no watchdog to expire in this platform; the request is accepted and logged.
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, VOID*, BOOLEAN) {
  return Unsupported<Service::BsConnectController>();
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Unsupported<Service::BsDisconnectController>();
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  auto call = DxeCore::Current().Enter<Service::BsOpenProtocol>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail(Interface);
  // Agent, controller and attributes go to the core untouched. The log detail holds the GUID
  // alone, so two opens that differ in those arguments look the same there.
  return call.Return(C().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  auto call = DxeCore::Current().Enter<Service::BsCloseProtocol>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail();
  return call.Return(C().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, EFI_GUID*, VOID** EntryBuffer, UINTN* EntryCount) {
  return Unsupported<Service::BsOpenProtocolInformation>(EntryBuffer, EntryCount);
}

// The array is allocated for the caller, who under UEFI releases it with gBS->FreePool. No detail
// is kept, so the log does not show which handle was asked about.
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  auto call = DxeCore::Current().Enter<Service::BsProtocolsPerHandle>();
  if (call.Injected()) return call.Fail(ProtocolBuffer, ProtocolBufferCount);
  return call.Return(C().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount));
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  auto call = DxeCore::Current().Enter<Service::BsLocateHandleBuffer>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  // Unlike LocateHandle, the caller brings no buffer here. NoHandles and Buffer are pure outputs,
  // so no OutBuffer with a length is needed, and the caller frees the returned array with
  // gBS->FreePool.
  if (call.Injected()) return call.Fail(NoHandles, Buffer);
  return call.Return(C().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer));
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  auto call = DxeCore::Current().Enter<Service::BsLocateProtocol>();
  call.Keep<GuidText>(GuidArg::Of(Protocol));
  if (call.Injected()) return call.Fail(Interface);
  return call.Return(C().LocateProtocol(Protocol, Registration, Interface));
}

// The variadic pairs end at a NULL GUID pointer; a list without one is cut off here.
constexpr int kMaxProtocolPairs = 64;

// What one walk over the variadic arguments yields: the pairs for the core, and a short copy of
// the GUIDs for the log.
struct ProtocolPairs {
  // The GUID pointers are the caller's own, not copies, so this list must not outlive the service
  // call.
  std::vector<std::pair<EFI_GUID*, void*>> pairs;
  // Stays false when 64 pairs were read without meeting the NULL. The loop ends before a 65th GUID
  // is read, so the longest accepted list is 63 pairs and the terminator.
  bool terminated = false;
  GuidListArg guids;  // for the call log
};

// EFIAPI functions use the Microsoft x64 calling convention, so their arguments must be walked
// with the ms variants of the va_list builtins; the platform's normal va_arg expects another
// layout. The list is taken by reference, and the caller remains responsible for ending it.
ProtocolPairs ReadProtocolPairs(__builtin_ms_va_list& args) {
  ProtocolPairs list;
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    auto* guid = __builtin_va_arg(args, EFI_GUID*);
    // The terminator is a lone NULL with no interface after it. Leaving before the next va_arg
    // keeps the walk from reading past the arguments that were passed.
    if (guid == nullptr) {
      list.terminated = true;
      break;
    }
    void* interface = __builtin_va_arg(args, void*);
    list.pairs.emplace_back(guid, interface);
    // The first three GUIDs are copied, while the count grows with each pair. Seven pairs leave
    // three stored and a count of 7, which GuidListDetail shows as "(+4 more)".
    if (list.guids.count < std::size(list.guids.guids)) list.guids.guids[list.guids.count] = *guid;
    ++list.guids.count;
  }
  return list;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  auto call = DxeCore::Current().Enter<Service::BsInstallMultipleProtocolInterfaces>();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // The arguments are read before the fault check, so a call that fails by plan still shows its
  // GUIDs in the log. Ending the list right afterwards means none of the returns below can skip
  // va_end.
  ProtocolPairs list = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  call.Keep<GuidListDetail>(list.guids);
  if (call.Injected()) return call.Fail(Handle);
  // Without a terminator the end of the list is unknown, so the call is refused before anything is
  // installed, rather than installing the first 64 pairs.
  if (!list.terminated) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().InstallMultiple(Handle, list.pairs));
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  auto call = DxeCore::Current().Enter<Service::BsUninstallMultipleProtocolInterfaces>();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  ProtocolPairs list = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  call.Keep<GuidListDetail>(list.guids);
  if (call.Injected()) return call.Fail();
  // Refused before any interface is removed, as in the install thunk.
  if (!list.terminated) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().UninstallMultiple(Handle, list.pairs));
}

EFI_STATUS EFIAPI CalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  auto call = DxeCore::Current().Enter<Service::BsCalculateCrc32>();
  if (call.Injected()) return call.Fail(Crc32Out);
  // UEFI treats an empty range as an invalid parameter, so a size of 0 is an error and not a CRC
  // over nothing. *Crc32Out is left alone in that case.
  if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) return call.Return(EFI_INVALID_PARAMETER);
  *Crc32Out = Crc32(Data, DataSize);
  return call.Return(EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  auto call = DxeCore::Current().Enter<Service::BsCopyMem>();
  call.Keep<BytesDetail>(std::uint64_t(Length));
  // UEFI allows source and destination to overlap, which memmove handles and memcpy does not.
  // Length 0 is skipped because the C library functions require valid pointers even for zero
  // bytes, and a driver may pass null there.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  auto call = DxeCore::Current().Enter<Service::BsSetMem>();
  call.Keep<SetMemDetail>(std::uint64_t(Size), std::uint8_t(Value));
  // SetMem takes the size before the value and memset the value before the size, so the two are
  // swapped here. The size test is there for the same reason as in CopyMem.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

// Sets the service members in the order of the UEFI table and leaves the table header alone. A
// header CRC that covers the table therefore has to be computed after this has run, and again if a
// member is replaced later.
void FillBootServices(EFI_BOOT_SERVICES* bs) {
  bs->RaiseTPL = RaiseTpl;
  bs->RestoreTPL = RestoreTpl;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimer;
  bs->WaitForEvent = WaitForEvent;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  bs->Reserved = nullptr;
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = LocateDevicePath;
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->LoadImage = LoadImage;
  bs->StartImage = StartImage;
  bs->Exit = Exit;
  bs->UnloadImage = UnloadImage;
  bs->ExitBootServices = ExitBootServices;
  bs->GetNextMonotonicCount = GetNextMonotonicCount;
  bs->Stall = Stall;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->ConnectController = ConnectController;
  bs->DisconnectController = DisconnectController;
  bs->OpenProtocol = OpenProtocol;
  bs->CloseProtocol = CloseProtocol;
  bs->OpenProtocolInformation = OpenProtocolInformation;
  bs->ProtocolsPerHandle = ProtocolsPerHandle;
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  bs->CreateEventEx = CreateEventEx;
}

}  // namespace vemu
