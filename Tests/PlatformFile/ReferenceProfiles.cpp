// The built-in profiles as C++ defined them before they became files of Platforms/: the
// reference the files are held to. Linked into the tests and into vantrel-emu-reference (the
// program built with these definitions in place of the embedded files), never into
// vantrel-emu.
#include "Cli/Profiles.h"

#include "Machine/AcpiPmTimer.h"

namespace vemu::cli {

namespace {

// Lays out a 22-byte DebugMessageConfig record: the preset in byte 0, the custom-mode flag in byte
// 4, and a 1 at each listed offset. The switches are plain byte offsets with no bounds check, so
// each must be below 22, and 0 or 4 would overwrite the preset or the flag. Config(0, true, {9,
// 21}) sets bytes 4, 9 and 21 to 1 and leaves the rest 0.
std::vector<std::uint8_t> Config(std::uint8_t preset, bool custom, std::vector<unsigned> switches) {
  std::vector<std::uint8_t> bytes(22, 0);
  bytes[0] = preset;
  bytes[4] = custom ? 1 : 0;
  for (unsigned index : switches) bytes[index] = 1;
  return bytes;
}

}  // namespace

namespace {

// kHz is used here as counts per second, not as kilohertz. With the ACPI rate of 3,579,545 Hz,
// integer division gives 1,789,772 counts.
constexpr std::uint64_t kHalfSecondOfCounts = AcpiPmTimer::kHz / 2;
// Starting this far below 2^24 makes the counter reach its wrap after half a second: 16,777,216 -
// 1,789,772 = 14,987,444 at the ACPI rate.
constexpr std::uint32_t kPmTimerWrapAt24 = static_cast<std::uint32_t>((1ull << 24) - kHalfSecondOfCounts);
// 2^32 does not fit in 32 bits, so the subtraction is done in 64 bits and only the result, which
// does fit, is narrowed.
constexpr std::uint32_t kPmTimerWrapAt32 = static_cast<std::uint32_t>((1ull << 32) - kHalfSecondOfCounts);

// Starts from a default-constructed Profile, so each change states only how its platform differs
// from the default one. The name is set both on the entry and inside the profile. The plain
// function pointer takes only lambdas without captures.
NamedProfile Make(const char* name, const char* description, void (*change)(Profile&)) {
  NamedProfile named{name, description, Profile{}};
  named.profile.name = name;
  change(named.profile);
  return named;
}

std::vector<NamedProfile> MakeAll() {
  std::vector<NamedProfile> all;
  all.push_back(Make("default", "every protocol present, PMC at 0:31:2 (PM base 0x500), ECAM 0x80000000, 3 GHz TSC",
                     [](Profile&) {}));
  all.push_back(Make("no-legacy8259", "no Legacy 8259 Protocol: the driver cannot mask, unmask or acknowledge IRQ0",
                     [](Profile& p) { p.legacy8259 = false; }));
  all.push_back(Make("no-cpu-arch", "no CPU Architectural Protocol: the tick handler cannot be hooked",
                     [](Profile& p) { p.cpuArch = false; }));
  all.push_back(Make("no-pcd", "no PI PCD protocol: MMCFG table and S3 pointers are out of reach",
                     [](Profile& p) { p.pcd = false; }));
  all.push_back(Make("no-status-code", "no status code protocol: debug messages and assertions are dropped",
                     [](Profile& p) { p.statusCode = false; }));
  all.push_back(Make("no-pmc", "no power management controller at 0:31:2 (vendor ID 0xFFFF)",
                     [](Profile& p) { p.pmcVendorId = 0xFFFF; }));
  // Only bit 0 of the register value is set; the address bits above it are all zero, which makes
  // the PM base 0.
  all.push_back(Make("pm-base-zero", "PMC present but its PM base register reads 0",
                     [](Profile& p) { p.pmBaseRegister = 0x0001; }));
  all.push_back(Make("level-from-hob", "variable services not yet available; level HOB selects DEBUG_ERROR|DEBUG_INFO",
                     [](Profile& p) {
                       p.variableServices = false;
                       p.levelHob = 0x80000040u;
                     }));
  all.push_back(Make("level-hob-bad-length", "variable services not yet available; level HOB of 28 bytes (ignored)",
                     [](Profile& p) {
                       // The variable services are switched off here too, so that the level HOB is
                       // what the driver is left with; its length of 28 is then what makes it
                       // unusable.
                       p.variableServices = false;
                       p.levelHob = 0x00000040u;
                       p.levelHobLength = 28;
                     }));
  all.push_back(Make("variable-errors-only", "DebugMessageConfig present with preset 2 (DEBUG_ERROR only)",
                     [](Profile& p) { p.debugMessageConfig = Config(2, false, {}); }));
  all.push_back(Make("variable-custom", "DebugMessageConfig in custom mode: DEBUG_INFO and DEBUG_ERROR",
                     [](Profile& p) { p.debugMessageConfig = Config(0, true, {9, 21}); }));
  all.push_back(Make("variable-silent", "DebugMessageConfig with preset 5: level 0, no message passes",
                     [](Profile& p) { p.debugMessageConfig = Config(5, false, {}); }));
  all.push_back(Make("variable-too-long", "DebugMessageConfig of 23 bytes: GetVariable says Buffer Too Small",
                     [](Profile& p) {
                       // The same record as in variable-errors-only with one byte appended, 22 + 1
                       // = 23, so only the size sets the two profiles apart.
                       auto bytes = Config(2, false, {});
                       bytes.push_back(0);
                       p.debugMessageConfig = bytes;
                     }));
  all.push_back(Make("no-hob-list", "no HOB list in the configuration table",
                     [](Profile& p) { p.hobList = false; }));
  all.push_back(Make("tsc-published", "TSC frequency (2.4 GHz) already in the configuration table",
                     [](Profile& p) { p.publishedTscFrequency = 2'400'000'000ULL; }));
  all.push_back(Make("acpi-decode-on", "LPC ACPI decoding already enabled at 0x1800",
                     [](Profile& p) {
                       p.acpiDecodeEnabled = true;
                       p.lpcAcpiBase = 0x1800;
                     }));
  // The wrap half a second after power-on: after the boot (about 1 ms) and the first ticks,
  // in the middle of the default one-second run, where every tick's measurement meets it.
  all.push_back(Make("pm-timer-wrap", "PM timer wraps its 24 bits 0.5 s after power-on, inside the default run",
                     [](Profile& p) { p.pmTimerStart = kPmTimerWrapAt24; }));
  all.push_back(Make("pm-timer-32bit", "extended 32-bit PM timer (TMR_VAL_EXT) wrapping its 32 bits 0.5 s after power-on",
                     [](Profile& p) {
                       // The width and the start value belong together: the start computed for a
                       // 32-bit wrap does not fit a 24-bit counter.
                       p.machine.pmTimerBits = 32;
                       p.pmTimerStart = kPmTimerWrapAt32;
                     }));
  all.push_back(Make("irq0-vector-0x50", "the 8259 driver puts IRQ0 on vector 0x50",
                     [](Profile& p) { p.irq0Vector = 0x50; }));
  all.push_back(Make("mmcfg-preset", "MMCFG table already filled by the platform: segment 0 at 0xE0000000",
                     [](Profile& p) {
                       // The table entry and ecamBase must name the same address for the driver to
                       // find the window. The next profile changes the table alone, which leaves
                       // ECAM decoding at its default address.
                       p.mmcfgPcdContents = MmcfgTable(0xE0000000ULL, 1);
                       p.machine.ecamBase = 0xE0000000ULL;
                     }));
  all.push_back(Make("mmcfg-misplaced",
                     "MMCFG table names segment 0 at 0xE0000000 but ECAM decodes at 0x80000000: a platform fault",
                     [](Profile& p) { p.mmcfgPcdContents = MmcfgTable(0xE0000000ULL, 1); }));
  all.push_back(Make("mmcfg-pcd-small", "MMCFG PCD buffer of only 144 bytes (the size assertion fires)",
                     [](Profile& p) { p.mmcfgPcdSize = 144; }));
  all.push_back(Make("no-smm", "no SMM Base2 and no SMM communication protocol",
                     [](Profile& p) {
                       p.smmBase2 = false;
                       p.smmCommunication = false;
                     }));
  return all;
}

}  // namespace

// The list is built on the first call and then lives until the program ends, so references to it
// and pointers into it stay valid.
const std::vector<NamedProfile>& BuiltInProfiles() {
  static const std::vector<NamedProfile> profiles = MakeAll();
  return profiles;
}

// Exact, case-sensitive match in list order. If two profiles shared a name, only the first could
// be found. An unknown name gives null, which the caller must check for.
const NamedProfile* FindProfile(const std::string& name) {
  for (const auto& profile : BuiltInProfiles()) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

}  // namespace vemu::cli
