// vantrel-explore: the interrupt-timing explorer (Explorer.h says what a point is). A listing
// run without an interrupt of its own finds every point of the driver's start-up and of the
// scenario's timer-service calls; then one run per point and pass, each in a child process,
// with IRQ0 raised exactly there, and the invariants (Invariants.h) checked after each.
//
//   vantrel-explore                          the host-linked driver
//   vantrel-explore --image Vantrel.efi      the real image (its trapped instructions too)
//   vantrel-explore --shard 2/4              the second of four disjoint parts of the points
//   vantrel-explore --mutant unguarded-set-timer-period
//                                            a deliberately wrong host driver: must fail
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "Explorer.h"
#include "Platform/Host/TestMutant.h"
#include "RunOptions.h"

namespace {

using namespace explorer;

// Turns the command line into a set of child runs and their outcomes into an exit status. Parse
// fills Options or returns the status to exit with; main copies the options into a base RunSpec,
// runs it once as the listing, and derives the remaining runs from the points that come back. The
// chosen tries, their specs and their outcomes are vectors with matching indexes, and a try points
// into the listing, which has to stay alive until the report is printed.
const char kUsage[] =
    "Usage: vantrel-explore [--image PATH] [--ecam-base ADDRESS] [--mutant NAME] [--pass 1|2]\n"
    "                       [--only start-up|services] [--shard K/N] [--jobs N] [--timeout SECONDS] [--points] [--list] [--quiet]\n"
    "Delivers IRQ0 at every firmware-call boundary of the driver's start-up and of each\n"
    "timer-service call of a fixed scenario (and, for the real image, at every trapped\n"
    "instruction there), one run per point in a child process. Pass 1 only raises IRQ0 there;\n"
    "pass 2 also has the tick run a re-entrant SetTimerPeriod, GetTimerPeriod and\n"
    "GenerateSoftInterrupt from an event notification. After each run it checks: the 8254\n"
    "runs the period GetTimerPeriod reports, no interrupt reaches an empty vector (no platform\n"
    "fault at all), the reported times add up to the true time, every call ends at the TPL\n"
    "and interrupt state it began with, and ticks keep coming.\n"
    "\n"
    "  --image PATH        explore this Vantrel.efi instead of the host-linked driver\n"
    "  --ecam-base ADDRESS the platform's MMCFG table puts segment 0 there (the image under\n"
    "                      AddressSanitizer, whose shadow covers the default window)\n"
    "  --mutant NAME       switch on a test mutant of the host-linked driver:\n"
    "                      unguarded-set-timer-period (SetTimerPeriod without its interrupt guard)\n"
    "  --pass 1|2          one pass only (default: both)\n"
    "  --only start-up     only the points of the driver's entry\n"
    "  --only services     only the points of the scenario's timer-service calls\n"
    "  --shard K/N         only the K-th of N disjoint parts of the points (1 <= K <= N); the\n"
    "                      N parts together are exactly the whole\n"
    "  --jobs N            runs at a time (default: the processors, at most 16)\n"
    "  --timeout SECONDS   a run taking longer is a hang (default 120)\n"
    "  --points            print every point tried with its outcome\n"
    "  --list              list the points of the listing run and exit\n"
    "  --quiet             print only the violations and the totals\n"
    "  --help              show this text and exit\n"
    "\n"
    "Exit status: 0 no violation, 1 a violation, a bad listing run or no point tried, 2 bad\n"
    "command line (an option given twice too) or unreadable image.\n";

// Returns the exit status, so that Parse can report an error and leave in one statement.
int Usage(const std::string& error) {
  std::cerr << "vantrel-explore: " << error << " (see --help)\n";
  return 2;
}

struct Options {
  std::optional<std::string> image;
  std::optional<std::uint64_t> ecamBase;
  std::optional<std::string> mutant;
  int pass = 0;  // 0: both
  std::string only;  // empty, "start-up" or "services"
  // The default 1/1 takes everything, since i % 1 is 0 for any i.
  std::uint64_t shard = 1, shards = 1;
  // 0 means not given; Parse replaces it with the default, and --jobs itself refuses 0.
  unsigned jobs = 0;
  unsigned timeout = 120;
  bool points = false;
  bool list = false;
  bool quiet = false;
};

// Parses the command line; a message on stderr and exit status 2 for anything wrong.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The last of two would win silently: a batch system that adds its own --shard to a
    // command line that has one would run another share than it thinks.
    if (arg.rfind("--", 0) == 0 && arg != "--help" && !given.insert(arg).second)
      return Usage(arg.substr(0, 48) + " given twice");
    // Takes the next argument and moves i past it, so the loop does not see the value as an
    // option. A missing or empty argument, or one beginning with two dashes, counts as no value:
    // "--image --quiet" is reported as a missing path instead of an image named --quiet. A single
    // leading dash is let through.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc || argv[i + 1][0] == '\0' || (argv[i + 1][0] == '-' && argv[i + 1][1] == '-'))
        return std::nullopt;
      return std::string(argv[++i]);
    };
    // Acts as soon as it is reached: a mistake before it is still reported, while anything after
    // it is not looked at.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--image") {
      o.image = value();
      if (!o.image) return Usage("--image needs a path");
    } else if (arg == "--ecam-base") {
      o.ecamBase = runoptions::EcamBase(value());
      if (!o.ecamBase) return Usage("--ecam-base needs a multiple of 256 MiB below 4 GiB, e.g. 0x60000000");
    } else if (arg == "--mutant") {
      o.mutant = value();
      if (!o.mutant) return Usage("--mutant needs a name");
      // Checked before any child starts, so a misspelt name is a command-line error with status 2
      // and not a failed run.
      if (!vemu::FindTestMutant(*o.mutant)) return Usage("--mutant: no mutant named '" + o.mutant->substr(0, 48) + "'");
    } else if (arg == "--pass") {
      const auto v = value();
      if (!v || (*v != "1" && *v != "2")) return Usage("--pass needs 1 or 2");
      o.pass = *v == "1" ? 1 : 2;
    } else if (arg == "--only") {
      const auto v = value();
      if (!v || (*v != "start-up" && *v != "services")) return Usage("--only needs start-up or services");
      o.only = *v;
    } else if (arg == "--shard") {
      const auto kn = runoptions::Shard(value(), 100000);
      if (!kn) return Usage("--shard needs K/N with 1 <= K <= N <= 100000, e.g. 2/4");
      o.shard = kn->first;
      o.shards = kn->second;
    } else if (arg == "--jobs") {
      const auto n = runoptions::Jobs(value());
      if (!n) return Usage("--jobs needs a number of runs at a time from 1 to 256");
      o.jobs = *n;
    } else if (arg == "--timeout") {
      const auto n = runoptions::TimeoutSeconds(value());
      if (!n) return Usage("--timeout needs whole seconds from 1 to 86400");
      o.timeout = *n;
    } else if (arg == "--points") {
      o.points = true;
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      return Usage("unknown option '" + arg.substr(0, 48) + "'");
    }
  }
  // Conflicts between options are checked after the loop, so the order in which they were given
  // does not matter.
  if (o.mutant && o.image) return Usage("--mutant switches a mutant of the host-linked driver; the image has none");
  if (o.points && o.quiet) return Usage("--points and --quiet contradict each other");
  if (o.jobs == 0) o.jobs = runoptions::DefaultJobs();
  // Tested here so that an unreadable image ends with status 2; left to the child, it would
  // surface as a bad listing run with status 1.
  if (o.image && access(o.image->c_str(), R_OK) != 0) {
    std::cerr << "vantrel-explore: cannot read image " << *o.image << "\n";
    return 2;
  }
  // An empty result means go on. It cannot be 0, because that is the status with which --help
  // leaves.
  return std::nullopt;
}

