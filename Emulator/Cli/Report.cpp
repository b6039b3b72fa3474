/*
 * Turns the state of an emulator run into a plain-text report, one titled section after another on
 * a single output stream. PrintReport sets the order, and section helpers take their figures from
 * the emulator's core, machine, tick statistics and status code listener, or from the current
 * platform's protocols. Two sections also call into the driver through the protocols it installed,
 * so the emulator must still be alive and the driver loaded when the report is printed.
 * DescribeBootScript stands apart: it needs only the address of a private record, reads the table
 * through the process memory reader and returns its text.
 */
#include "Cli/Report.h"

#include <Guids.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "BootScript/BootScriptDecoder.h"
#include "Cli/InterruptionText.h"
#include "Cli/TimeText.h"
#include "Firmware/AddressText.h"
#include "Firmware/DxeCore.h"
#include "Firmware/Printf.h"
#include "Firmware/Services.h"
#include "Machine/AcpiPmTimer.h"
#include "Machine/Machine.h"
#include "Protocols/PcdStore.h"
#include "Protocols/PcdTokens.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SafeMemory.h"
#include "Protocols/StatusCodeListener.h"
#include "Protocols/StatusNames.h"
#include "S3/BootScriptRecord.h"

namespace vemu::cli {

namespace {

// The GUID macros are brace initialisers, so each needs a named object before it can be passed to
// a lookup.
constexpr EFI_GUID kTimerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
constexpr EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
// Entries past this limit are still decoded and counted: a table of 70 entries prints 64 lines and
// then "6 more entries".
constexpr std::size_t kMaxScriptLines = 64;
constexpr std::size_t kMaxProblemLines = 16;
// TablePages is 16 bits: a record could claim 256 MiB; the view reads no more than this.
constexpr std::size_t kMaxTableBytes = 16u << 20;

std::string Address(const void* p) { return AddressText(p, "0x"); }

// Callers scale to seconds first: picoseconds are divided by 1e12L, 100 ns units by 1e7L. Six
// decimals show whole microseconds, so anything finer is rounded away.
std::string Seconds(long double seconds) { return Printf("%.6Lf s", seconds); }

void Section(std::ostream& out, const char* title) { out << "\n" << title << "\n"; }

// Pads the label to 30 columns so that values line up. A longer label is kept whole and pushes its
// value right, with the one space before the value still separating them.
void Row(std::ostream& out, const std::string& label, const std::string& value) {
  out << "  " << label;
  if (label.size() < 30) out << std::string(30 - label.size(), ' ');
  out << " " << value << "\n";
}

// Asks the driver itself, through its installed protocols, rather than repeating what the emulator
// expects of it. A protocol that is missing gets a row saying so, and one installed on several
// handles gets a row for each.
void ReportPublished(std::ostream& out, Emulator& emu) {
  DxeCore& core = emu.core();
  Section(out, "Published by the driver");
  const auto timers = core.Protocols(kTimerGuid);
  if (timers.empty()) {
    Row(out, "EFI_TIMER_ARCH_PROTOCOL", "not installed");
  }
  for (const auto& [handle, interface] : timers) {
    auto* timer = static_cast<EFI_TIMER_ARCH_PROTOCOL*>(interface);
    UINT64 period = 0;
    const EFI_STATUS status = timer->GetTimerPeriod(timer, &period);
    // Follows directly on the call into the driver, as it does in ReportInterruptions; keep the
    // two together when moving this code. The status and period are already in locals here.
    core.LeaveGuestCode();
    std::string text = "handle " + Address(handle) + ", interface " + Address(interface);
    if (EFI_ERROR(status)) {
      text += ", GetTimerPeriod: " + EfiStatusText(status);
    } else {
      // The period is in 100 ns units, 10,000 of them to a millisecond: 100000 prints as 10.0000
      // ms.
      text += Printf(", period %llu (%.4f ms)", static_cast<unsigned long long>(period),
                     static_cast<double>(period) / 10000.0);
    }
    Row(out, "EFI_TIMER_ARCH_PROTOCOL", text);
  }

  const auto masks = core.Protocols(kDebugMaskGuid);
  if (masks.empty()) Row(out, "EFI_DEBUG_MASK_PROTOCOL", "not installed");
  for (const auto& [handle, interface] : masks) {
    auto* mask = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(interface);
    UINTN current = 0;
    const EFI_STATUS status = mask->GetDebugMask(mask, &current);
    std::string text = handle == emu.ImageHandle() ? "on the image handle" : "on handle " + Address(handle);
    text += Printf(", revision 0x%llX", static_cast<unsigned long long>(mask->Revision));
    text += EFI_ERROR(status) ? ", GetDebugMask: " + EfiStatusText(status)
                              : Printf(", current mask 0x%08llX", static_cast<unsigned long long>(current));
    Row(out, "EFI_DEBUG_MASK_PROTOCOL", text);
  }

  const auto* tsc = static_cast<const std::uint64_t*>(core.FindConfigurationTable(kTscGuid));
  if (tsc == nullptr) {
    Row(out, "TSC frequency table", "not in the configuration table");
  } else {
    std::uint64_t hz = 0;
    // Goes through the memory reader instead of dereferencing the pointer, so a table entry with a
    // bad address becomes an "unreadable" row and does not end the report.
    const bool readable = ProcessMemoryReader::Instance().ReadExact(reinterpret_cast<std::uintptr_t>(tsc), &hz, 8);
    std::string text = readable ? Printf("%llu Hz", static_cast<unsigned long long>(hz)) : "unreadable at " + Address(tsc);
    // A frequency the platform published is not the driver's measurement, so it is shown without
    // an error figure.
    if (readable && emu.profile().publishedTscFrequency) {
      text += " (published by the platform before the driver)";
    } else if (readable) {
      // The published value is converted to long double before the subtraction, so a frequency
      // below the machine's gives a negative error instead of wrapping. For example, 2,400,024,000
      // Hz against 2,400,000,000 Hz is +10.0 ppm.
      const long double ppm = (static_cast<long double>(hz) - emu.machine().config().tscHz) /
                              emu.machine().config().tscHz * 1e6L;
      text += Printf(" (machine TSC %llu Hz, %+.1Lf ppm)",
                     static_cast<unsigned long long>(emu.machine().config().tscHz), ppm);
    }
    Row(out, "TSC frequency table", text);
  }
}

void ReportConfigurationTable(std::ostream& out, Emulator& emu) {
  Section(out, "Configuration table");
  const EFI_SYSTEM_TABLE* st = emu.SystemTable();
  if (st == nullptr || st->ConfigurationTable == nullptr || st->NumberOfTableEntries == 0) {
    out << "  (empty)\n";
    return;
  }
  // The count is read from the system table in memory; the limit of 64 bounds the listing whatever
  // that field holds.
  for (UINTN i = 0; i < st->NumberOfTableEntries && i < 64; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    Row(out, GuidName(entry.VendorGuid), Address(entry.VendorTable));
  }
}

// How often the PM timer passed its wrap between two moments: a run that contains a wrap
// shows that the driver's elapsed-time measurement survived one.
std::uint64_t PmTimerWraps(const AcpiPmTimer& timer, Picoseconds from, Picoseconds to) {
  if (to <= from) return 0;
  // Whole timer increments from time zero to t. The product needs 128 bits: at the ACPI timer's
  // 3.579545 MHz, picoseconds times hertz passes 64 bits after about five seconds of virtual time.
  auto counted = [](Picoseconds t) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * AcpiPmTimer::kHz / kPicosecondsPerSecond);
  };
  // Adds the increments in the interval to the starting count without masking, so the bits above
  // the counter's width are the number of wraps. With 24 bits, a start of 0xFFFFF0 and 0x20
  // increments reach 0x1000010, which shifts down to 1.
  const unsigned __int128 reach = static_cast<unsigned __int128>(timer.CountAt(from)) + (counted(to) - counted(from));
  return static_cast<std::uint64_t>(reach >> timer.Width());
}

