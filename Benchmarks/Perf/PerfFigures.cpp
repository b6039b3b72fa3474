// vantrel-perf: the figures of the benchmark report, one kind per run, as JSON on stdout
// (progress on stderr). The host-linked driver's globals live as long as the process, so
// each run boots one platform and everything it measures shares that boot.
//
//   vantrel-perf tickwork   [--image PATH] [--ticks N] [--period UNITS]
//   vantrel-perf accuracy   [--image PATH]
//   vantrel-perf speed      [--image PATH] [--durations 10,30,100,300] [--repeat N]
//   vantrel-perf bootscript [--bytes N]
//   vantrel-perf debugcost
//   vantrel-perf trapfloor  --image PATH [--repeat N]     (TrapFloor.h)
//
// Everything under "virtual" depends on virtual time only and is identical run to run; the
// "wall" figures are measured and vary.
#include <Library/DebugLevelLib.h>
#include <Library/DebugLib.h>
#include <Library/S3BootScriptLib.h>
#include <Uefi/Uefi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Cli/ProgressPace.h"
#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"
#include "Machine/Devices.h"
#include "Protocols/StatusCodeListener.h"
#include "TrapFloor.h"

namespace {

using namespace vemu;
using Clock = std::chrono::steady_clock;

constexpr Picoseconds kMillisecond = kPicosecondsPerSecond / 1000;
constexpr Picoseconds kUnit = 100'000;  // 100 ns in picoseconds

struct Args {
  std::string mode;
  std::string image;  // empty: host-linked driver
  std::uint64_t ticks = 10000;
  std::uint64_t period = 10000;
  std::vector<double> durations{10, 30, 100, 300};
  std::uint64_t bytes = 1 << 20;
  std::uint64_t repeat = 1;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "vantrel-perf: %s\nusage: vantrel-perf tickwork|accuracy|speed|bootscript|debugcost|trapfloor [--image PATH] "
               "[--ticks N] [--period UNITS] [--durations 10,30,100] [--repeat N] [--bytes N]\n",
               why.c_str());
  std::exit(1);
}