void PrintOutcome(const char* tag, const Outcome& outcome) {
  for (const auto& violation : outcome.violations) std::cout << "    " << tag << violation << "\n";
  // The child's stderr is shown only next to a violation, and at most its first 4000 characters,
  // so one noisy child does not bury the report.
  if (!outcome.violations.empty() && !outcome.childLog.empty()) {
    const std::string& log = outcome.childLog;
    std::cout << "    child stderr:\n" << (log.size() > 4000 ? log.substr(0, 4000) + "\n...\n" : log);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto exit = Parse(argc, argv, options)) return *exit;
  // Taken before the listing run, so the time printed at the end includes it.
  const auto started = std::chrono::steady_clock::now();

  RunSpec base;
  base.image = options.image;
  base.mutant = options.mutant;
  // Both settings must name the same address: one places the window in the machine, the other is
  // the table that tells the driver where it is. They go into the base spec, so the listing and
  // the later runs share one platform and a point's number means the same in both.
  if (options.ecamBase) {
    base.profile.machine.ecamBase = *options.ecamBase;
    base.profile.mmcfgPcdContents = vemu::MmcfgTable(*options.ecamBase, 1);
  }
  const std::string driver = options.image ? *options.image : "host-linked driver";
  const std::string mutant = options.mutant ? " (mutant " + *options.mutant + ")" : "";

  // The listing run: the points, and the scenario's invariants without an interrupt of ours.
  const Outcome listing = RunAll({base}, 1, options.timeout).front();
  // Any of the three spoils the exploration: an unfinished run may have listed only part of the
  // points, a violation without an added interrupt would blur what the later runs show, and
  // without points there is nothing to try.
  if (!listing.finished || !listing.violations.empty() || listing.points.empty()) {
    std::cout << "vantrel-explore: the listing run of the " << driver << mutant << " is bad:\n";
    PrintOutcome("", listing);
    if (listing.points.empty()) std::cout << "    no point found\n";
    return 1;
  }
  // Prints the whole listing; --pass, --only and --shard have no effect on it.
  if (options.list) {
    for (const Point& point : listing.points)
      std::cout << Describe(point) << (point.protocolInstalled ? "" : "  (timer protocol not yet installed)") << "\n";
    std::cout << listing.points.size() << " points\n";
    return 0;
  }

  // Every (pass, point) in one order; shard K of N takes every N-th from the (K-1)-th on.
  struct Try {
    int pass;
    // Points into listing.points, which is const and lives until main returns.
    const Point* point;
  };
  // The pass 1 tries come first, then those of pass 2. The order depends only on the listing and
  // the options, so shards started separately with the same options divide the same sequence.
  std::vector<Try> all;
  for (int pass = 1; pass <= 2; ++pass) {
    if (options.pass != 0 && options.pass != pass) continue;
    for (const Point& point : listing.points) {
      // Compares two yes-or-no answers and skips the point when they differ. With --only services,
      // a start-up point gives true against false and is skipped, while a point in a
      // SetTimerPeriod call gives false against false and stays.
      if (!options.only.empty() && (point.window == "start-up") != (options.only == "start-up")) continue;
      if (pass == 1 || point.protocolInstalled) all.push_back({pass, &point});
    }
  }
  std::vector<Try> mine;
  // Shard 2 of 4 takes indexes 1, 5, 9 and so on. An index has exactly one remainder, so the
  // shards do not overlap and together leave nothing out; with 3 tries, shard 4 of 4 is empty.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i % options.shards == options.shard - 1) mine.push_back(all[i]);

  std::vector<RunSpec> specs;
  for (const Try& t : mine) {
    RunSpec spec = base;
    // Copies the whole point, not just its index, so the child can tell whether the point it
    // reaches is the one listed.
    spec.target = *t.point;
    spec.pass = t.pass;
    specs.push_back(spec);
  }
  // RunAll returns one outcome per spec in the order of the specs, whichever child ends first, so
  // outcomes[i] belongs to mine[i].
  const std::vector<Outcome> outcomes = RunAll(specs, options.jobs, options.timeout);

  // Indexed by the pass number itself, 1 or 2, so slot 0 stays unused.
  std::size_t tried[3] = {0, 0, 0};
  std::size_t bad[3] = {0, 0, 0};
  std::size_t violations = 0;
  if (!options.quiet) {
    std::cout << "Interrupt-timing explorer: " << driver << mutant << ", " << listing.points.size()
              << " points listed";
    if (options.shards > 1) std::cout << ", shard " << options.shard << "/" << options.shards;
    std::cout << "\n";
  }
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const Try& t = mine[i];
    const Outcome& outcome = outcomes[i];
    ++tried[t.pass];
    const bool good = outcome.violations.empty();
    if (!good) {
      ++bad[t.pass];
      // bad counts runs and violations counts findings: one run with three violations adds 1 to
      // the first and 3 to the second.
      violations += outcome.violations.size();
    }
    // A run with violations is printed whatever the options; --points adds the good ones.
    if (options.points || !good) {
      std::cout << "  pass " << t.pass << " " << Describe(*t.point) << ": "
                << (good ? "ok" : std::to_string(outcome.violations.size()) + " violation(s)") << "\n";
      PrintOutcome("! ", outcome);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("vantrel-explore: pass 1 tried %zu points (%zu with violations), pass 2 tried %zu points (%zu with "
              "violations); %zu violations in all; %.1f s\n",
              tried[1], bad[1], tried[2], bad[2], violations, seconds);
  // A run that tried no point has shown nothing: not a pass.
  if (mine.empty()) {
    std::cout << "vantrel-explore: no point tried"
              << (options.shards > 1 ? ": this shard has none, there are fewer points than shards"
                                     : ": the options leave no point of the listing run")
              << "\n";
    return 1;
  }
  // The status is 1 however many violations there are. The count itself would not do, since an
  // exit status keeps only its low 8 bits and 256 would read as success.
  return violations == 0 ? 0 : 1;
}
