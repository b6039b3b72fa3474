// One run of the sweep's scenario in a child process, and the checks made on what the run
// left behind.
//
// What the driver owns, and when it has leaked it. Owned are the pool and pages it got from
// the boot services (the DXE core marks them as the driver's) and the events it created.
// After a start that succeeded it keeps, by design, exactly:
//   - the TSC cell: one 8-byte EfiBootServicesData pool block, the one the configuration
//     table's TSC entry points to (0 bytes when no entry was published, or when the
//     platform had published one before the driver started);
//   - the boot script's shared record: one EfiReservedMemoryType page, the one PCD 0x30000
//     names (or, when publishing it in that PCD was the failure injected, still its own
//     record), plus the record's table pages if a table was made;
//   - at most two events: the debug level's exit-boot-services event and the boot script's
//     ready-to-lock event.
// After a start that failed it keeps only the TSC cell (the calibration has no teardown, and
// the published entry stays valid for other readers); the record page is freed and PCD
// 0x30000 is 0 again, every event it made is closed, neither of its protocols is installed,
// IRQ0 is masked and no handler is left on its vector. Anything beyond that is a leak, except
// what the firmware itself refused to undo when the failure injected was the call that
// undoes it (FreePool, FreePages, CloseEvent, UninstallMultipleProtocolInterfaces, the PCD
// reset, SmmFreePool, the unhook, DisableIrq).
#include <Guids.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"
#include "Protocols/PcdStore.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SmmPlatform.h"
#include "Protocols/StatusCodeListener.h"
#include "ChildRuns.h"
#include "Liveness.h"
#include "Sweep.h"

namespace sweep {

namespace {

const EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
const EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
const EFI_GUID kBootScriptSpace = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
constexpr vemu::Picoseconds kTimerRun = 5 * vemu::kPicosecondsPerSecond / 1000;
constexpr vemu::Picoseconds kLivenessRun = 20 * vemu::kPicosecondsPerSecond / 1000;
constexpr std::uint64_t kPage = 4096;

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return text;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The assertions and error-level messages of the run, in one line.
std::string Summarize(vemu::StatusCodeListener& listener) {
  std::vector<std::string> items;
  for (const auto& message : listener.DebugMessages()) {
    if ((message.level & 0x80000000u) == 0) continue;
    std::string text = message.text;
    const std::string key = "ASSERT_EFI_ERROR (Status = ";
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
      const std::size_t end = text.find(')', at);
      items.push_back("AEE(" + text.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size()) + ")");
    } else {
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      items.push_back("\"" + OneLine(text) + "\"");
    }
  }
  for (const auto& assertion : listener.Assertions()) {
    if (assertion.description == "!EFI_ERROR (Status)") continue;  // shown as AEE(...)
    items.push_back("ASSERT " + assertion.description);
  }
  // Repeats are shown once with a count.
  std::string out;
  for (std::size_t i = 0; i < items.size();) {
    std::size_t j = i;
    while (j < items.size() && items[j] == items[i]) ++j;
    if (!out.empty()) out += "; ";
    out += items[i];
    if (j - i > 1) out += " x" + std::to_string(j - i);
    i = j;
  }
  return out.empty() ? "-" : out;
}

bool IsTimerInstall(const vemu::ServiceCall& call) {
  return call.service == "gBS->InstallMultipleProtocolInterfaces" &&
         call.detail.find("EFI_TIMER_ARCH_PROTOCOL") != std::string::npos;
}

// Sizes of the pool blocks the run asked for (for a refused FreePool).
std::set<std::uint64_t> PoolSizesAsked(const vemu::CallLog& calls) {
  std::set<std::uint64_t> sizes;
  for (const auto& call : calls) {
    if (call.service != "gBS->AllocatePool" || EFI_ERROR(call.status)) continue;
    const std::size_t space = call.detail.find(' ');
    if (space != std::string::npos) sizes.insert(std::strtoull(call.detail.c_str() + space + 1, nullptr, 10));
  }
  return sizes;
}

// What the firmware refused to undo stays: the sweep does not count it against the driver.
bool Refused(const RunSpec& spec, const char* service, const char* detail = "") {
  for (const auto* fault : {&spec.fault, &spec.teardownFault})
    if (*fault && (*fault)->service == service && (*fault)->detail.find(detail) != std::string::npos) return true;
  return false;
}

