// An S3 sleep and resume after the run, checked register by register:
//
//   1. ready-to-lock: EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL installed (and, in the SMM view,
//      the SMM ready-to-lock protocol); the boot script table is closed and saved into its
//      lock boxes, and the table as saved is kept here as the reference;
//   2. exit boot services (and, in the SMM view, the SMM exit-boot-services protocol);
//   3. the tamper steps, if any: the table changed in ordinary memory, as an operating
//      system could after exit boot services;
//   4. S3 sleep: the chipset loses power (Emulator::S3Sleep);
//   5. S3 resume: the restore-in-place lock boxes written back (SmmPlatform::S3Resume);
//   6. the executor: the table found through the header lock box (its saved TableBase,
//      the SMM store's copy, which nothing outside SMM can change), its length from the
//      table's own header, decoded (Formats/BootScript) and every memory-write entry
//      replayed onto the devices through Machine::MmioWrite, up to the terminate entry or
//      the first entry that does not decode;
//   7. every register that a memory-write entry of the saved table targets read back
//      (without side effects: ECAM through the configuration space model, granted memory
//      directly) before the sleep, after the power loss and after the replay.
//
// It runs on whatever the boot left: after the timer run of vantrel-emu, after a test's
// flagged RegisterWrite calls, after a register program. Each step writes boot log lines.
//
//   vemu::S3CycleOptions options;
//   options.tampers.push_back(vemu::S3Tamper::Values());
//   vemu::S3CycleResult result = vemu::RunS3Cycle(emu, options);
//   if (!result.Passed()) ...;   // a register not restored, or the tamper survived
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator.h"

namespace vemu {

struct S3Tamper {
  enum class Kind {
    kValues,  // every value byte of every memory-write entry inverted
    kBytes,   // `bytes` written at table offset `offset`
  };
  Kind kind = Kind::kValues;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;

  static S3Tamper Values() { return {}; }
  static S3Tamper Bytes(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    return {Kind::kBytes, offset, std::move(bytes)};
  }
  std::string Text() const;  // "values", "bytes:0x13:DEADBEEF"
};

struct S3CycleOptions {
  std::vector<S3Tamper> tampers;
  // Test-only: a wrong executor, to show that the verdicts catch one.
  enum class Executor {
    kSound,
    kSkipsFirstWrite,       // leaves the first memory-write entry out
    kReplaysTamperedTable,  // replays the table as the tamper left it, before the resume
  };
  Executor executor = Executor::kSound;
};

struct S3CycleStep {
  std::string name;
  Picoseconds start = 0;
  Picoseconds end = 0;
};

struct S3RegisterCheck {
  std::uint64_t address = 0;
  unsigned width = 0;  // bytes
  std::optional<std::uint64_t> beforeSleep, afterPowerLoss, afterReplay;  // nullopt: no device there
  bool restored = false;
  std::string verdict;  // "restored", or what went wrong
};

struct S3CycleResult {
  std::vector<S3CycleStep> steps;
  bool smmView = false;
  bool lockBoxes = false;            // the platform has the SMM lock-box store
  std::uint64_t tableBase = 0;       // from the shared record at ready-to-lock (0: no table)
  std::uint32_t tableLength = 0;
  std::uint16_t tablePages = 0;
  // The data lock box right after ready-to-lock; without one, the table in memory then.
  std::vector<std::uint8_t> saved;
  bool savedInLockBox = false;
  std::size_t flaggedWrites = 0;     // memory-write entries in the saved table
  // What the decoder found wrong in the saved table. Its walk stops at an entry it cannot
  // step over, so flagged writes after one are owed but cannot be listed: such a table
  // fails the cycle, whatever the registers it could list show.
  std::vector<std::string> savedProblems;

  std::vector<std::string> tamperLines;  // what each tamper changed, where
  bool tampered = false;                 // some table byte was changed
  // Table bytes after the resume against `saved`.
  bool tableCompared = false;
  std::size_t bytesDiffering = 0;
  std::size_t firstDifference = 0;

  std::string tableSource;                // how the executor found the table
  struct Line {
    Picoseconds time;
    std::string text;
  };
  std::vector<Line> executorLines;        // one per entry replayed, and why it stopped
  std::size_t entriesReplayed = 0;
  std::size_t elementsWritten = 0;
  bool executorReachedTerminate = false;

  std::vector<S3RegisterCheck> registers;

  bool TableRestored() const { return !tableCompared || bytesDiffering == 0; }
  bool AllRestored() const;
  bool SavedTableSound() const { return savedProblems.empty(); }
  bool Passed() const { return SavedTableSound() && TableRestored() && AllRestored(); }
};

S3CycleResult RunS3Cycle(Emulator& emu, const S3CycleOptions& options = {});

// The report's "S3 resume" section body (lines indented two spaces).
std::string DescribeS3Cycle(const S3CycleResult& result);

}  // namespace vemu