std::uint64_t ParseCount(const std::string& text, std::uint64_t low, std::uint64_t high, const char* what) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || value < low || value > high) {
    Usage(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

Args Parse(int argc, char** argv) {
  Args a;
  if (argc < 2) Usage("no mode given");
  a.mode = argv[1];
  if (a.mode == "--help" || a.mode == "-h") {
    std::printf(
        "usage: vantrel-perf tickwork|accuracy|speed|bootscript|debugcost|trapfloor [--image PATH] [--ticks N]\n"
        "                    [--period UNITS] [--durations 10,30,100] [--repeat N] [--bytes N]\n"
        "The figures behind make bench's report, one mode a run, as JSON on stdout (progress on stderr).\n");
    std::exit(0);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--image") {
      a.image = next();
    } else if (arg == "--ticks") {
      // Every call of the run is read back from the core's call log, which keeps its latest
      // 65536 calls: three per tick.
      a.ticks = ParseCount(next(), 1, 20'000, "--ticks");
    } else if (arg == "--period") {
      a.period = ParseCount(next(), 5, 549250, "--period");
    } else if (arg == "--repeat") {
      a.repeat = ParseCount(next(), 1, 20, "--repeat");
    } else if (arg == "--bytes") {
      // Growth copies grow with the square of the size: 8 MiB already copies 4 GB.
      a.bytes = ParseCount(next(), 4096, 8u << 20, "--bytes");
    } else if (arg == "--durations") {
      a.durations.clear();
      std::stringstream list(next());
      std::string item;
      while (std::getline(list, item, ',')) {
        const double d = std::atof(item.c_str());
        if (!(d > 0 && d <= 3600)) Usage("bad duration '" + item + "'");
        a.durations.push_back(d);
      }
      if (a.durations.empty()) Usage("no durations");
    } else {
      Usage("unknown option '" + arg + "'");
    }
  }
  return a;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string Num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A booted platform with the DXE core's tick function registered.
struct Booted {
  explicit Booted(const Args& args, const Profile& profile = Profile{}) : emu(profile) {
    const EFI_STATUS status = args.image.empty() ? emu.BootLinkedDriver() : emu.BootImage(args.image);
    if (status != EFI_SUCCESS || !emu.ConnectTimer()) {
      std::fprintf(stderr, "vantrel-perf: the driver did not start (status 0x%llx)\n",
                   static_cast<unsigned long long>(status));
      std::exit(2);
    }
    timer = emu.TimerProtocol();
  }
  void SetPeriod(std::uint64_t units) { timer->SetTimerPeriod(timer, units); }
  Emulator emu;
  EFI_TIMER_ARCH_PROTOCOL* timer = nullptr;
};

std::string DriverName(const Args& args) { return args.image.empty() ? "host" : "image"; }

// ---- tick path: service calls and port accesses per tick --------------------------------------

int TickWork(const Args& args) {
  Booted b(args);
  Machine& machine = b.emu.machine();
  DxeCore& core = b.emu.core();
  b.SetPeriod(args.period);
  b.emu.Run(20 * kMillisecond);  // past the first, partial period

  const std::uint64_t callsBefore = core.Calls().size();
  const std::uint64_t ticksBefore = b.emu.Ticks().size();
  const std::uint64_t deliveredBefore = machine.InterruptsDelivered();
  machine.ClearLogs();
  machine.SetPortLogging(true);
  const Picoseconds periodPs = args.period * kUnit;
  std::uint64_t done = 0;
  vemu::cli::ProgressPace pace;
  while (done < args.ticks) {
    const std::uint64_t step = std::min<std::uint64_t>(args.ticks - done, 10000);
    b.emu.Run(step * periodPs);
    done += step;
    if (pace.Due(done == args.ticks)) std::fprintf(stderr, "vantrel-perf tickwork: %llu of %llu periods\n", (unsigned long long)done,
                 (unsigned long long)args.ticks);
  }
  machine.SetPortLogging(false);

  const std::uint64_t ticks = b.emu.Ticks().size() - ticksBefore;
  const std::uint64_t interrupts = machine.InterruptsDelivered() - deliveredBefore;
  if (ticks == 0 || !core.Calls().Kept(callsBefore)) {
    std::fprintf(stderr, "vantrel-perf: no ticks, or the call log let calls of the run go; use fewer --ticks\n");
    return 2;
  }
  std::map<std::string, std::uint64_t> calls;
  for (std::uint64_t i = callsBefore; i < core.Calls().size(); ++i) {
    const ServiceCall c = core.Calls()[i];
    calls[std::string(c.service) + (c.detail.empty() ? "" : "(" + c.detail + ")")]++;
  }
  std::map<std::string, std::uint64_t> ports;
  for (const PortAccess& p : machine.PortLog()) {
    char key[48];
    std::snprintf(key, sizeof key, "%s 0x%04X/%u", p.write ? "out" : "in", p.port, p.width);
    ports[key]++;
  }
  std::printf("{\"mode\":\"tickwork\",\"driver\":%s,\"virtual\":{\"period\":%llu,\"ticks\":%llu,\"interrupts\":%llu,",
              Quote(DriverName(args)).c_str(), (unsigned long long)args.period, (unsigned long long)ticks,
              (unsigned long long)interrupts);
  std::printf("\"calls\":{");
  bool first = true;
  for (const auto& [name, count] : calls) {
    std::printf("%s%s:%llu", first ? "" : ",", Quote(name).c_str(), (unsigned long long)count);
    first = false;
  }
  std::printf("},\"ports\":{");
  first = true;
  for (const auto& [name, count] : ports) {
    std::printf("%s%s:%llu", first ? "" : ",", Quote(name).c_str(), (unsigned long long)count);
    first = false;
  }
  std::printf("}}}\n");
  return 0;
}

// ---- timekeeping accuracy: measured reports against a nominal-period model ----------------------

struct Sample {
  double t;          // seconds since the scenario's reference tick
  double measured;   // ppm
  double nominal;    // ppm
};

struct Scenario {
  std::string name;
  // The machine's interruption windows (none: no tick lost).
  InterruptionPlan interruptions{};
  // Period steps: (period in 100 ns units, virtual duration). The first is set right after
  // the boot unless it is the driver's own 1 ms.
  std::vector<std::pair<std::uint64_t, Picoseconds>> steps;
  // The vantrel-emu command that runs the same (a scenario of one step only).
  std::string command;
};

struct Outcome {
  std::string name;
  std::uint64_t ticks = 0, lost = 0, delivered = 0, windows = 0;
  double seconds = 0, measuredPpm = 0, nominalPpm = 0, measuredMaxAbs = 0, nominalMaxAbs = 0;
  std::vector<Sample> samples;
};

constexpr std::uint64_t kDefaultPeriod = 10000;  // what the driver's initialisation sets

// Each scenario boots a platform of its own, whose machine takes the scenario's windows, and
// runs as vantrel-emu runs (SetTimerPeriod after the boot only for another period, then
// whole virtual seconds): its figures are the ones `vantrel-emu --smi ...` reports. Errors
// count from the first tick to each later one, as the emulator's report does (the first
// report covers time since the driver's entry, which no tick marks).
Outcome RunScenario(const Args& args, const Scenario& s) {
  Profile profile;
  profile.machine.interruptions = s.interruptions;
  Booted b(args, profile);
  Machine& machine = b.emu.machine();
  const TickLog& ticks = b.emu.Ticks();
  Outcome out;
  out.name = s.name;
  if (s.steps.front().first != kDefaultPeriod) b.SetPeriod(s.steps.front().first);

  // The nominal model credits each tick after the first with the period programmed when it
  // arrived. Read after every virtual second (the core keeps the latest ticks only).
  std::uint64_t next = 0, reported = 0, nominal = 0;
  Picoseconds t0 = 0;
  std::vector<Sample> all;
  auto take = [&](std::uint64_t period) {
    for (; next < ticks.size(); ++next) {
      const TickRecord& tick = ticks[next];
      if (next == 0) {
        t0 = tick.trueTime;
        continue;
      }
      reported += tick.reported;
      nominal += period;
      ++out.ticks;
      const Picoseconds span = tick.trueTime - t0;
      if (span == 0) continue;
      const double m = TickErrorPpm(reported, span);
      const double n = TickErrorPpm(nominal, span);
      // The first ticks weigh one report against a few periods; keep the extremes to the
      // settled part (after 100 ms).
      const double seconds = static_cast<double>(span) / 1e12;
      if (seconds >= 0.1) {
        out.measuredMaxAbs = std::max(out.measuredMaxAbs, std::fabs(m));
        out.nominalMaxAbs = std::max(out.nominalMaxAbs, std::fabs(n));
      }
      all.push_back({seconds, m, n});
      out.measuredPpm = m;
      out.nominalPpm = n;
      out.seconds = seconds;
    }
  };
  for (std::size_t step = 0; step < s.steps.size(); ++step) {
    const auto [period, duration] = s.steps[step];
    if (step > 0) b.SetPeriod(period);
    for (Picoseconds left = duration; left > 0;) {
      const Picoseconds chunk = std::min(left, kPicosecondsPerSecond);
      b.emu.Run(chunk);
      left -= chunk;
      take(period);
    }
  }
  out.lost = machine.TicksLost();
  out.delivered = machine.InterruptsDelivered();
  out.windows = machine.InterruptionWindowsTaken();

  // About 400 samples for the plot, and the last one.
  const std::size_t every = std::max<std::size_t>(1, out.ticks / 400);
  for (std::size_t k = 0; k < all.size(); ++k)
    if (k % every == 0 || k + 1 == all.size()) out.samples.push_back(all[k]);
  std::fprintf(stderr, "vantrel-perf accuracy: %-28s %8llu ticks, measured %+9.2f ppm, nominal %+12.2f ppm\n",
               s.name.c_str(), (unsigned long long)out.ticks, out.measuredPpm, out.nominalPpm);
  return out;
}

InterruptionPlan FixedWindows(Picoseconds length, Picoseconds period) {
  InterruptionPlan plan;
  plan.kind = InterruptionPlan::Kind::kFixed;
  plan.length = length;
  plan.period = period;
  plan.first = period;  // as vantrel-emu --smi fixed:LENGTH:PERIOD
  return plan;
}

int Accuracy(const Args& args) {
  const Picoseconds cycle = 100 * kMillisecond;
  const Picoseconds run = 20 * kPicosecondsPerSecond;
  std::vector<Scenario> scenarios;
  // k ticks lost per 100 ms cycle: the window spans k + 1 periods, so k + 1 edges fall in it
  // and one of them survives.
  for (unsigned k : {0u, 1u, 5u, 20u}) {
    Scenario s;
    s.name = "1 ms, " + std::to_string(k) + " % lost";
    if (k != 0) s.interruptions = FixedWindows((k + 1) * kMillisecond, cycle);
    s.steps = {{10000, run}};
    s.command = "vantrel-emu --duration 20" +
                (k == 0 ? std::string() : " --smi fixed:" + std::to_string(k + 1) + "ms:100ms");
    scenarios.push_back(s);
  }
  {
    Scenario s;
    s.name = "10 ms, 0 % lost";
    s.steps = {{100000, run}};
    s.command = "vantrel-emu --duration 20 --period 100000";
    scenarios.push_back(s);
  }
  {
    Scenario s;
    s.name = "10 ms, 20 % lost";
    s.interruptions = FixedWindows(21 * 10 * kMillisecond, 10 * cycle);
    s.steps = {{100000, run}};
    s.command = "vantrel-emu --duration 20 --period 100000 --smi fixed:210ms:1s";
    scenarios.push_back(s);
  }
  {
    Scenario s;
    s.name = "period changes";
    s.steps = {{10000, 2 * kPicosecondsPerSecond},  {100000, 4 * kPicosecondsPerSecond},
               {5000, 2 * kPicosecondsPerSecond},   {549250, 6 * kPicosecondsPerSecond},
               {10000, 2 * kPicosecondsPerSecond},  {33333, 4 * kPicosecondsPerSecond}};
    scenarios.push_back(s);
  }
  {
    Scenario s;
    s.name = "period changes, 5 % lost";
    s.interruptions = FixedWindows(11 * kMillisecond, 200 * kMillisecond);
    s.steps = {{10000, 4 * kPicosecondsPerSecond}, {5000, 4 * kPicosecondsPerSecond},
               {10000, 4 * kPicosecondsPerSecond}};
    scenarios.push_back(s);
  }

  std::printf("{\"mode\":\"accuracy\",\"driver\":%s,\"virtual\":{\"scenarios\":[", Quote(DriverName(args)).c_str());
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Outcome o = RunScenario(args, scenarios[i]);
    const double lostShare = o.lost + o.delivered == 0 ? 0 : double(o.lost) / double(o.lost + o.delivered);
    std::printf("%s{\"name\":%s,\"command\":%s,\"ticks\":%llu,\"lost\":%llu,\"delivered\":%llu,\"windows\":%llu,"
                "\"lost_share\":%s,\"seconds\":%s,\"measured_ppm\":%s,\"nominal_ppm\":%s,\"measured_max_abs_ppm\":%s,"
                "\"nominal_max_abs_ppm\":%s,\"samples\":[",
                i == 0 ? "" : ",", Quote(o.name).c_str(),
                Quote(scenarios[i].command.empty() ? "" : scenarios[i].command + (args.image.empty() ? "" : " --image " + args.image))
                    .c_str(),
                (unsigned long long)o.ticks, (unsigned long long)o.lost, (unsigned long long)o.delivered,
                (unsigned long long)o.windows, Num(lostShare).c_str(), Num(o.seconds).c_str(),
                Num(o.measuredPpm).c_str(), Num(o.nominalPpm).c_str(), Num(o.measuredMaxAbs).c_str(),
                Num(o.nominalMaxAbs).c_str());
    for (std::size_t k = 0; k < o.samples.size(); ++k) {
      std::printf("%s[%s,%s,%s]", k == 0 ? "" : ",", Num(o.samples[k].t).c_str(), Num(o.samples[k].measured).c_str(),
                  Num(o.samples[k].nominal).c_str());
    }
    std::printf("]}");
  }
  std::printf("]}}\n");
  return 0;
}

// ---- emulator speed: virtual seconds per wall second -------------------------------------------

int Speed(const Args& args) {
  Booted b(args);
  std::printf("{\"mode\":\"speed\",\"driver\":%s,\"wall\":{\"cumulative\":[", Quote(DriverName(args)).c_str());
  bool first = true;
  // First, from the boot on: one long run per period in whole virtual seconds, the wall
  // clock read after each. The cumulative cost against virtual time is a straight line when
  // the cost is linear.
  for (std::uint64_t period : {10000ull, 100000ull}) {
    b.SetPeriod(period);
    b.emu.Run(50 * kMillisecond);
    std::printf("%s{\"period\":%llu,\"points\":[", first ? "" : ",", (unsigned long long)period);
    first = false;
    const auto start = Clock::now();
    const auto seconds = static_cast<unsigned>(2 * args.durations.back());
    vemu::cli::ProgressPace pace;
    for (unsigned s = 1; s <= seconds; ++s) {
      b.emu.Run(kPicosecondsPerSecond);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%s[%u,%s]", s == 1 ? "" : ",", s, Num(wall).c_str());
      if (pace.Due(s == seconds)) {
        std::fprintf(stderr, "vantrel-perf speed: %s, period %llu, cumulative run %u of %u virtual s\n",
                     DriverName(args).c_str(), (unsigned long long)period, s, seconds);
      }
    }
    std::printf("]}");
  }
  std::printf("],\"runs\":[");
  first = true;
  vemu::cli::ProgressPace pace;
  for (std::uint64_t period : {10000ull, 100000ull}) {
    b.SetPeriod(period);
    b.emu.Run(50 * kMillisecond);
    for (double seconds : args.durations) {
      const auto virtualPs = static_cast<Picoseconds>(seconds * 1e12);
      // The fastest of `repeat` runs: other load on the host only ever slows a run down.
      double wall = 0;
      std::uint64_t ticks = 0;
      for (std::uint64_t r = 0; r < args.repeat; ++r) {
        const std::uint64_t ticksBefore = b.emu.Ticks().size();
        const auto start = Clock::now();
        // Whole virtual seconds at a time.
        Picoseconds left = virtualPs;
        while (left > 0) {
          const Picoseconds step = std::min(left, kPicosecondsPerSecond);
          b.emu.Run(step);
          left -= step;
        }
        const double w = std::chrono::duration<double>(Clock::now() - start).count();
        if (r == 0 || w < wall) wall = w;
        ticks = b.emu.Ticks().size() - ticksBefore;
        const bool lastRun = period == 100000 && seconds == args.durations.back() && r + 1 == args.repeat;
        if (pace.Due(lastRun)) std::fprintf(stderr, "vantrel-perf speed: %s, period %llu, %g virtual s in %.3f wall s (%.0f virtual s/s)\n",
                     DriverName(args).c_str(), (unsigned long long)period, seconds, w, seconds / w);
      }
      std::printf("%s{\"period\":%llu,\"virtual_s\":%s,\"ticks\":%llu,\"wall_s\":%s,\"virtual_s_per_wall_s\":%s,"
                  "\"wall_us_per_tick\":%s,\"repeat\":%llu}",
                  first ? "" : ",", (unsigned long long)period, Num(seconds).c_str(), (unsigned long long)ticks, Num(wall).c_str(),
                  Num(seconds / wall).c_str(), Num(ticks == 0 ? 0 : wall * 1e6 / double(ticks)).c_str(),
                  (unsigned long long)args.repeat);
      first = false;
    }
  }
  std::printf("]}}\n");
  return 0;
}

// ---- boot script growth --------------------------------------------------------------------------

int BootScript(const Args& args) {
  if (!args.image.empty()) Usage("bootscript runs on the host-linked driver only");
  Booted b(args);
  S3_BOOT_SCRIPT_PRIVATE* record = mS3BootScriptTablePtr;
  if (record == nullptr) {
    std::fprintf(stderr, "vantrel-perf: the boot script library kept no record\n");
    return 2;
  }
  const std::uint64_t startPages = b.emu.core().PagesOutstanding();
  std::uint32_t value = 0x12345678;
  std::uint64_t entries = 0, copied = 0, growths = 0, refused = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> curve;  // (table length, bytes copied so far)
  const std::uint64_t entriesBefore = record->TableLength;
  const Picoseconds virtualStart = b.emu.machine().Now();
  const auto start = Clock::now();
  std::uint64_t nextProgress = 256 * 1024;
  vemu::cli::ProgressPace pace;
  while (record->TableLength < args.bytes) {
    const UINT64 base = record->TableBase;
    const UINT32 length = record->TableLength;
    if (S3BootScriptSaveMemWrite(2, 0xFED00000 + 4 * (entries & 0xFFFF), 1, &value) != RETURN_SUCCESS) {
      ++refused;
      break;
    }
    ++entries;
    // A growth copies the bytes in use into the new allocation.
    if (base != 0 && record->TableBase != base) {
      copied += length;
      ++growths;
      curve.emplace_back(record->TableLength, copied);
    }
    if (record->TableLength >= nextProgress && pace.Due(false)) {
      std::fprintf(stderr, "vantrel-perf bootscript: %u of %llu bytes\n", record->TableLength,
                   (unsigned long long)args.bytes);
      nextProgress += 256 * 1024;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const Picoseconds virtualPs = b.emu.machine().Now() - virtualStart;
  const std::uint64_t finalLength = record->TableLength;
  // A single allocation sized for the final table: its pages, and nothing copied.
  const std::uint64_t singlePages = (finalLength + 3 + 4095) / 4096;
  std::printf("{\"mode\":\"bootscript\",\"driver\":\"host\",\"virtual\":{\"entries\":%llu,\"entry_bytes\":23,"
              "\"initial_length\":%llu,\"final_length\":%llu,\"table_pages\":%u,\"growths\":%llu,\"bytes_copied\":%llu,"
              "\"single_allocation_bytes\":%llu,\"single_allocation_pages\":%llu,\"refused\":%llu,"
              "\"pages_outstanding\":%llu,\"virtual_s\":%s,\"curve\":[",
              (unsigned long long)entries, (unsigned long long)entriesBefore, (unsigned long long)finalLength,
              record->TablePages, (unsigned long long)growths, (unsigned long long)copied,
              (unsigned long long)finalLength, (unsigned long long)singlePages, (unsigned long long)refused,
              (unsigned long long)(b.emu.core().PagesOutstanding() - startPages),
              Num(static_cast<double>(virtualPs) / 1e12).c_str());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    std::printf("%s[%llu,%llu]", i == 0 ? "" : ",", (unsigned long long)curve[i].first,
                (unsigned long long)curve[i].second);
  }
  std::printf("]},\"wall\":{\"wall_s\":%s,\"entries_per_s\":%s}}\n", Num(wall).c_str(),
              Num(wall > 0 ? double(entries) / wall : 0).c_str());
  return 0;
}

// ---- debug output: firmware calls and virtual time per message -----------------------------------

int DebugCost(const Args& args) {
  if (!args.image.empty()) Usage("debugcost runs on the host-linked driver only");
  Booted b(args);
  DxeCore& core = b.emu.core();
  Machine& machine = b.emu.machine();
  constexpr int kMessages = 1000;
  // Both at TPL_APPLICATION after the boot, when the level is settled (no variable: default).
  auto measure = [&](const char* name, auto&& send) {
    // No tick inside the measurement: the status code path's own TPL raise and restore turn
    // interrupts back on, so IRQ0 is masked instead.
    b.SetPeriod(0);
    const std::uint64_t calls0 = core.Calls().size();
    const std::size_t records0 = b.emu.statusCodes().Records().size();
    const Picoseconds t0 = machine.Now();
    for (int i = 0; i < kMessages; ++i) send();
    const Picoseconds elapsed = machine.Now() - t0;
    std::map<std::string, std::uint64_t> calls;
    for (std::uint64_t i = calls0; i < core.Calls().size(); ++i) calls[std::string(core.Calls()[i].service)]++;
    b.SetPeriod(10000);
    std::string out = "{\"name\":" + Quote(name) + ",\"messages\":" + std::to_string(kMessages) +
                      ",\"records\":" + std::to_string(b.emu.statusCodes().Records().size() - records0) +
                      ",\"virtual_ns_per_message\":" + Num(double(elapsed) / 1000.0 / kMessages) + ",\"calls\":{";
    bool first = true;
    for (const auto& [service, count] : calls) {
      out += (first ? "" : ",") + Quote(service) + ":" + std::to_string(count);
      first = false;
    }
    return out + "}}";
  };
  SetDebugMask(&mDebugMaskInstance, DEBUG_ERROR);
  const std::string filtered = measure("filtered", [] { DEBUG((DEBUG_INFO, "filtered %d %a\n", 1, "x")); });
  const std::string sent = measure("sent", [] {
    DEBUG((DEBUG_ERROR, "Module[%a], 0x%x:0x%x\n", "Vantrel.efi", 0x40000000u, 0x1234u));
  });
  std::printf("{\"mode\":\"debugcost\",\"driver\":\"host\",\"virtual\":{\"cases\":[%s,%s]}}\n", filtered.c_str(),
              sent.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (args.mode == "tickwork") return TickWork(args);
  if (args.mode == "accuracy") return Accuracy(args);
  if (args.mode == "speed") return Speed(args);
  if (args.mode == "bootscript") return BootScript(args);
  if (args.mode == "debugcost") return DebugCost(args);
  if (args.mode == "trapfloor") return perf::TrapFloor(args.image, std::max<std::uint64_t>(args.repeat, 3));
  Usage("unknown mode '" + args.mode + "'");
}
