// vantrel-emu's report read as a user reads it, on runs of the host-linked driver: PCDs by
// name, the timer's figures saying what they measure (the first tick apart, the error from
// the first tick to the last), lost ticks that are really lost, a PM timer wrap inside the
// pm-timer-wrap profile's default run, and progress lines at a readable pace. Where a figure
// is an oracle, a deliberately wrong tick path (a test notify between the driver and the
// DXE core) shows that the figure catches it.
#include <gtest/gtest.h>

#include <VantrelBuildConfig.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Cli/Profiles.h"
#include "Cli/ProgressPace.h"
#include "Cli/Report.h"
#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/AcpiPmTimer.h"
#include "Protocols/PcdTokens.h"

namespace {

using namespace vemu;

constexpr Picoseconds kSecond = kPicosecondsPerSecond;
constexpr Picoseconds kMs = kPicosecondsPerSecond / 1000;

// The value column of the row `label` (two spaces in, the value after the padding).
std::string RowValue(const std::string& report, const std::string& label) {
  const std::size_t at = report.find("\n  " + label + " ");
  if (at == std::string::npos) return "";
  const std::size_t value = report.find_first_not_of(' ', at + 3 + label.size());
  return report.substr(value, report.find('\n', value) - value);
}

double Ppm(const std::string& report) { return std::stod(RowValue(report, "error, first to last tick")); }

// ---- deliberately wrong tick paths -----------------------------------------------------
// The notify the driver calls is the test's; it hands the DXE core a different Time.
enum class TickPath {
  kDriver,        // the driver's report, unchanged
  kNominal,       // the programmed period whatever passed (a driver that never reads the PM timer)
  kFirstTenfold,  // the first report ten times too large, the rest unchanged
  kNoWrap,        // elapsed time from the PM timer, its wrap taken at 32 bits instead of 24
};

struct WrongPath {
  TickPath path = TickPath::kDriver;
  EFI_TIMER_NOTIFY core = nullptr;
  Machine* machine = nullptr;
  std::uint64_t ticks = 0;
  std::uint32_t lastCount = 0;
};
WrongPath gPath;

VOID EFIAPI TestNotify(UINT64 time) {
  WrongPath& p = gPath;
  const std::uint32_t count = p.machine->pmTimer().Count();
  switch (p.path) {
    case TickPath::kDriver:
      break;
    case TickPath::kNominal:
      time = 10000;
      break;
    case TickPath::kFirstTenfold:
      if (p.ticks == 0) time *= 10;
      break;
    case TickPath::kNoWrap:
      // A driver that takes the 24-bit counter for a 32-bit one: across the wrap its
      // difference is 2^32 minus a little, twenty minutes of counts.
      if (p.ticks != 0) {
        const std::uint32_t counts = count - p.lastCount;
        time = (std::uint64_t{counts} * 10'000'000 + AcpiPmTimer::kHz - 1) / AcpiPmTimer::kHz;
      }
      break;
  }
  p.lastCount = count;
  ++p.ticks;
  p.core(time);
}

// One run of `duration` after the boot, its report as text.
struct BootedRun {
  explicit BootedRun(const Profile& profile = Profile{}) : emu(profile) {}

  std::string Report(Picoseconds duration, TickPath path = TickPath::kDriver,
                     const std::function<void(Emulator&)>& during = nullptr) {
    cli::RunFacts facts;
    facts.driver = "host-linked Vantrel";
    facts.entryStatus = emu.BootLinkedDriver();
    facts.bootEnd = emu.machine().Now();
    EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
    if (timer == nullptr) return "no timer protocol";
    gPath = WrongPath{path, emu.core().TickFunction(), &emu.machine()};
    facts.timerConnected = timer->RegisterHandler(timer, TestNotify) == EFI_SUCCESS;
    if (during) {
      during(emu);
    } else {
      emu.Run(duration);
    }
    std::ostringstream out;
    cli::PrintReport(out, emu, facts);
    return out.str();
  }

