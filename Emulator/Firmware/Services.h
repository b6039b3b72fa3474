// Every firmware service and protocol member the emulator produces, as data: its name in
// the call log ("gBS->LocateProtocol", "Legacy8259->GetMask", ...), whether it can fail,
// the error statuses it can really return, and its output parameters. The service gate keys
// on a row's index (Service), never on its name; the fault plan, --fail, the fault sweep and
// the report read this one table.
//
//   const ServiceInfo& info = Describe(Service::BsLocateProtocol);
//   info.name;                     // "gBS->LocateProtocol"
//   info.errors;                   // EFI_NOT_FOUND, EFI_INVALID_PARAMETER
//   info.outputs[0].name;          // "Interface", 8 bytes written through the pointer
//   FindService("Pcd->Get64");     // Service::PcdGet64
//
// The error statuses are those the UEFI 2.x and PI 1.x specifications list for each service
// (the compatibility-support definitions for the Legacy 8259 Protocol); a few rows say why
// they differ. Services that cannot fail return no status (VOID results, RaiseTPL): a planned
// fault on them is logged and the call goes ahead. The PCD getters return values, not
// statuses: their failure is an unknown token, which reads as 0, NULL or size 0 and is
// recorded (and injected) as EFI_NOT_FOUND; their result is a return value, not an output
// parameter, so there is nothing to poison.
//
// Outputs are what a service writes through its pointer parameters (OUT and IN OUT in the
// specifications), in parameter order; a poisoned failure fills each with junk. A row's
// thunk names them when it fails (DxeCore::GatedCall::Fail), and the build checks that
// they agree with the row in number and width.
#pragma once

#include <Uefi/Uefi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vemu {

enum class Service : std::uint16_t {
  // Boot services, in table order.
  BsRaiseTpl,
  BsRestoreTpl,
  BsAllocatePages,
  BsFreePages,
  BsGetMemoryMap,
  BsAllocatePool,
  BsFreePool,
  BsCreateEvent,
  BsSetTimer,
  BsWaitForEvent,
  BsSignalEvent,
  BsCloseEvent,
  BsCheckEvent,
  BsInstallProtocolInterface,
  BsReinstallProtocolInterface,
  BsUninstallProtocolInterface,
  BsHandleProtocol,
  BsRegisterProtocolNotify,
  BsLocateHandle,
  BsLocateDevicePath,
  BsInstallConfigurationTable,
  BsLoadImage,
  BsStartImage,
  BsExit,
  BsUnloadImage,
  BsExitBootServices,
  BsGetNextMonotonicCount,
  BsStall,
  BsSetWatchdogTimer,
  BsConnectController,
  BsDisconnectController,
  BsOpenProtocol,
  BsCloseProtocol,
  BsOpenProtocolInformation,
  BsProtocolsPerHandle,
  BsLocateHandleBuffer,
  BsLocateProtocol,
  BsInstallMultipleProtocolInterfaces,
  BsUninstallMultipleProtocolInterfaces,
  BsCalculateCrc32,
  BsCopyMem,
  BsSetMem,
  BsCreateEventEx,
  // Runtime services.
  RtGetTime,
  RtSetTime,
  RtGetWakeupTime,
  RtSetWakeupTime,
  RtSetVirtualAddressMap,
  RtConvertPointer,
  RtGetVariable,
  RtGetNextVariableName,
  RtSetVariable,
  RtGetNextHighMonotonicCount,
  RtResetSystem,
  RtUpdateCapsule,
  RtQueryCapsuleCapabilities,
  RtQueryVariableInfo,
  // CPU Architectural Protocol.
  CpuFlushDataCache,
  CpuEnableInterrupt,
  CpuDisableInterrupt,
  CpuGetInterruptState,
  CpuInit,
  CpuRegisterInterruptHandler,
  CpuGetTimerValue,
  CpuSetMemoryAttributes,
  // Legacy 8259 Protocol.
  Legacy8259SetVectorBase,
  Legacy8259GetMask,
  Legacy8259SetMask,
  Legacy8259SetMode,
  Legacy8259GetVector,
  Legacy8259EnableIrq,
  Legacy8259DisableIrq,
  Legacy8259GetInterruptLine,
  Legacy8259EndOfInterrupt,
  // PI PCD protocol.
  PcdSetSku,
  PcdGet8,
  PcdGet16,
  PcdGet32,
  PcdGet64,
  PcdGetPtr,
  PcdGetBool,
  PcdGetSize,
  PcdSet8,
  PcdSet16,
  PcdSet32,
  PcdSet64,
  PcdSetPtr,
  PcdSetBool,
  PcdCallbackOnSet,
  PcdCancelCallback,
  PcdGetNextToken,
  PcdGetNextTokenSpace,
  // Status code protocol.
  StatusCodeReport,
  // SMM: Base2, communication, the SMM system table.
  SmmBase2InSmm,
  SmmBase2GetSmstLocation,
  SmmCommunicate,
  SmstAllocatePool,
  SmstFreePool,
  SmstRegisterProtocolNotify,
  SmstInstallProtocolInterface,
  SmstLocateProtocol,

