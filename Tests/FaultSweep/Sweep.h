// The fault sweep's pieces: one run of the boot scenario (in a child process), what the
// driver must report for each injected failure, and the statuses each service can return.
//
// The scenario of every run: boot the driver (host-linked or Vantrel.efi); if it started,
// the DXE core registers its tick function, 5 ms of virtual time pass (the faults' window:
// its calls are swept), then 20 ms more in which the liveness of the timer is checked (the
// liveness window: its calls are not swept), the DXE SMM ready-to-lock protocol is
// installed and exit boot services is signalled; if it failed, 25 ms pass all the same (no
// tick may reach the driver then, and IRQ0 must be masked with no handler on its vector).
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator.h"

namespace sweep {

// What the driver must leave in its status code records after one injected failure. A run's
// expectations are exact: each item allows one report (an assertion, or one
// ASSERT_EFI_ERROR message with its assertion), each is demanded, and any assertion or
// ASSERT_EFI_ERROR message beyond them is a bad run.
struct Expectation {
  enum class Kind {
    AssertStatus,  // "ASSERT_EFI_ERROR (Status = <status>)" then the assertion "!EFI_ERROR (Status)"
    Assertion,     // an assertion with this description
    Message,       // a debug message containing this text
    Nothing,       // no report of its own: the status is not looked at, or the failure is normal
    Unreported,    // the failure may take reports away (status code path): with it in a run's
                   // expectations nothing is demanded, but nothing beyond them may appear
    PlatformFault, // the run makes a platform fault of this rule (FaultRuleName); any other
                   // platform fault, in any run, makes it bad
  };
  Kind kind = Kind::Nothing;
  std::string text;            // Assertion / Message text; AssertStatus: the status text
                               // expected (empty: the injected one)
  std::string why;             // one line for the table
};

// One planned failure: the nth call (1-based, per service) fails with status.
struct Injection {
  std::string service;
  unsigned nth = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string detail;  // the call's detail in the fault-free run, to check the aim
};

struct RunSpec {
  std::string label;          // "Pcd->Get64 #2", "without cpu-arch", "baseline"
  vemu::Profile profile;
  std::optional<Injection> fault;
  // A second failure, in the teardown that the first one (the timer's installation) causes.
  std::optional<Injection> teardownFault;
  std::optional<std::string> image;  // boot this Vantrel.efi instead of the linked driver
  // What the failing calls leave in their outputs (--poison: junk, as a lying firmware might).
  vemu::Outputs outputs = vemu::Outputs::Kept;
  // An earlier DXE module made the boot script's shared record (a page of the platform's,
  // named by PCD 0x30000): what an instance in the SMM view needs.
  bool sharedRecord = false;
  // What a run without a planned failure must report (a run with one: ExpectFor).
  std::vector<Expectation> expect;
};

struct CallEntry {
  std::string service;
  std::string detail;
  EFI_STATUS status = EFI_SUCCESS;
};

// What became of the timer in a run.
enum class Life : int {
  Live = 0,            // started, and the liveness window saw it tick (Liveness.h)
  FailedEntry = 1,     // failed cleanly: the entry returned an error
  FailedRegister = 2,  // failed cleanly: RegisterHandler refused the DXE core's tick function
  Dead = 3,            // started and took the tick function, but the window saw no live timer
};
const char* LifeName(Life life);  // "live", "failed", "refused", "DEAD"

// What a child hands back.
struct Outcome {
  Life life = Life::FailedEntry;
  // Dead: the liveness checks that failed (their names, Liveness.h) and what they saw.
  std::vector<std::pair<std::string, std::string>> deadBecause;
  // The calls of the liveness window, [windowBegin, windowEnd) of `calls`: the observer's,
  // not swept (they repeat the ticks of the faults' window).
  std::size_t windowBegin = 0;
  std::size_t windowEnd = 0;
  bool finished = false;       // the child wrote its outcome (else: crash, hang, sanitizer)
  int exitCode = -1;           // the child's exit status, or 128 + signal
  EFI_STATUS entry = EFI_SUCCESS;
  std::string reported;        // one-line summary of the assertions and error messages
  std::vector<std::string> problems;  // empty: a good run
  std::vector<CallEntry> calls;       // every firmware call, in order
  std::uint64_t ticks = 0;
  std::string childLog;        // the child's stderr, kept for bad runs
};

// Runs each spec in a child process of its own, up to `jobs` at a time; a child that has not
// finished after timeoutSeconds is ended and reported as a hang.
std::vector<Outcome> RunAll(const std::vector<RunSpec>& specs, unsigned jobs, unsigned timeoutSeconds);

// ---- expectations ---------------------------------------------------------------------------

// The expectations for failing call `index` of the fault-free run with `status`; an empty
// vector means the call is not classified (the sweep reports that as a bad run, so that a
// new firmware call cannot go unchecked).
std::vector<Expectation> ExpectFor(const std::vector<CallEntry>& calls, std::size_t index, EFI_STATUS status);

// What leaving out one optional protocol of the profile must report.
struct Omission {
  std::string name;
  bool vemu::Profile::*member;
  std::vector<Expectation> expect;
};
const std::vector<Omission>& Omissions();

// The error statuses a service can really return, from the services table; empty: the
// service cannot fail (VOID results), lists no error return, or is no service of the table,
// and is not swept.
std::vector<EFI_STATUS> StatusesOf(const std::string& service);

// "Started but dead" is a bad run unless a row here says why it is acceptable for that
// fault: which liveness checks may fail (by name, Liveness.h), and why. Printed with the report.
struct DeadAccepted {
  std::string fault;    // the service failed, or the variation's label ("no PMC at 0:31:2")
  std::string detail;   // part of the failed call's detail ("" any)
  std::vector<std::string> checks;  // the liveness checks allowed to fail
  std::string why;
};
const std::vector<DeadAccepted>& AcceptedDead();
// The row that accepts this dead run, or nullptr.
const DeadAccepted* AcceptDead(const RunSpec& spec, const Outcome& outcome);

// Checks the expectations against the records of a finished run (in the child).
std::vector<std::string> CheckReports(const std::vector<Expectation>& expect, vemu::Emulator& emu, EFI_STATUS injected);

std::string StatusName(EFI_STATUS status);  // "EFI_NOT_FOUND"

// A call's detail with its heap addresses blanked ("24 bytes at <address>"): they differ
// from process to process, and neither a fault's aim nor the report depends on them.
std::string WithoutAddresses(const std::string& detail);

}  // namespace sweep
