// vantrel-sweep: the fault sweep. On each of four platforms (Platforms() below) it boots the
// driver once without faults to list every firmware call it makes (boot and runtime
// services, each protocol member), then once per call and per error status that call can
// return with that one call failing; on the default platform also once per optional
// protocol left out and once without the power management controller; and, after a failed
// timer installation, once per call of the teardown that follows, failed on top. Every run ends
// with the entry returning, no crash, hang or sanitizer report, nothing leaked (SweepRun.cpp
// says what the driver may keep), the failure reported as the driver's failure handling
// says (SweepExpectations.cpp), and the timer live (Tests/Support/Liveness.h) or failed
// cleanly; a timer that started but is dead is bad unless AcceptedDead() says why not.
// Prints one table line per run; exits 1 on any bad run.
//
//   vantrel-sweep                       the host-linked driver
//   vantrel-sweep --image Vantrel.efi   the real image
//   vantrel-sweep --list                the fault-free run's calls only
//   vantrel-sweep --platform early      one platform only
//   vantrel-sweep --poison              every failing call fills its outputs with junk first
//   vantrel-sweep --shard 2/3           the second of three shares of the runs
//   vantrel-sweep --image Vantrel.efi --ecam-base 0x60000000
//                                       the image on a platform whose MMCFG table puts
//                                       segment 0 there (the image under AddressSanitizer)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Firmware/Services.h"
#include "Image/ImageLoader.h"
#include "Protocols/StatusNames.h"
#include "Mutants.h"
#include "RunOptions.h"
#include "Sweep.h"

