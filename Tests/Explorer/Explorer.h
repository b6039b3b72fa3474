// The interrupt-timing explorer's pieces: the points where it delivers IRQ0, one run of the
// fixed scenario with an interrupt at one point (in a child process), and the invariants
// each run is checked against.
//
// A point is a firmware-call boundary (the instant a call enters the DXE core's service
// gate, before it costs time) inside the driver's start-up (its entry) or inside one of the
// scenario's timer-service calls, ticks that arrive during such a call included; for the
// real image also every instruction the CPU trap emulates there (port I/O, cli/sti, the
// listed pushfq sites, rdtsc, ECAM MMIO). Points are numbered by their place in the run, so
// a point names the same instant in every run: runs are identical up to it.
//
// Pass 1 raises IRQ0 at the point; the processor takes it there if the interrupt flag and
// the 8259's mask allow it, else it stays pending, as on hardware. Pass 2 does the same and
// also has the tick that follows signal an event whose notification (TPL_CALLBACK) calls the
// timer services re-entrantly: SetTimerPeriod with another period, GetTimerPeriod,
// GenerateSoftInterrupt. Pass 2 tries only the points at which the timer protocol is
// installed: before that no caller can hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Protocols/Profile.h"

namespace explorer {

enum class PointKind { kCall, kInstruction };

struct Point {
  PointKind kind = PointKind::kCall;
  std::uint64_t index = 0;   // kCall: the call's place among the run's gated calls;
                             // kInstruction: the instruction's place among those trapped
  std::string what;          // kCall: the service ("Legacy8259->EnableIrq"); kInstruction:
                             // the instruction ("out 0x43, al", "cli") and its image offset
  std::uint64_t number = 0;  // kCall: 1-based per service; kInstruction: 0
  std::string window;        // "start-up", or the scenario's call ("SetTimerPeriod(100000) at TPL_APPLICATION")
  bool protocolInstalled = false;  // the timer protocol was installed at that point (pass 2)
};

std::string Describe(const Point& point);  // "call 57 Legacy8259->EnableIrq #2 in SetTimerPeriod(...)"

struct RunSpec {
  vemu::Profile profile;
  std::optional<std::string> image;  // the real Vantrel.efi instead of the host-linked driver
  std::optional<std::string> mutant; // a test mutant of the host-linked driver
  // Nothing: the listing run (no interrupt of the explorer's own, every point recorded).
  std::optional<Point> target;
  int pass = 1;
};

struct Outcome {
  bool finished = false;               // the child wrote its outcome (else: crash or hang)
  int exitCode = -1;
  bool reached = false;                // the target point was reached and was the one listed
  std::vector<std::string> violations; // empty: every invariant held
  std::vector<Point> points;           // the listing run's points
  std::uint64_t ticks = 0;             // ticks the DXE core received
  std::string childLog;                // stderr of a bad run
};

// In the child: the scenario with the spec's interrupt, the invariants checked after each
// step; the outcome serialised.
std::string RunScenario(const RunSpec& spec);
Outcome ParseOutcome(const std::string& text);

// Runs each spec in a child of its own, up to `jobs` at a time; a child past `timeoutSeconds`
// is ended and reported as a hang.
std::vector<Outcome> RunAll(const std::vector<RunSpec>& specs, unsigned jobs, unsigned timeoutSeconds);

}  // namespace explorer