  Emulator emu;
};

// ---- PCDs by name -------------------------------------------------------------------------

// The platform's names are the driver's: each name stands for the token number the driver
// reads it by.
TEST(ReportPcds, PlatformTableNamesTheTokensTheDriverReads) {
  const struct {
    const char* name;
    UINTN driverToken;
  } driver[] = {{"PcdMmcfgTable", PcdMmcfgTable},
                {"PcdS3BootScriptTablePrivateDataPtr", PcdS3BootScriptTablePrivateDataPtr},
                {"PcdS3BootScriptTablePrivateSmmDataPtr", PcdS3BootScriptTablePrivateSmmDataPtr}};
  for (const auto& d : driver) {
    const PcdTokenInfo* found = nullptr;
    for (const PcdTokenInfo& info : kPlatformPcdTokens) {
      if (std::strcmp(info.name, d.name) == 0) found = &info;
    }
    ASSERT_NE(found, nullptr) << d.name;
    EXPECT_EQ(found->token, d.driverToken) << d.name;
    EXPECT_EQ(FindPcdToken(found->space, found->token), found) << d.name;
  }
  const EFI_GUID mmcfg = MMCFG_TOKEN_SPACE_GUID;
  EXPECT_EQ(PcdTokenText(mmcfg, 17), "PcdMmcfgTable (MMCFG_TOKEN_SPACE token 0x11)");
  EXPECT_EQ(PcdTokenText(mmcfg, 18), "MMCFG_TOKEN_SPACE token 0x12") << "an unknown token has no name";
}

TEST(ReportPcds, ReportAndCallDetailsNameThem) {
  BootedRun run;
  const std::string report = run.Report(10 * kMs);
  const std::string value = RowValue(report, "PcdS3BootScriptTablePrivateDataPtr (token 0x30000)");
  ASSERT_FALSE(value.empty()) << report;
  EXPECT_NE(std::stoull(value, nullptr, 16), 0u) << "the driver publishes its record";
  EXPECT_EQ(RowValue(report, "PcdS3BootScriptTablePrivateSmmDataPtr (token 0x30001)"), "0x0") << report;
  EXPECT_NE(report.find("named by PcdS3BootScriptTablePrivateDataPtr"), std::string::npos) << report;
  EXPECT_EQ(report.find("PCD 0x30000"), std::string::npos) << "no bare token numbers:\n" << report;
  // The driver reads the MMCFG table by token space and number; its call says which PCD.
  bool named = false;
  const CallLog& calls = run.emu.Calls();
  for (std::uint64_t i = calls.FirstKept(); i < calls.size(); i = calls.NextKept(i + 1)) {
    named |= calls[i].detail.find("PcdMmcfgTable (MMCFG_TOKEN_SPACE token 0x11)") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// ---- the timer's figures ------------------------------------------------------------------

// The first tick shown on its own row with its own report; the error measured from the first
// tick to the last, so a wrong first report moves the first row and not the error, and a
// driver that reports the nominal period is caught by the error (+153 ppm: the 8254 runs
// 1193 counts, 0.999847 ms, for a 1 ms period).
TEST(ReportTimer, FirstTickApartAndTheErrorFromFirstToLast) {
  const struct {
    TickPath path;
    double low, high;  // the error's bounds, ppm
  } cases[] = {
      // Each report rounds up to the next 100 ns unit: between 0 and +100 ppm at 1 ms.
      {TickPath::kDriver, 0, 100},
      {TickPath::kFirstTenfold, 0, 100},
      {TickPath::kNominal, 150, 156},
  };
  std::string driverFirst;
  for (const auto& c : cases) {
    BootedRun run;
    const std::string report = run.Report(kSecond, c.path);
    const TickStatistics& s = run.emu.Ticks().Statistics();
    const std::string first = RowValue(report, "first tick");
    ASSERT_FALSE(first.empty()) << report;
    EXPECT_EQ(std::stoull(first), s.first.reported) << report;
    EXPECT_NE(report.find("the error sets the reports after it against the true time from first tick to last"),
              std::string::npos);
    const double ppm = Ppm(report);
    EXPECT_GE(ppm, c.low) << report;
    EXPECT_LE(ppm, c.high) << report;
    EXPECT_NE(RowValue(report, "first to last tick").find("the 999 reports after the first"), std::string::npos)
        << report;
    if (c.path == TickPath::kDriver) driverFirst = first;
    if (c.path == TickPath::kFirstTenfold) {
      // The wrong first report shows where it is, and only there.
      EXPECT_EQ(std::stoull(first), 10 * std::stoull(driverFirst)) << report;
    }
  }
}

// Lost ticks are ticks wanted and missed: with the timer off on purpose (period 0, IRQ0
// masked) none are lost and the masked edges stand on a row of their own; windows with
// interrupts off lose ticks and the row counts them.
TEST(ReportTimer, LostTicksAreOnlyTicksThatWereWanted) {
  {
    BootedRun run;
    const std::string report = run.Report(kSecond, TickPath::kDriver, [](Emulator& emu) {
      EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
      ASSERT_EQ(timer->SetTimerPeriod(timer, 0), EFI_SUCCESS);
      emu.Run(kSecond);
    });
    EXPECT_EQ(RowValue(report, "ticks"), "0") << report;
    EXPECT_EQ(RowValue(report, "lost ticks"), "0") << report;
    const std::string masked = RowValue(report, "8254 edges, IRQ0 masked");
    ASSERT_FALSE(masked.empty()) << report;
    EXPECT_NEAR(std::stod(masked), 1000, 2) << report;
    // The machine's own count of merged edges does count them: that was the report's
    // figure, which said 999 ticks lost in this run.
    EXPECT_GT(run.emu.machine().InterruptsLost(), 990u);
  }
  {
    // Ten windows of 5.5 ms with interrupts off, one per 100 ms: in each, 5 or 6 edges
    // arrive and one of them is taken afterwards.
    BootedRun run;
    const std::string report = run.Report(kSecond, TickPath::kDriver, [](Emulator& emu) {
      for (int w = 0; w < 10; ++w) {
        emu.Run(100 * kMs);
        emu.machine().DisableInterrupts();
        emu.machine().Spend(5 * kMs + kMs / 2);
        emu.machine().EnableInterrupts();
        emu.machine().Spend(0);
      }
    });
    const std::uint64_t lost = std::stoull(RowValue(report, "lost ticks"));
    EXPECT_GE(lost, 40u) << report;
    EXPECT_LE(lost, 50u) << report;
    EXPECT_EQ(lost, run.emu.machine().InterruptsLost());
    EXPECT_EQ(RowValue(report, "8254 edges, IRQ0 masked"), "") << "IRQ0 was never masked:\n" << report;
  }
}

// ---- pm-timer-wrap -----------------------------------------------------------------------

// The profile's wrap lies between the first and the last tick of the default one-second
// run, so every measurement of that run meets it: a driver that computes elapsed time
// without the wrap is caught there, and was not when the profile placed the wrap before
// the first tick (0xFFFF00, during the boot's calibration).
TEST(ReportPmTimer, WrapProfilePutsTheWrapInsideTheDefaultRun) {
  const cli::NamedProfile* named = cli::FindProfile("pm-timer-wrap");
  ASSERT_NE(named, nullptr);
  Profile early = named->profile;
  early.pmTimerStart = 0xFFFF00;
  const struct {
    const char* what;
    const Profile& profile;
    TickPath path;
    const char* wraps;
    bool caught;
  } cases[] = {
      {"profile, driver", named->profile, TickPath::kDriver, "1 wrap", false},
      {"profile, no wrap handling", named->profile, TickPath::kNoWrap, "1 wrap", true},
      {"wrap in the boot, no wrap handling", early, TickPath::kNoWrap, "0 wraps", false},
  };
  for (const auto& c : cases) {
    BootedRun run(c.profile);
    const std::string report = run.Report(kSecond, c.path);
    const std::string pm = RowValue(report, "PM timer, first to last tick");
    EXPECT_NE(pm.find(std::string(", ") + c.wraps), std::string::npos) << c.what << ": " << pm;
    const double ppm = Ppm(report);
    EXPECT_EQ(!(ppm >= 0 && ppm <= 100), c.caught) << c.what << ": " << ppm << " ppm\n" << report;
  }
}

// The extended timer's profile places its 32-bit wrap the same way.
TEST(ReportPmTimer, ThirtyTwoBitProfileWrapsInsideTheDefaultRunToo) {
  const cli::NamedProfile* named = cli::FindProfile("pm-timer-32bit");
  ASSERT_NE(named, nullptr);
  BootedRun run(named->profile);
  const std::string report = run.Report(kSecond);
  EXPECT_NE(RowValue(report, "PM timer, first to last tick").find("32-bit, 0xFF"), std::string::npos) << report;
  EXPECT_NE(RowValue(report, "PM timer, first to last tick").find(", 1 wrap"), std::string::npos) << report;
  const double ppm = Ppm(report);
  EXPECT_GE(ppm, 0);
  EXPECT_LE(ppm, 100);
}

// ---- progress pace ------------------------------------------------------------------------

TEST(ProgressPace, AFewLinesPerWallSecondAndAlwaysTheLast) {
  const struct {
    const char* what;
    double wallPerStep;  // seconds
    int steps;
    int low, high;  // lines
  } cases[] = {
      {"fast: 10,000 steps in one wall second", 1e-4, 10000, 4, 5},
      {"slow: one step per wall second", 1.0, 6, 6, 6},
      {"instant: every step at once", 0.0, 1000, 1, 1},
  };
  for (const auto& c : cases) {
    double now = 0;
    cli::ProgressPace pace(4, [&now] { return now; });
    int lines = 0;
    bool lastPrinted = false;
    for (int step = 1; step <= c.steps; ++step) {
      now += c.wallPerStep;
      lastPrinted = pace.Due(step == c.steps);
      lines += lastPrinted;
    }
    EXPECT_TRUE(lastPrinted) << c.what;
    EXPECT_GE(lines, c.low) << c.what;
    EXPECT_LE(lines, c.high) << c.what;
  }
}

}  // namespace
