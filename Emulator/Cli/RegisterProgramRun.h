// Running a register program (RegisterProgram.h) on a booted platform, through the
// host-linked driver's register access layer exactly as chipset code calls it: a
// REGISTER_ADDRESS on the stack, RegisterRead/RegisterWrite/RegisterModify, at
// TPL_APPLICATION with interrupts on (ticks may arrive between and during steps). Each step
// is measured from outside the driver: the MMIO accesses the machine saw, the boot script
// entries the private record's table gained, virtual time, port accesses and firmware calls.
//
//   RegisterProgramRun run = RunRegisterProgram(emu, program);   // after the entry and ConnectTimer
//   std::cout << RegisterProgramSection(run, traceBuiltIn, emu.machine().port81().Value());
#pragma once

#include <RegisterAddress.h>
#include <Uefi/Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Cli/RegisterProgram.h"
#include "Emulator.h"

namespace vemu::cli {

// Deliberately wrong runners, for the tests that show their checks bite; vantrel-emu never
// selects one.
enum class RegisterRunnerMutant {
  kNone,
  kDropS3Record,  // hands the layer the record with S3Record cleared
};

// One boot script entry a step added, at its offset in the table.
struct StepScriptEntry {
  std::uint32_t offset = 0;
  std::uint16_t opcode = 0;
  std::uint8_t length = 0;
  std::uint32_t width = 0;  // memory writes
  std::uint32_t count = 0;
  std::uint64_t address = 0;
  std::vector<std::uint8_t> data;
};

struct StepResult {
  const RegisterStep* step = nullptr;
  std::size_t number = 0;    // 1-based
  bool ran = false;
  std::string notRun;        // why the runner did not call the layer
  REGISTER_ADDRESS record{};  // the bytes the layer was given
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<std::uint64_t> buffer;  // read: the elements the buffer holds afterwards
  std::vector<MmioAccess> accesses;   // MMIO the layer made, in order
  std::vector<StepScriptEntry> entries;
  Picoseconds time = 0;
  std::uint64_t mmio = 0;
  std::uint64_t ports = 0;           // port accesses, a tick's among them
  std::uint64_t firmwareCalls = 0;
  std::uint64_t ticks = 0;           // ticks the DXE core took during the step
  std::uint64_t serialBytes = 0;     // bytes that reached COM1 (the trace)
  bool failed = false;  // not as the program expects, or not run
  std::string failure;  // what differed from the program's expectations
};

struct RegisterProgramRun {
  std::string path;
  bool ran = false;
  std::string notRun;  // the whole program: why it was not run
  std::vector<StepResult> steps;
  std::size_t failed = 0;  // steps failed or not run
};

// Runs every step in order; a failed expectation does not stop the program.
RegisterProgramRun RunRegisterProgram(Emulator& emu, const RegisterProgram& program,
                                      RegisterRunnerMutant mutant = RegisterRunnerMutant::kNone);
// A program that is not run (the driver's entry failed), so the report says why.
RegisterProgramRun RegisterProgramNotRun(const RegisterProgram& program, std::string why);

// The report's "Register program" section. `traceBuiltIn`: this build's host-linked driver
// has the register trace; `port81`: the byte the trace reads as its control.
std::string RegisterProgramSection(const RegisterProgramRun& run, bool traceBuiltIn, std::uint8_t port81);

// The record as a firmware engineer reads it: "Pcie 0000:00:1F.2 offset 0x060, width 2
// (32-bit), S3Record".
std::string DescribeRegisterRecord(const REGISTER_ADDRESS& record);

}  // namespace vemu::cli
