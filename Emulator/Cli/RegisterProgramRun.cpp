/*
 * Runs a parsed register program against the emulated machine through the register access layer,
 * and writes the outcome as report text. RunRegisterProgram takes the steps in order and goes on
 * after a failed one. For each, RunStep prepares the buffer and masks, notes the machine's
 * counters, makes one layer call and stores the differences in a StepResult.
 * RegisterProgramSection later prints these results through StepRows, without touching the
 * machine. The results point at the steps of the RegisterProgram, so the program must outlive the
 * run and stay unchanged.
 */
#include "Cli/RegisterProgramRun.h"

#include <Guids.h>
#include <Library/RegisterAccessLib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BootScript/BootScriptDecoder.h"
#include "Cli/TimeText.h"
#include "Firmware/DxeCore.h"
#include "Firmware/Printf.h"
#include "Machine/Machine.h"
#include "Machine/Port81.h"
#include "Protocols/PcdStore.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SafeMemory.h"
#include "Protocols/StatusNames.h"
#include "S3/BootScriptRecord.h"

namespace vemu::cli {

namespace {

// Limits the text only: the StepResult keeps everything, and the comparison with `expect` uses the
// full lists.
constexpr std::size_t kMaxShown = 8;  // values, accesses and entries listed per step

// Two digits per byte, so 0x60 as a 4-byte element prints as 0x00000060. A value too large for
// `bytes` prints longer and is not cut.
std::string Hex(std::uint64_t value, unsigned bytes) {
  return Printf("0x%0*llX", static_cast<int>(2 * bytes), static_cast<unsigned long long>(value));
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Row(std::string& out, const std::string& label, const std::string& value, unsigned indent = 2) {
  std::string line(indent, ' ');
  line += label;
  // Pads the label to 32 columns so that values line up. A longer label is kept whole and pushes
  // its value to the right.
  if (line.size() < 32) line.resize(32, ' ');
  out += line + " " + value + "\n";
}

// The shared table as the private record (PCD 0x30000) names it; all 0 without one.
bootscript::PrivateRecord ScriptRecord() { return CurrentBootScriptRecord().value_or(bootscript::PrivateRecord{}); }

// The entries in [from, to) of the table; the walk stops at anything it cannot step over.
std::vector<StepScriptEntry> ScriptEntries(const bootscript::PrivateRecord& after, std::uint32_t from) {
  std::vector<StepScriptEntry> entries;
  // `from` is the table's length before the step, so a table that did not grow has nothing to
  // report.
  if (after.tableBase == 0 || after.tableLength <= from) return entries;
  std::uint32_t to = after.tableLength;
  // The recorded length is not taken at its word: the read stops at the end of the pages the
  // record names. A record with 0 pages sets no such limit.
  if (after.tablePages != 0) to = std::min<std::uint32_t>(to, std::uint32_t{after.tablePages} * std::uint32_t{bootscript::kPageSize});
  std::vector<std::uint8_t> table(to);
  // Read returns how many bytes it got, and the buffer shrinks to that, so unread bytes are not
  // decoded as entries.
  table.resize(ProcessMemoryReader::Instance().Read(after.tableBase, table.data(), table.size()));
  const bootscript::Decoded decoded =
      bootscript::Decode(table.data(), table.size(), {after.tableLength, std::size_t{after.tablePages} * bootscript::kPageSize});
  // The table is decoded from its start, so offsets count from its base. If the length went from
  // 100 to 150, the entries starting at 100 to 149 are kept.
  for (const bootscript::Entry& e : decoded.entries) {
    // The step's own entries: past what the table held before, short of its terminate entry.
    if (e.offset < from || e.offset >= after.tableLength || e.length < 3) continue;
    StepScriptEntry entry;
    entry.offset = static_cast<std::uint32_t>(e.offset);
    entry.opcode = e.opcode;
    entry.length = e.length;
    if (e.kind == bootscript::EntryKind::kMemWrite && e.length >= bootscript::kMemWriteHeadLength) {
      entry.width = e.width;
      entry.count = e.count;
      entry.address = e.address;
      // The data are what follows the head up to the entry's end. The length test above keeps this
      // range from being negative.
      entry.data.assign(table.begin() + static_cast<std::ptrdiff_t>(e.offset + bootscript::kMemWriteHeadLength),
                        table.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Why a table the record names cannot be read by the layer without reaching memory nobody
// gave out (the host-linked layer reads it in place: an unmapped address would end the
// emulator, not make a platform fault). "" when every byte the layer reads was given out.
std::string CheckOverrideTable(Machine& machine, const REGISTER_ADDRESS& record) {
  const std::uint64_t table = record.MmcfgOverride;
  // The 16 header bytes must be granted memory before the memcpy below, which reads them through a
  // plain pointer.
  if (machine.GrantOwner(table, 16) == nullptr) {
    return Printf("MmcfgOverride 0x%08llX names no memory the firmware gave out (the layer would read a table there)",
                  static_cast<unsigned long long>(table));
  }
  std::uint8_t header[16];
  std::memcpy(header, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(table)), sizeof header);
  std::uint32_t length = 0;
  std::uint16_t valid = 0;
  // Copied byte by byte out of the header, which avoids unaligned or aliased access. The length is
  // at offset 4, the highest segment bound at 9 and the 16-bit map of valid segments at 10.
  std::memcpy(&length, header + 4, 4);
  std::memcpy(&valid, header + 10, 2);
  const unsigned segMax = header[9];
  const unsigned seg = record.Pcie.Seg;
  // The layer reads the segment's entry only when the map names the segment.
  if (seg >= 16 || seg >= segMax || (valid & (1u << seg)) == 0) return "";
  // The header, the entries before this one and the first 8 bytes of its own: segment 2 gives 16 +
  // 32 + 8 = 56. A table length of 48 ends before that and needs no further check, while a length
  // of 0 sets no limit.
  const std::uint64_t entryEnd = 16 + 16ULL * seg + 8;
  if (length != 0 && entryEnd > length) return "";
  // Asks for the whole range from the table's base, not just the entry, so one grant has to cover
  // both.
  if (machine.GrantOwner(table, entryEnd) == nullptr) {
    return Printf("MmcfgOverride 0x%08llX: entry %u of that table lies outside memory the firmware gave out",
                  static_cast<unsigned long long>(table), seg);
  }
  return "";
}

void Store(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, unsigned size) {
  // Lowest byte first, the order in which the x86 layer reads an element. The caller must have
  // made room for `size` bytes at `at`.
  for (unsigned i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t Load(const std::uint8_t* bytes, unsigned size) {
  std::uint64_t value = 0;
  // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by 32 or
  // more. The bytes 78 56 34 12 load as 0x12345678.
  for (unsigned i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::string ValueList(const std::vector<std::uint64_t>& values, unsigned bytes) {
  std::string text;
  // Ten values print the first eight and then ", ... 2 more".
  for (std::size_t i = 0; i < values.size() && i < kMaxShown; ++i) text += (i ? ", " : "") + Hex(values[i], bytes);
  if (values.size() > kMaxShown) text += ", ... " + std::to_string(values.size() - kMaxShown) + " more";
  return text.empty() ? "none" : text;
}

// Either sets result.notRun and returns before the layer is called, or sets result.ran and fills
// in the rest. The order matters: the record is completed and checked first, then the counters are
// noted, then the call is made.
void RunStep(Emulator& emu, const RegisterStep& step, StepResult& result, RegisterRunnerMutant mutant) {
  Machine& machine = emu.machine();
  DxeCore& core = emu.core();
  // A copy, because the override address is filled in below while the program's step stays as
  // parsed.
  REGISTER_ADDRESS record = step.record;
  const bool pcie = record.Type == RegisterTypePcie || record.Type == RegisterTypePcieBlock;
  if (step.overridePcd) {
    auto* platform = PlatformProtocols::Current();
    constexpr EFI_GUID kMmcfgSpace = MMCFG_TOKEN_SPACE_GUID;
    const PcdStore::Token* token = platform ? platform->pcd().Find(kMmcfgSpace, 17) : nullptr;
    const auto address = token ? reinterpret_cast<std::uintptr_t>(token->data) : 0;
    // No platform, no token and no data all end up as address 0. The upper limit comes from the
    // record's 32-bit field, which could not hold a higher address.
    if (address == 0 || address > 0xFFFFFFFFu) {
      result.notRun = address == 0 ? "MmcfgOverride \"pcd\": this platform has no PcdMmcfgTable"
                                   : "MmcfgOverride \"pcd\": the platform's PcdMmcfgTable lies above 4 GiB";
      return;
    }
    record.MmcfgOverride = static_cast<UINT32>(address);
  }
  // Covers the address found for "pcd" as well as one written in the file. Only the Pcie types are
  // checked, since the check reads record.Pcie.Seg.
  if (pcie && record.MmcfgOverride != 0) {
    if (std::string why = CheckOverrideTable(machine, record); !why.empty()) {
      result.notRun = why;
      return;
    }
  }
  // Done before the record is copied into the result, so the report shows the record the layer was
  // really given.
  if (mutant == RegisterRunnerMutant::kDropS3Record) record.S3Record = 0;

  // The caller's buffer, laid out as the layer steps through it; 8-byte aligned.
  const unsigned bytes = RegisterElementBytes(record.Width);
  const std::size_t elements = RegisterBufferElements(record);
  // At least 8 bytes even for a Count of 0, plus 8 spare for the alignment shift of up to 7. Three
  // 4-byte elements take 12 + 8 = 20 bytes.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(elements * bytes, 8) + 8);
  // An address with remainder 3 moves up by 5. The outer % 8 turns the 8 that an aligned address
  // would give into 0.
  std::uint8_t* data = buffer.data() + (8 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 8) % 8;
  for (std::size_t i = 0; i < step.values.size() && step.op == RegisterOp::kWrite; ++i) {
    // Nothing here checks the number of values against the buffer: it relies on the parser having
    // made it equal to the elements.
    Store(buffer, static_cast<std::size_t>(data - buffer.data()) + i * bytes, step.values[i], bytes);
  }
  alignas(8) std::uint8_t andMask[8] = {}, orMask[8] = {};
  for (unsigned i = 0; i < 8; ++i) {
    // All 8 bytes are filled, lowest first, so an element of any width finds its mask at the
    // start. An absent mask is zero here but is not passed on.
    andMask[i] = static_cast<std::uint8_t>(step.andMask.value_or(0) >> (8 * i));
    orMask[i] = static_cast<std::uint8_t>(step.orMask.value_or(0) >> (8 * i));
  }

  // From here to `start` are the readings before the call. The counters run on from step to step,
  // so only the differences belong to this one.
  const bootscript::PrivateRecord before = ScriptRecord();
  const std::size_t mmioFrom = machine.MmioLog().size();
  const std::uint64_t mmio = machine.MmioAccessCount();
  const std::uint64_t ports = machine.PortAccessCount();
  const std::uint64_t calls = core.CallTotal();
  const std::uint64_t ticks = emu.Ticks().Statistics().count;
  const std::size_t serial = emu.SerialOutput().size();
  const Picoseconds start = machine.Now();
  result.record = record;
  result.ran = true;

  // As chipset code in a driver's entry: TPL_APPLICATION, interrupts on.
  if (core.CurrentTpl() != TPL_APPLICATION) {
    // This is only logged; the step still runs at the level it finds.
    core.Log("Register program: step " + std::to_string(result.number) + " runs at TPL " +
             std::to_string(core.CurrentTpl()) + ", not TPL_APPLICATION");
  }
  // Logging is on only around the call. Interrupts are on as well, so timer ticks may be taken
  // during it; they are counted separately in result.ticks.
  machine.SetMmioLogging(true);
  machine.EnableInterrupts();
  switch (step.op) {
    case RegisterOp::kRead:
      result.status = RegisterRead(&record, data);
      break;
    case RegisterOp::kWrite:
      result.status = RegisterWrite(&record, data);
      break;
    case RegisterOp::kModify:
      // An explicit mask of 0 is passed as zero bytes, which for `and` clears the element. Only a
      // mask left out of the step becomes a null pointer.
      result.status = RegisterModify(&record, step.andMask ? andMask : nullptr, step.orMask ? orMask : nullptr);
      break;
  }
  core.LeaveGuestCode();
  machine.SetMmioLogging(false);

  result.time = machine.Now() - start;
  result.mmio = machine.MmioAccessCount() - mmio;
  result.ports = machine.PortAccessCount() - ports;
  result.firmwareCalls = core.CallTotal() - calls;
  result.ticks = emu.Ticks().Statistics().count - ticks;
  result.serialBytes = emu.SerialOutput().size() - serial;
  const auto& log = machine.MmioLog();
  // std::min keeps the start iterator within the log even if the log is now shorter than it was
  // before the call.
  result.accesses.assign(log.begin() + static_cast<std::ptrdiff_t>(std::min(mmioFrom, log.size())), log.end());
  const bootscript::PrivateRecord after = ScriptRecord();
  // If no table existed before, everything after the header is new and belongs to this step.
  result.entries = ScriptEntries(after, before.tableBase != 0 ? before.tableLength : bootscript::kHeaderLength);
  if (step.op == RegisterOp::kRead) {
    // Taken whatever the status is. The buffer began zeroed, so a read that stored nothing yields
    // zeros.
    for (std::size_t i = 0; i < elements; ++i) result.buffer.push_back(Load(data + i * bytes, bytes));
  }

  // The status is judged first; the values are compared only when it is the expected one, so a
  // step reports one reason.
  if (result.status != step.expectStatus) {
    result.failed = true;
    result.failure = "returned " + EfiStatusSymbol(result.status) + ", expected " + EfiStatusSymbol(step.expectStatus);
  } else if (!step.expect.empty() && result.buffer != step.expect) {
    result.failed = true;
    result.failure = "read " + ValueList(result.buffer, bytes) + ", expected " + ValueList(step.expect, bytes);
  }
}

const char* WidthText(unsigned width) {
  static const char* const kNames[16] = {"8-bit",       "16-bit",      "32-bit",      "64-bit",
                                         "8-bit FIFO",  "16-bit FIFO", "32-bit FIFO", "64-bit FIFO",
                                         "8-bit fill",  "16-bit fill", "32-bit fill", "64-bit fill",
                                         "invalid",     "invalid",     "invalid",     "invalid"};
  // The mask keeps the index within the 16 names for any width passed in.
  return kNames[width & 15];
}

std::string TraceText(bool traceBuiltIn, std::uint8_t control) {
  if (!traceBuiltIn) {
    return "compiled out of this build's driver (cmake -DVANTREL_REGISTER_TRACE=ON builds it in): no trace lines";
  }
  // 0xF5 is 1111 0101: the low three bits are 101, so tracing is on; bits 7 to 4 select all four
  // operations; bit 3 is clear, so no decoded addresses are promised.
  if ((control & 7) != 5) {
    return Printf("built in, but the port 0x81 byte 0x%02X does not enable it (bits 0-2 must read 101, e.g. "
                  "--port81 0xF5): no trace lines",
                  control);
  }
  std::string ops;
  const struct {
    unsigned bit;
    const char* name;
  } kBits[] = {{7, "read"}, {6, "write"}, {5, "modify"}, {4, "get-address"}};
  for (const auto& b : kBits) {
    if (control & (1u << b.bit)) ops += std::string(ops.empty() ? "" : ", ") + b.name;
  }
  // 0x05, for instance, turns tracing on but has none of bits 4 to 7 set.
  if (ops.empty()) return Printf("on, but the port 0x81 byte 0x%02X selects no operation: no trace lines", control);
  return Printf("on (port 0x81 byte 0x%02X: %s lines%s); the lines are in the COM1 output below", control,
                ops.c_str(), (control & 8) ? ", with decoded addresses" : "");
}

void StepRows(std::string& out, const StepResult& r) {
  const RegisterStep& step = *r.step;
  std::string title = "step " + std::to_string(r.number);
  if (!step.name.empty()) title += " \"" + step.name + "\"";
  std::string head = RegisterOpName(step.op);
  // A step that did not run has no status, record or costs to show, so its reason is the only row.
  if (!r.ran) {
    Row(out, title, head + ": not run: " + r.notRun);
    return;
  }
  head += ": " + EfiStatusSymbol(r.status);
  if (r.failed) {
    head += "  FAILED: " + r.failure;
  } else if (step.expectStatus != EFI_SUCCESS || !step.expect.empty()) {
    head += " (as expected)";
  }
  Row(out, title, head);
  Row(out, "record", DescribeRegisterRecord(r.record), 4);
  std::string bytes;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&r.record);
  // The record's bytes in memory order, as the layer receives them.
  for (unsigned i = 0; i < sizeof(REGISTER_ADDRESS); ++i) bytes += Printf(i ? " %02X" : "%02X", raw[i]);
  Row(out, "record bytes", bytes, 4);

  const unsigned size = RegisterElementBytes(r.record.Width);
  if (r.accesses.empty()) {
    Row(out, "physical address", "none: the layer made no memory access", 4);
  } else {
    std::uint64_t low = r.accesses.front().address, high = low;
    // The range comes from the accesses actually logged, not from the record. A modify that reads
    // and writes one register has equal ends and prints a single address.
    for (const auto& a : r.accesses) low = std::min(low, a.address), high = std::max(high, a.address);
    Row(out, "physical address",
        low == high ? Printf("0x%llX", static_cast<unsigned long long>(low))
                    : Printf("0x%llX to 0x%llX", static_cast<unsigned long long>(low), static_cast<unsigned long long>(high)),
        4);
  }
  std::vector<std::uint64_t> read, written;
  for (const auto& a : r.accesses) (a.write ? written : read).push_back(a.value);
  switch (step.op) {
    case RegisterOp::kRead:
      // Shows the caller's buffer, not the logged accesses, and only on success, since after an
      // error its content says nothing about the register.
      if (!EFI_ERROR(r.status)) Row(out, "read", ValueList(r.buffer, size), 4);
      break;
    case RegisterOp::kWrite:
      // Shows the values that were logged as written, not those of the step; a write that reached
      // no memory prints "none".
      Row(out, "written", ValueList(written, size), 4);
      break;
    case RegisterOp::kModify: {
      std::string text = "and " + (step.andMask ? Hex(*step.andMask, size) : std::string("none (all ones)")) + ", or " +
                         (step.orMask ? Hex(*step.orMask, size) : std::string("none (zero)"));
      if (!read.empty()) text = "read " + ValueList(read, size) + ", " + text;
      if (!written.empty()) text += ", merged " + ValueList(written, size) + " written";
      Row(out, "modify", text, 4);
      break;
    }
  }
  if (r.entries.empty()) {
    Row(out, "boot script", "no entry added", 4);
  } else {
    Row(out, "boot script", Plural(r.entries.size(), "entry", "entries") + " added", 4);
    for (std::size_t i = 0; i < r.entries.size() && i < kMaxShown; ++i) {
      const StepScriptEntry& e = r.entries[i];
      std::string text = Printf("+0x%04X  ", e.offset);
      if (e.opcode == bootscript::kMemWriteOpcode && e.length >= bootscript::kMemWriteHeadLength) {
        // The element size comes from the entry's own width, not from the step's record.
        const unsigned element = 1u << (e.width & 3);
        text += Printf("MEM_WRITE width %u, count %u, address 0x%llX", e.width, e.count,
                       static_cast<unsigned long long>(e.address));
        // Only the first element is shown, and only when the entry's data hold all of it, so Load
        // stays within them.
        if (e.data.size() >= element) text += ", value " + Hex(Load(e.data.data(), element), element);
      } else {
        text += Printf("opcode 0x%04X, %u bytes", e.opcode, e.length);
      }
      out += "      " + text + "\n";
    }
    if (r.entries.size() > kMaxShown) out += "      ... " + std::to_string(r.entries.size() - kMaxShown) + " more\n";
  }
  std::string cost = TimeText(r.time) + " virtual, " + Plural(r.mmio, "MMIO access", "MMIO accesses") + ", " +
                     Plural(r.ports, "port access", "port accesses") + ", " +
                     Plural(r.firmwareCalls, "firmware call", "firmware calls");
  if (r.ticks != 0) cost += " (" + Plural(r.ticks, "tick", "ticks") + " taken meanwhile, their accesses included)";
  if (r.serialBytes != 0) cost += ", " + Plural(r.serialBytes, "byte", "bytes") + " of trace on COM1";
  Row(out, "cost", cost, 4);
}

}  // namespace

std::string DescribeRegisterRecord(const REGISTER_ADDRESS& r) {
  std::string text;
  switch (r.Type) {
    case RegisterTypePcie:
    case RegisterTypePcieBlock:
      // A 32-bit access with S3Record to device 31, function 2, offset 0x60 reads "Pcie
      // 0000:00:1F.2 offset 0x060, width 2 (32-bit), S3Record" in the end.
      text = Printf("%s %04X:%02X:%02X.%u offset 0x%03X", r.Type == RegisterTypePcie ? "Pcie" : "PcieBlock",
                    r.Pcie.Seg, r.Pcie.Bus, r.Pcie.Dev, r.Pcie.Func, r.Pcie.Offset);
      if (r.Type == RegisterTypePcieBlock) text += Printf(", Count %u", r.PcieBlock.Count);
      break;
    case RegisterTypeCsr:
      text = Printf("Csr socket %u, box type %u", r.Csr.Socket, r.Csr.BoxType);
      // The field can hold box types beyond the name table, so the index is checked first; such a
      // type is shown by number alone.
      if (r.Csr.BoxType < REGISTER_TRACE_BOX_TYPES) {
        std::string name = mTraceBoxTypeName[r.Csr.BoxType];
        while (!name.empty() && name.back() == ' ') name.pop_back();
        text += " (" + name + ")";
      }
      // Shows the significant low 12 bits. If higher ones are set, the whole field follows: 0x1004
      // gives "offset 0x004 (field 0x1004)".
      text += Printf(", box instance %u, function block %u, offset 0x%03X", r.Csr.BoxInst, r.Csr.FuncBlk,
                     r.Csr.Offset & 0xFFF);
      if (r.Csr.Offset > 0xFFF) text += Printf(" (field 0x%04X)", r.Csr.Offset);
      break;
    default:
      text = Printf("type %u (no view: the layer has handlers for types 0-2)", r.Type);
      break;
  }
  text += Printf(", width %u (%s)", r.Width, WidthText(r.Width));
  if (r.S3Record) text += ", S3Record";
  if (r.MmcfgOverride != 0) text += Printf(", MmcfgOverride 0x%08X", r.MmcfgOverride);
  return text;
}

RegisterProgramRun RunRegisterProgram(Emulator& emu, const RegisterProgram& program, RegisterRunnerMutant mutant) {
  RegisterProgramRun run;
  run.path = program.path;
  run.ran = true;
  DxeCore& core = emu.core();
  core.Log("Register program " + program.path + ": " + Plural(program.steps.size(), "step", "steps"));
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    StepResult result;
    // Points into program.steps, so that vector must not be changed while the results are in use.
    result.step = &program.steps[i];
    result.number = i + 1;
    RunStep(emu, program.steps[i], result, mutant);
    if (!result.ran) {
      // A step that could not run counts as failed too, so run.failed includes it and the summary
      // has to separate the two.
      result.failed = true;
      result.failure = "not run: " + result.notRun;
    }
    std::string line = "Register program: step " + std::to_string(result.number) + " " + RegisterOpName(result.step->op) + " ";
    if (!result.ran) {
      line += "not run: " + result.notRun;
    } else {
      line += DescribeRegisterRecord(result.record) + ": " + EfiStatusSymbol(result.status);
      if (result.failed) line += ", FAILED: " + result.failure;
    }
    core.Log(line);
    run.failed += result.failed;
    run.steps.push_back(std::move(result));
  }
  return run;
}

RegisterProgramRun RegisterProgramNotRun(const RegisterProgram& program, std::string why) {
  RegisterProgramRun run;
  run.path = program.path;
  // The reason is what RegisterProgramSection prints in place of the steps when `ran` is false.
  run.notRun = std::move(why);
  return run;
}

// `port81` and `traceBuiltIn` serve only the trace row; the rest comes from the run.
std::string RegisterProgramSection(const RegisterProgramRun& run, bool traceBuiltIn, std::uint8_t port81) {
  std::string out = "\nRegister program\n";
  Row(out, "file", run.path);
  if (!run.ran) {
    Row(out, "not run", run.notRun);
    return out;
  }
  Row(out, "register trace", TraceText(traceBuiltIn, port81));
  std::size_t notRun = 0;
  std::string failedSteps;
  for (const StepResult& r : run.steps) {
    StepRows(out, r);
    notRun += !r.ran;
    // Lists failed and not-run steps together, in order, by their numbers from 1.
    if (r.failed) failedSteps += (failedSteps.empty() ? "" : ", ") + std::to_string(r.number);
  }
  std::string summary = Plural(run.steps.size(), "step", "steps") + ": " +
                        std::to_string(run.steps.size() - run.failed) + " as expected";
  std::size_t entries = 0;
  for (const StepResult& r : run.steps) entries += r.entries.size();
  if (run.failed != 0) {
    // Every step that did not run was also counted as failed, so the subtraction cannot go below
    // zero. With five steps, step 2 failed and step 4 not run, the line reads "5 steps: 3 as
    // expected, 1 failed, 1 not run (steps 2, 4)".
    summary += ", " + std::to_string(run.failed - notRun) + " failed" +
               (notRun ? ", " + std::to_string(notRun) + " not run" : "") + " (step" + (run.failed == 1 ? " " : "s ") +
               failedSteps + ")";
  }
  summary += "; " + Plural(entries, "boot script entry", "boot script entries") + " added";
  Row(out, "summary", summary);
  return out;
}

}  // namespace vemu::cli