  Count  // not a service: the number of rows
};

constexpr std::size_t kServiceCount = static_cast<std::size_t>(Service::Count);
constexpr std::size_t Index(Service service) { return static_cast<std::size_t>(service); }

// Not constexpr: a row with more items than its list holds does not build.
inline void ShortListOverflow() {}

// A short list held in place, so the table is constant data.
template <typename T, std::size_t N>
class ShortList {
 public:
  constexpr ShortList() = default;
  constexpr ShortList(std::initializer_list<T> items) {
    if (items.size() > N) ShortListOverflow();
    for (const T& item : items) items_[size_++] = item;
  }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr bool Contains(const T& item) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (items_[i] == item) return true;
    return false;
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// One output parameter: `bytes` written through the pointer, or 0 for a buffer whose size
// the caller gives (another parameter says how large it is).
struct Output {
  std::string_view name;
  std::uint16_t bytes = 0;
  bool in = false;  // IN OUT: the service reads it first
};
constexpr Output Out(std::string_view name, std::uint16_t bytes) { return Output{name, bytes, false}; }
constexpr Output InOut(std::string_view name, std::uint16_t bytes) { return Output{name, bytes, true}; }
constexpr Output OutBufferParam(std::string_view name) { return Output{name, 0, false}; }
constexpr Output InOutBufferParam(std::string_view name) { return Output{name, 0, true}; }

enum class CanFail : bool { No, Yes };

struct ServiceInfo {
  Service id;
  std::string_view name;
  CanFail canFail;
  ShortList<EFI_STATUS, 8> errors;  // what it can really return besides EFI_SUCCESS
  ShortList<Output, 5> outputs;
};

namespace services {
using enum Service;
constexpr CanFail kFails = CanFail::Yes;
constexpr CanFail kNever = CanFail::No;
constexpr std::uint16_t kPointer = 8;
constexpr std::uint16_t kUintn = 8;

// clang-format off
inline constexpr ServiceInfo kServiceTable[] = {
    // ---- boot services -------------------------------------------------------------------------
    {BsRaiseTpl, "gBS->RaiseTPL", kNever, {}, {}},
    {BsRestoreTpl, "gBS->RestoreTPL", kNever, {}, {}},
    {BsAllocatePages, "gBS->AllocatePages", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND},
      {InOut("Memory", sizeof(EFI_PHYSICAL_ADDRESS))}},
    {BsFreePages, "gBS->FreePages", kFails, {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}, {}},
    {BsGetMemoryMap, "gBS->GetMemoryMap", kFails,
      {EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER},
      {InOut("MemoryMapSize", kUintn), OutBufferParam("MemoryMap"), Out("MapKey", kUintn),
       Out("DescriptorSize", kUintn), Out("DescriptorVersion", sizeof(UINT32))}},
    {BsAllocatePool, "gBS->AllocatePool", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}, {Out("Buffer", kPointer)}},
    {BsFreePool, "gBS->FreePool", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsCreateEvent, "gBS->CreateEvent", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, {Out("Event", kPointer)}},
    {BsSetTimer, "gBS->SetTimer", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsWaitForEvent, "gBS->WaitForEvent", kFails,
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}, {Out("Index", kUintn)}},
    // UEFI gives SignalEvent and CloseEvent no error return; DXE cores answer an unknown
    // event with EFI_INVALID_PARAMETER.
    {BsSignalEvent, "gBS->SignalEvent", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsCloseEvent, "gBS->CloseEvent", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsCheckEvent, "gBS->CheckEvent", kFails, {EFI_NOT_READY, EFI_INVALID_PARAMETER}, {}},
    {BsInstallProtocolInterface, "gBS->InstallProtocolInterface", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, {InOut("Handle", kPointer)}},
    {BsReinstallProtocolInterface, "gBS->ReinstallProtocolInterface", kFails,
      {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER}, {}},
    {BsUninstallProtocolInterface, "gBS->UninstallProtocolInterface", kFails,
      {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER}, {}},
    {BsHandleProtocol, "gBS->HandleProtocol", kFails,
      {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}, {Out("Interface", kPointer)}},
    {BsRegisterProtocolNotify, "gBS->RegisterProtocolNotify", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}, {Out("Registration", kPointer)}},
    {BsLocateHandle, "gBS->LocateHandle", kFails,
      {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER},
      {InOut("BufferSize", kUintn), OutBufferParam("Buffer")}},
    {BsLocateDevicePath, "gBS->LocateDevicePath", kFails,
      {EFI_NOT_FOUND, EFI_INVALID_PARAMETER},
      {InOut("DevicePath", kPointer), Out("Device", kPointer)}},
    {BsInstallConfigurationTable, "gBS->InstallConfigurationTable", kFails,
      {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, {}},
    {BsLoadImage, "gBS->LoadImage", kFails,
      {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
       EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION},
      {Out("ImageHandle", kPointer)}},
    {BsStartImage, "gBS->StartImage", kFails,
      {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION},
      {Out("ExitDataSize", kUintn), Out("ExitData", kPointer)}},
    {BsExit, "gBS->Exit", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsUnloadImage, "gBS->UnloadImage", kFails, {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}, {}},
    {BsExitBootServices, "gBS->ExitBootServices", kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsGetNextMonotonicCount, "gBS->GetNextMonotonicCount", kFails,
      {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}, {Out("Count", sizeof(UINT64))}},
    // UEFI lists no error return for Stall; a failure injected there is a firmware that
    // breaks its contract, so the sweep leaves it alone.
    {BsStall, "gBS->Stall", kFails, {}, {}},
    {BsSetWatchdogTimer, "gBS->SetWatchdogTimer", kFails,
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_DEVICE_ERROR}, {}},
    {BsConnectController, "gBS->ConnectController", kFails,
      {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_SECURITY_VIOLATION}, {}},
    {BsDisconnectController, "gBS->DisconnectController", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}, {}},
    {BsOpenProtocol, "gBS->OpenProtocol", kFails,
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED, EFI_ALREADY_STARTED},
      {Out("Interface", kPointer)}},
    {BsCloseProtocol, "gBS->CloseProtocol", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {BsOpenProtocolInformation, "gBS->OpenProtocolInformation", kFails,
      {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES},
      {Out("EntryBuffer", kPointer), Out("EntryCount", kUintn)}},
    {BsProtocolsPerHandle, "gBS->ProtocolsPerHandle", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES},
      {Out("ProtocolBuffer", kPointer), Out("ProtocolBufferCount", kUintn)}},
    {BsLocateHandleBuffer, "gBS->LocateHandleBuffer", kFails,
      {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES},
      {Out("NoHandles", kUintn), Out("Buffer", kPointer)}},
    {BsLocateProtocol, "gBS->LocateProtocol", kFails,
      {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}, {Out("Interface", kPointer)}},
    {BsInstallMultipleProtocolInterfaces, "gBS->InstallMultipleProtocolInterfaces", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED, EFI_INVALID_PARAMETER}, {InOut("Handle", kPointer)}},
    {BsUninstallMultipleProtocolInterfaces, "gBS->UninstallMultipleProtocolInterfaces",
      kFails, {EFI_INVALID_PARAMETER}, {}},
    {BsCalculateCrc32, "gBS->CalculateCrc32", kFails, {EFI_INVALID_PARAMETER},
      {Out("Crc32", sizeof(UINT32))}},
    {BsCopyMem, "gBS->CopyMem", kNever, {}, {}},
    {BsSetMem, "gBS->SetMem", kNever, {}, {}},
    {BsCreateEventEx, "gBS->CreateEventEx", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, {Out("Event", kPointer)}},

    // ---- runtime services ---------------------------------------------------------------------
    {RtGetTime, "gRT->GetTime", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
      {Out("Time", sizeof(EFI_TIME)), Out("Capabilities", 12 /* EFI_TIME_CAPABILITIES */)}},
    {RtSetTime, "gRT->SetTime", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED}, {}},
    {RtGetWakeupTime, "gRT->GetWakeupTime", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
      {Out("Enabled", sizeof(BOOLEAN)), Out("Pending", sizeof(BOOLEAN)), Out("Time", sizeof(EFI_TIME))}},
    {RtSetWakeupTime, "gRT->SetWakeupTime", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED}, {}},
    {RtSetVirtualAddressMap, "gRT->SetVirtualAddressMap", kFails,
      {EFI_UNSUPPORTED, EFI_NO_MAPPING, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}, {}},
    {RtConvertPointer, "gRT->ConvertPointer", kFails,
      {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}, {InOut("Address", kPointer)}},
    {RtGetVariable, "gRT->GetVariable", kFails,
      {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION,
       EFI_NOT_AVAILABLE_YET},
      {Out("Attributes", sizeof(UINT32)), InOut("DataSize", kUintn), OutBufferParam("Data")}},
    {RtGetNextVariableName, "gRT->GetNextVariableName", kFails,
      {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
      {InOut("VariableNameSize", kUintn), InOutBufferParam("VariableName"),
       InOut("VendorGuid", sizeof(EFI_GUID))}},
    {RtSetVariable, "gRT->SetVariable", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED,
       EFI_SECURITY_VIOLATION, EFI_NOT_FOUND, EFI_UNSUPPORTED},
      {}},
    {RtGetNextHighMonotonicCount, "gRT->GetNextHighMonotonicCount", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED}, {Out("HighCount", sizeof(UINT32))}},
    {RtResetSystem, "gRT->ResetSystem", kNever, {}, {}},
    {RtUpdateCapsule, "gRT->UpdateCapsule", kFails,
      {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES}, {}},
    {RtQueryCapsuleCapabilities, "gRT->QueryCapsuleCapabilities", kFails,
      {EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER},
      {Out("MaximumCapsuleSize", sizeof(UINT64)), Out("ResetType", sizeof(UINT32))}},
    {RtQueryVariableInfo, "gRT->QueryVariableInfo", kFails,
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED},
      {Out("MaximumVariableStorageSize", sizeof(UINT64)), Out("RemainingVariableStorageSize", sizeof(UINT64)),
       Out("MaximumVariableSize", sizeof(UINT64))}},

    // ---- CPU Architectural Protocol -----------------------------------------------------------
    {CpuFlushDataCache, "Cpu->FlushDataCache", kFails,
      {EFI_UNSUPPORTED, EFI_DEVICE_ERROR}, {}},
    {CpuEnableInterrupt, "Cpu->EnableInterrupt", kFails, {EFI_DEVICE_ERROR}, {}},
    {CpuDisableInterrupt, "Cpu->DisableInterrupt", kFails, {EFI_DEVICE_ERROR}, {}},
    {CpuGetInterruptState, "Cpu->GetInterruptState", kFails, {EFI_INVALID_PARAMETER},
      {Out("State", sizeof(BOOLEAN))}},
    {CpuInit, "Cpu->Init", kFails, {EFI_UNSUPPORTED, EFI_DEVICE_ERROR}, {}},
    {CpuRegisterInterruptHandler, "Cpu->RegisterInterruptHandler", kFails,
      {EFI_INVALID_PARAMETER, EFI_ALREADY_STARTED, EFI_UNSUPPORTED}, {}},
    {CpuGetTimerValue, "Cpu->GetTimerValue", kFails,
      {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED},
      {Out("TimerValue", sizeof(UINT64)), Out("TimerPeriod", sizeof(UINT64))}},
    {CpuSetMemoryAttributes, "Cpu->SetMemoryAttributes", kFails,
      {EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES}, {}},

    // ---- Legacy 8259 Protocol -----------------------------------------------------------------
    {Legacy8259SetVectorBase, "Legacy8259->SetVectorBase", kFails, {EFI_DEVICE_ERROR}, {}},
    {Legacy8259GetMask, "Legacy8259->GetMask", kFails, {EFI_DEVICE_ERROR},
      {Out("LegacyMask", sizeof(UINT16)), Out("LegacyEdgeLevel", sizeof(UINT16)),
       Out("ProtectedMask", sizeof(UINT16)), Out("ProtectedEdgeLevel", sizeof(UINT16))}},
    {Legacy8259SetMask, "Legacy8259->SetMask", kFails, {EFI_DEVICE_ERROR}, {}},
    {Legacy8259SetMode, "Legacy8259->SetMode", kFails, {EFI_INVALID_PARAMETER}, {}},
    {Legacy8259GetVector, "Legacy8259->GetVector", kFails, {EFI_INVALID_PARAMETER},
      {Out("Vector", sizeof(UINT8))}},
    {Legacy8259EnableIrq, "Legacy8259->EnableIrq", kFails, {EFI_INVALID_PARAMETER}, {}},
    {Legacy8259DisableIrq, "Legacy8259->DisableIrq", kFails, {EFI_INVALID_PARAMETER}, {}},
    {Legacy8259GetInterruptLine, "Legacy8259->GetInterruptLine", kFails,
      {EFI_INVALID_PARAMETER}, {Out("Vector", sizeof(UINT8))}},
    {Legacy8259EndOfInterrupt, "Legacy8259->EndOfInterrupt", kFails,
      {EFI_INVALID_PARAMETER}, {}},

    // ---- PI PCD protocol (getters: see above) -------------------------------------------------
    {PcdSetSku, "Pcd->SetSku", kNever, {}, {}},
    {PcdGet8, "Pcd->Get8", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGet16, "Pcd->Get16", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGet32, "Pcd->Get32", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGet64, "Pcd->Get64", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGetPtr, "Pcd->GetPtr", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGetBool, "Pcd->GetBool", kFails, {EFI_NOT_FOUND}, {}},
    {PcdGetSize, "Pcd->GetSize", kFails, {EFI_NOT_FOUND}, {}},
    {PcdSet8, "Pcd->Set8", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {PcdSet16, "Pcd->Set16", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {PcdSet32, "Pcd->Set32", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {PcdSet64, "Pcd->Set64", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {PcdSetPtr, "Pcd->SetPtr", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND},
      {InOut("SizeOfValue", kUintn)}},
    {PcdSetBool, "Pcd->SetBool", kFails, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {}},
    {PcdCallbackOnSet, "Pcd->CallbackOnSet", kFails, {EFI_NOT_FOUND}, {}},
    {PcdCancelCallback, "Pcd->CancelCallback", kFails, {EFI_INVALID_PARAMETER}, {}},
    {PcdGetNextToken, "Pcd->GetNextToken", kFails, {EFI_NOT_FOUND},
      {InOut("TokenNumber", kUintn)}},
    {PcdGetNextTokenSpace, "Pcd->GetNextTokenSpace", kFails, {EFI_NOT_FOUND},
      {InOut("Guid", kPointer)}},

    // ---- status code --------------------------------------------------------------------------
    {StatusCodeReport, "StatusCode->ReportStatusCode", kFails, {EFI_DEVICE_ERROR}, {}},

    // ---- SMM ------------------------------------------------------------------------------------
    {SmmBase2InSmm, "SmmBase2->InSmm", kFails, {EFI_INVALID_PARAMETER},
      {Out("InSmram", sizeof(BOOLEAN))}},
    {SmmBase2GetSmstLocation, "SmmBase2->GetSmstLocation", kFails,
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}, {Out("Smst", kPointer)}},
    // The reply comes back in the caller's buffer: the whole message is an output.
    {SmmCommunicate, "SmmCommunication->Communicate", kFails,
      {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED},
      {InOutBufferParam("CommBuffer"), InOut("CommSize", kUintn)}},
    {SmstAllocatePool, "Smst->SmmAllocatePool", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}, {Out("Buffer", kPointer)}},
    {SmstFreePool, "Smst->SmmFreePool", kFails, {EFI_INVALID_PARAMETER}, {}},
    {SmstRegisterProtocolNotify, "Smst->SmmRegisterProtocolNotify", kFails,
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}, {InOut("Registration", kPointer)}},
    {SmstInstallProtocolInterface, "Smst->SmmInstallProtocolInterface", kFails,
      {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, {InOut("Handle", kPointer)}},
    {SmstLocateProtocol, "Smst->SmmLocateProtocol", kFails,
      {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}, {Out("Interface", kPointer)}},
};
// clang-format on
}  // namespace services
using services::kServiceTable;

constexpr bool TableInOrder() {
  if (std::size(kServiceTable) != kServiceCount) return false;
  for (std::size_t i = 0; i < kServiceCount; ++i)
    if (Index(kServiceTable[i].id) != i) return false;
  return true;
}
static_assert(TableInOrder(), "kServiceTable: one row per Service, in the order of the enumeration");

constexpr const ServiceInfo& Describe(Service service) { return kServiceTable[Index(service)]; }
constexpr std::string_view NameOf(Service service) { return Describe(service).name; }

// The row with this name ("gBS->LocateProtocol"), if any.
std::optional<Service> FindService(std::string_view name);

}  // namespace vemu
