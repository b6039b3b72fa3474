// The S3 cycle (vantrel-emu --s3-cycle) after flagged writes made through the host-linked
// driver's register access layer on the LPC bridge (0:31:0) and the PMC (0:31:2): the power
// loss takes the registers back to their power-on values, the resume restores the lock
// boxes, the executor replays the boot script, and every register is checked. The bites: a
// wrong executor and a resume path that forgets the data box fail the verdicts.
#include "S3/S3TestSupport.h"
#include "Registers/RegisterTestSupport.h"


#include <Library/RegisterAccessLib.h>
#include <Library/S3BootScriptLib.h>
#include <RegisterAddress.h>

#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Platform/Host/TestMutant.h"
#include "S3/S3Cycle.h"

using namespace s3test;

namespace {

constexpr std::uint64_t kEcam = 0x80000000ULL;

REGISTER_ADDRESS Flagged(unsigned device, unsigned function, unsigned offset, unsigned width,
                         unsigned type = RegisterTypePcie, unsigned count = 0) {
  REGISTER_ADDRESS address = regtest::PcieRecord(0, device, function, offset, width, type);
  address.Pcie.Count = count;
  address.S3Record = 1;
  return address;
}

std::uint64_t Ecam(unsigned device, unsigned function, unsigned offset) {
  return kEcam + (std::uint64_t{device} << 15 | std::uint64_t{function} << 12 | offset);
}

// Boots the host-linked driver and programs the chipset as a platform's code would, every
// write flagged for S3: single writes of each width on both functions, a run of three, and
// (straight into the boot script library, as other modules record) a FIFO and a fill entry
// with a count, mirrored on the device.
struct Programmed {
  vemu::Emulator emu;
  explicit Programmed(const vemu::Profile& profile = vemu::Profile{}) : emu(profile) {}

