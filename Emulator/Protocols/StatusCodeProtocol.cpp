// Status code runtime protocol of the simulated platform: every record goes to the
// platform's listener, which keeps it and writes the decoded line into the boot log.
#include <cstdio>

#include "Protocols/PlatformProtocolsInternal.h"

namespace vemu {

namespace {

constexpr EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;

std::string ReportDetail(std::uint32_t type, std::uint32_t value) {
  char detail[64];
  std::snprintf(detail, sizeof(detail), "type 0x%08X value 0x%08X", type, value);
  return detail;
}

EFI_STATUS EFIAPI StatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   UINT32 Instance, CONST EFI_GUID* CallerId,
                                   EFI_STATUS_CODE_DATA* Data) {
  auto call = DxeCore::Current().Enter<Service::StatusCodeReport>();
  call.Keep<ReportDetail>(std::uint32_t(Type), std::uint32_t(Value));
  if (call.Injected()) return call.Fail();
  auto& p = *ActivePlatform();
  p.listener.Report(Type, Value, Instance, CallerId, Data, p.machine.Now());
  return call.Return(EFI_SUCCESS);
}

}  // namespace

void PlatformProtocols::Impl::InstallStatusCode() {
  statusCode = NewTable<EFI_STATUS_CODE_PROTOCOL>();
  if (statusCode == nullptr) {
    core.Log("Status code: out of firmware memory; protocol not installed");
    return;
  }
  statusCode->ReportStatusCode = StatusCodeReport;
  core.InstallProtocol(&statusCodeHandle, kStatusCodeGuid, statusCode);
}

}  // namespace vemu