// Sets two clocks side by side: what the driver reported, in 100 ns units, and the machine's true
// time, in picoseconds. How much is printed depends on the tick count: with none only totals and
// counters, with one the first tick as well, and from two on the error figures, which need an
// interval between ticks.
void ReportTimer(std::ostream& out, Emulator& emu, const RunFacts& facts) {
  Section(out, "Timer");
  Machine& machine = emu.machine();
  const TickStatistics& ticks = emu.Ticks().Statistics();
  Row(out, "tick function", facts.timerConnected ? "registered by the DXE core" : "not registered");
  Row(out, "ticks", std::to_string(ticks.count));
  Row(out, "reported total", Printf("%llu x 100 ns = %s (every tick, the first included)",
                                     static_cast<unsigned long long>(emu.ReportedTotal()),
                                     Seconds(emu.ReportedTotal() / 1e7L).c_str()));
  // The last tick can lie before bootEnd, and then there is no span from boot to show, so the row
  // is left out.
  if (ticks.count != 0 && ticks.last.trueTime >= facts.bootEnd) {
    Row(out, "true time, boot to last tick", Seconds((ticks.last.trueTime - facts.bootEnd) / 1e12L));
  }
  if (ticks.count != 0) {
    // The first report covers the time since the driver took its first PM timer reading
    // during its entry, which the emulator cannot see: it stands apart from the figures
    // below, which measure from the first tick to the last.
    std::string first = Printf("%llu x 100 ns", static_cast<unsigned long long>(ticks.first.reported));
    if (ticks.first.trueTime >= facts.bootEnd) {
      first += ", " + Seconds((ticks.first.trueTime - facts.bootEnd) / 1e12L) + " after the entry returned";
    }
    Row(out, "first tick", first);
  }
  if (ticks.count >= 2) {
    // From the first tick to the last, the reports after the first must add up to the time
    // that passed: the measurement's own offset is the same at every tick and cancels.
    const long double truePs = static_cast<long double>(ticks.last.trueTime - ticks.first.trueTime);
    // One 100 ns unit is 1e5 ps. Reports of 100,000,100 units become 1.00000100e13 ps, which
    // against a true 1e13 ps gives +1.000 ppm in the error row below.
    const long double reportedPs = ticks.reportedAfterFirst * 1e5L;
    Row(out, "first to last tick",
        "reported " + Seconds(reportedPs / 1e12L) + ", true " + Seconds(truePs / 1e12L) + " (the " +
            std::to_string(ticks.count - 1) + " reports after the first)");
    // Two ticks at the same virtual time would make this a division by zero, so the row is
    // dropped.
    if (truePs > 0) Row(out, "error, first to last tick", Printf("%+.3Lf ppm", (reportedPs - truePs) / truePs * 1e6L));
    Row(out, "tick sizes", Printf("%llu to %llu x 100 ns after the first",
                                  static_cast<unsigned long long>(ticks.smallestAfterFirst),
                                  static_cast<unsigned long long>(ticks.largestAfterFirst)));
    const AcpiPmTimer& pm = machine.pmTimer();
    const std::uint64_t wraps = PmTimerWraps(pm, ticks.first.trueTime, ticks.last.trueTime);
    // Four bits make one hex digit, so a 24-bit counter prints six digits and a 32-bit one eight.
    // The casts are needed because printf's * width takes an int.
    Row(out, "PM timer, first to last tick",
        Printf("%u-bit, 0x%0*X to 0x%0*X, %llu wrap%s", pm.Width(), static_cast<int>(pm.Width() / 4),
               pm.CountAt(ticks.first.trueTime), static_cast<int>(pm.Width() / 4), pm.CountAt(ticks.last.trueTime),
               static_cast<unsigned long long>(wraps), wraps == 1 ? "" : "s"));
  }
  if (ticks.count >= 2) {
    out << "  (the first tick reports the time since the driver's first PM timer reading in its entry, which\n"
           "  no tick marks; the error sets the reports after it against the true time from first tick to last)\n";
  }
  Row(out, "interrupts delivered", std::to_string(machine.InterruptsDelivered()));
  Row(out, "lost ticks", std::to_string(machine.TicksLost()));
  if (const std::uint64_t masked = machine.Irq0EdgesWhileMasked(); masked != 0) {
    Row(out, "8254 edges, IRQ0 masked",
        std::to_string(masked) + " (IRQ0 masked: the timer off, or no tick handler hooked; none counts as lost)");
  }
  if (auto* platform = PlatformProtocols::Current()) {
    Row(out, "spurious interrupts", std::to_string(platform->SpuriousInterrupts()));
  }
}

