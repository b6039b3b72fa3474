// What the driver must report when one call of a service fails. The statuses each service
// can return are the services table's (Emulator/Firmware/Services.h), which says where they
// come from.
//
// The reports follow the driver's failure handling: a call whose status matters is followed
// by ASSERT_EFI_ERROR; a call whose status is not looked at reports nothing; a few lookups
// fail as a matter of course; and a failure on the status code path takes its own record
// away, so nothing can be demanded there.
#include <algorithm>
#include <map>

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

// The detail of the lock-box request a call of the lock-box path belongs to ("" if none).
std::string LockBoxRequest(const std::vector<CallEntry>& calls, std::size_t index) {
  for (std::size_t j = index; j < calls.size() && j < index + 3; ++j)
    if (calls[j].service == "SmmCommunication->Communicate") return calls[j].detail;
  return "";
}

// `times` copies of one expectation: a report the driver makes once per attempt.
std::vector<Expectation> Times(std::size_t times, const Expectation& e) { return std::vector<Expectation>(times, e); }

std::vector<Expectation> Joined(std::initializer_list<std::vector<Expectation>> parts) {
  std::vector<Expectation> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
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
    // A box that was not saved has no attributes to set: that request is refused too.
    const std::string request = LockBoxRequest(calls, index);
    const std::string saved = " save ";
    if (const std::size_t at = request.find(saved); at != std::string::npos) {
      const std::string box = request.substr(at + saved.size());
      for (std::size_t j = index + 1; j < calls.size(); ++j)
        if (calls[j].service == "SmmCommunication->Communicate" && Has(calls[j].detail, (" set-attributes " + box).c_str()))
          return {AssertStatus("the lock-box save is asserted", "*"),
                  AssertStatus("and setting the attributes of the box it did not make", "Not Found")};
    }
    return {AssertStatus("the lock-box request is asserted", "*")};
  }

  if (s == "gBS->LocateProtocol") {
    if (Has(d, "EFI_TIMER_ARCH_PROTOCOL")) return {Nothing("no timer protocol yet is the normal answer")};
    if (Has(d, "EFI_CPU_ARCH_PROTOCOL") || Has(d, "EFI_LEGACY_8259_PROTOCOL"))
      return {AssertStatus("the timer's protocol lookup is asserted")};
    if (Has(d, "EFI_PCD_PROTOCOL")) {
      std::vector<Expectation> e = {AssertStatus("the PCD protocol lookup is asserted"),
                                    Assertion("mPiPcd != ((void *) 0)", "")};
      // In SMM the shared record is read from the PCD whose lookup failed: there is none.
      const bool inSmm = std::any_of(calls.begin(), calls.begin() + index, [](const CallEntry& c) {
        return c.service == "SmmBase2->InSmm" && c.detail == "TRUE";
      });
      if (inSmm && NextService(calls, index) == "Pcd->Get64" && Has(calls[index + 1].detail, "token 0x30000"))
        e.push_back(Assertion("mS3BootScriptTablePtr != ((void *) 0)", "no shared record"));
      return e;
    }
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
  if (s == "Pcd->GetPtr" || s == "Pcd->GetSize") {
    std::vector<Expectation> e = {Assertion("((BOOLEAN)(0==1))", "without the MMCFG table the PMC is not found"),
                                  Assertion("mPchPmioBase != 0", "")};
    // The second size read is the table's initialisation, which asserts the room it needs.
    const auto sizes = std::count_if(calls.begin(), calls.begin() + index, [&](const CallEntry& c) {
      return c.service == "Pcd->GetSize" && c.detail == d;
    });
    if (s == "Pcd->GetSize" && sizes == 1) e.push_back(Assertion("MmcfgTableSize < PcdSize", "no room for the table"));
    return e;
  }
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
      // Each PCD access looks for the protocol again and asserts; the boot script's record
      // cannot be published; the MMCFG table cannot be read, so no PMC is found.
      {"pcd",
       &vemu::Profile::pcd,
       Joined({Times(5, AssertStatus("each PCD access asserts the failed lookup", "Not Found")),
               Times(5, Assertion("mPiPcd != ((void *) 0)", "")),
               {AssertStatus("publishing the record is asserted", "Not Found"),
                Assertion("((BOOLEAN)(0==1))", "no PMC"), Assertion("mPchPmioBase != 0", "")}})},
      {"status-code", &vemu::Profile::statusCode, {Unreported("no listener receives any record")}},
      {"smm-base2", &vemu::Profile::smmBase2, {Nothing("the boot script takes the DXE role")}},
      {"smm-communication",
       &vemu::Profile::smmCommunication,
       Times(2, AssertStatus("the lock-box save and its attributes at ready-to-lock are asserted", "Not started"))},
      {"hob-list",
       &vemu::Profile::hobList,
       {AssertStatus("the HOB list lookup is asserted", "Not Found"), Assertion("mHobList != ((void *) 0)", ""),
        AssertStatus("and the entry asserts the step's status", "Not Found")}},
      {"variable-services", &vemu::Profile::variableServices, {Nothing("the level falls back on the HOB")}},
  };
  return omissions;
}

