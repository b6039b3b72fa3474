// The S3 cycle after a run: ready-to-lock, exit boot services, tamper, sleep, resume, the
// boot script executor and the register-by-register check (S3Cycle.h).
#include "S3/S3Cycle.h"

#include <Guids.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BootScript/BootScriptDecoder.h"
#include "Firmware/DxeCore.h"
#include "Firmware/Printf.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SafeMemory.h"
#include "Protocols/SmmPlatform.h"
#include "S3/BootScriptRecord.h"

namespace vemu {

namespace {

// ReadyToLock takes its reference copy of the table from the data box; Execute takes the table's
// address from the header box.
const EFI_GUID kDataBox = BOOT_SCRIPT_DATA_LOCK_BOX_GUID;
const EFI_GUID kHeaderBox = BOOT_SCRIPT_HEADER_LOCK_BOX_GUID;
// The executor and the report read at most this much of a table (TablePages is 16 bits, so
// a record could claim 256 MiB).
constexpr std::size_t kMaxTableBytes = 16u << 20;

// `width` is in bytes and becomes two digits each: value 0x1F at width 4 gives 0x0000001F. The
// digit count is a minimum, so a larger value is not cut.
std::string HexValue(std::uint64_t value, unsigned width) {
  return Printf("0x%0*llX", static_cast<int>(2 * width), static_cast<unsigned long long>(value));
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += Printf(i ? " %02X" : "%02X", bytes[i]);
  return text;
}

// The result can be shorter than `length`: the request is capped at kMaxTableBytes, then cut to
// the count that Read reports. Callers have to look at size() before relying on a byte being
// there.
std::vector<std::uint8_t> ReadMemory(std::uint64_t address, std::size_t length) {
  std::vector<std::uint8_t> bytes(std::min(length, kMaxTableBytes));
  bytes.resize(ProcessMemoryReader::Instance().Read(address, bytes.data(), bytes.size()));
  return bytes;
}

// The register as the device holds it, without the side effects of an access (no virtual
// time, no platform fault): ECAM through the configuration space, granted memory directly.
std::optional<std::uint64_t> Peek(Emulator& emu, std::uint64_t address, unsigned width) {
  Machine& machine = emu.machine();
  const std::uint64_t ecam = machine.config().ecamBase;
  // The whole access must lie inside the window: at width 4 the last offset accepted is kEcamSize
  // - 4. Testing `address >= ecam` first keeps the subtraction from wrapping for addresses below
  // the window.
  if (address >= ecam && address - ecam <= PciConfigSpace::kEcamSize - width) {
    return machine.pci().ReadEcam(address - ecam, width);
  }
  if (machine.GrantOwner(address, width) != nullptr) {
    // Only `width` bytes are filled in, so the zero start is what makes a 1- or 2-byte register
    // compare cleanly as a 64-bit value.
    std::uint64_t value = 0;
    if (ProcessMemoryReader::Instance().ReadExact(address, &value, width)) return value;
  }
  return std::nullopt;
}

// Finds the decoder's reason by the entry's offset, since problems are kept apart from the
// entries. The fixed text is the fallback when no problem was recorded at that offset.
std::string ProblemAt(const bootscript::Decoded& table, std::size_t offset) {
  for (const auto& problem : table.problems) {
    if (problem.offset == offset) return problem.text;
  }
  return "it does not decode";
}

std::string EntryText(const bootscript::Entry& entry) {
  std::string text = Printf("MEM_WRITE width %u (%u-byte %s), count %u, address 0x%llX", entry.width,
                            entry.elementSize, bootscript::FormName(entry.form), entry.count,
                            static_cast<unsigned long long>(entry.address));
  return text;
}

// Runs one cycle, with result_ as the state that the steps share: ReadyToLock fills in the
// reference table and the register list, and the later steps compare against them. An object is
// good for one Run, which moves the result out at its end.
class Cycle {
 public:
  Cycle(Emulator& emu, const S3CycleOptions& options) : emu_(emu), core_(emu.core()), options_(options) {}

