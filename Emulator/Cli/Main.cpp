// vantrel-emu: boots the Vantrel driver on a simulated DXE platform, prints its boot log as
// it happens, runs the timer and reports.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <VantrelBuildConfig.h>

#include "Cli/Options.h"
#include "Cli/Profiles.h"
#include "Cli/ProgressPace.h"
#include "Cli/RegisterProgramRun.h"
#include "Cli/Report.h"
#include "Cli/Timeline.h"
#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Image/CpuTrap.h"
#include "PlatformFile/PlatformFile.h"
#include "Machine/InterruptionSchedule.h"
#include "Machine/Port81.h"
#include "Protocols/StatusNames.h"
#include "S3/S3Cycle.h"

namespace {

using namespace vemu;
using namespace vemu::cli;

constexpr int kExitUsage = 1;
constexpr int kExitImage = 2;
constexpr int kExitDriverFailed = 3;
constexpr int kExitTimeline = 4;  // the command line was fine; the file could not be written
// kImageCrashExitCode (86) is the trap's: it ends the process where the image crashed.
// The driver started but the platform recorded faults (the report lists them).
constexpr int kExitPlatformFaults = 5;
// --s3-cycle: a flagged register was not restored, or a change to the table survived.
constexpr int kExitS3NotRestored = 6;
// A step of the --register-program did not return what it expects (or could not be run).
constexpr int kExitRegisterProgram = 7;
// Runs longer than this show progress on stderr: a line every virtual second at most, and no
// more than a few per wall second (ProgressPace), the last always.
constexpr Picoseconds kProgressThreshold = 5 * kPicosecondsPerSecond;

int UsageError(const std::string& message) {
  std::cerr << "vantrel-emu: " << message << "\n";
  return kExitUsage;
}

void ListProfiles() {
  for (const auto& profile : BuiltInProfiles()) {
    std::string name = profile.name;
    name.resize(std::max<std::size_t>(name.size(), 22), ' ');
    std::cout << "  " << name << " " << profile.description << "\n";
  }
}

// What the run did not do that the command line asked for.
std::vector<std::string> Notes(const Options& options, DxeCore& core) {
  std::vector<std::string> notes;
  for (const auto& fault : options.faults) {
    const std::string rule = "--fail " + fault.service + ":" + std::to_string(fault.nth) + ":" + EfiStatusSymbol(fault.status) +
                             (fault.outputs == Outputs::Poisoned ? ":poison" : "");
    const std::size_t calls = core.CallCount(fault.service);
    if (calls == 0) {
      notes.push_back(rule + ": no call of that service was made");
    } else if (fault.nth > calls) {
      notes.push_back(rule + ": only " + std::to_string(calls) +
                      (calls == 1 ? " call of that service was made" : " calls of that service were made") +
                      ", so call " + std::to_string(fault.nth) + " never came");
    }
  }
  if (options.port81) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", *options.port81);
    if ((*options.port81 & 7) != 5 && *options.port81 != 0) {
      notes.push_back(std::string("--port81 ") + byte + ": bits 0-2 are not 101, so the register trace prints nothing");
    } else if ((*options.port81 & 7) == 5 && !options.image && !VANTREL_REGISTER_TRACE_ENABLE) {
      notes.push_back(std::string("--port81 ") + byte +
                      ": the host-linked driver of this build has no register trace (cmake -DVANTREL_REGISTER_TRACE=ON)");
    }
  }
  return notes;
}

// The built-in profile or the platform file the options name, or the reason neither can be.
std::string ChosenPlatform(const Options& options, Profile& profile, std::string& description) {
  if (options.platform) {
    PlatformRead read = ReadPlatformFile(*options.platform);
    if (!read.platform) return read.error;
    profile = read.platform->profile;
    description = read.platform->description;
    return "";
  }
  const NamedProfile* named = FindProfile(options.profile);
  if (named == nullptr) return "unknown profile '" + options.profile + "' (see --list-profiles)";
  profile = named->profile;
  description = named->description;
  return "";
}