void CheckResources(vemu::Emulator& emu, const RunSpec& spec, EFI_STATUS entry, std::uint64_t sharedRecord,
                    std::vector<std::string>& problems) {
  vemu::DxeCore& core = emu.core();
  vemu::PlatformProtocols* platform = vemu::PlatformProtocols::Current();
  const bool started = !EFI_ERROR(entry);
  auto refused = [&](const char* service, const char* detail = "") { return Refused(spec, service, detail); };
  const bool refusedFreePool = refused("gBS->FreePool");
  const bool refusedFreePages = refused("gBS->FreePages");
  // A record page that could not be published in PCD 0x30000 stays this instance's own record.
  bool recordAllocated = false;
  bool recordPublished = false;
  bool smmCopyAllocated = false;
  for (const auto& call : core.Calls()) {
    if (EFI_ERROR(call.status)) continue;
    if (call.service == "Smst->SmmAllocatePool") smmCopyAllocated = true;
    if (call.service == "gBS->AllocatePages" && call.detail.find("EfiReservedMemoryType 1 pages") != std::string::npos)
      recordAllocated = true;
    if (call.service == "Pcd->Set64" && call.detail.find("token 0x30000 = 0x") != std::string::npos &&
        call.detail.find("token 0x30000 = 0x0") == std::string::npos)
      recordPublished = true;
  }
  const bool publishRefused = recordAllocated && !recordPublished;

  // Protocols.
  bool maskOnImage = false;
  for (auto& [handle, interface] : core.Protocols(kDebugMaskGuid)) maskOnImage |= handle == emu.ImageHandle();
  if (started && emu.TimerProtocol() == nullptr) problems.push_back("started, but no timer protocol is installed");
  if (!started && emu.TimerProtocol() != nullptr) problems.push_back("failed, but its timer protocol is still installed");
  if (!started && maskOnImage && !refused("gBS->UninstallMultipleProtocolInterfaces"))
    problems.push_back("failed, but the debug-mask protocol is still on the image handle");

  // Pool: only the TSC cell may stay.
  std::uint64_t allowedPool = 0;
  if (void* cell = core.FindConfigurationTable(kTscGuid)) {
    // A frequency the platform published before the driver is not the driver's.
    if (!spec.profile.publishedTscFrequency) allowedPool = sizeof(std::uint64_t);
    std::uint64_t frequency = 0;
    std::memcpy(&frequency, cell, sizeof frequency);
    if (frequency == 0) problems.push_back("the published TSC frequency is 0");
  }
  const std::uint64_t pool = core.PoolBytesOutstanding();
  if (pool != allowedPool) {
    const auto sizes = PoolSizesAsked(core.Calls());
    const bool refusedBlock = refusedFreePool && pool > allowedPool && sizes.count(pool - allowedPool) != 0;
    if (!refusedBlock)
      problems.push_back("pool leak: " + std::to_string(pool) + " bytes held, " + std::to_string(allowedPool) + " allowed");
  }
  if (core.PoolBytesOutstanding(EfiBootServicesData) != pool)
    problems.push_back("pool of a type other than EfiBootServicesData is held");

  // Pages: the boot script's record (and its table) after a start, nothing after a failure.
  const std::uint64_t record = platform != nullptr ? platform->S3PrivateDataPtr() : 0;
  std::uint64_t allowedPages = 0;
  if (started) {
    if (recordAllocated && (record != 0 || publishRefused)) allowedPages = 1;
    if (record != 0) {
      std::uint64_t tableBase = 0;
      std::uint16_t tablePages = 0;
      std::memcpy(&tableBase, reinterpret_cast<const void*>(record), sizeof tableBase);
      std::memcpy(&tablePages, reinterpret_cast<const void*>(record + 12), sizeof tablePages);
      if (tableBase != 0) allowedPages += tablePages;
      if (record % kPage != 0 || record >= (std::uint64_t{1} << 32)) problems.push_back("the S3 record is not a page below 4 GiB");
    }
  } else if (record != sharedRecord && !refused("Pcd->Set64", "token 0x30000")) {
    problems.push_back("failed, but PCD 0x30000 still names its record at " + Hex(record));
  }
  const std::uint64_t pages = core.PagesOutstanding();
  if (pages != allowedPages && !(refusedFreePages && pages == allowedPages + 1))
    problems.push_back("page leak: " + std::to_string(pages) + " pages held, " + std::to_string(allowedPages) + " allowed");
  if (core.PagesOutstanding(EfiReservedMemoryType) != pages) problems.push_back("pages of another type than EfiReservedMemoryType are held");

  // SMRAM: a DXE instance allocates none; an SMM instance keeps the 24-byte SMM copy of the
  // record after a start, and nothing after a failure (PCD 0x30001 back to 0).
  if (vemu::SmmPlatform* smm = vemu::SmmPlatform::Current()) {
    const std::uint64_t smram = smm->SmramPoolBytesOutstanding();
    const std::uint64_t allowed = started && smmCopyAllocated ? 24 : 0;
    if (smram != allowed && !refused("Smst->SmmFreePool"))
      problems.push_back("SMRAM pool leak: " + std::to_string(smram) + " bytes held, " + std::to_string(allowed) + " allowed");
    if (!started && platform != nullptr && platform->S3PrivateSmmDataPtr() != 0 && !refused("Pcd->Set64", "token 0x30001"))
      problems.push_back("failed, but PCD 0x30001 still names its SMM copy");
  }

  // Events, exactly: after a start the debug level's exit-boot-services event if it was
  // made, and the boot script's ready-to-lock event if it was made and registered (a
  // registration that failed leaves an event with no purpose, which must be closed); after a
  // failure none. The core's own table says what is open.
  bool exitEventMade = false;
  bool readyToLockEventMade = false;
  bool readyToLockRegistered = false;
  for (const auto& call : core.Calls()) {
    if (EFI_ERROR(call.status)) continue;
    if (call.service == "gBS->CreateEventEx" && call.detail.find("EXIT_BOOT_SERVICES") != std::string::npos)
      exitEventMade = true;
    if (call.service == "gBS->CreateEvent") readyToLockEventMade = true;
    if (call.service == "gBS->RegisterProtocolNotify" && call.detail.find("READY_TO_LOCK") != std::string::npos)
      readyToLockRegistered = true;
  }
  const EFI_GUID exitGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  const std::size_t exitEvents = core.OpenEvents(&exitGroup);
  const std::size_t otherEvents = core.OpenEvents(nullptr);
  const std::size_t refusedClose = refused("gBS->CloseEvent") ? 1 : 0;
  const std::size_t exitAllowed = started && exitEventMade ? 1 : 0;
  const std::size_t otherAllowed = started && readyToLockEventMade && readyToLockRegistered ? 1 : 0;
  const bool exact = exitEvents == exitAllowed && otherEvents == otherAllowed;
  // A refused CloseEvent leaves its one event open.
  const bool refusedOne = refusedClose && exitEvents >= exitAllowed && otherEvents >= otherAllowed &&
                          exitEvents + otherEvents == exitAllowed + otherAllowed + 1;
  if (!exact && !refusedOne)
    problems.push_back("events open: " + std::to_string(exitEvents) + " of exit boot services and " +
                       std::to_string(otherEvents) + " other; kept by design: " + std::to_string(exitAllowed) + " and " +
                       std::to_string(otherAllowed) + " (the ready-to-lock notification)");
}