  S3CycleResult Run() {
    result_.smmView = emu_.profile().smmView;
    smm_ = SmmPlatform::Current();
    result_.lockBoxes = smm_ != nullptr && smm_->Communication() != nullptr;
    // ReadyToLock has to come first because it builds result_.registers; the Peek loops below walk
    // that list and would otherwise have nothing to sample.
    Step("ready-to-lock", [&] { ReadyToLock(); });
    Step("exit boot services", [&] { ExitBootServices(); });
    if (!options_.tampers.empty()) Step("tamper", [&] { Tamper(); });
    // The registers as they stand before the power goes.
    for (auto& check : result_.registers) check.beforeSleep = Peek(emu_, check.address, check.width);
    Step("S3 sleep", [&] { emu_.S3Sleep(); });
    // Sampled before Resume and Execute can write anything, so Judge can tell a register that the
    // replay brought back from one whose power-on value was already right.
    for (auto& check : result_.registers) check.afterPowerLoss = Peek(emu_, check.address, check.width);
    Step("S3 resume", [&] { Resume(); });
    Step("boot script executor", [&] { Execute(); });
    for (auto& check : result_.registers) {
      check.afterReplay = Peek(emu_, check.address, check.width);
      Judge(check);
    }
    core_.Log(std::string("S3 cycle: ") +
              (!result_.Passed() ? "FAILED"
               : result_.registers.empty() ? "nothing to restore"
                                           : "every flagged register restored") +
              Printf(" (%zu flagged registers, table %s)", result_.registers.size(),
                     !result_.tableCompared ? "not compared"
                     : result_.TableRestored() ? "as saved at ready-to-lock"
                                               : "differs from the one saved at ready-to-lock"));
    // A member is not moved implicitly on return; without std::move the saved table and all report
    // lines would be copied.
    return std::move(result_);
  }

 private:
  // Brackets a step with the machine's own clock, not the host's. The entry is added after the
  // body returns, so a running step does not find itself in result_.steps.
  template <typename F>
  void Step(const char* name, F&& body) {
    const Picoseconds start = emu_.machine().Now();
    core_.Log(std::string("S3 cycle: ") + name);
    body();
    result_.steps.push_back({name, start, emu_.machine().Now()});
  }

