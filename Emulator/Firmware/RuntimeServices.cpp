// The runtime services table: variables are served from the core's store; the clock,
// capsule and reset services are not part of this platform.
#include "Firmware/CoreInternal.h"

namespace vemu {
namespace {

CoreState& C() { return CoreImpl(); }

std::string VariableDetail(const CHAR16* name, const EFI_GUID* guid) {
  std::string text;
  if (name == nullptr) {
    text = "NULL";
  } else {
    for (std::size_t i = 0; i < 64 && name[i] != 0; ++i) text.push_back(name[i] < 0x80 ? char(name[i]) : '?');
  }
  return text + " " + (guid == nullptr ? std::string("NULL") : GuidName(*guid));
}

EFI_STATUS Unsupported(const char* service) {
  auto call = DxeCore::Current().Enter(service);
  if (call.Injected()) return call.Status();
  C().Log(std::string(service) + ": not provided by this platform, EFI_UNSUPPORTED");
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetTime(EFI_TIME*, VOID*) { return Unsupported("gRT->GetTime"); }
EFI_STATUS EFIAPI SetTime(EFI_TIME*) { return Unsupported("gRT->SetTime"); }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return Unsupported("gRT->GetWakeupTime"); }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return Unsupported("gRT->SetWakeupTime"); }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return Unsupported("gRT->SetVirtualAddressMap");
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) { return Unsupported("gRT->ConvertPointer"); }

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                              VOID* Data) {
  auto call = DxeCore::Current().Enter("gRT->GetVariable");
  call.Detail(VariableDetail(VariableName, VendorGuid));
  if (call.Injected()) return call.Status();
  return call.Return(C().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data));
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  auto call = DxeCore::Current().Enter("gRT->GetNextVariableName");
  if (call.Injected()) return call.Status();
  return call.Return(C().GetNextVariableName(VariableNameSize, VariableName, VendorGuid));
}

EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data) {
  auto call = DxeCore::Current().Enter("gRT->SetVariable");
  call.Detail(VariableDetail(VariableName, VendorGuid));
  if (call.Injected()) return call.Status();
  return call.Return(C().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data));
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32*) { return Unsupported("gRT->GetNextHighMonotonicCount"); }

VOID EFIAPI ResetSystem(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN, VOID*) {
  auto call = DxeCore::Current().EnterVoid("gRT->ResetSystem");
  // The emulated platform cannot reset; the request is logged and the caller goes on.
  C().Log(Printf("ResetSystem: type %u, status %s; not performed by the emulator", ResetType,
                 StatusText(ResetStatus).c_str()));
}

EFI_STATUS EFIAPI UpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) { return Unsupported("gRT->UpdateCapsule"); }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID**, UINTN, UINT64*, UINT32*) {
  return Unsupported("gRT->QueryCapsuleCapabilities");
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return Unsupported("gRT->QueryVariableInfo"); }

}  // namespace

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