void RunScenario(const RunSpec& spec, int out) {
  vemu::Emulator emu(spec.profile);
  std::uint64_t sharedRecord = 0;
  if (spec.sharedRecord) {
    void* page = emu.core().AllocateLowPages(1);
    std::memset(page, 0, kPage);
    sharedRecord = reinterpret_cast<std::uintptr_t>(page);
    vemu::PlatformProtocols::Current()->pcd().SetValue(kBootScriptSpace, 0x30000, 8, sharedRecord);
  }
  if (spec.fault) emu.faults().Fail(spec.fault->service, spec.fault->nth, spec.fault->status, spec.outputs);
  if (spec.teardownFault)
    emu.faults().Fail(spec.teardownFault->service, spec.teardownFault->nth, spec.teardownFault->status, spec.outputs);
  const EFI_STATUS entry = spec.image ? emu.BootImage(*spec.image) : emu.BootLinkedDriver();
  Life life = Life::FailedEntry;
  std::vector<liveness::Finding> findings;
  std::uint64_t windowBegin = 0;
  std::uint64_t windowEnd = 0;
  if (!EFI_ERROR(entry)) {
    const bool connected = emu.ConnectTimer();
    emu.Run(kTimerRun);
    // The liveness window: after the faults' window, long enough to see the rate.
    windowBegin = emu.core().Calls().size();
    liveness::Probe probe(emu);
    emu.Run(kLivenessRun);
    windowEnd = emu.core().Calls().size();
    if (connected) {
      findings = probe.Check().findings;
      life = findings.empty() ? Life::Live : Life::Dead;
    } else {
      // RegisterHandler refused the tick function: the DXE core knows, and no tick may come.
      life = Life::FailedRegister;
      findings = probe.CheckQuiet(spec.profile.irq0Vector);
    }
    emu.InstallDxeSmmReadyToLock();
    if (spec.profile.smmView) {
      emu.InstallSmmReadyToLock();
      emu.InstallSmmExitBootServices();
    }
    emu.SignalExitBootServices();
  } else {
    liveness::Probe probe(emu);
    emu.Run(kTimerRun + kLivenessRun);
    findings = probe.CheckQuiet(spec.profile.irq0Vector);
  }

  std::vector<std::string> problems;
  const auto& calls = emu.core().Calls();
  // The fault must hit the call it was aimed at; the call sequence is deterministic up to it.
  std::optional<std::size_t> injectedAt;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].injected) {
      injectedAt = i;
      break;
    }
  }
  if (spec.fault) {
    if (!injectedAt) {
      problems.push_back("the planned failure never happened");
    } else if (calls[*injectedAt].service != spec.fault->service ||
               (!calls[*injectedAt].detail.empty() &&
                WithoutAddresses(calls[*injectedAt].detail) != WithoutAddresses(spec.fault->detail))) {
      // (Some services describe their arguments only once they go ahead.)
      problems.push_back("the failure hit " + std::string(calls[*injectedAt].service) + " (" + calls[*injectedAt].detail + ") instead");
    }
  }

  if (spec.teardownFault) {
    std::optional<std::size_t> second;
    for (std::size_t i = injectedAt ? *injectedAt + 1 : 0; i < calls.size(); ++i) {
      if (calls[i].injected) {
        second = i;
        break;
      }
    }
    if (!second) {
      problems.push_back("the planned teardown failure never happened");
    } else if (calls[*second].service != spec.teardownFault->service ||
               (!calls[*second].detail.empty() &&
                WithoutAddresses(calls[*second].detail) != WithoutAddresses(spec.teardownFault->detail))) {
      problems.push_back("the teardown failure hit " + std::string(calls[*second].service) + " (" + calls[*second].detail + ") instead");
    }
  }

  // Only the timer protocol's installation decides the entry's result.
  EFI_STATUS expectedEntry = EFI_SUCCESS;
  if (injectedAt && IsTimerInstall(calls[*injectedAt])) expectedEntry = spec.fault->status;
  if (entry != expectedEntry) problems.push_back("entry returned " + StatusName(entry) + ", expected " + StatusName(expectedEntry));

  // What the driver reported (the expectations come from the fault-free run's calls).
  const std::vector<Expectation>& expect = spec.expect;
  if (spec.fault && expect.empty()) problems.push_back("no expectation is defined for failing this call");
  for (auto& problem : CheckReports(expect, emu, spec.fault ? spec.fault->status : EFI_SUCCESS)) problems.push_back(problem);

  CheckResources(emu, spec, entry, sharedRecord, problems);

  // A failure the DXE core was told of must leave nothing of the driver that IRQ0 reaches,
  // except what the firmware refused to undo (a refused unmask leaves IRQ0 reaching an empty
  // vector, which the run's expectations name).
  if (life != Life::Live && life != Life::Dead) {
    for (const auto& finding : findings) {
      using liveness::Check;
      if ((finding.check == Check::Masked || finding.check == Check::Silent) && Refused(spec, "Legacy8259->DisableIrq"))
        continue;
      if (finding.check == Check::Unhooked && Refused(spec, "Cpu->RegisterInterruptHandler")) continue;
      problems.push_back(std::string(life == Life::FailedEntry ? "failed" : "RegisterHandler refused the tick function") +
                         ", but " + finding.text);
    }
  }

  std::ostringstream text;
  text << "E " << entry << "\n";
  text << "O " << static_cast<int>(life) << "\n";
  text << "W " << windowBegin << " " << windowEnd << "\n";
  if (life == Life::Dead)
    for (const auto& finding : findings) text << "L " << liveness::Name(finding.check) << " " << OneLine(finding.text) << "\n";
  text << "R " << OneLine(Summarize(emu.statusCodes())) << "\n";
  text << "T " << emu.Ticks().size() << "\n";
  for (const auto& problem : problems) text << "P " << OneLine(problem) << "\n";
  for (const auto& call : calls) text << "C " << OneLine(std::string(call.service)) << "\t" << OneLine(call.detail) << "\t" << call.status << "\n";
  text << "END\n";
  childruns::WriteAll(out, text.str());
}