  void ReadyToLock() {
    core_.Log("Platform: installing EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
    emu_.InstallDxeSmmReadyToLock();
    if (result_.smmView) emu_.InstallSmmReadyToLock();
    // The record is read only after the protocols are installed, because the table is closed and
    // saved in response to them; an earlier read could describe a table that is still open.
    const auto found = CurrentBootScriptRecord();
    if (!found) {
      core_.Log("S3 cycle: no boot script record (PcdS3BootScriptTablePrivateDataPtr names none)");
      return;
    }
    const bootscript::PrivateRecord& record = *found;
    result_.tableBase = record.tableBase;
    result_.tableLength = record.tableLength;
    result_.tablePages = record.tablePages;
    // Returning here, as with no record at all, leaves `saved` and `registers` empty. Resume then
    // compares nothing and the cycle passes as having nothing to restore.
    if (record.tableBase == 0) {
      core_.Log("S3 cycle: no boot script table: no flagged write was recorded");
      return;
    }
    const SmmPlatform::LockBox* box = smm_ != nullptr ? smm_->FindLockBox(kDataBox) : nullptr;
    if (box != nullptr) {
      result_.saved = box->data;
      result_.savedInLockBox = true;
    } else {
      // Nothing will bring it back; its entries are still what the resume owes the chipset.
      core_.Log("S3 cycle: the boot script table was not saved into its data lock box; the reference is the table "
                "in memory at ready-to-lock");
      // The whole page allocation is taken, not just TableLength, subject to ReadMemory's cap.
      // savedInLockBox stays false, so the report can say the table was not saved.
      result_.saved = ReadMemory(record.tableBase, std::size_t{record.tablePages} * bootscript::kPageSize);
    }
    const bootscript::Decoded saved = bootscript::Decode(result_.saved.data(), result_.saved.size(),
                                                         {record.tableLength, result_.saved.size()});
    // An open table decodes, but an executor has no terminate entry to stop at.
    if (saved.open) {
      // Anything put into savedProblems makes SavedTableSound() false, and with it the whole cycle
      // fails, even if every listed register comes back.
      result_.savedProblems.push_back("the header's table length is 0: the table was saved open, with no terminate "
                                      "entry");
    }
    for (const auto& problem : saved.problems) result_.savedProblems.push_back(problem.text);
    for (const auto& line : result_.savedProblems) core_.Log("S3 cycle: the table as saved at ready-to-lock: " + line);
    for (const auto& entry : saved.entries) {
      if (entry.kind != bootscript::EntryKind::kMemWrite) continue;
      // Counts entries, not registers: one entry with three elements adds 1 here and up to three
      // checks below.
      ++result_.flaggedWrites;
      for (const auto& write : bootscript::ElementWrites(entry)) {
        // Address and width together identify a check. Two 4-byte writes to one address share a
        // check, while a 4-byte and a 1-byte write to the same address get one each, as they read
        // back different amounts.
        const auto same = [&](const S3RegisterCheck& c) { return c.address == write.address && c.width == write.size; };
        if (std::none_of(result_.registers.begin(), result_.registers.end(), same)) {
          S3RegisterCheck check;
          check.address = write.address;
          check.width = write.size;
          result_.registers.push_back(check);
        }
      }
    }
    core_.Log(Printf("S3 cycle: the table as saved at ready-to-lock: %zu bytes, %zu memory-write entries, %zu registers",
                     result_.saved.size(), result_.flaggedWrites, result_.registers.size()));
  }

  void ExitBootServices() {
    emu_.SignalExitBootServices();
    if (result_.smmView) emu_.InstallSmmExitBootServices();
  }

  // Changes the table where an operating system finds it, in ordinary memory.
  void Tamper() {
    const bootscript::PrivateRecord record = CurrentBootScriptRecord().value_or(bootscript::PrivateRecord{});
    // This is the full allocation, so a kBytes tamper may also land beyond TableLength. With 4 KiB
    // pages, TablePages 2 allows offsets up to 8191.
    const std::size_t allocation = std::size_t{record.tablePages} * bootscript::kPageSize;
    // The grant must cover the entire allocation, because from here on the table is read and
    // written through a raw pointer at its own address.
    if (record.tableBase == 0 || allocation == 0 ||
        emu_.machine().GrantOwner(record.tableBase, allocation) == nullptr) {
      result_.tamperLines.push_back("no boot script table in memory: nothing to tamper with");
      core_.Log("S3 tamper: no boot script table in memory: nothing to tamper with");
      return;
    }
    auto* table = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(record.tableBase));
    for (const S3Tamper& tamper : options_.tampers) {
      if (tamper.kind == S3Tamper::Kind::kBytes) {
        // Subtracting from the allocation avoids the overflow that offset + size could have with a
        // huge offset. For an allocation of 4096, 8 bytes at offset 4090 are refused, since 8 is
        // more than the 6 left. A refused tamper is noted and the next one still runs.
        if (tamper.offset > allocation || tamper.bytes.size() > allocation - tamper.offset) {
          Note(tamper.Text() + Printf(": not applied, it runs past the table's %zu bytes", allocation));
          continue;
        }
        Change(table, tamper.offset, tamper.bytes, tamper.Text());
        continue;
      }
      // Decoded afresh for each kValues tamper, so that it works on the table as earlier tampers
      // in the list left it, not on stale entry offsets.
      const bootscript::Decoded now = bootscript::Decode(table, allocation, {record.tableLength, allocation});
      std::size_t entries = 0;
      for (const auto& entry : now.entries) {
        // An entry no longer than its head carries no value bytes. The head itself, with address
        // and count, is left alone, so the entry still targets the same registers with wrong
        // values.
        if (entry.kind != bootscript::EntryKind::kMemWrite || entry.length <= bootscript::kMemWriteHeadLength) continue;
        std::vector<std::uint8_t> inverted(table + entry.offset + bootscript::kMemWriteHeadLength,
                                           table + entry.offset + entry.length);
        // `~` works on an int, hence the cast back to a byte: 0x12 becomes 0xED. Inversion changes
        // every byte whatever it held, so the tamper cannot happen to write the old value.
        for (auto& byte : inverted) byte = static_cast<std::uint8_t>(~byte);
        Change(table, entry.offset + bootscript::kMemWriteHeadLength, inverted,
               tamper.Text() + Printf(" (entry at +0x%04zX)", entry.offset));
        ++entries;
      }
      if (entries == 0) Note(tamper.Text() + ": no memory-write entry with values to change");
    }
    // Taken after the last tamper and before the sleep, because the resume may write the saved
    // table back over this memory. The kReplaysTamperedTable executor replays this copy.
    tamperedCopy_.assign(table, table + allocation);
  }

