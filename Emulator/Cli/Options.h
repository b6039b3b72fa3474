// vantrel-emu's command line: what the user asked for, or the one-line reason it cannot be
// done.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator.h"
#include "S3/S3Cycle.h"

namespace vemu::cli {

struct FaultOption {
  std::string service;  // a name of the services table
  unsigned nth = 0;
  EFI_STATUS status = EFI_SUCCESS;
  Outputs outputs = Outputs::Kept;  // SERVICE:N:STATUS:poison: junk in the call's outputs
};

struct Options {
  bool help = false;
  bool listProfiles = false;
  bool listServices = false;
  std::optional<std::string> image;
  std::string profile = "default";
  Picoseconds duration = kPicosecondsPerSecond;
  std::optional<std::uint64_t> period;  // 100 ns units
  std::optional<std::uint8_t> port81;
  std::optional<std::uint64_t> ecamBase;  // --ecam-base: segment 0's window, in the MMCFG table
  std::optional<std::vector<std::uint8_t>> debugConfig;
  std::vector<FaultOption> faults;
  std::vector<std::string> without;  // canonical protocol names
  bool readyToLock = false;
  bool exitBootServices = false;
  // --s3-cycle after the timer run (it performs the ready-to-lock and exit-boot-services
  // steps itself); --s3-tamper adds a tamper step and implies --s3-cycle.
  bool s3Cycle = false;
  std::vector<S3Tamper> s3Tampers;
  bool quiet = false;
  std::optional<std::string> timeline;  // --timeline FILE: trace-event JSON of the run
  // Platform files (PlatformFile/PlatformFile.h): --platform FILE instead of --profile,
  // --dump-platform writes the platform in effect and exits.
  std::optional<std::string> platform;
  bool dumpPlatform = false;
  // --smi PLAN: interruption windows (InterruptionText.h); replaces the platform's plan.
  std::optional<InterruptionPlan> interruptions;
  // --register-program FILE: register accesses run through the host-linked driver's layer
  // after boot (Cli/RegisterProgram.h).
  std::optional<std::string> registerProgram;
};

struct ParseResult {
  Options options;
  std::string error;  // empty on success
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText();

// The profile with the options' changes applied; "" or the reason it cannot be.
std::string ApplyOptions(const Options& options, Profile& profile);

// Canonical names accepted by --without.
const std::vector<std::string>& OptionalProtocolNames();

// The services table as --list-services prints it.
std::string ServicesText();

}  // namespace vemu::cli