const char* LifeName(Life life) {
  switch (life) {
    case Life::Live: return "live";
    case Life::FailedEntry: return "failed";
    case Life::FailedRegister: return "refused";
    case Life::Dead: return "DEAD";
  }
  return "?";
}

const std::vector<DeadAccepted>& AcceptedDead() {
  static const std::vector<DeadAccepted> rows = {
      {"Legacy8259->EndOfInterrupt", "IRQ0", {"rate", "acknowledge"},
       "its one error is an IRQ outside 0-15, which IRQ0 is not: a real 8259 protocol cannot fail it, and the "
       "driver does not look at its status; IRQ0 then stays in service and no tick follows"},
      {"Legacy8259->EnableIrq", "IRQ0", {"rate"},
       "its one error is an IRQ outside 0-15, which IRQ0 is not: a real 8259 protocol cannot fail it; IRQ0 "
       "then stays masked and no tick comes"},
      {"no PMC at 0:31:2", "", {"time"},
       "no PM timer to measure on (asserted \"mPchPmioBase != 0\"): each tick reports the nominal period, "
       "so the sum drifts from true time; the ticks still come and are acknowledged"},
      {"Pcd->GetPtr", "MMCFG", {"time"}, "without the MMCFG table the PMC is not found: as without a PMC"},
      {"Pcd->GetSize", "MMCFG", {"time"}, "without the MMCFG table the PMC is not found: as without a PMC"},
      {"without pcd", "", {"time"}, "without the PCD protocol the MMCFG table is not read: as without a PMC"},
  };
  return rows;
}

const DeadAccepted* AcceptDead(const RunSpec& spec, const Outcome& outcome) {
  if (outcome.life != Life::Dead) return nullptr;
  const Injection* fault = spec.teardownFault ? &*spec.teardownFault : spec.fault ? &*spec.fault : nullptr;
  for (const DeadAccepted& row : AcceptedDead()) {
    const bool aimed = fault ? fault->service == row.fault && Has(fault->detail, row.detail.c_str())
                             : spec.label == row.fault;
    if (!aimed) continue;
    const bool allowed = std::all_of(outcome.deadBecause.begin(), outcome.deadBecause.end(), [&](const auto& finding) {
      return std::find(row.checks.begin(), row.checks.end(), finding.first) != row.checks.end();
    });
    if (allowed) return &row;
  }
  return nullptr;
}