  void Note(const std::string& line) {
    result_.tamperLines.push_back(line);
    core_.Log("S3 tamper: " + line);
  }

  // The caller must have checked that offset and size fit the table. The old bytes are copied out
  // before the write, both for the note and to decide `tampered`: writing bytes equal to those
  // already there is noted but does not set the flag.
  void Change(std::uint8_t* table, std::size_t offset, const std::vector<std::uint8_t>& bytes, const std::string& what) {
    std::vector<std::uint8_t> before(table + offset, table + offset + bytes.size());
    std::memcpy(table + offset, bytes.data(), bytes.size());
    if (before != bytes) result_.tampered = true;
    Note(what + Printf(": +0x%04zX, %zu bytes: ", offset, bytes.size()) + HexBytes(before.data(), before.size()) +
         " -> " + HexBytes(bytes.data(), bytes.size()));
  }

  void Resume() {
    emu_.S3Resume();
    // With no reference, tableCompared stays false, and TableRestored() counts that as restored.
    if (result_.saved.empty()) return;
    const std::vector<std::uint8_t> now = ReadMemory(result_.tableBase, result_.saved.size());
    result_.tableCompared = true;
    // Bytes that could not be read count as differing. If 4096 were saved and only 4000 come back,
    // the count starts at 96 and the loop adds mismatches among the 4000.
    result_.bytesDiffering = result_.saved.size() - std::min(now.size(), result_.saved.size());
    bool first = true;
    for (std::size_t i = 0; i < now.size() && i < result_.saved.size(); ++i) {
      if (now[i] == result_.saved[i]) continue;
      if (first) result_.firstDifference = i;
      first = false;
      ++result_.bytesDiffering;
    }
    // `first` still being true means that the bytes read all matched and only the missing tail
    // differs, so the first difference is where the read ended, 4000 in that example.
    if (first && result_.bytesDiffering != 0) result_.firstDifference = now.size();
    core_.Log(result_.bytesDiffering == 0
                  ? "S3 resume: the table is byte for byte the one saved at ready-to-lock"
                  : Printf("S3 resume: %zu table bytes differ from the ones saved at ready-to-lock, the first at "
                           "+0x%04zX",
                           result_.bytesDiffering, result_.firstDifference));
  }

  void Log(const std::string& line) {
    result_.executorLines.push_back({emu_.machine().Now(), line});
    core_.Log("S3 executor: " + line);
  }

