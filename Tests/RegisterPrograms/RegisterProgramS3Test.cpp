// A register program with flagged writes, then the S3 cycle with the table tampered as an
// operating system could: after the resume the executor's replay of the boot script puts
// every flagged register back at the value the program left, and the unflagged one stays
// lost with the power. A runner that drops S3Record leaves nothing to replay: caught.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cli/RegisterProgram.h"
#include "Cli/RegisterProgramRun.h"
#include "Emulator.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "S3/S3Cycle.h"

namespace {

using namespace vemu::cli;

struct Programmed {
  unsigned offset;  // in the PMC's configuration space
  std::uint32_t value;
};

// What the example leaves in the PMC: flagged 0x60 (a write, then a modify), 0x70-0x78 (a
// run); unflagged 0x64.
const Programmed kFlagged[] = {{0x60, 0x12345A78}, {0x70, 0x11111111}, {0x74, 0x22222222}, {0x78, 0x33333333}};
const Programmed kUnflagged = {0x64, 0xCAFE0001};

// The flagged registers that do not read back their programmed values after the cycle.
std::vector<unsigned> NotRestored(RegisterRunnerMutant mutant, vemu::S3CycleResult* cycle) {
  const auto load = LoadRegisterProgram(std::string(VANTREL_REGISTER_PROGRAMS_DIR) + "/examples/pmc-scratch.toml");
  EXPECT_EQ(load.error, "");
  vemu::Emulator emu;
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_TRUE(emu.ConnectTimer());
  const RegisterProgramRun run = RunRegisterProgram(emu, load.program, mutant);
  EXPECT_EQ(run.failed, 0u);
  emu.Run(5 * vemu::kPicosecondsPerSecond / 1000);
  vemu::S3CycleOptions options;
  options.tampers.push_back(vemu::S3Tamper::Values());
  *cycle = vemu::RunS3Cycle(emu, options);
  std::vector<unsigned> wrong;
  for (const Programmed& r : kFlagged) {
    if (emu.machine().pci().Read32(0, 31, 2, r.offset) != r.value) wrong.push_back(r.offset);
  }
  // Not in the boot script: lost with the power, as on a board.
  EXPECT_NE(emu.machine().pci().Read32(0, 31, 2, kUnflagged.offset), kUnflagged.value);
  return wrong;
}

TEST(RegisterProgramS3, FlaggedWritesAreRestoredAfterTamperAndResume) {
  vemu::S3CycleResult cycle;
  EXPECT_EQ(NotRestored(RegisterRunnerMutant::kNone, &cycle), std::vector<unsigned>{});
  EXPECT_TRUE(cycle.tampered);
  EXPECT_TRUE(cycle.Passed());
  EXPECT_EQ(cycle.flaggedWrites, 5u);  // 0x60 twice, the run's three
  for (const Programmed& r : kFlagged) {
    bool checked = false;
    for (const auto& check : cycle.registers) checked |= check.address == 0x800FA000u + r.offset && check.restored;
    EXPECT_TRUE(checked) << std::hex << r.offset;
  }
}

TEST(RegisterProgramS3, BitesOnARunnerThatDropsS3Record) {
  vemu::S3CycleResult cycle;
  EXPECT_EQ(NotRestored(RegisterRunnerMutant::kDropS3Record, &cycle), (std::vector<unsigned>{0x60, 0x70, 0x74, 0x78}));
  EXPECT_EQ(cycle.flaggedWrites, 0u);
}

}  // namespace