// With an interruption plan: the windows the run took, the ticks they cost, and how far the
// driver's reports and a model that credits every tick with the nominal period are from true
// time over the same ticks (from the first tick to the last, as the timer figures above and
// the benchmark's accuracy scenarios count).
void ReportInterruptions(std::ostream& out, Emulator& emu) {
  Machine& machine = emu.machine();
  const InterruptionPlan& plan = machine.config().interruptions;
  // Without a plan the section is left out altogether, heading included.
  if (plan.kind == InterruptionPlan::Kind::kNone) return;
  Section(out, "Interruptions");
  Row(out, "plan", InterruptionPlanText(plan));
  const std::uint64_t taken = machine.InterruptionWindowsTaken();
  Row(out, "windows taken", Printf("%llu, %s in all", static_cast<unsigned long long>(taken),
                                   Seconds(machine.InterruptionTimeTaken() / 1e12L).c_str()));
  const auto& kept = machine.InterruptionWindowsKept();
  constexpr std::size_t kShown = 4;
  for (std::size_t i = 0; i < kept.size() && i < kShown; ++i) {
    out << "    " << Seconds(kept[i].start / 1e12L) << " + " << TimeText(kept[i].length) << "\n";
  }
  // The remainder is taken from the windows counted, not from the list of kept ones: ten windows
  // taken give "6 more".
  if (taken > kShown) out << "    ... " << (taken - kShown) << " more\n";
  const std::uint64_t delivered = machine.InterruptsDelivered(), lost = machine.TicksLost();
  Row(out, "interrupts delivered", std::to_string(delivered));
  // The share is left out when there were no edges at all, which would divide zero by zero.
  // Multiplying by 100.0 first makes the arithmetic floating point: 5 lost and 95 delivered print
  // as 5.0 %.
  Row(out, "lost ticks", std::to_string(lost) + (lost + delivered == 0 ? ""
                                                     : Printf(" (%.1f %% of the 8254's edges with IRQ0 unmasked)",
                                                              100.0 * lost / (lost + delivered))));
  const TickStatistics& ticks = emu.Ticks().Statistics();
  // Zero stands for "not known": it remains when there is no timer protocol and is put back when
  // GetTimerPeriod fails. The nominal-period row at the end is printed only for a non-zero period.
  UINT64 period = 0;
  if (EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol()) {
    const EFI_STATUS status = timer->GetTimerPeriod(timer, &period);
    emu.core().LeaveGuestCode();
    if (EFI_ERROR(status)) period = 0;
  }
  // Both errors below are relative to the span from first tick to last, so they need two ticks
  // with time between them.
  if (ticks.count < 2 || ticks.last.trueTime <= ticks.first.trueTime) {
    Row(out, "error against true time", "needs two ticks or more");
    return;
  }
  const Picoseconds span = ticks.last.trueTime - ticks.first.trueTime;
  const double measured = TickErrorPpm(ticks.reportedAfterFirst, span);
  Row(out, "driver's reports", Printf("%+.3f ppm against true time (%+.0f ppm), first tick to last", measured, measured));
  if (period != 0) {
    // Credits one nominal period for every tick after the first, the same ticks that
    // reportedAfterFirst covers, so the two rows compare like with like. Dividing ppm by 1e4 gives
    // percent: -50,000 ppm shows as -5 %.
    const double nominal = TickErrorPpm(static_cast<long double>(ticks.count - 1) * period, span);
    Row(out, "nominal-period model", Printf("%+.3f ppm (%+.0f %%): the same %llu ticks at %llu x 100 ns each", nominal,
                                            nominal / 1e4, static_cast<unsigned long long>(ticks.count - 1),
                                            static_cast<unsigned long long>(period)));
  }
}

