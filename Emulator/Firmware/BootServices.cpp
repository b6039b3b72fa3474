// The boot services table: one EFIAPI thunk per member. Each passes the service gate under
// its "gBS->Name", then does the work in the core. Members this core does not provide
// answer EFI_UNSUPPORTED and say so in the boot log.
#include <algorithm>
#include <cstring>

#include "Firmware/CoreInternal.h"
#include "Machine/Machine.h"

namespace vemu {
namespace {

CoreState& C() { return CoreImpl(); }

const char* MemoryTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"EfiReservedMemoryType",  "EfiLoaderCode",          "EfiLoaderData",
                                       "EfiBootServicesCode",    "EfiBootServicesData",    "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData", "EfiConventionalMemory",  "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace", "EfiPalCode",         "EfiPersistentMemory"};
  return type < std::size(kNames) ? kNames[type] : "OEM/OS memory type";
}

const char* AllocateTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"};
  return type < std::size(kNames) ? kNames[type] : "invalid allocate type";
}

std::string GuidDetail(const EFI_GUID* guid) { return guid == nullptr ? "NULL" : GuidName(*guid); }

EFI_STATUS Unsupported(const char* service) {
  auto call = DxeCore::Current().Enter(service);
  if (call.Injected()) return call.Status();
  C().Log(std::string(service) + ": not provided by this DXE core, EFI_UNSUPPORTED");
  return call.Return(EFI_UNSUPPORTED);
}

// ---- TPL -------------------------------------------------------------------------------------------

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  auto call = DxeCore::Current().EnterVoid("gBS->RaiseTPL");
  call.Detail(Printf("%llu", (unsigned long long)NewTpl));
  return C().RaiseTpl(NewTpl);
}

VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  auto call = DxeCore::Current().EnterVoid("gBS->RestoreTPL");
  call.Detail(Printf("%llu", (unsigned long long)OldTpl));
  C().RestoreTpl(OldTpl);
}

// ---- memory ----------------------------------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  auto call = DxeCore::Current().Enter("gBS->AllocatePages");
  std::string detail = Printf("%s %s %llu pages", AllocateTypeName(Type), MemoryTypeName(MemoryType),
                              (unsigned long long)Pages);
  if (Type != AllocateAnyPages && Memory != nullptr) detail += " " + Printf("0x%llX", (unsigned long long)*Memory);
  call.Detail(detail);
  if (call.Injected()) return call.Status();
  return call.Return(C().AllocatePages(Type, MemoryType, Pages, Memory, true));
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto call = DxeCore::Current().Enter("gBS->FreePages");
  call.Detail(Printf("0x%llX %llu pages", (unsigned long long)Memory, (unsigned long long)Pages));
  if (call.Injected()) return call.Status();
  return call.Return(C().FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  return Unsupported("gBS->GetMemoryMap");
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  auto call = DxeCore::Current().Enter("gBS->AllocatePool");
  call.Detail(Printf("%s %llu bytes", MemoryTypeName(PoolType), (unsigned long long)Size));
  if (call.Injected()) return call.Status();
  return call.Return(C().AllocatePool(PoolType, Size, Buffer, true));
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  auto call = DxeCore::Current().Enter("gBS->FreePool");
  call.Detail(Hex(reinterpret_cast<std::uintptr_t>(Buffer)));
  if (call.Injected()) return call.Status();
  return call.Return(C().FreePool(Buffer));
}

// ---- events ----------------------------------------------------------------------------------------

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* Event) {
  auto call = DxeCore::Current().Enter("gBS->CreateEvent");
  call.Detail(Printf("type 0x%X TPL %llu", Type, (unsigned long long)NotifyTpl));
  if (call.Injected()) return call.Status();
  return call.Return(C().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, false));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                CONST VOID* NotifyContext, CONST EFI_GUID* EventGroup, EFI_EVENT* Event) {
  auto call = DxeCore::Current().Enter("gBS->CreateEventEx");
  call.Detail(Printf("type 0x%X TPL %llu ", Type, (unsigned long long)NotifyTpl) + GuidDetail(EventGroup));
  if (call.Injected()) return call.Status();
  return call.Return(C().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, true));
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  auto call = DxeCore::Current().Enter("gBS->SetTimer");
  call.Detail(Printf("type %u %llu", Type, (unsigned long long)TriggerTime));
  if (call.Injected()) return call.Status();
  return call.Return(C().SetTimer(Event, Type, TriggerTime));
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  auto call = DxeCore::Current().Enter("gBS->WaitForEvent");
  if (call.Injected()) return call.Status();
  return call.Return(C().WaitForEvent(NumberOfEvents, Event, Index));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter("gBS->SignalEvent");
  if (call.Injected()) return call.Status();
  return call.Return(C().SignalEvent(Event));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter("gBS->CloseEvent");
  if (call.Injected()) return call.Status();
  return call.Return(C().CloseEvent(Event));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  auto call = DxeCore::Current().Enter("gBS->CheckEvent");
  if (call.Injected()) return call.Status();
  return call.Return(C().CheckEvent(Event));
}