void Parse(const std::string& data, Outcome& outcome) {
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "END") {
      outcome.finished = true;
    } else if (line.rfind("E ", 0) == 0) {
      outcome.entry = std::strtoull(line.c_str() + 2, nullptr, 10);
    } else if (line.rfind("R ", 0) == 0) {
      outcome.reported = line.substr(2);
    } else if (line.rfind("O ", 0) == 0) {
      outcome.life = static_cast<Life>(std::strtol(line.c_str() + 2, nullptr, 10));
    } else if (line.rfind("W ", 0) == 0) {
      char* end = nullptr;
      outcome.windowBegin = std::strtoull(line.c_str() + 2, &end, 10);
      outcome.windowEnd = std::strtoull(end, nullptr, 10);
    } else if (line.rfind("L ", 0) == 0) {
      const std::string rest = line.substr(2);
      const std::size_t space = rest.find(' ');
      outcome.deadBecause.push_back({rest.substr(0, space), space == std::string::npos ? "" : rest.substr(space + 1)});
    } else if (line.rfind("T ", 0) == 0) {
      outcome.ticks = std::strtoull(line.c_str() + 2, nullptr, 10);
    } else if (line.rfind("P ", 0) == 0) {
      outcome.problems.push_back(line.substr(2));
    } else if (line.rfind("C ", 0) == 0) {
      const std::string rest = line.substr(2);
      const std::size_t a = rest.find('\t');
      const std::size_t b = a == std::string::npos ? a : rest.find('\t', a + 1);
      if (b == std::string::npos) continue;
      outcome.calls.push_back(CallEntry{rest.substr(0, a), rest.substr(a + 1, b - a - 1),
                                        std::strtoull(rest.c_str() + b + 1, nullptr, 10)});
    }
  }
}

}  // namespace