  // Looks for the table only through the lock boxes, never through result_.tableBase, so a missing
  // header box shows up as a failed replay. How it ends is only logged: Passed() does not look at
  // executorReachedTerminate, and an early stop fails the cycle through the registers left
  // unrestored.
  void Execute() {
    const SmmPlatform::LockBox* header = smm_ != nullptr ? smm_->FindLockBox(kHeaderBox) : nullptr;
    // The box must hold exactly the 8 bytes of a TableBase; another size is treated like a missing
    // box, which also keeps the memcpy below within its data.
    if (header == nullptr || header->data.size() != 8) {
      result_.tableSource = "no header lock box: the resume path cannot find a boot script table";
      Log(result_.tableSource + "; nothing replayed");
      return;
    }
    std::uint64_t base = 0;
    std::memcpy(&base, header->data.data(), 8);
    result_.tableSource = Printf("TableBase 0x%llX from the header lock box (the SMM copy of the record's first 8 "
                                 "bytes); the table's length from its own header",
                                 static_cast<unsigned long long>(base));
    if (base == 0) {
      Log("the header lock box holds TableBase 0: no table was recorded; nothing to replay");
      return;
    }
    Log(result_.tableSource);
    // smm_ needs no check here: a header box can only have been found through it. The data box may
    // still be absent.
    const SmmPlatform::LockBox* data = smm_->FindLockBox(kDataBox);
    std::vector<std::uint8_t> bytes;
    // Without a copy from Tamper, this executor falls back to the table in memory like the others.
    if (options_.executor == S3CycleOptions::Executor::kReplaysTamperedTable && !tamperedCopy_.empty()) {
      bytes = tamperedCopy_;
    } else {
      std::uint32_t field = 0;
      std::vector<std::uint8_t> head = ReadMemory(base, bootscript::kHeaderLength);
      // The length field starts at byte 5 of the header, which is not aligned for a 32-bit load,
      // so it is copied out. After a short read it stays 0.
      if (head.size() == bootscript::kHeaderLength) std::memcpy(&field, head.data() + 5, 4);
      // The data box's size is the best bound when there is one. Otherwise the header's length is
      // used with a floor of 4096: a field of 300 reads 4096 bytes, one of 9000 reads 9000, and
      // ReadMemory caps an absurd one.
      const std::size_t span = data != nullptr ? data->data.size() : std::max<std::size_t>(field, 4096);
      bytes = ReadMemory(base, span);
    }
    const std::size_t allocation = data != nullptr ? data->data.size() : bytes.size();
    // ReadyToLock hands the decoder the record's TableLength; here that place is nullopt, leaving
    // the decoder with the length in the table's own header.
    const bootscript::Decoded table = bootscript::Decode(bytes.data(), bytes.size(), {std::nullopt, allocation});
    if (table.entries.empty() || !table.entries.front().sound) {
      Log("stopped at the header: " + (table.problems.empty() ? std::string("it does not decode")
                                                                : table.problems.front().text));
      return;
    }
    bool skipped = false;
    // Starts at 1 because entry 0 is the table header, whose soundness was checked above.
    for (std::size_t i = 1; i < table.entries.size(); ++i) {
      const bootscript::Entry& entry = table.entries[i];
      // The terminate entry has to be tested before the next check, which would report it as an
      // entry that cannot be replayed.
      if (entry.kind == bootscript::EntryKind::kTerminate && entry.sound) {
        result_.executorReachedTerminate = true;
        Log(Printf("+0x%04zX TERMINATE: done, %zu entries replayed, %zu writes", entry.offset, result_.entriesReplayed,
                   result_.elementsWritten));
        return;
      }
      // Stops before writing anything from this entry. Writes from earlier entries stay on the
      // devices.
      if (!entry.sound || entry.kind != bootscript::EntryKind::kMemWrite) {
        Log(Printf("+0x%04zX stopped: ", entry.offset) + ProblemAt(table, entry.offset));
        return;
      }
      // `skipped` limits this to the first memory-write entry. It is left out of entriesReplayed
      // and of the log, so the fault shows only in the register verdicts.
      if (options_.executor == S3CycleOptions::Executor::kSkipsFirstWrite && !skipped) {
        skipped = true;
        continue;
      }
      std::string text = Printf("+0x%04zX ", entry.offset) + EntryText(entry) + ":";
      const auto writes = bootscript::ElementWrites(entry);
      if (writes.empty()) text += " count 0, nothing to write";
      for (const auto& write : writes) {
        // A real access through the device model, unlike Peek, so the side effects of a register
        // write happen here.
        emu_.machine().MmioWrite(write.address, write.size, write.value);
        ++result_.elementsWritten;
        // Up to eight writes are listed one by one; a longer entry gets only a count, which keeps
        // its log line readable.
        if (writes.size() <= 8) text += Printf(" 0x%llX<-", static_cast<unsigned long long>(write.address)) +
                                        HexValue(write.value, write.size);
      }
      if (writes.size() > 8) text += Printf(" %zu writes", writes.size());
      ++result_.entriesReplayed;
      Log(text);
    }
    Log(Printf("stopped: the table ended after %zu entries without a terminate entry", table.entries.size()));
  }

