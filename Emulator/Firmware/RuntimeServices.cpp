// The runtime services table: variables are served from the core's store; the clock,
// capsule and reset services are not part of this platform.
#include "Firmware/CoreInternal.h"

namespace vemu {
namespace {

// The table's functions take no context argument, so they reach the core through this global
// accessor.
CoreState& C() { return CoreImpl(); }

// GetVariable and SetVariable hand this to Keep as a template argument, along with the values it
// formats; an absent GUID shows as NULL.
std::string VariableDetail(TextArg<40> name, GuidArg guid) {
  return name.Text() + " " + (guid.present ? GuidName(guid.guid) : std::string("NULL"));
}

// Shared body of the services this platform lacks. The caller names S, and the output pointers
// must follow that service's row in kServiceTable. They are passed on only to Fail, for an
// injected fault; the ordinary EFI_UNSUPPORTED path writes nothing through them.
template <Service S, typename... T>
EFI_STATUS Unsupported(T... outputs) {
  auto call = DxeCore::Current().Enter<S>();
  if (call.Injected()) return call.Fail(outputs...);
  C().Log(std::string(NameOf(S)) + ": not provided by this platform, EFI_UNSUPPORTED");
  return call.Return(EFI_UNSUPPORTED);
}

// EFI_TIME_CAPABILITIES, which the table types as VOID*.
struct TimeCapabilities {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
// Two UINT32 and a BOOLEAN take 9 bytes, padded to 12 by the 4-byte alignment; the GetTime row
// gives 12 for Capabilities.
static_assert(sizeof(TimeCapabilities) == 12, "EFI_TIME_CAPABILITIES");

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, VOID* Capabilities) {
  // The cast gives the untyped pointer a pointee whose width can be matched with the row.
  return Unsupported<Service::RtGetTime>(Time, static_cast<TimeCapabilities*>(Capabilities));
}
EFI_STATUS EFIAPI SetTime(EFI_TIME*) { return Unsupported<Service::RtSetTime>(); }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time) {
  return Unsupported<Service::RtGetWakeupTime>(Enabled, Pending, Time);
}
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return Unsupported<Service::RtSetWakeupTime>(); }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return Unsupported<Service::RtSetVirtualAddressMap>();
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID** Address) { return Unsupported<Service::RtConvertPointer>(Address); }

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                              VOID* Data) {
  auto call = DxeCore::Current().Enter<Service::RtGetVariable>();
  // Kept before the injection check, so that an injected failure has the name and GUID as well.
  call.Keep<VariableDetail>(TextArg<40>::Of(VariableName), GuidArg::Of(VendorGuid));
  // The buffer length is read from the caller's DataSize before Fail runs, so junk written to
  // DataSize cannot change it. With *DataSize at 16 the buffer counts as 16 bytes; with a null
  // DataSize, as 0.
  if (call.Injected()) return call.Fail(Attributes, DataSize, OutBuffer{Data, DataSize != nullptr ? *DataSize : 0});
  return call.Return(C().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data));
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  auto call = DxeCore::Current().Enter<Service::RtGetNextVariableName>();
  if (call.Injected()) {
    // Same order as the row: size, name buffer, GUID. The name's length is likewise taken before
    // Fail can overwrite the size.
    return call.Fail(VariableNameSize, OutBuffer{VariableName, VariableNameSize != nullptr ? *VariableNameSize : 0},
                     VendorGuid);
  }
  return call.Return(C().GetNextVariableName(VariableNameSize, VariableName, VendorGuid));
}

EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data) {
  auto call = DxeCore::Current().Enter<Service::RtSetVariable>();
  call.Keep<VariableDetail>(TextArg<40>::Of(VariableName), GuidArg::Of(VendorGuid));
  // No outputs to name: Data is only read by this service.
  if (call.Injected()) return call.Fail();
  return call.Return(C().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data));
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount) {
  return Unsupported<Service::RtGetNextHighMonotonicCount>(HighCount);
}

// Returns VOID, so there is no status to inject or return, and its row is marked kNever. The call
// object is held just for its lifetime. Callers that expect no return from a reset do get control
// back here.
VOID EFIAPI ResetSystem(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN, VOID*) {
  [[maybe_unused]] auto call = DxeCore::Current().Enter<Service::RtResetSystem>();
  // The emulated platform cannot reset; the request is logged and the caller goes on.
  C().Log(Printf("ResetSystem: type %u, status %s; not performed by the emulator", ResetType,
                 StatusText(ResetStatus).c_str()));
}

EFI_STATUS EFIAPI UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) { return Unsupported<Service::RtUpdateCapsule>(); }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID**, UINTN, UINT64* MaximumCapsuleSize, UINT32* ResetType) {
  // The capsule array and its count are inputs, so only the last two pointers are passed.
  return Unsupported<Service::RtQueryCapsuleCapabilities>(MaximumCapsuleSize, ResetType);
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64* MaximumVariableStorageSize, UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize) {
  return Unsupported<Service::RtQueryVariableInfo>(MaximumVariableStorageSize, RemainingVariableStorageSize,
                                                   MaximumVariableSize);
}

}  // namespace

// Sets the service pointers alone; the table header stays as the caller left it.
void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt) {
  rt->GetTime = GetTime;
  rt->SetTime = SetTime;
  rt->GetWakeupTime = GetWakeupTime;
  rt->SetWakeupTime = SetWakeupTime;
  rt->SetVirtualAddressMap = SetVirtualAddressMap;
  rt->ConvertPointer = ConvertPointer;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt->ResetSystem = ResetSystem;
  rt->UpdateCapsule = UpdateCapsule;
  rt->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  rt->QueryVariableInfo = QueryVariableInfo;
}

}  // namespace vemu