std::vector<std::string> CheckReports(const std::vector<Expectation>& expect, vemu::Emulator& emu, EFI_STATUS injected) {
  std::vector<std::string> problems;
  const auto& listener = emu.statusCodes();
  // What the run reported: assertions by description, ASSERT_EFI_ERROR messages by status.
  const std::string aee = "ASSERT_EFI_ERROR (Status = ";
  std::map<std::string, int> assertions;
  std::map<std::string, int> statuses;
  for (const auto& a : listener.Assertions()) ++assertions[a.description];
  for (const auto& m : listener.DebugMessages()) {
    const std::size_t at = m.text.find(aee);
    if (at == std::string::npos) continue;
    const std::size_t end = m.text.find(')', at);
    ++statuses[m.text.substr(at + aee.size(), end == std::string::npos ? end : end - at - aee.size())];
  }
  auto hasMessage = [&](const std::string& part) {
    return std::any_of(listener.DebugMessages().begin(), listener.DebugMessages().end(),
                       [&](const vemu::DebugMessage& m) { return m.text.find(part) != std::string::npos; });
  };

  // What the expectations allow, each item once; a failure on the status code path may take
  // reports away, so then nothing is demanded, but nothing beyond them may appear either.
  const bool lossy = std::any_of(expect.begin(), expect.end(), [](const Expectation& e) { return e.kind == Kind::Unreported; });
  std::map<std::string, int> allowedAssertions;
  std::map<std::string, int> allowedStatuses;
  int anyStatus = 0;
  for (const auto& e : expect) {
    switch (e.kind) {
      case Kind::AssertStatus: {
        const std::string status = e.text.empty() ? vemu::EfiStatusText(injected) : e.text;
        ++allowedAssertions["!EFI_ERROR (Status)"];
        if (status == "*") {
          ++anyStatus;
        } else {
          ++allowedStatuses[status];
        }
        break;
      }
      case Kind::Assertion:
        ++allowedAssertions[e.text];
        break;
      case Kind::Message:
        if (!lossy && !hasMessage(e.text)) problems.push_back("missing message \"" + e.text + "\"");
        break;
      case Kind::Nothing:
      case Kind::Unreported:
        break;
      case Kind::PlatformFault:
        if (std::none_of(emu.machine().Faults().begin(), emu.machine().Faults().end(),
                         [&](const vemu::PlatformFault& f) { return e.text == vemu::FaultRuleName(f.rule); }))
          problems.push_back("missing platform fault " + e.text + " (" + e.why + ")");
        break;
    }
  }
  std::string why;
  for (const auto& e : expect)
    if (!e.why.empty()) why += (why.empty() ? "" : "; ") + e.why;
  auto times = [](int n) { return n == 1 ? std::string() : " x" + std::to_string(n); };
  for (const auto& [status, allowed] : allowedStatuses) {
    const int seen = statuses.count(status) ? statuses[status] : 0;
    if (seen < allowed && !lossy) problems.push_back("missing report: \"" + aee + status + ")\"" + times(allowed - seen));
  }
  // The wildcard takes what the named statuses leave.
  int unnamed = 0;
  for (const auto& [status, seen] : statuses) {
    const int allowed = allowedStatuses.count(status) ? allowedStatuses[status] : 0;
    if (seen > allowed) unnamed += seen - allowed;
  }
  if (unnamed < anyStatus && !lossy) problems.push_back("missing report: \"" + aee + "...)\"" + times(anyStatus - unnamed));
  if (unnamed > anyStatus) {
    for (const auto& [status, seen] : statuses) {
      const int allowed = allowedStatuses.count(status) ? allowedStatuses[status] : 0;
      if (seen > allowed)
        problems.push_back("unexpected report \"" + aee + status + ")\"" + times(seen - allowed) +
                           (why.empty() ? "" : " (" + why + ")"));
    }
  }
  for (const auto& [description, allowed] : allowedAssertions) {
    const int seen = assertions.count(description) ? assertions[description] : 0;
    if (seen < allowed && !lossy) problems.push_back("missing assertion \"" + description + "\"" + times(allowed - seen));
  }
  for (const auto& [description, seen] : assertions) {
    const int allowed = allowedAssertions.count(description) ? allowedAssertions[description] : 0;
    if (seen > allowed)
      problems.push_back("unexpected assertion \"" + description + "\"" + times(seen - allowed) +
                         (why.empty() ? "" : " (" + why + ")"));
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