int Run(const Options& options) {
  Profile profile;
  std::string description;
  if (std::string error = ChosenPlatform(options, profile, description); !error.empty()) return UsageError(error);
  for (const auto& name : options.without) profile.name += " without " + name;
  if (std::string error = ApplyOptions(options, profile); !error.empty()) return UsageError(error);
  // A platform's own plan is checked as the command line's is (the machine refuses a bad one).
  if (std::string why = CheckInterruptionPlan(profile.machine.interruptions); !why.empty()) {
    return UsageError("platform \"" + profile.name + "\": " + why);
  }
  if (options.dumpPlatform) {
    std::cout << PlatformText(profile, description);
    return 0;
  }
  if (options.image) {
    // Non-blocking: a FIFO with no writer is refused by the loader, not waited on here.
    const int fd = open(options.image->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      std::cerr << "vantrel-emu: cannot open image '" << *options.image << "': " << std::strerror(errno) << "\n";
      return kExitImage;
    }
    close(fd);
  }
  // The program is read before the boot: a bad file is a bad command line, not a late surprise.
  std::optional<RegisterProgram> program;
  if (options.registerProgram) {
    RegisterProgramLoad load = LoadRegisterProgram(*options.registerProgram);
    if (!load.error.empty()) return UsageError(load.error);
    program = std::move(load.program);
  }

  Emulator emu(profile);
  DxeCore& core = emu.core();
  // Each platform fault also goes into the boot log the moment it happens.
  SetPlatformFaultObserver([&core](const PlatformFault& fault) { core.Log(Describe(fault, false)); });
  struct ObserverReset {
    ~ObserverReset() { SetPlatformFaultObserver(nullptr); }
  } observerReset;
  for (const auto& fault : options.faults) {
    emu.faults().Fail(fault.service, fault.nth, fault.status, fault.outputs);
    core.Log("FaultPlan: " + fault.service + " call " + (fault.nth == 0 ? std::string("every") : std::to_string(fault.nth)) +
             " fails with " + EfiStatusSymbol(fault.status) +
             (fault.outputs == Outputs::Poisoned ? ", its outputs poisoned" : ""));
  }

  TimelineRecorder timeline(emu);
  // The trap's last words refer to `timeline`: gone before it is.
  struct ForgetLastWords {
    ~ForgetLastWords() { CpuTrap::SetLastWords(nullptr); }
  } forgetLastWords;
  if (options.timeline) {
    // A file that cannot be written is reported before a long run, not after it.
    std::string error;
    if (!timeline.Start(*options.timeline, &error)) {
      std::cerr << "vantrel-emu: timeline: " << error << "\n";
      return kExitTimeline;
    }
    // A crash of the image ends the process from the trap; the timeline is written first,
    // with the crash report as the run's outcome.
    CpuTrap::SetLastWords([&timeline](const std::string& report) {
      std::string outcome = report;
      while (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
      timeline.SetOutcome(outcome);
      std::string ignored;
      timeline.Write(&ignored);
    });
  }

  RunFacts facts;
  facts.driver = options.image ? *options.image : "host-linked Vantrel";
  facts.entryStatus = options.image ? emu.BootImage(*options.image) : emu.BootLinkedDriver();
  facts.bootEnd = emu.machine().Now();
  if (options.image) {
    // The loader says in the boot log why an image cannot be loaded; the user gets that
    // reason on one line. (An entry that ran and failed is the driver's result instead.)
    const std::string prefix = "Loading driver " + *options.image + " failed: ";
    for (const auto& entry : core.LogEntries()) {
      if (entry.text.rfind(prefix, 0) == 0) {
        // The loader names the file too; once is enough.
        std::string reason = entry.text.substr(prefix.size());
        if (reason.rfind(*options.image + ": ", 0) == 0) reason.erase(0, options.image->size() + 2);
        std::cerr << "vantrel-emu: cannot load image '" << *options.image << "': " << reason << "\n";
        if (options.timeline) {
          timeline.SetOutcome("the image was not loaded: " + reason);
          std::string error;
          if (!timeline.Write(&error)) std::cerr << "vantrel-emu: timeline: " << error << "\n";
        }
        return kExitImage;
      }
    }
  }

  facts.timerConnected = emu.ConnectTimer();
  std::optional<RegisterProgramRun> programRun;
  if (program) {
    // Its libraries are torn down after a failed entry: nothing left to run the program on.
    programRun = EFI_ERROR(facts.entryStatus)
                     ? RegisterProgramNotRun(*program, "the driver's entry returned " + EfiStatusSymbol(facts.entryStatus) +
                                                           " and tore its libraries down")
                     : RunRegisterProgram(emu, *program);
    facts.registerProgram =
        RegisterProgramSection(*programRun, VANTREL_REGISTER_TRACE_ENABLE != 0, emu.machine().port81().Value());
  }
  if (options.period) {
    if (EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol()) {
      const EFI_STATUS status = timer->SetTimerPeriod(timer, *options.period);
      core.Log("DXE core: SetTimerPeriod(" + std::to_string(*options.period) + ") returned " + EfiStatusText(status));
    } else {
      core.Log("DXE core: no timer protocol to set the period " + std::to_string(*options.period) + " on");
    }
  }

  const bool progress = !options.quiet && options.duration > kProgressThreshold;
  Picoseconds left = options.duration;
  const Picoseconds start = emu.machine().Now();
  ProgressPace pace;
  while (left > 0) {
    const Picoseconds step = std::min(left, kPicosecondsPerSecond);
    emu.Run(step);
    left -= step;
    if (options.timeline) timeline.Collect();
    if (progress && pace.Due(left == 0)) {
      std::fprintf(stderr, "vantrel-emu: %.0f of %.0f s virtual, %llu ticks\n",
                   static_cast<double>(emu.machine().Now() - start) / 1e12,
                   static_cast<double>(options.duration) / 1e12, static_cast<unsigned long long>(emu.Ticks().size()));
    }
  }
  std::optional<S3CycleResult> s3;
  if (options.s3Cycle) {
    // The cycle makes the ready-to-lock and exit-boot-services steps itself, once each.
    S3CycleOptions cycle;
    cycle.tampers = options.s3Tampers;
    s3 = RunS3Cycle(emu, cycle);
    if (options.timeline) {
      for (const auto& step : s3->steps) timeline.AddSpan("S3 cycle: " + step.name, step.start, step.end);
      for (const auto& line : s3->executorLines) timeline.AddMark("S3 executor", line.time, line.text);
      timeline.Collect();
    }
    facts.s3Cycle = &*s3;
  } else {
    if (options.readyToLock) {
      core.Log("Platform: installing EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
      emu.InstallDxeSmmReadyToLock();
    }
    if (options.exitBootServices) emu.SignalExitBootServices();
  }

  facts.notes = Notes(options, core);
  PrintReport(std::cout, emu, facts);
  if (options.timeline) {
    std::string error;
    if (!timeline.Write(&error)) {
      std::cerr << "vantrel-emu: timeline: " << error << "\n";
      return kExitTimeline;
    }
  }
  if (EFI_ERROR(facts.entryStatus)) return kExitDriverFailed;
  // A program that did not do what it expects explains whatever the S3 cycle found after it.
  if (programRun && programRun->failed != 0) return kExitRegisterProgram;
  if (s3 && !s3->Passed()) return kExitS3NotRestored;
  return emu.machine().Faults().empty() ? 0 : kExitPlatformFaults;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.empty()) return UsageError(parsed.error);
  if (parsed.options.help) {
    std::cout << UsageText();
    return 0;
  }
  if (parsed.options.listServices) {
    std::cout << ServicesText();
    return 0;
  }
  if (parsed.options.listProfiles) {
    std::cout << "Built-in platform profiles:\n";
    ListProfiles();
    return 0;
  }
  return Run(parsed.options);
}