// The dynamic PCDs the platform defines, by name: a value token as its value, a buffer as
// its size.
void ReportPcds(std::ostream& out) {
  Section(out, "PCDs");
  auto* platform = PlatformProtocols::Current();
  if (platform == nullptr) {
    out << "  no PCD database on this platform\n";
    return;
  }
  for (const PcdTokenInfo& info : kPlatformPcdTokens) {
    const PcdStore::Token* token = platform->pcd().Find(info.space, info.token);
    std::string value = "not defined";
    if (token != nullptr && token->kind == PcdStore::Kind::Pointer) {
      value = Printf("%zu-byte buffer", token->size);
    } else if (token != nullptr) {
      std::uint64_t v = 0;
      // Copies at most eight bytes into a zeroed integer, so a narrower token is zero-extended on
      // the little-endian host: the two bytes 34 12 print as 0x1234. Nothing past the token's own
      // size is read.
      std::memcpy(&v, token->data, std::min<std::size_t>(token->size, 8));
      value = Printf("0x%llX", static_cast<unsigned long long>(v));
    }
    std::string label = Printf("%s (token 0x%llX)", info.name, static_cast<unsigned long long>(info.token));
    // The maximum makes this resize pad only; a bare resize to 54 would cut off longer names.
    label.resize(std::max<std::size_t>(label.size(), 54), ' ');
    out << "  " << label << " " << value << "\n";
  }
}