// ---- protocols -------------------------------------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                           VOID* Interface) {
  auto call = DxeCore::Current().Enter("gBS->InstallProtocolInterface");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Install(Handle, *Protocol, Interface));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                             VOID* NewInterface) {
  auto call = DxeCore::Current().Enter("gBS->ReinstallProtocolInterface");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  if (Protocol == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Reinstall(Handle, *Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface) {
  auto call = DxeCore::Current().Enter("gBS->UninstallProtocolInterface");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  if (Protocol == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().Uninstall(Handle, *Protocol, Interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  auto call = DxeCore::Current().Enter("gBS->HandleProtocol");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  auto call = DxeCore::Current().Enter("gBS->RegisterProtocolNotify");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().RegisterProtocolNotify(Protocol, Event, Registration));
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                               UINTN* BufferSize, EFI_HANDLE* Buffer) {
  auto call = DxeCore::Current().Enter("gBS->LocateHandle");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID*, VOID**, EFI_HANDLE*) { return Unsupported("gBS->LocateDevicePath"); }

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  auto call = DxeCore::Current().Enter("gBS->InstallConfigurationTable");
  call.Detail(GuidDetail(Guid));
  if (call.Injected()) return call.Status();
  return call.Return(C().InstallConfigurationTable(Guid, Table));
}

// ---- images and the rest ---------------------------------------------------------------------------

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, VOID*, VOID*, UINTN, EFI_HANDLE*) {
  return Unsupported("gBS->LoadImage");
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN*, CHAR16**) { return Unsupported("gBS->StartImage"); }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return Unsupported("gBS->Exit"); }
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return Unsupported("gBS->UnloadImage"); }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return Unsupported("gBS->ExitBootServices"); }

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  auto call = DxeCore::Current().Enter("gBS->GetNextMonotonicCount");
  if (call.Injected()) return call.Status();
  if (Count == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  *Count = ++C().monotonicCount;
  return call.Return(EFI_SUCCESS);
}

constexpr Picoseconds kStallLimit = 60 * kPicosecondsPerSecond;

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  auto call = DxeCore::Current().Enter("gBS->Stall");
  call.Detail(Printf("%llu us", (unsigned long long)Microseconds));
  if (call.Injected()) return call.Status();
  // A busy wait: time passes and every tick that falls inside it is delivered (with
  // interrupts on, the machine idles from one interrupt to the next). A wait beyond
  // kStallLimit would keep the run from ever ending; it is cut there and logged.
  Machine& machine = C().machine;
  Picoseconds total = kStallLimit;
  if (Microseconds <= kStallLimit / kPicosecondsPerMicrosecond) {
    total = Microseconds * kPicosecondsPerMicrosecond;
  } else {
    C().Log(Printf("gBS->Stall(%llu): cut to 60 s of virtual time", (unsigned long long)Microseconds));
  }
  const Picoseconds end = machine.Now() + total;
  while (machine.Now() < end) {
    if (machine.InterruptsEnabled()) {
      machine.IdleUntil(end);
    } else {
      machine.Spend(end - machine.Now());
    }
  }
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN, CHAR16*) {
  auto call = DxeCore::Current().Enter("gBS->SetWatchdogTimer");
  call.Detail(Printf("%llu s code 0x%llX", (unsigned long long)Timeout, (unsigned long long)WatchdogCode));
  if (call.Injected()) return call.Status();
  // There is no watchdog to expire in this platform; the request is accepted and logged.
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, VOID*, BOOLEAN) {
  return Unsupported("gBS->ConnectController");
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Unsupported("gBS->DisconnectController");
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  auto call = DxeCore::Current().Enter("gBS->OpenProtocol");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  auto call = DxeCore::Current().Enter("gBS->CloseProtocol");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, EFI_GUID*, VOID**, UINTN*) {
  return Unsupported("gBS->OpenProtocolInformation");
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  auto call = DxeCore::Current().Enter("gBS->ProtocolsPerHandle");
  if (call.Injected()) return call.Status();
  return call.Return(C().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount));
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* NoHandles, EFI_HANDLE** Buffer) {
  auto call = DxeCore::Current().Enter("gBS->LocateHandleBuffer");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer));
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  auto call = DxeCore::Current().Enter("gBS->LocateProtocol");
  call.Detail(GuidDetail(Protocol));
  if (call.Injected()) return call.Status();
  return call.Return(C().LocateProtocol(Protocol, Registration, Interface));
}

// The variadic pairs end at a NULL GUID pointer; a list without one is cut off here.
constexpr int kMaxProtocolPairs = 64;

struct ProtocolPairs {
  std::vector<std::pair<EFI_GUID*, void*>> pairs;
  bool terminated = false;
  std::string detail;  // the GUIDs' names, for the call log
};

ProtocolPairs ReadProtocolPairs(__builtin_ms_va_list& args) {
  ProtocolPairs list;
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    auto* guid = __builtin_va_arg(args, EFI_GUID*);
    if (guid == nullptr) {
      list.terminated = true;
      break;
    }
    void* interface = __builtin_va_arg(args, void*);
    list.pairs.emplace_back(guid, interface);
    list.detail += (list.detail.empty() ? "" : " ") + GuidName(*guid);
  }
  return list;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  auto call = DxeCore::Current().Enter("gBS->InstallMultipleProtocolInterfaces");
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  ProtocolPairs list = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  call.Detail(list.detail);
  if (call.Injected()) return call.Status();
  if (!list.terminated) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().InstallMultiple(Handle, list.pairs));
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  auto call = DxeCore::Current().Enter("gBS->UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  ProtocolPairs list = ReadProtocolPairs(args);
  __builtin_ms_va_end(args);
  call.Detail(list.detail);
  if (call.Injected()) return call.Status();
  if (!list.terminated) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(C().UninstallMultiple(Handle, list.pairs));
}

EFI_STATUS EFIAPI CalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  auto call = DxeCore::Current().Enter("gBS->CalculateCrc32");
  if (call.Injected()) return call.Status();
  if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) return call.Return(EFI_INVALID_PARAMETER);
  *Crc32Out = Crc32(Data, DataSize);
  return call.Return(EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  auto call = DxeCore::Current().EnterVoid("gBS->CopyMem");
  call.Detail(Printf("%llu bytes", (unsigned long long)Length));
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  auto call = DxeCore::Current().EnterVoid("gBS->SetMem");
  call.Detail(Printf("%llu bytes 0x%02X", (unsigned long long)Size, Value));
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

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