  // The reference is what the device read back before the sleep, not the value in the table, so
  // bits that the device does not keep cause no false failure. Before 0x5, after power loss 0x0
  // and after replay 0x5 is restored. The two emptiness checks come first because the later
  // branches dereference both values.
  void Judge(S3RegisterCheck& check) {
    if (!check.beforeSleep) {
      check.verdict = "NOT RESTORED: no device or memory of the machine at this address";
    } else if (!check.afterReplay) {
      check.verdict = "NOT RESTORED: unreadable after the replay";
    } else if (*check.afterReplay == *check.beforeSleep) {
      check.restored = true;
      // This compares optionals: a register unreadable after the power loss is unequal to its
      // earlier value and gets the plain \"restored\".
      check.verdict = check.afterPowerLoss == check.beforeSleep
                          ? "restored (its power-on value is the same: the power loss did not show)"
                          : "restored";
    } else {
      check.verdict = "NOT RESTORED: " + HexValue(*check.afterReplay, check.width) + " after the replay, " +
                      HexValue(*check.beforeSleep, check.width) + " before the sleep";
    }
  }

  Emulator& emu_;
  DxeCore& core_;
  // Held by reference, so the caller's options must outlive the Cycle. RunS3Cycle finishes within
  // one expression, which also covers its default argument.
  const S3CycleOptions& options_;
  SmmPlatform* smm_ = nullptr;
  S3CycleResult result_;
  // Stays empty unless Tamper found a table it could change.
  std::vector<std::uint8_t> tamperedCopy_;
};

}  // namespace

std::string S3Tamper::Text() const {
  if (kind == Kind::kValues) return "values";
  std::string hex;
  for (std::uint8_t byte : bytes) hex += Printf("%02X", byte);
  return Printf("bytes:0x%llX:", static_cast<unsigned long long>(offset)) + hex;
}

// True for an empty list, which lets a run without flagged writes pass.
bool S3CycleResult::AllRestored() const {
  return std::all_of(registers.begin(), registers.end(), [](const S3RegisterCheck& c) { return c.restored; });
}

S3CycleResult RunS3Cycle(Emulator& emu, const S3CycleOptions& options) { return Cycle(emu, options).Run(); }

namespace {

// Holds the negation of each condition in Passed(). A condition added there needs a line here, or
// the verdict would read FAILED with no reason after it.
std::string FailureText(const S3CycleResult& r) {
  std::string text;
  const auto add = [&](bool failed, const char* what) {
    if (failed) text += (text.empty() ? "" : "; ") + std::string(what);
  };
  add(!r.SavedTableSound(), "the table saved at ready-to-lock does not decode whole");
  add(!r.AllRestored(), "a flagged register was not restored");
  add(!r.TableRestored(), "the table changed since ready-to-lock survived the resume");
  return text;
}

}  // namespace

// Works from the result alone and touches neither emulator nor memory, so it can be called at any
// time after the cycle.
std::string DescribeS3Cycle(const S3CycleResult& r) {
  std::string out;
  auto row = [&](const std::string& label, const std::string& value) {
    std::string line = "  " + label;
    // Pads the label, its two leading spaces included, to 32 columns. The max keeps resize from
    // cutting a longer label.
    line.resize(std::max<std::size_t>(line.size(), 32), ' ');
    out += line + " " + value + "\n";
  };
  std::string steps;
  for (const auto& step : r.steps) steps += (steps.empty() ? "" : ", ") + step.name;
  row("steps", steps);
  row("view", r.smmView ? "SMM (the SMM ready-to-lock and exit-boot-services protocols installed too)" : "DXE");
  if (r.tableBase == 0) {
    row("boot script table", "none: no flagged write was recorded, so there is nothing to save, tamper or replay");
  } else {
    row("boot script table", Printf("0x%llX, TableLength %u, TablePages %u", static_cast<unsigned long long>(r.tableBase),
                                    r.tableLength, r.tablePages));
    row("saved at ready-to-lock", r.savedInLockBox
                                      ? Printf("%zu bytes in the data lock box, %zu memory-write entries",
                                               r.saved.size(), r.flaggedWrites)
                                      : Printf("NOT SAVED: no data lock box; %zu memory-write entries in the table "
                                               "at ready-to-lock",
                                               r.flaggedWrites));
  }
  if (!r.savedProblems.empty()) {
    row("saved table decodes", "FAILED: not a table an executor can replay whole (it stops at the first problem):");
    for (const auto& line : r.savedProblems) out += "    " + line + "\n";
  }
  // Empty only when no tamper was requested: refused tampers, and those that found nothing to
  // change, leave a line too.
  if (r.tamperLines.empty()) {
    row("tamper", "none asked for");
  } else {
    row("tamper", "after exit boot services, in ordinary memory:");
    for (const auto& line : r.tamperLines) out += "    " + line + "\n";
  }
  if (!r.tableCompared) {
    row("table after the resume", "not compared (nothing was saved)");
  } else if (r.bytesDiffering == 0) {
    row("table after the resume", std::string("byte for byte as saved at ready-to-lock") +
                                      (r.tampered ? ": the lock-box restore undid the tamper" : ""));
  } else {
    row("table after the resume",
        Printf("FAILED: %zu bytes differ from the ones saved at ready-to-lock, the first at +0x%04zX", r.bytesDiffering,
               r.firstDifference) +
            (r.tampered ? ": the tamper survived the resume" : ""));
  }
  row("executor", "the resume path's script executor, writing through the machine's MMIO:");
  for (const auto& line : r.executorLines) out += "    " + line.text + "\n";
  out += "  registers targeted by the memory-write entries of the table as saved at ready-to-lock; \"restored\"\n"
         "  means the value after the replay equals the value read back from the device at the entry's width\n"
         "  just before the sleep:\n";
  if (r.registers.empty()) out += "    (none)\n";
  for (const auto& c : r.registers) {
    // A dash marks a sample for which nothing could be read, so it is not mistaken for a register
    // holding 0.
    auto value = [&](const std::optional<std::uint64_t>& v) { return v ? HexValue(*v, c.width) : std::string("-"); };
    out += Printf("    0x%010llX %u-byte  before sleep ", static_cast<unsigned long long>(c.address), c.width) +
           value(c.beforeSleep) + ", after power loss " + value(c.afterPowerLoss) + ", after replay " +
           value(c.afterReplay) + ": " + c.verdict + "\n";
  }
  // The first text needs both no registers and no comparison. A saved table without memory writes
  // was still compared, so when it passes it falls to the second text.
  row("verdict", r.Passed() && r.registers.empty() && !r.tableCompared ? std::string("nothing to restore: no flagged write was recorded")
                : r.Passed() ? "every flagged register restored" +
                                  std::string(r.tampered ? ", the tamper undone" : "")
                            : "FAILED: " + FailureText(r));
  return out;
}

}  // namespace vemu