// Finds the private record through the PCD and leaves the decoding to DescribeBootScript. No
// platform protocols and a zero pointer each end the section early with their own message, so the
// decoder is not called with address 0 from here.
void ReportS3(std::ostream& out) {
  Section(out, "S3 boot script");
  auto* platform = PlatformProtocols::Current();
  if (platform == nullptr) {
    out << "  no PCD database on this platform: PcdS3BootScriptTablePrivateDataPtr cannot name a record\n";
    return;
  }
  const std::uint64_t record = platform->S3PrivateDataPtr();
  if (record == 0) {
    out << "  no private record (PcdS3BootScriptTablePrivateDataPtr is 0): no module has created the boot script "
           "bookkeeping\n";
    return;
  }
  out << Printf("  private record at 0x%llX, named by PcdS3BootScriptTablePrivateDataPtr\n",
                static_cast<unsigned long long>(record));
  out << DescribeBootScript(record);
}

void ReportDiagnostics(std::ostream& out, Emulator& emu) {
  Section(out, "Diagnostics");
  const auto& listener = emu.statusCodes();
  Row(out, "status code records", std::to_string(listener.Records().size()));
  Row(out, "debug messages", std::to_string(listener.DebugMessages().size()));
  Row(out, "assertions", std::to_string(listener.Assertions().size()));
  for (const auto& assertion : listener.Assertions()) {
    out << "    ASSERT " << assertion.file << "(" << assertion.line << "): " << assertion.description << "\n";
  }
  DxeCore& core = emu.core();
  const std::uint64_t injected = core.InjectedTotal();
  Row(out, "firmware calls", std::to_string(core.CallTotal()) + (injected ? ", " + std::to_string(injected) + " failed by plan" : ""));
  // By service, in the order of the services table; exact whatever the call log kept.
  for (const ServiceInfo& info : kServiceTable) {
    // Services that were not called get no line, which keeps the list to what the run used.
    const std::uint64_t calls = core.CallCount(info.id);
    if (calls == 0) continue;
    const std::uint64_t failed = core.InjectedCount(info.id);
    std::string name(info.name);
    name.resize(std::max<std::size_t>(name.size(), 40), ' ');
    out << "    " << name << " " << calls << (failed ? ", " + std::to_string(failed) + " failed by plan" : "") << "\n";
  }
}

// Every distinct platform fault, as the boot log would show it: when, which rule, what was
// accessed, what made the access and the firmware call before it.
void ReportPlatformFaults(std::ostream& out, Emulator& emu) {
  const Machine& machine = emu.machine();
  const auto& faults = machine.Faults();
  Section(out, "Platform faults");
  if (faults.empty()) {
    out << "  none: every access met memory the driver was given or a modelled device, by its rules\n";
    return;
  }
  Row(out, "distinct faults", std::to_string(faults.size()) + ", " + std::to_string(machine.FaultCount()) + " in all");
  for (const auto& fault : faults) {
    // One fault's description may run over several lines; splitting it lets each line carry the
    // section's indent.
    std::istringstream lines(Describe(fault));
    std::string line;
    while (std::getline(lines, line)) out << "  " << line << "\n";
  }
}