namespace {

using namespace sweep;

struct Options {
  std::optional<std::string> image;
  bool quiet = false;
  bool list = false;
  bool poison = false;
  std::string only;
  unsigned jobs = 0;
  unsigned timeout = 120;
  std::optional<std::uint64_t> ecamBase;
  std::string platform;  // empty: every platform
  unsigned shard = 0;    // --shard K/N: K - 1 and N
  unsigned shardCount = 1;
};

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string Cut(const std::string& text, std::size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

struct Platform {
  std::string name;
  std::string description;
  vemu::Profile profile;
  bool variations = false;  // also sweep the protocols left out and the missing PMC
  bool sharedRecord = false;
};

struct Totals {
  std::size_t runs = 0;   // made by this process, fault-free runs included
  std::size_t swept = 0;  // of them with a fault or a variation
  std::size_t bad = 0;
  std::size_t live = 0;
  std::size_t failedCleanly = 0;
  std::vector<std::size_t> deadAccepted;  // per row of AcceptedDead()
  bool faultFreeBad = false;
};

// The platforms swept: each gives the driver another path through its start-up, so other
// calls (and other answers to the same calls) are failed.
std::vector<Platform> Platforms() {
  std::vector<Platform> platforms;
  platforms.push_back({"default", "built-in default platform", vemu::Profile{}, true});
  Platform configured{"configured", "DebugMessageConfig set, TSC frequency already published", vemu::Profile{}, false};
  // Custom mode: DEBUG_INFO and DEBUG_ERROR.
  std::vector<std::uint8_t> config(22, 0);
  config[4] = 1;
  config[9] = 1;
  config[21] = 1;
  configured.profile.debugMessageConfig = config;
  configured.profile.publishedTscFrequency = 3000000000ULL;
  platforms.push_back(configured);
  Platform early{"early", "variable services not yet there, level HOB 0x80000040", vemu::Profile{}, false};
  early.profile.variableServices = false;
  early.profile.levelHob = 0x80000040u;
  platforms.push_back(early);
  // The boot script library's SMM role: InSmm answers TRUE and an earlier DXE module made the
  // shared record, so the instance keeps an SMRAM copy and registers its SMM notifications.
  Platform smm{"smm-view", "SMM Base2 answers in SMM, shared record made before", vemu::Profile{}, false};
  smm.profile.smmView = true;
  smm.sharedRecord = true;
  platforms.push_back(smm);
  return platforms;
}

// The runs of one shard: run `index` of a platform's list (0 is the fault-free run) belongs
// to shard index % count. Every shard makes the fault-free run (it lists the calls) and
// the failed installation the teardown round grows from, whoever owns them, so that each
// shard builds the same lists and the shards together make every run exactly once.
bool Mine(const Options& options, std::size_t index) { return index % options.shardCount == options.shard; }

// A dead run is bad unless a row of AcceptedDead() says why not.
void Judge(const std::vector<RunSpec>& specs, std::vector<Outcome>& outcomes, std::size_t from, Totals& totals) {
  for (std::size_t i = from; i < specs.size(); ++i) {
    Outcome& outcome = outcomes[i];
    if (!outcome.finished || outcome.life != Life::Dead) continue;
    if (AcceptDead(specs[i], outcome) != nullptr) continue;
    std::string why;
    for (const auto& [check, text] : outcome.deadBecause) why += (why.empty() ? "" : "; ") + check + ": " + text;
    outcome.problems.push_back("started but dead: " + why);
  }
}

std::string OutcomeText(const RunSpec& spec, const Outcome& outcome) {
  if (!outcome.finished) return "(none)";
  if (outcome.life != Life::Dead) return LifeName(outcome.life);
  const DeadAccepted* row = AcceptDead(spec, outcome);
  if (row == nullptr) return "DEAD";
  return "dead:" + std::to_string(row - AcceptedDead().data() + 1);
}

// Sweeps one platform; returns the number of bad runs, or -1 after --list.
int SweepPlatform(const Options& options, const Platform& platform, Totals& totals) {
  const std::string driver = options.image ? *options.image : "host-linked driver";
  RunSpec base;
  base.profile = platform.profile;
  base.sharedRecord = platform.sharedRecord;
  base.label = "fault-free";
  base.image = options.image;
  base.outputs = options.poison ? vemu::Outputs::Poisoned : vemu::Outputs::Kept;
  base.expect = {Expectation{Expectation::Kind::Nothing, "", "fault-free boot"}};
  if (options.ecamBase) {
    // A platform that places segment 0 elsewhere, through its own MMCFG table: under
    // AddressSanitizer the default window at 0x80000000 is shadow memory, where the real
    // image's configuration accesses would not fault into the trap.
    base.profile.machine.ecamBase = *options.ecamBase;
    // The platform's own MMCFG table (so the built-in one is not filled in): eight segments.
    base.profile.mmcfgPcdContents = vemu::MmcfgTable(*options.ecamBase, 8);
  }

  std::vector<Outcome> baselines = RunAll({base}, 1, options.timeout);
  Judge({base}, baselines, 0, totals);
  const Outcome& baseline = baselines.front();
  if (!baseline.problems.empty() || baseline.life != Life::Live || baseline.calls.empty()) {
    std::cout << "vantrel-sweep: the fault-free run of the " << driver << " on platform " << platform.name
              << " is bad:\n";
    for (const auto& problem : baseline.problems) std::cout << "  " << problem << "\n";
    if (baseline.finished && baseline.life != Life::Live && baseline.life != Life::Dead)
      std::cout << "  the timer did not start (" << LifeName(baseline.life) << ")\n";
    std::cout << baseline.childLog;
    // Nothing could be swept on this platform: that is a bad run, not a clean sweep of none.
    totals.faultFreeBad = true;
    if (Mine(options, 0)) {
      ++totals.runs;
      ++totals.bad;
    }
    return 1;
  }
  if (Mine(options, 0)) {
    ++totals.runs;
    ++totals.live;
  }
  if (options.list) {
    std::map<std::string, unsigned> seen;
    for (std::size_t i = 0; i < baseline.calls.size(); ++i) {
      const auto& call = baseline.calls[i];
      const bool window = i >= baseline.windowBegin && i < baseline.windowEnd;
      std::printf("%4zu  %-45s #%-3u %-34s %s%s\n", i, call.service.c_str(), ++seen[call.service],
                  vemu::EfiStatusSymbol(call.status).c_str(), call.detail.c_str(), window ? "  (liveness window)" : "");
    }
    return -1;
  }

  // One run per (call, status), per omitted protocol, and the platform without a PMC. The
  // calls of the liveness window are the observer's and are not failed.
  std::vector<RunSpec> specs;
  std::map<std::string, unsigned> nth;
  std::set<std::string> servicesSwept;
  std::size_t callsSwept = 0;
  std::set<EFI_STATUS> statusesUsed;
  for (std::size_t i = 0; i < baseline.calls.size(); ++i) {
    const auto& call = baseline.calls[i];
    const unsigned number = ++nth[call.service];
    if (i >= baseline.windowBegin && i < baseline.windowEnd) continue;
    if (!options.only.empty() && call.service != options.only) continue;
    bool any = false;
    for (EFI_STATUS status : StatusesOf(call.service)) {
      if (status == call.status) continue;  // the fault-free run already saw this answer
      RunSpec spec = base;
      spec.expect.clear();
      spec.label = call.service + " #" + std::to_string(number);
      spec.fault = Injection{call.service, number, status, call.detail};
      spec.expect = ExpectFor(baseline.calls, i, status);
      specs.push_back(spec);
      statusesUsed.insert(status);
      any = true;
    }
    if (any) {
      ++callsSwept;
      servicesSwept.insert(call.service);
    }
  }
  const std::size_t faultRuns = specs.size();
  if (options.only.empty() && platform.variations) {
    for (const auto& omission : Omissions()) {
      RunSpec spec = base;
      spec.label = "without " + omission.name;
      spec.profile.*omission.member = false;
      spec.expect = omission.expect;
      specs.push_back(spec);
    }
    RunSpec noPmc = base;
    noPmc.label = "no PMC at 0:31:2";
    noPmc.profile.pmcVendorId = 0xFFFF;
    noPmc.expect = {Expectation{Expectation::Kind::Assertion, "((BOOLEAN)(0==1))", ""},
                    Expectation{Expectation::Kind::Assertion, "mPchPmioBase != 0", ""}};
    specs.push_back(noPmc);
  }

  // The failed installations that seed the teardown round, which every shard needs.
  auto seedsTeardown = [&](const RunSpec& spec) {
    return spec.fault && spec.fault->service == "gBS->InstallMultipleProtocolInterfaces" &&
           spec.fault->detail.find("EFI_TIMER_ARCH_PROTOCOL") != std::string::npos &&
           spec.fault->status == EFI_OUT_OF_RESOURCES && options.only.empty();
  };
  // Run i of the list is run i + 1 of the platform (0 is the fault-free run).
  auto runWanted = [&](std::size_t i) { return Mine(options, i + 1) || (i < faultRuns && seedsTeardown(specs[i])); };
  auto runSome = [&](std::size_t from) {
    std::vector<RunSpec> wanted;
    std::vector<std::size_t> where;
    for (std::size_t i = from; i < specs.size(); ++i) {
      if (!runWanted(i)) continue;
      wanted.push_back(specs[i]);
      where.push_back(i);
    }
    std::vector<Outcome> done = RunAll(wanted, options.jobs, options.timeout);
    std::vector<Outcome> all(specs.size() - from);
    for (std::size_t k = 0; k < where.size(); ++k) all[where[k] - from] = std::move(done[k]);
    return all;
  };
  std::vector<Outcome> outcomes = runSome(0);
  Judge(specs, outcomes, 0, totals);

  // Second round: the teardown that a failed timer installation runs, each of its calls
  // failed in turn on top of that first failure.
  std::size_t teardownRuns = 0;
  for (std::size_t i = 0; i < faultRuns; ++i) {
    const RunSpec& first = specs[i];
    if (!seedsTeardown(first) || !outcomes[i].problems.empty()) continue;
    const auto failedCalls = outcomes[i].calls;
    std::map<std::string, unsigned> seen;
    bool pastInstall = false;
    std::vector<RunSpec> teardown;
    for (std::size_t j = 0; j < failedCalls.size(); ++j) {
      const auto& call = failedCalls[j];
      const unsigned number = ++seen[call.service];
      if (!pastInstall) {
        pastInstall = call.service == first.fault->service && number == first.fault->nth;
        continue;
      }
      for (EFI_STATUS status : StatusesOf(call.service)) {
        if (status == call.status) continue;
        RunSpec spec = first;
        spec.label = "teardown " + call.service + " #" + std::to_string(number);
        spec.teardownFault = Injection{call.service, number, status, call.detail};
        std::vector<Expectation> second = ExpectFor(failedCalls, j, status);
        if (second.empty()) {
          spec.expect.clear();  // unclassified
        } else {
          // On top of the first failure's reports: what the second adds, no more. A second
          // that reports nothing adds nothing, and is checked for exactly that.
          for (Expectation& e : second) {
            if (e.kind == Expectation::Kind::AssertStatus && e.text.empty()) e.text = vemu::EfiStatusText(status);
            spec.expect.push_back(e);
          }
        }
        teardown.push_back(spec);
      }
    }
    const std::size_t from = specs.size();
    specs.insert(specs.end(), teardown.begin(), teardown.end());
    std::vector<Outcome> more = runSome(from);
    outcomes.insert(outcomes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    Judge(specs, outcomes, from, totals);
    teardownRuns += teardown.size();
  }

  std::size_t bad = 0;
  std::size_t made = 0;
  std::cout << "Fault sweep of the " << driver << " on platform " << platform.name << " (" << platform.description
            << ")" << (options.poison ? ", failing calls poison their outputs" : "")
            << (options.shardCount > 1 ? ", shard " + std::to_string(options.shard + 1) + "/" +
                                             std::to_string(options.shardCount)
                                       : "")
            << "\n";
  std::cout << Pad("  run", 7) << Pad("call", 48) << Pad("injected", 26) << Pad("entry", 22) << Pad("ticks", 7)
            << Pad("outcome", 9) << "reported\n";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!Mine(options, i + 1)) continue;
    const RunSpec& spec = specs[i];
    const Outcome& outcome = outcomes[i];
    const bool good = outcome.problems.empty();
    ++made;
    if (!good) ++bad;
    if (good) {
      if (outcome.life == Life::Live) ++totals.live;
      if (outcome.life == Life::FailedEntry || outcome.life == Life::FailedRegister) ++totals.failedCleanly;
      if (outcome.life == Life::Dead) ++totals.deadAccepted[AcceptDead(spec, outcome) - AcceptedDead().data()];
    }
    if (options.quiet && good) continue;
    std::string call = spec.label;
    const Injection* shown = spec.teardownFault ? &*spec.teardownFault : spec.fault ? &*spec.fault : nullptr;
    if (shown && !shown->detail.empty()) call += " (" + WithoutAddresses(shown->detail) + ")";
    std::cout << Pad("  " + std::to_string(i + 1), 7) << Pad(Cut(call, 46), 48)
              << Pad(shown ? StatusName(shown->status) : "-", 26)
              << Pad(outcome.finished ? vemu::EfiStatusText(outcome.entry) : "(none)", 22)
              << Pad(std::to_string(outcome.ticks), 7) << Pad(OutcomeText(spec, outcome), 9) << outcome.reported
              << (good ? "" : "   BAD") << "\n";
    for (const auto& problem : outcome.problems) std::cout << "         ! " << problem << "\n";
    if (!good && !outcome.childLog.empty()) {
      const std::string& log = outcome.childLog;
      std::cout << "         child stderr:\n" << (log.size() > 4000 ? log.substr(0, 4000) + "\n...\n" : log);
    }
  }
  std::cout << "\n";
  totals.runs += made;
  totals.swept += made;
  totals.bad += bad;
  std::cout << specs.size() << " runs (" << faultRuns << " with one failing call, " << teardownRuns
            << " with a failing teardown call after a failed installation, "
            << specs.size() - faultRuns - teardownRuns << " platform variations) + 1 fault-free run; " << callsSwept
            << " of " << baseline.calls.size() << " calls swept across " << servicesSwept.size() << " services with "
            << statusesUsed.size() << " distinct statuses, "
            << baseline.windowEnd - baseline.windowBegin << " calls of the liveness window watched";
  if (options.shardCount > 1) std::cout << "; this shard made " << made << " of them";
  std::cout << "; " << bad << " bad\n\n";
  return static_cast<int>(bad);
}

const char kUsage[] =
    "Usage: vantrel-sweep [--image PATH] [--quiet] [--list] [--poison] [--only SERVICE] [--jobs N]\n"
    "                     [--timeout SECONDS] [--shard K/N]\n"
    "                     [--ecam-base ADDRESS] [--platform default|configured|early|smm-view]\n"
    "Fails the driver's firmware calls one at a time, each run in a child process, and checks\n"
    "that every run ends well: no crash, hang or sanitizer report, the right entry result and\n"
    "report, nothing leaked, and a timer that is live after a start (ticks at the programmed\n"
    "rate, reported times within the bound of true time, every IRQ0 acknowledged) or that\n"
    "failed cleanly (an error the DXE core sees, IRQ0 masked with no handler on its vector).\n"
    "\n"
    "  --image PATH        sweep this Vantrel.efi instead of the host-linked driver\n"
    "  --platform NAME     one platform only (default: all four)\n"
    "  --list              list the fault-free run's calls and exit\n"
    "  --only SERVICE      sweep only the calls of this service, e.g. gBS->AllocatePool\n"
    "  --poison            every failing call fills its outputs with junk first\n"
    "  --quiet             print only the bad runs and the totals\n"
    "  --jobs N            runs at a time (default: the processors, at most 16)\n"
    "  --timeout SECONDS   a run taking longer is a hang (default 120)\n"
    "  --shard K/N         make only the K-th of N shares of the runs (1 <= K <= N <= 1000);\n"
    "                      the N shards together make every run once, with the same outcomes\n"
    "  --ecam-base ADDRESS the platform's MMCFG table puts segment 0 there, a multiple of\n"
    "                      256 MiB below 4 GiB as vantrel-emu takes it (the image under\n"
    "                      AddressSanitizer, whose shadow covers the default window)\n"
    "  --help              show this text and exit\n"
    "\n"
    "Outcomes: live; failed (the entry returned an error); refused (RegisterHandler refused\n"
    "the DXE core's tick function); dead:N (started but dead, accepted by row N of the table\n"
    "printed at the end); DEAD (started but dead, a bad run).\n"
    "Exit status: 0 every run good; 1 a bad run, a bad fault-free run, or no run made;\n"
    "2 bad command line or unreadable image.\n";

int Usage(const std::string& error) {
  std::cerr << "vantrel-sweep: " << error << " (see --help)\n";
  return 2;
}

void PrintAcceptedDead(const Totals& totals) {
  std::cout << "Started but dead, accepted (a dead run of any other fault, or failing any other check, is bad):\n";
  const auto& rows = AcceptedDead();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string checks;
    for (const auto& check : rows[i].checks) checks += (checks.empty() ? "" : ", ") + check;
    const std::string fault = rows[i].fault + (rows[i].detail.empty() ? "" : " (" + rows[i].detail + ")");
    std::cout << Pad("  " + std::to_string(i + 1), 5) << Pad(fault, 34) << Pad(checks, 19)
              << Pad(std::to_string(totals.deadAccepted[i]) + " runs", 10) << rows[i].why << "\n";
  }
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::set<std::string> given;
  const auto platforms = Platforms();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0') return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg.rfind("--", 0) == 0 && arg != "--help" && !given.insert(arg).second)
      return Usage(arg.substr(0, 48) + " given twice");
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--image") {
      options.image = value();
      if (!options.image) return Usage("--image needs a path");
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--poison") {
      options.poison = true;
    } else if (arg == "--only") {
      auto v = value();
      if (!v) return Usage("--only needs a service name");
      if (!vemu::FindService(*v)) return Usage("--only: unknown service " + v->substr(0, 64) + " (vantrel-emu --list-services)");
      options.only = *v;
    } else if (arg == "--jobs") {
      const auto n = runoptions::Jobs(value());
      if (!n) return Usage("--jobs needs a number of runs at a time from 1 to 256");
      options.jobs = *n;
    } else if (arg == "--platform") {
      auto v = value();
      if (!v) return Usage("--platform needs a name (default, configured, early, smm-view)");
      if (std::none_of(platforms.begin(), platforms.end(), [&](const Platform& p) { return p.name == *v; }))
        return Usage("unknown platform " + v->substr(0, 48) + " (default, configured, early, smm-view)");
      options.platform = *v;
    } else if (arg == "--ecam-base") {
      options.ecamBase = runoptions::EcamBase(value());
      if (!options.ecamBase)
        return Usage("--ecam-base needs an address, a multiple of 256 MiB below 4 GiB, e.g. 0x60000000");
    } else if (arg == "--timeout") {
      const auto n = runoptions::TimeoutSeconds(value());
      if (!n) return Usage("--timeout needs whole seconds from 1 to 86400");
      options.timeout = *n;
    } else if (arg == "--shard") {
      const auto kn = runoptions::Shard(value(), 1000);
      if (!kn) return Usage("--shard needs K/N with 1 <= K <= N <= 1000, e.g. 2/3");
      options.shard = static_cast<unsigned>(kn->first - 1);
      options.shardCount = static_cast<unsigned>(kn->second);
    } else if (arg == "--mutant" && !Mutants().empty()) {
      auto v = value();
      if (!v || !SelectMutant(*v)) {
        std::string names;
        for (const auto& m : Mutants()) names += std::string(names.empty() ? "" : ", ") + m.name;
        return Usage("--mutant needs one of: " + names);
      }
    } else {
      return Usage("unknown option '" + arg.substr(0, 48) + "'");
    }
  }
  if (options.list && options.shardCount > 1) return Usage("--list makes no runs to share out: no --shard with it");
  if (options.jobs == 0) options.jobs = runoptions::DefaultJobs();
  if (options.image) {
    // The loader's own refusal, once, rather than the same bad fault-free run per platform.
    std::string error;
    if (vemu::LoadImageFile(*options.image, &error) == nullptr) {
      std::cerr << "vantrel-sweep: cannot load image " << error << "\n";
      return 2;
    }
  }

  Totals totals;
  totals.deadAccepted.assign(AcceptedDead().size(), 0);
  std::size_t swept = 0;
  for (const auto& platform : platforms) {
    if (!options.platform.empty() && platform.name != options.platform) continue;
    ++swept;
    const int bad = SweepPlatform(options, platform, totals);
    if (bad < 0) return 0;  // --list
    if (options.list) return 1;  // the fault-free run to list was bad
  }
  PrintAcceptedDead(totals);
  std::cout << "reported: AEE(s) = the message \"ASSERT_EFI_ERROR (Status = s)\" followed by the assertion "
               "\"!EFI_ERROR (Status)\"; ASSERT x = any other assertion; quoted = an error-level message\n";
  std::size_t accepted = 0;
  for (std::size_t n : totals.deadAccepted) accepted += n;
  std::cout << "vantrel-sweep: " << totals.runs << " runs on " << swept << " platform(s)"
            << (options.shardCount > 1 ? " in shard " + std::to_string(options.shard + 1) + "/" +
                                             std::to_string(options.shardCount)
                                       : "")
            << ": " << totals.live << " live, " << totals.failedCleanly << " failed cleanly, " << accepted
            << " dead as accepted, " << totals.bad << " bad\n";
  if (totals.faultFreeBad) {
    std::cout << "vantrel-sweep: a fault-free run is bad\n";
    return 1;
  }
  if (totals.swept == 0) {
    std::cout << "vantrel-sweep: no run made"
              << (!options.only.empty() ? ": the fault-free run makes no call of " + options.only + " that can fail"
                  : options.shardCount > 1 ? ": this shard has none, there are fewer runs than shards"
                                           : "")
              << "\n";
    return 1;
  }
  return totals.bad == 0 ? 0 : 1;
}