// A call's detail with its addresses blanked: heap addresses (the SMRAM model's pool) differ
// between runs, and the aim of a fault is the call, not where its buffer happens to be.
std::string WithoutAddresses(const std::string& detail) {
  std::string out;
  for (std::size_t i = 0; i < detail.size();) {
    std::size_t j = i;
    if (detail.compare(i, 2, "0x") == 0) j += 2;
    std::size_t k = j;
    while (k < detail.size() && std::isxdigit(static_cast<unsigned char>(detail[k]))) ++k;
    if (k - j >= 6) {
      out += "<address>";
      i = k;
    } else {
      out += detail[i++];
    }
  }
  return out;
}

std::vector<Outcome> RunAll(const std::vector<RunSpec>& specs, unsigned jobs, unsigned timeoutSeconds) {
  // Each child's run is over (its platform gone) before the child's exit, so nothing at exit
  // reaches the driver's globals.
  const auto ended = childruns::RunInChildren(specs.size(), jobs, timeoutSeconds, "vantrel-sweep",
                                              [&](std::size_t i, int out) { RunScenario(specs[i], out); });
  std::vector<Outcome> outcomes(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Outcome& outcome = outcomes[i];
    if (ended[i].how == childruns::Ended::How::kNotStarted) {
      outcome.problems.push_back(ended[i].failure);
      continue;
    }
    Parse(ended[i].text, outcome);
    outcome.exitCode = ended[i].ExitCode();
    outcome.childLog = ended[i].log;
    for (auto& problem : childruns::EndProblems(ended[i], outcome.finished, timeoutSeconds))
      outcome.problems.push_back(std::move(problem));
  }
  return outcomes;
}

}  // namespace sweep