void ReportSerial(std::ostream& out, Emulator& emu) {
  Section(out, "COM1 output");
  const std::string serial = emu.SerialOutput();
  if (serial.empty()) {
    out << "  (nothing written)\n";
    return;
  }
  std::istringstream lines(serial);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed only, so the carriage return of a CR LF ending is still
    // there and would upset a terminal. The empty test has to come first, because back() on an
    // empty string is undefined.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out << "  " << line << "\n";
  }
}

}  // namespace

// Works in stages, and each can end the text early: read the private record, check that it names a
// table, read the bytes in use, decode them, then list entries and problems. Addresses from the
// record are read only through the memory reader, so a wrong one yields a message.
std::string DescribeBootScript(std::uint64_t recordAddress) {
  const MemoryReader& memory = ProcessMemoryReader::Instance();
  std::ostringstream out;
  const auto record = ReadBootScriptRecord(recordAddress);
  if (!record) {
    out << "  private record at " << Printf("0x%llX", static_cast<unsigned long long>(recordAddress))
        << " is not readable\n";
    return out.str();
  }
  const std::uint64_t tableBase = record->tableBase;
  const std::uint32_t tableLength = record->tableLength;
  const std::uint16_t tablePages = record->tablePages;
  out << Printf("  private record: TableBase 0x%llX, TableLength %u, TablePages %u, InSmm %u, AtRuntime %u,\n"
                "                  BootTimeLength %u, SmmLocked %u, BackFromS3 %u\n",
                static_cast<unsigned long long>(tableBase), tableLength, tablePages, record->inSmm, record->atRuntime,
                record->bootTimeLength, record->smmLocked, record->backFromS3);
  if (tableBase == 0) {
    out << "  no table yet: no entry has been recorded\n";
    return out.str();
  }
  // The bytes in use and, if the table is closed, its terminate entry; no more than the
  // pages the record says were allocated.
  const std::size_t allocation = std::size_t{tablePages} * bootscript::kPageSize;
  // The three extra bytes are the terminate entry's size, a 16-bit opcode and an 8-bit length.
  // With TableLength 4094 and one 4 KiB page the sum is 4097, which the next line cuts to 4096. A
  // page count of zero sets no such bound, leaving only the 16 MiB limit.
  std::size_t span = std::size_t{tableLength} + 3;
  if (allocation != 0 && span > allocation) span = allocation;
  span = std::min(span, kMaxTableBytes);
  std::vector<std::uint8_t> table(span);
  // The read returns how many bytes it got, and the vector shrinks to that, so the decoder does
  // not take the zero fill of an unreadable tail for table content.
  table.resize(memory.Read(tableBase, table.data(), table.size()));
  if (table.size() < span) out << Printf("  (only %zu of %zu table bytes are readable)\n", table.size(), span);

  // The record's own length and allocation go in beside the bytes, since the bytes read may be
  // fewer than the record claims.
  const bootscript::Decoded decoded = bootscript::Decode(table.data(), table.size(), {tableLength, allocation});
  std::size_t lines = 0, skipped = 0;
  for (const auto& entry : decoded.entries) {
    std::string text;
    switch (entry.kind) {
      case bootscript::EntryKind::kHeader:
        text = Printf("header, version %u, table length %u%s", entry.version, entry.tableLengthField,
                      entry.tableLengthField == 0 ? " (open)" : " (closed)");
        // An entry can be of the header kind by its place in the table and still hold something
        // else. The version and length fields then mean nothing, so the text is replaced with the
        // raw opcode and size.
        if (entry.opcode != bootscript::kHeaderOpcode || entry.length != bootscript::kHeaderLength) {
          text = Printf("opcode 0x%04X, %u bytes where the header belongs", entry.opcode, entry.length);
        }
        break;
      case bootscript::EntryKind::kMemWrite:
        text = Printf("MEM_WRITE width %u (%u-byte), count %u, address 0x%llX", entry.width, entry.elementSize,
                      entry.count, static_cast<unsigned long long>(entry.address));
        for (std::size_t i = 0; i < entry.values.size() && i < 8; ++i) {
          // Two hex digits per byte of the element, so a 4-byte value prints as eight digits with
          // its leading zeros. At most eight values are shown; the line after the loop gives the
          // full number when there are more.
          text += Printf("%s0x%0*llX", i == 0 ? (entry.values.size() == 1 ? ", value " : ", values ") : " ",
                         static_cast<int>(2 * entry.elementSize), static_cast<unsigned long long>(entry.values[i]));
        }
        if (entry.values.size() > 8) text += Printf(" ... (%zu values)", entry.values.size());
        if (entry.form != bootscript::Form::kPlain) {
          text += entry.form == bootscript::Form::kFifo ? " (FIFO: every element to the one address)"
                                                        : " (fill: the first value to every address)";
        }
        // An entry shorter than the fixed head cannot hold all of the width, count and address, so
        // the text built above is discarded.
        if (entry.length < bootscript::kMemWriteHeadLength) {
          text = Printf("MEM_WRITE of %u bytes (not decoded)", entry.length);
        }
        break;
      case bootscript::EntryKind::kTerminate:
        text = "TERMINATE";
        break;
      case bootscript::EntryKind::kUnknown:
        text = Printf("opcode 0x%04X, %u bytes (not decoded)", entry.opcode, entry.length);
        // The opcode and length field alone take three bytes, so a smaller length cannot lead to a
        // next entry.
        if (entry.length < 3) text += "; walk stops";
        break;
    }
    if (!entry.sound) text += "  [problem]";
    if (lines < kMaxScriptLines) {
      out << Printf("    +0x%04zX  ", entry.offset) << text << "\n";
      ++lines;
    } else {
      ++skipped;
    }
  }
  if (skipped != 0) out << "    ... " << skipped << " more entries\n";
  // Gives one verdict for the whole table. Problem offsets are printed in the same form as entry
  // offsets, so a problem can be matched to its line in the list above.
  if (decoded.Clean()) {
    out << (decoded.open ? "  decoded whole: an open table (no terminate entry until ready-to-lock closes it)\n"
                         : "  decoded whole: header and terminate entry check out\n");
  } else {
    out << "  problems:\n";
    for (std::size_t i = 0; i < decoded.problems.size() && i < kMaxProblemLines; ++i) {
      out << Printf("    +0x%04zX  ", decoded.problems[i].offset) << decoded.problems[i].text << "\n";
    }
    if (decoded.problems.size() > kMaxProblemLines) {
      out << "    ... " << decoded.problems.size() - kMaxProblemLines << " more problems\n";
    }
  }
  return out.str();
}