  void Boot() {
    ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
    struct Write {
      REGISTER_ADDRESS address;
      std::uint64_t value;
    };
    const Write writes[] = {
        {Flagged(31, 0, 0x60, RegisterWidth32), 0x0B0A0908},
        {Flagged(31, 0, 0x64, RegisterWidth8), 0x8B},
        {Flagged(31, 2, 0xA0, RegisterWidth16), 0x4C21},
        {Flagged(31, 2, 0xA8, RegisterWidth64), 0x0123456789ABCDEFULL},
    };
    for (Write w : writes) ASSERT_EQ(RegisterWrite(&w.address, &w.value), EFI_SUCCESS);
    REGISTER_ADDRESS run = Flagged(31, 2, 0xC0, RegisterWidth32, RegisterTypePcieBlock, 3);
    UINT32 values[3] = {0x11111111, 0x22222222, 0x33333333};
    ASSERT_EQ(RegisterWrite(&run, values), EFI_SUCCESS);

    UINT32 fifo[3] = {0xA1, 0xA2, 0xA3};  // three writes to one register: the last one stays
    ASSERT_EQ(S3BootScriptSaveMemWrite(6, Ecam(31, 0, 0x90), 3, fifo), RETURN_SUCCESS);
    emu.machine().MmioWrite(Ecam(31, 0, 0x90), 4, 0xA3);
    UINT8 fill[4] = {0x5A, 0x5A, 0x5A, 0x5A};  // one value to four registers
    ASSERT_EQ(S3BootScriptSaveMemWrite(8, Ecam(31, 2, 0xB0), 4, fill), RETURN_SUCCESS);
    for (unsigned i = 0; i < 4; ++i) emu.machine().MmioWrite(Ecam(31, 2, 0xB0 + i), 1, 0x5A);
  }
};

const vemu::S3RegisterCheck* Find(const vemu::S3CycleResult& r, std::uint64_t address) {
  for (const auto& c : r.registers) {
    if (c.address == address) return &c;
  }
  return nullptr;
}

void ExpectRegistersOnly(const vemu::S3CycleResult& r) {
  EXPECT_EQ(r.registers.size(), 12u);
  for (const auto& c : r.registers) EXPECT_TRUE(c.restored) << c.address << ": " << c.verdict;
}

void ExpectAllRestored(const vemu::S3CycleResult& r) {
  // 4 single writes, 3 of the run, 1 FIFO register, 4 fill registers.
  EXPECT_EQ(r.registers.size(), 12u);
  EXPECT_EQ(r.flaggedWrites, 9u);
  for (const auto& c : r.registers) {
    SCOPED_TRACE(c.address);
    EXPECT_TRUE(c.restored) << c.verdict;
    EXPECT_EQ(c.verdict, "restored");
    // The power loss really took each one back (to 0, none of them is programmed at power-on).
    ASSERT_TRUE(c.afterPowerLoss.has_value());
    EXPECT_EQ(*c.afterPowerLoss, 0u);
    EXPECT_NE(c.beforeSleep, c.afterPowerLoss);
  }
  EXPECT_TRUE(r.executorReachedTerminate);
  EXPECT_EQ(r.entriesReplayed, 9u);
  EXPECT_EQ(r.elementsWritten, 4u + 3u + 3u + 4u);
  EXPECT_TRUE(r.TableRestored());
  EXPECT_TRUE(r.Passed());
}

TEST(S3Cycle, EveryFlaggedRegisterComesBack) {
  Programmed p;
  p.Boot();
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu);
  ExpectAllRestored(r);
  EXPECT_FALSE(r.tampered);
  const auto* fifo = Find(r, Ecam(31, 0, 0x90));
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(fifo->afterReplay, std::optional<std::uint64_t>(0xA3));
  const auto* wide = Find(r, Ecam(31, 2, 0xA8));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->width, 8u);
  EXPECT_EQ(wide->afterReplay, std::optional<std::uint64_t>(0x0123456789ABCDEFULL));
  // The chipset programming of the profile is back as at power-on, and the PM timer with it.
  EXPECT_EQ(p.emu.machine().pci().Read16(0, 31, 2, 0x40), p.emu.profile().pmBaseRegister);
  const std::string text = vemu::DescribeS3Cycle(r);
  EXPECT_NE(text.find("0x00800F8060 4-byte  before sleep 0x0B0A0908, after power loss 0x00000000, after replay "
                      "0x0B0A0908: restored"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  verdict                        every flagged register restored\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TERMINATE: done, 9 entries replayed, 14 writes"), std::string::npos) << text;
  // The boot log covers every step and every entry replayed.
  std::size_t replayed = 0;
  bool sleep = false, resume = false;
  for (const auto& line : p.emu.BootLog()) {
    replayed += line.find("S3 executor: +0x") != std::string::npos && line.find("MEM_WRITE") != std::string::npos;
    sleep |= line.find("S3 sleep: the chipset loses power") != std::string::npos;
    resume |= line.find("SMM: S3 resume") != std::string::npos;
  }
  EXPECT_EQ(replayed, 9u);
  EXPECT_TRUE(sleep);
  EXPECT_TRUE(resume);
}

TEST(S3Cycle, TamperIsUndoneByTheLockBoxRestore) {
  struct Case {
    const char* name;
    std::vector<vemu::S3Tamper> tampers;
  };
  // The first entry's value lies at 13 + 19; its address at 13 + 11.
  const Case cases[] = {
      {"values", {vemu::S3Tamper::Values()}},
      {"bytes over a value", {vemu::S3Tamper::Bytes(32, {0xDE, 0xAD, 0xBE, 0xEF})}},
      {"bytes over an address and the header", {vemu::S3Tamper::Bytes(24, {0x00, 0x10}), vemu::S3Tamper::Bytes(0, {0})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Programmed p;  // a platform of its own for each case (it loads the driver afresh)
    p.Boot();
    vemu::S3CycleOptions options;
    options.tampers = c.tampers;
    const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
    EXPECT_TRUE(r.tampered);
    EXPECT_TRUE(r.TableRestored());
    ExpectAllRestored(r);
    EXPECT_NE(vemu::DescribeS3Cycle(r).find("byte for byte as saved at ready-to-lock: the lock-box restore undid the "
                                            "tamper"),
              std::string::npos);
  }
}

TEST(S3Cycle, TamperSpansAreReported) {
  Programmed p;
  p.Boot();
  vemu::S3CycleOptions options;
  options.tampers = {vemu::S3Tamper::Bytes(32, {0xDE, 0xAD}), vemu::S3Tamper::Bytes(1u << 20, {1})};
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
  ASSERT_EQ(r.tamperLines.size(), 2u);
  EXPECT_EQ(r.tamperLines[0], "bytes:0x20:DEAD: +0x0020, 2 bytes: 08 09 -> DE AD");
  EXPECT_NE(r.tamperLines[1].find("not applied, it runs past the table's 32768 bytes"), std::string::npos);
  EXPECT_TRUE(r.Passed());
}

// The verdicts bite: each wrong piece makes the cycle fail, and says where.
TEST(S3Cycle, WrongExecutorsAndAForgetfulResumeAreCaught) {
  {
    Programmed p;
    p.Boot();
    vemu::S3CycleOptions options;
    options.executor = vemu::S3CycleOptions::Executor::kSkipsFirstWrite;
    const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
    EXPECT_FALSE(r.Passed());
    const auto* first = Find(r, Ecam(31, 0, 0x60));
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->restored);
    EXPECT_EQ(first->verdict, "NOT RESTORED: 0x00000000 after the replay, 0x0B0A0908 before the sleep");
    EXPECT_NE(vemu::DescribeS3Cycle(r).find("FAILED: a flagged register was not restored"), std::string::npos);
  }
}

TEST(S3Cycle, ReplayOfTheTamperedTableIsCaught) {
  Programmed p;
  p.Boot();
  vemu::S3CycleOptions options;
  options.tampers = {vemu::S3Tamper::Values()};
  options.executor = vemu::S3CycleOptions::Executor::kReplaysTamperedTable;
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
  EXPECT_TRUE(r.TableRestored());  // the table itself came back; the executor read the wrong one
  EXPECT_FALSE(r.AllRestored());
  EXPECT_FALSE(r.Passed());
  const auto* first = Find(r, Ecam(31, 0, 0x60));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->afterReplay, std::optional<std::uint64_t>(0xF4F5F6F7));
}

// The executor stops at the first entry that does not decode and says why, as a resume
// path must: it never writes a register from an entry it cannot read, nor takes a
// malformed terminate entry for the end. The flagged write recorded after the bad entry
// is then not restored, and the cycle fails.
TEST(S3Cycle, ExecutorStopsAtTheFirstEntryThatDoesNotDecode) {
  struct Case {
    const char* name;
    // Turns the 23-byte entry just recorded at `entry` into a bad one (nullptr: left as is).
    void (*spoil)(std::uint8_t* entry);
    std::uint32_t width;  // of the entry recorded
    const char* stopped;  // in the executor's "stopped" line
  };
  const Case cases[] = {
      {"a width code past the memory-write widths", nullptr, 13, "has width code 13"},
      {"a terminate entry that is not 3 bytes",
       [](std::uint8_t* e) {
         e[0] = 0xFF;
         e[1] = 0x00;
       },
       2, "terminate entry at"},
      {"an unknown opcode", [](std::uint8_t* e) { e[0] = 0x01; }, 2, "unknown opcode 0x0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Programmed p;
    p.Boot();
    const std::uint32_t bad = Record().TableLength;
    // 2 bytes of value for width code 13 (element size 1 << (13 & 3)), 4 for width code 2;
    // the device holds what the entry says, so a replay of it would look restored.
    const std::uint64_t badAddress = Ecam(31, 0, 0xD0);
    UINT32 badValue = 0x00007E57;
    ASSERT_EQ(S3BootScriptSaveMemWrite(c.width, badAddress, 1, &badValue), RETURN_SUCCESS);
    p.emu.machine().MmioWrite(badAddress, 1u << (c.width & 3), badValue);
    if (c.spoil != nullptr) c.spoil(Table() + bad);
    const std::uint64_t after = Ecam(31, 0, 0xD4);
    UINT32 afterValue = 0x600DF00D;
    ASSERT_EQ(S3BootScriptSaveMemWrite(2, after, 1, &afterValue), RETURN_SUCCESS);
    p.emu.machine().MmioWrite(after, 4, afterValue);

    const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu);
    EXPECT_EQ(r.entriesReplayed, 9u);
    EXPECT_FALSE(r.executorReachedTerminate);
    ASSERT_FALSE(r.executorLines.empty());
    const std::string& last = r.executorLines.back().text;
    EXPECT_NE(last.find(" stopped: "), std::string::npos) << last;
    EXPECT_NE(last.find(c.stopped), std::string::npos) << last;
    // Neither the bad entry's register nor the one after it was written by the replay.
    EXPECT_EQ(p.emu.machine().pci().ReadEcam(badAddress - kEcam, 2), 0u);
    EXPECT_EQ(p.emu.machine().pci().ReadEcam(after - kEcam, 4), 0u);
    // The decoder cannot step past a terminate entry, so the register after one is not
    // even listed: the saved table's own problem must fail the cycle.
    if (const auto* next = Find(r, after)) EXPECT_FALSE(next->restored);
    EXPECT_FALSE(r.SavedTableSound());
    EXPECT_FALSE(r.Passed());
    const std::string text = vemu::DescribeS3Cycle(r);
    EXPECT_NE(text.find("saved table decodes            FAILED: not a table an executor can replay whole"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED: the table saved at ready-to-lock does not decode whole"), std::string::npos) << text;
  }
}

TEST(S3Cycle, ResumeThatForgetsTheDataBoxLetsTheTamperSurvive) {
  Programmed p;
  p.Boot();
  Smm().SkipOnS3Resume(kDataBox);
  vemu::S3CycleOptions options;
  options.tampers = {vemu::S3Tamper::Values()};
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
  EXPECT_TRUE(r.tampered);
  EXPECT_FALSE(r.TableRestored());
  EXPECT_EQ(r.firstDifference, 32u);
  EXPECT_FALSE(r.AllRestored());
  EXPECT_FALSE(r.Passed());
  const std::string text = vemu::DescribeS3Cycle(r);
  EXPECT_NE(text.find("the tamper survived the resume"), std::string::npos) << text;
  EXPECT_NE(text.find("the table changed since ready-to-lock survived the resume"), std::string::npos) << text;
}

// A library that saves the table at ready-to-lock without closing it leaves the executor no
// terminate entry: the replay runs to whatever follows the last entry, and the cycle fails,
// although every register the entries name comes back.
TEST(S3Cycle, ATableSavedOpenFailsTheCycle) {
  Programmed p;
  p.Boot();
  struct Mutant {
    Mutant() { vemu::SetTestMutant(TestMutantReadyToLockLeavesTableOpen, true); }
    ~Mutant() { vemu::SetTestMutant(TestMutantReadyToLockLeavesTableOpen, false); }
  } mutant;
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu);
  ExpectRegistersOnly(r);
  EXPECT_FALSE(r.executorReachedTerminate);
  EXPECT_FALSE(r.SavedTableSound());
  EXPECT_FALSE(r.Passed());
  EXPECT_NE(vemu::DescribeS3Cycle(r).find("the table was saved open, with no terminate entry"), std::string::npos);
}

// The comparison covers the whole allocation the data box holds, not only the script: a
// change in the pages kept for runtime entries that the resume leaves is a survived tamper
// too. A tamper that writes the bytes already there changes nothing and is not one.
TEST(S3Cycle, TheWholeAllocationIsComparedAndAnIdleTamperIsNone) {
  {
    Programmed p;
    p.Boot();
    Smm().SkipOnS3Resume(kDataBox);
    vemu::S3CycleOptions options;
    options.tampers = {vemu::S3Tamper::Bytes(0x7000, {0x5A})};
    const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
    EXPECT_TRUE(r.tampered);
    ExpectRegistersOnly(r);
    EXPECT_FALSE(r.TableRestored());
    EXPECT_EQ(r.firstDifference, 0x7000u);
    EXPECT_EQ(r.bytesDiffering, 1u);
    EXPECT_FALSE(r.Passed());
  }
  {
    Programmed p;
    p.Boot();
    vemu::S3CycleOptions options;
    options.tampers = {vemu::S3Tamper::Bytes(0, {0xAA, 0x00, 0x0D})};  // the header's own opcode and length
    const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
    EXPECT_FALSE(r.tampered);
    EXPECT_TRUE(r.Passed());
    EXPECT_EQ(vemu::DescribeS3Cycle(r).find("undid the tamper"), std::string::npos);
  }
}

// Without SMM communication nothing is saved, so nothing comes back: the flagged writes of
// the table at ready-to-lock are still checked, and fail.
TEST(S3Cycle, PlatformWithoutLockBoxesFails) {
  vemu::Profile profile;
  profile.smmCommunication = false;
  Programmed p(profile);
  p.Boot();
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu);
  EXPECT_FALSE(r.savedInLockBox);
  EXPECT_EQ(r.registers.size(), 12u);
  EXPECT_EQ(r.entriesReplayed, 0u);
  EXPECT_FALSE(r.Passed());
  const std::string text = vemu::DescribeS3Cycle(r);
  EXPECT_NE(text.find("NOT SAVED: no data lock box; 9 memory-write entries"), std::string::npos) << text;
  EXPECT_NE(text.find("no header lock box: the resume path cannot find a boot script table"), std::string::npos) << text;
}

TEST(S3Cycle, NoFlaggedWritesNoTable) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  vemu::S3CycleOptions options;
  options.tampers = {vemu::S3Tamper::Values()};
  const vemu::S3CycleResult r = vemu::RunS3Cycle(emu, options);
  EXPECT_EQ(r.tableBase, 0u);
  EXPECT_TRUE(r.registers.empty());
  EXPECT_TRUE(r.Passed());
  const std::string text = vemu::DescribeS3Cycle(r);
  EXPECT_NE(text.find("none: no flagged write was recorded"), std::string::npos) << text;
  EXPECT_NE(text.find("no boot script table in memory: nothing to tamper with"), std::string::npos) << text;
  EXPECT_NE(text.find("the header lock box holds TableBase 0"), std::string::npos) << text;
}

// The SMM view: the library's SMM instance seals the table at the SMM ready-to-lock (no DXE
// instance made the record, so no DXE event does), restores it in place at the SMM exit
// boot services and saves its record; the resume writes the record back with BackFromS3.
TEST(S3Cycle, SmmViewRestoresTheRecordAndTheRegisters) {
  vemu::Profile profile;
  profile.smmView = true;
  Programmed p(profile);
  auto* shared = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(p.emu.core().AllocateLowPages(1));
  std::memset(shared, 0, 4096);
  PcdSet(p.emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
  p.Boot();
  vemu::S3CycleOptions options;
  options.tampers = {vemu::S3Tamper::Values()};
  const vemu::S3CycleResult r = vemu::RunS3Cycle(p.emu, options);
  EXPECT_TRUE(r.smmView);
  EXPECT_TRUE(shared->SmmLocked);
  ExpectAllRestored(r);
  EXPECT_TRUE(r.tampered);
  ASSERT_NE(Smm().FindLockBox(kPrivateBox), nullptr);
  auto* copy = reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(
      static_cast<std::uintptr_t>(PcdGet(p.emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR)));
  EXPECT_TRUE(copy->BackFromS3);
  EXPECT_TRUE(copy->AtRuntime);
}

}  // namespace
