// What the driver must report when one call of a service fails. The statuses each service
// can return are the services table's (Emulator/Firmware/Services.h), which says where they
// come from.
//
// The reports follow the driver's failure handling: a call whose status matters is followed
// by ASSERT_EFI_ERROR; a call whose status is not looked at reports nothing; a few lookups
// fail as a matter of course; and a failure on the status code path takes its own record
// away, so nothing can be demanded there.
#include <algorithm>

#include "Firmware/DxeCore.h"
#include "Firmware/Services.h"
#include "Machine/Machine.h"
#include "Protocols/StatusCodeListener.h"
#include "Protocols/StatusNames.h"
#include "Sweep.h"

namespace sweep {

namespace {

using Kind = Expectation::Kind;

Expectation AssertStatus(std::string why, std::string status = "") {
  return Expectation{Kind::AssertStatus, std::move(status), std::move(why)};
}
Expectation Assertion(std::string text, std::string why) { return Expectation{Kind::Assertion, std::move(text), std::move(why)}; }
[[maybe_unused]] Expectation Message(std::string text, std::string why) { return Expectation{Kind::Message, std::move(text), std::move(why)}; }
Expectation Nothing(std::string why) { return Expectation{Kind::Nothing, "", std::move(why)}; }
Expectation Unreported(std::string why) { return Expectation{Kind::Unreported, "", std::move(why)}; }

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The call lies after the timer protocol's installation (the teardown of a failed one).
bool AfterTimerInstall(const std::vector<CallEntry>& calls, std::size_t index) {
  return std::any_of(calls.begin(), calls.begin() + index, [](const CallEntry& c) {
    return c.service == "gBS->InstallMultipleProtocolInterfaces" && Has(c.detail, "EFI_TIMER_ARCH_PROTOCOL");
  });
}

// A platform fault the run makes (by its rule's name), and why that is accepted here.
Expectation Fault(vemu::FaultRule rule, std::string why) {
  return Expectation{Kind::PlatformFault, vemu::FaultRuleName(rule), std::move(why)};
}

// The service of the next call after `index`, or "".
std::string NextService(const std::vector<CallEntry>& calls, std::size_t index) {
  return index + 1 < calls.size() ? calls[index + 1].service : std::string();
}

// True when the call belongs to a status code report: the pool of the record, the record's
// delivery and its release, or the first lookup of the status code protocol.
bool OnStatusCodePath(const std::vector<CallEntry>& calls, std::size_t index) {
  const CallEntry& call = calls[index];
  if (call.service == "StatusCode->ReportStatusCode") return true;
  if (call.service == "gBS->LocateProtocol" && Has(call.detail, "EFI_STATUS_CODE_RUNTIME_PROTOCOL")) return true;
  if (call.service == "gBS->AllocatePool" && NextService(calls, index) == "StatusCode->ReportStatusCode") return true;
  if (call.service == "gBS->FreePool" && index > 0 && calls[index - 1].service == "StatusCode->ReportStatusCode") return true;
  return false;
}

// A lock-box request: its communication buffer, the transport lookup and the call itself.
bool OnLockBoxPath(const std::vector<CallEntry>& calls, std::size_t index) {
  const CallEntry& call = calls[index];
  if (call.service == "SmmCommunication->Communicate") return true;
  if (call.service == "gBS->LocateProtocol" && Has(call.detail, "EFI_SMM_COMMUNICATION_PROTOCOL")) return true;
  if (call.service == "gBS->AllocatePool" && NextService(calls, index) == "SmmCommunication->Communicate") return true;
  if (call.service == "gBS->FreePool" && index > 0 && calls[index - 1].service == "SmmCommunication->Communicate") return true;
  return false;
}

}  // namespace

std::string StatusName(EFI_STATUS status) { return vemu::EfiStatusSymbol(status); }

std::vector<EFI_STATUS> StatusesOf(const std::string& service) {
  const std::optional<vemu::Service> row = vemu::FindService(service);
  if (!row) return {};
  const vemu::ServiceInfo& info = vemu::Describe(*row);
  return std::vector<EFI_STATUS>(info.errors.begin(), info.errors.end());
}

std::vector<Expectation> ExpectFor(const std::vector<CallEntry>& calls, std::size_t index, EFI_STATUS status) {
  const CallEntry& call = calls[index];
  const std::string& s = call.service;
  const std::string& d = call.detail;

  if (OnStatusCodePath(calls, index)) return {Unreported("the failure drops the status code record itself")};
  if (OnLockBoxPath(calls, index)) {
    if (s == "gBS->FreePool") return {Nothing("the buffer's release is not looked at")};
    return {AssertStatus("the lock-box save is asserted", "*")};
  }

  if (s == "gBS->LocateProtocol") {
    if (Has(d, "EFI_TIMER_ARCH_PROTOCOL")) return {Nothing("no timer protocol yet is the normal answer")};
    if (Has(d, "EFI_CPU_ARCH_PROTOCOL") || Has(d, "EFI_LEGACY_8259_PROTOCOL"))
      return {AssertStatus("the timer's protocol lookup is asserted")};
    if (Has(d, "EFI_PCD_PROTOCOL"))
      return {AssertStatus("the PCD protocol lookup is asserted"), Assertion("mPiPcd != ((void *) 0)", "")};
    if (Has(d, "EFI_SMM_BASE2_PROTOCOL")) return {Nothing("without SMM Base2 the boot script takes the DXE role")};
    if (Has(d, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL")) return {Nothing("not installed yet: the notification waits")};
  }
  if (s == "gRT->GetVariable") return {Nothing("the level stays at the default")};
  if (s == "gBS->InstallMultipleProtocolInterfaces") {
    if (Has(d, "EFI_TIMER_ARCH_PROTOCOL")) return {AssertStatus("the installation is asserted and returned")};
    if (Has(d, "EFI_DEBUG_MASK_PROTOCOL")) return {AssertStatus("the constructor's status is asserted by the entry")};
  }
  if (s == "gBS->CreateEventEx") return {AssertStatus("the constructor's status is asserted by the entry")};
  if (s == "gBS->CreateEvent" || s == "gBS->RegisterProtocolNotify")
    return {AssertStatus("the notify event's steps are asserted"), Assertion("mEventDxeSmmReadyToLock != ((void *) 0)", "")};
  if (s == "gBS->SignalEvent") return {AssertStatus("the notify event's first signal is asserted")};
  if (s == "gBS->AllocatePool" && Has(d, " 8 bytes")) return {AssertStatus("the TSC cell's allocation is asserted")};
  if (s == "gBS->AllocatePages") return {AssertStatus("the record page's allocation is asserted")};
  if (s == "gBS->InstallConfigurationTable") return {Nothing("its status is not looked at")};
  if (s == "Pcd->Get64") {
    // In SMM the record must have been made by a DXE instance before.
    const bool inSmm = std::any_of(calls.begin(), calls.begin() + index, [](const CallEntry& c) {
      return c.service == "SmmBase2->InSmm" && c.detail == "TRUE";
    });
    if (inSmm && Has(d, "token 0x30000")) return {Assertion("mS3BootScriptTablePtr != ((void *) 0)", "no shared record")};
    return {Nothing("an unknown token reads as 0: no record yet")};
  }
  if (s == "Smst->SmmAllocatePool" || s == "Smst->SmmRegisterProtocolNotify" || s == "Smst->SmmFreePool")
    return {AssertStatus("the SMM role's steps are asserted")};
  if (s == "Pcd->Set64") return {AssertStatus("publishing the record is asserted")};
  if (s == "Pcd->GetPtr" || s == "Pcd->GetSize")
    return {Assertion("mPchPmioBase != 0", "without the MMCFG table the PMC is not found")};
  if (s == "Legacy8259->GetVector")
    return {AssertStatus("GetVector is asserted")};
  if (s == "Legacy8259->GetMask") return {AssertStatus("GetMask is asserted")};
  if (s == "Legacy8259->DisableIrq" && AfterTimerInstall(calls, index))
    return {Nothing("8259 mask and acknowledge statuses are not looked at"),
            Fault(vemu::FaultRule::kUnhandledInterrupt,
                  "the firmware refused to mask IRQ0 again after the handler was taken off")};
  if (s == "Legacy8259->EnableIrq" || s == "Legacy8259->DisableIrq" || s == "Legacy8259->EndOfInterrupt")
    return {Nothing("8259 mask and acknowledge statuses are not looked at")};
  if (s == "Cpu->RegisterInterruptHandler") {
    // After a failed installation the handler is taken off again; that status is not looked at.
    if (AfterTimerInstall(calls, index)) return {Nothing("the unhook's status is not looked at")};
    return {AssertStatus("the hook is asserted")};
  }
  if (s == "SmmBase2->InSmm" || s == "SmmBase2->GetSmstLocation") return {Nothing("a refused SMM question leaves the DXE role")};
  if (s == "gBS->CloseEvent" && NextService(calls, index) == "gBS->UninstallMultipleProtocolInterfaces")
    return {Nothing("the debug level's teardown does not look at CloseEvent")};
  if (s == "gBS->CloseEvent" || s == "gBS->UninstallMultipleProtocolInterfaces" || s == "gBS->FreePages")
    return {AssertStatus("the teardown's steps are asserted")};
  return {};
}

const std::vector<Omission>& Omissions() {
  static const std::vector<Omission> omissions = {
      {"cpu-arch", &vemu::Profile::cpuArch, {AssertStatus("the CPU protocol lookup is asserted", "Not Found")}},
      {"legacy-8259", &vemu::Profile::legacy8259, {AssertStatus("the 8259 protocol lookup is asserted", "Not Found")}},
      {"pcd",
       &vemu::Profile::pcd,
       {AssertStatus("the PCD protocol lookup is asserted", "Not Found"), Assertion("mPiPcd != ((void *) 0)", "")}},
      {"status-code", &vemu::Profile::statusCode, {Unreported("no listener receives any record")}},
      {"smm-base2", &vemu::Profile::smmBase2, {Nothing("the boot script takes the DXE role")}},
      {"smm-communication",
       &vemu::Profile::smmCommunication,
       {AssertStatus("the lock-box save at ready-to-lock is asserted", "Not started")}},
      {"hob-list",
       &vemu::Profile::hobList,
       {AssertStatus("the HOB list lookup is asserted", "Not Found"), Assertion("mHobList != ((void *) 0)", "")}},
      {"variable-services", &vemu::Profile::variableServices, {Nothing("the level falls back on the HOB")}},
  };
  return omissions;
}

std::vector<std::string> CheckReports(const std::vector<Expectation>& expect, vemu::Emulator& emu, EFI_STATUS injected) {
  std::vector<std::string> problems;
  const auto& listener = emu.statusCodes();
  auto hasAssertion = [&](const std::string& description) {
    return std::any_of(listener.Assertions().begin(), listener.Assertions().end(),
                       [&](const vemu::Assertion& a) { return a.description == description; });
  };
  auto hasMessage = [&](const std::string& part) {
    return std::any_of(listener.DebugMessages().begin(), listener.DebugMessages().end(),
                       [&](const vemu::DebugMessage& m) { return m.text.find(part) != std::string::npos; });
  };
  for (const auto& e : expect) {
    switch (e.kind) {
      case Kind::AssertStatus: {
        const std::string status = e.text.empty() ? vemu::EfiStatusText(injected) : e.text;
        const std::string message = status == "*" ? "ASSERT_EFI_ERROR (Status = " : "ASSERT_EFI_ERROR (Status = " + status + ")";
        if (!hasMessage(message)) problems.push_back("missing report: \"" + message + (status == "*" ? "...)" : "") + "\"");
        if (!hasAssertion("!EFI_ERROR (Status)")) problems.push_back("missing assertion \"!EFI_ERROR (Status)\"");
        break;
      }
      case Kind::Assertion:
        if (!hasAssertion(e.text)) problems.push_back("missing assertion \"" + e.text + "\"");
        break;
      case Kind::Message:
        if (!hasMessage(e.text)) problems.push_back("missing message \"" + e.text + "\"");
        break;
      case Kind::Nothing:
        if (!listener.Assertions().empty())
          problems.push_back("unexpected assertion \"" + listener.Assertions().front().description + "\" (" + e.why + ")");
        break;
      case Kind::Unreported:
        break;
      case Kind::PlatformFault:
        if (std::none_of(emu.machine().Faults().begin(), emu.machine().Faults().end(),
                         [&](const vemu::PlatformFault& f) { return e.text == vemu::FaultRuleName(f.rule); }))
          problems.push_back("missing platform fault " + e.text + " (" + e.why + ")");
        break;
    }
  }
  // The strict bench: a platform fault the run was not expected to make is a bad run.
  for (const auto& fault : emu.machine().Faults()) {
    const bool expected = std::any_of(expect.begin(), expect.end(), [&](const Expectation& e) {
      return e.kind == Kind::PlatformFault && e.text == vemu::FaultRuleName(fault.rule);
    });
    if (!expected) {
      std::string line = vemu::Describe(fault);
      line = line.substr(0, line.find('\n'));
      problems.push_back("unexpected " + line.substr(line.find("platform fault")));
    }
  }
  return problems;
}

}  // namespace sweep