// Writes the sections in a fixed order, some of them only when they have something to say. The
// order matters for the figures: virtual time is read before any section calls into the driver,
// while the diagnostics come after those calls and so include whatever they added to the counters.
void PrintReport(std::ostream& out, Emulator& emu, const RunFacts& facts) {
  out << "\n==== vantrel-emu report: platform \"" << emu.profile().name << "\" ====\n";
  Row(out, "driver", facts.driver);
  Row(out, "entry status", EfiStatusText(facts.entryStatus) +
                               (EFI_ERROR(facts.entryStatus) ? " (" + EfiStatusSymbol(facts.entryStatus) + ")" : ""));
  Row(out, "virtual time", Seconds(emu.machine().Now() / 1e12L));
  ReportPublished(out, emu);
  ReportConfigurationTable(out, emu);
  ReportTimer(out, emu, facts);
  ReportInterruptions(out, emu);
  ReportPcds(out);
  ReportS3(out);
  // This text is inserted as it stands, without a heading from here, so it has to bring its own;
  // an empty string adds nothing to the report.
  out << facts.registerProgram;
  if (facts.s3Cycle != nullptr) {
    Section(out, "S3 resume");
    out << DescribeS3Cycle(*facts.s3Cycle);
  }
  ReportDiagnostics(out, emu);
  ReportSerial(out, emu);
  ReportPlatformFaults(out, emu);
  if (!facts.notes.empty()) {
    Section(out, "Notes");
    for (const auto& note : facts.notes) out << "  " << note << "\n";
  }
}

}  // namespace vemu::cli
