/*
 * Turns the argument list into an Options record or a one-line error, and later writes the options
 * that alter the platform into a Profile. ParseOptions walks the arguments once, left to right,
 * hands values with a syntax of their own to small parsers that answer nullopt or a reason, and
 * stops at the first thing it cannot accept. ApplyOptions is a separate, later step on a Profile
 * the caller supplies. The kSwitches table ties the two together: --without is checked against it
 * while parsing, and its member pointers say which Profile flag to clear. UsageText and
 * ServicesText just build strings and leave printing to the caller.
 */
#include "Cli/Options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <VantrelBuildConfig.h>

#include "Cli/InterruptionText.h"
#include "Cli/NumberText.h"
#include "Cli/Profiles.h"
#include "Firmware/Services.h"
#include "Protocols/StatusNames.h"

namespace vemu::cli {

namespace {

// The DebugMessageConfig record: 22 bytes, as hexadecimal digits (separators allowed).
constexpr std::size_t kDebugConfigBytes = 22;

// Longest run: 10 days of virtual time keeps every picosecond count far from overflow.
constexpr std::uint64_t kMaxDurationSeconds = 864000;

// "1", "0.25", "3600": seconds with up to 12 decimals, exactly in picoseconds.
std::optional<Picoseconds> ParseSeconds(const std::string& text) {
  // With no dot, find gives npos, so substr(0, npos) makes the entire text the whole part. "0.25"
  // splits into "0" and "25".
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // One side of the dot may be empty, so "5." and ".5" are numbers; "" and "." have no digit at
  // all and are refused here.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // Splitting at the first dot leaves a second one in the fraction ("1.2.3" gives "2.3"), so this
  // digit test refuses it, along with signs, exponents and blanks.
  for (char c : whole + fraction) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The length limits come before std::stoull, which throws on a value past 64 bits. Twelve
  // decimals reach down to one picosecond; a thirteenth could not be held exactly. Leading zeros
  // count towards the seven digits.
  if (fraction.size() > 12 || whole.size() > 7) return std::nullopt;
  const std::uint64_t seconds = whole.empty() ? 0 : std::stoull(whole);
  if (seconds > kMaxDurationSeconds) return std::nullopt;
  std::uint64_t picos = 0;
  if (!fraction.empty()) {
    std::string padded = fraction;
    // Zeros on the right scale the fraction to picoseconds: "25" becomes "250000000000", a quarter
    // of a second. Without the padding it would read as 25 picoseconds.
    padded.resize(12, '0');
    picos = std::stoull(padded);
  }
  const Picoseconds total = seconds * kPicosecondsPerSecond + picos;
  // The check on whole seconds lets "864000.5" through, since 864000 is itself allowed; this one
  // refuses it. "864000" and "864000.0" pass both.
  if (total > kMaxDurationSeconds * kPicosecondsPerSecond) return std::nullopt;
  return total;
}

// Takes the text by value because it strips the prefix in place. The prefix is recognised only at
// the very start: in " 0x12" the x is met as a digit and refused. Separators are dropped wherever
// they stand, even inside a byte, so "A:B" reads as 0xAB.
std::optional<std::vector<std::uint8_t>> ParseDebugConfig(std::string text) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-' || c == ',' || c == '_') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(c);
  }
  // Counted after the separators are gone, so they do not affect the length. The exact match also
  // makes the count even, which the loop below relies on to take two digits at a time.
  if (digits.size() != 2 * kDebugConfigBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // std::stoul throws on text that is not a number; the isxdigit test above has already ruled
    // that out.
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// "values" or bytes:OFFSET:HEX (OFFSET as C writes it, HEX an even number of digits).
std::optional<S3Tamper> ParseS3Tamper(const std::string& text) {
  if (text == "values") return S3Tamper::Values();
  if (text.rfind("bytes:", 0) != 0) return std::nullopt;
  // The search starts at 6, just past "bytes:". In "bytes:0x13:DEADBEEF" the second colon is at
  // 10, so the offset text is the four characters "0x13" and the bytes start at 11.
  const std::size_t colon = text.find(':', 6);
  if (colon == std::string::npos) return std::nullopt;
  // An empty offset ("bytes::AA") yields nullopt here and is refused with the other checks below.
  // A leading 0 means octal, so 010 is offset 8.
  const auto offset = ParseUnsignedText(text.substr(6, colon - 6));
  std::string hex = text.substr(colon + 1);
  if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
  // The offset is tested for presence before it is dereferenced, so the order of these conditions
  // matters. The even length keeps hex[i + 1] inside the string in the loop, and 510 digits are
  // the 255 bytes the error message names as the maximum.
  if (!offset || *offset > 0xFFFFFFFFu || hex.empty() || hex.size() % 2 != 0 || hex.size() > 510) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Unlike --debug-config, no separators are allowed between the digits. Testing both characters
    // first matters because std::stoul would accept a leading blank or sign, and would stop
    // quietly at a bad second digit.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return S3Tamper::Bytes(*offset, std::move(bytes));
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char holds for non-ASCII bytes on many platforms.
std::string Lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Edits (insert, delete, replace one character) from one name to the other, ignoring case.
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = Lower(a), y = Lower(b);
  // One row of the edit-distance table is enough. After pass i, row[j] is the distance between the
  // first i characters of x and the first j of y.
  std::vector<std::size_t> row(y.size() + 1);
  // Row zero: building j characters from an empty string takes j insertions.
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the assignment to row[j - 1] has overwritten
    // by the time column j needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are dropping a character of x, inserting one of y, and keeping or
      // replacing one. On the right of the assignment row[j] still belongs to the previous row,
      // while row[j - 1] is already from this one. "pcb" against "pcd" ends at 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Why a --fail service name cannot be used, or "".
std::string CheckFailService(const std::string& name) {
  // A known name gets its answer here, either way; the search for a near match below runs for
  // unknown names only.
  if (const auto row = FindService(name)) {
    if (Describe(*row).canFail == CanFail::No) return name + " cannot fail: it returns no status";
    return "";
  }
  std::string_view best;
  // The comparison below is strict, so a name up to 3 edits away is suggested and one 4 away is
  // not. Strictness also means that among equally close names the first in the table wins.
  std::size_t bestDistance = 4;  // a few typing slips; beyond that no guess
  for (const ServiceInfo& info : kServiceTable) {
    const std::size_t d = Distance(name, info.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = info.name;
    }
  }
  std::string message = "unknown service '" + name + "'";
  // Opens a parenthesis that the next line closes, so the two must change together. The result
  // reads "unknown service 'X' (did you mean Y? see --list-services)", or just "(see
  // --list-services)" when nothing is close.
  if (!best.empty()) message += " (did you mean " + std::string(best) + "?";
  message += best.empty() ? " (see --list-services)" : " see --list-services)";
  return message;
}

// A value as an error message shows it: a long one cut to its first characters, so a
// pasted blob does not flood the terminal.
std::string Shown(const std::string& value, std::size_t keep = 48) {
  if (value.size() <= keep) return "'" + value + "'";
  // Reports the full length, so the user can tell how much was cut: a value of 60 characters shows
  // its first 48, then "...' (60 characters)".
  return "'" + value.substr(0, keep) + "...' (" + std::to_string(value.size()) + " characters)";
}

// "--quiet" or "-q" where a value should be: the user forgot the value, and the next option
// must not be taken for it. Negative numbers ("-1") are values (and refused by their option).
bool LooksLikeOption(const std::string& value) {
  // A lone "-" is too short to count as an option, so it can be a value. A file name such as
  // "-out.json" does look like an option and has to be given in the --name=value form.
  return value.size() >= 2 && value[0] == '-' && (value[1] == '-' || std::isalpha(static_cast<unsigned char>(value[1])));
}

// One optional protocol: the canonical name, a second accepted spelling, and the Profile flag that
// says whether it is present.
struct ProtocolSwitch {
  const char* name;
  const char* alias;
  // A pointer to member rather than to a flag of one Profile object, so the constant table serves
  // whichever Profile ApplyOptions is given.
  bool Profile::*member;
};

// Both spellings must be lower case, since FindSwitch lowers the user's text and then compares
// exactly. The order here is the order in which OptionalProtocolNames, and so the --without error
// message, lists the names.
constexpr ProtocolSwitch kSwitches[] = {
    {"cpu-arch", "cpu", &Profile::cpuArch},
    {"legacy-8259", "legacy8259", &Profile::legacy8259},
    {"pcd", "pi-pcd", &Profile::pcd},
    {"status-code", "statuscode", &Profile::statusCode},
    {"smm-base2", "smmbase2", &Profile::smmBase2},
    {"smm-communication", "smmcommunication", &Profile::smmCommunication},
    {"hob-list", "hoblist", &Profile::hobList},
    {"variable-services", "variables", &Profile::variableServices},
};

// Ignores case and accepts either spelling: "HobList" becomes "hoblist" and finds the hob-list
// entry. The pointer refers to the constant table, so it stays valid for the whole run; nullptr
// means no match.
const ProtocolSwitch* FindSwitch(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const auto& entry : kSwitches) {
    if (lower == entry.name || lower == entry.alias) return &entry;
  }
  return nullptr;
}

}  // namespace

// The list is built on the first call and kept, so the returned reference stays valid. Aliases are
// left out.
const std::vector<std::string>& OptionalProtocolNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : kSwitches) out.emplace_back(entry.name);
    return out;
  }();
  return names;
}

// This text is kept by hand: nothing links it to the branches of ParseOptions or to the limits of
// the parsers, so a change to an option has to be repeated here.
std::string UsageText() {
  std::string text = R"(Usage: vantrel-emu [OPTION]...
Boot the Vantrel timer driver on a simulated DXE platform, run its timer for a while of
virtual time and report what it published.

  --image PATH              boot this Vantrel.efi instead of the host-linked driver
  --profile NAME            platform profile (default "default"); see --list-profiles
  --list-profiles           list the built-in profiles and exit
  --platform FILE           boot on the platform a TOML platform file describes (keys in
                            Platforms/README.md; a file names only what differs from the
                            default); not with --profile. The options below apply on top
  --dump-platform           write the platform in effect (the profile or platform file with
                            the options that change it applied) as a complete platform file
                            to stdout and exit without booting
  --duration SECONDS        virtual time of the timer loop (default 1; decimals allowed)
  --period UNITS            timer period in 100 ns units, set with SetTimerPeriod after boot
  --ecam-base ADDRESS       put the platform's ECAM window (segment 0, buses 0-255) at
                            ADDRESS, a multiple of 256 MiB, and publish it in the MMCFG
                            table; 0x60000000 runs the image under AddressSanitizer, whose
                            shadow holds the default 0x80000000
  --port81 0xNN             the byte I/O port 0x81 reads back: the register trace's
                            control byte. The trace writes to COM1 only when bits 0-2
                            read 101 (e.g. 0xF5 every operation, 0xFD with decoded
                            addresses) and only in a driver built with the trace
                            (cmake -DVANTREL_REGISTER_TRACE=ON); the default build has
                            no trace. This program's host-linked driver: @TRACE@
  --debug-config HEX        the DebugMessageConfig variable: exactly 22 bytes, 44 hex digits
  --fail SERVICE:N:STATUS[:poison]
                            fail the N-th call (0 = every call) of SERVICE with STATUS (an
                            error or warning, not EFI_SUCCESS), e.g. --fail
                            Legacy8259->GetVector:1:EFI_DEVICE_ERROR (repeatable); poison:
                            every output parameter of the failing call filled with junk
                            bytes 0xAF first, as a lying firmware might. SERVICE is a name
                            of --list-services. The report notes a call number beyond the
                            calls made
  --list-services           list the firmware services --fail takes, with the error
                            statuses each can really return and its outputs, and exit
  --without PROTOCOL        leave out cpu-arch, legacy-8259, pcd, status-code, smm-base2,
                            smm-communication, hob-list or variable-services (repeatable)
  --ready-to-lock           install the DXE SMM ready-to-lock protocol after the timer loop
  --exit-boot-services      signal exit boot services after that
  --s3-cycle                after the timer loop: ready-to-lock, exit boot services, S3
                            sleep (the PCI functions lose their registers), S3 resume
                            (restore-in-place lock boxes written back), then the boot
                            script's memory writes replayed onto the devices and every
                            flagged register checked; the report's "S3 resume" section
                            says register by register what came back. It performs the
                            --ready-to-lock and --exit-boot-services steps itself (once)
  --s3-tamper values|bytes:OFFSET:HEX
                            before the S3 sleep, change the boot script table in memory
                            as an operating system could: "values" inverts the value
                            bytes of every memory-write entry, bytes:0x13:DEADBEEF writes
                            those bytes at that table offset (repeatable; implies
                            --s3-cycle)
  --smi PLAN                windows in which the processor is away (system management
                            interrupts): the clock runs on, no interrupt is taken, the
                            8254's edges merge and all but one are lost. Replaces the
                            platform's plan. PLAN is one of
                              none
                              fixed:LENGTH:PERIOD[:FIRST]  a window every PERIOD, the
                                first at FIRST (default one PERIOD after power-on)
                              random:LENGTH:MEAN:SEED[:FIRST]  starts MEAN apart on
                                average: LENGTH plus a uniform draw from 0 to
                                2 x (MEAN - LENGTH), from SEED (same seed, same windows);
                                the first at FIRST (default 0) plus one draw
                              at:START+LENGTH[,START+LENGTH]...  these, sorted, disjoint
                            times like 21ms, 0.5s, 250us, counted from power-on (so
                            windows may fall in the boot). LENGTH is above 0 and below
                            PERIOD. The report then shows the windows taken, lost ticks
                            and the reports' error next to a nominal-period model, e.g.
                            --smi fixed:21ms:100ms --duration 20 (20 % of ticks lost)
  --quiet                   no boot log and no progress lines; the report only
  --timeline FILE           write the run as Chrome trace-event JSON (Perfetto,
                            chrome://tracing): ticks, TPL, interrupts off, calls, ports,
                            status codes, interruption windows; virtual-time
                            microseconds, first 200000 events
  --register-program FILE   after the driver's entry and the timer connection, run the
                            register reads, writes and modifies of FILE (TOML, see
                            RegisterPrograms/README.md) through the host-linked driver's
                            register access layer; the report shows each step's record,
                            address, values, status, boot script entries and cost. Not
                            with --image: the image has no entry to run it through
  --help                    show this text and exit

Exit status: 0 the driver started, 1 bad command line, 2 the image could not be loaded,
3 the driver's entry returned an error, 4 the timeline file could not be written, 5 the
driver started but the platform recorded faults (accesses outside the memory it was given
and the modelled devices, programming errors of a device, an interrupt on a vector with no
handler; the report lists them), 6 the S3 cycle did not put the chipset back (a flagged
register not restored by the replay, a change to the boot script table survived the
resume, or the table saved at ready-to-lock cannot be replayed whole; checked before 5), 7 a step of the --register-program did not return the status or
value it expects, or could not be run (checked before 6 and 5), 86 the image crashed while
it ran (a fault the CPU trap does not emulate, anywhere while the image is loaded) or its
entry did not return within 250 ms of virtual or 1 s of processor time; the one-line reason is
on stderr. A register program that cannot be read or parsed is a bad command line, 1, with
its file, line and key on stderr.
)";
  const std::string marker = "@TRACE@";
  // The marker must stay in the text above: if find returned npos, replace would throw
  // std::out_of_range. The wording is settled by the build setting of this program, not by any
  // --image the user names.
  text.replace(text.find(marker), marker.size(), VANTREL_REGISTER_TRACE_ENABLE ? "trace built in." : "no trace.");
  return text;
}

// The caller must look at error before using options: on failure the record still holds whatever
// was accepted before the bad argument. A repeated single-value option keeps its last value, while
// --fail, --without and --s3-tamper add up. --help does not end the parse, so a bad argument after
// it is still an error.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  // Needed because Options::profile starts as "default": the string alone cannot tell an explicit
  // "--profile default", which also conflicts with --platform, from no option at all.
  bool profileGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        // The value is copied out before arg is cut down to the bare name. The split is at the
        // first '=', so "--image=a=b" gives the value "a=b". Arguments with a single dash are not
        // split, so "-q=1" ends as an unknown option.
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Fetches the current option's value and returns false if there is none. Text after '=' is
    // taken as it stands, even when it is empty or begins with '-'; the next argument is taken
    // only if it does not look like an option.
    auto value = [&](std::string& out) -> bool {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size() || LooksLikeOption(args[i + 1])) return false;
      // Advances the outer loop's index, so the value is not then read as an argument of its own.
      // Calling this lambda twice for one option would swallow a second argument.
      out = args[++i];
      return true;
    };
    // Makes a flag refuse any '=', even with nothing after it: "--quiet=" is an error rather than
    // a silent yes.
    auto flagOnly = [&]() { return !inlineValue.has_value(); };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.help = true;
    } else if (arg == "--list-profiles") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.listProfiles = true;
    } else if (arg == "--list-services") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.listServices = true;
    } else if (arg == "--quiet" || arg == "-q") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.quiet = true;
    } else if (arg == "--ready-to-lock") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.readyToLock = true;
    } else if (arg == "--exit-boot-services") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.exitBootServices = true;
    } else if (arg == "--s3-cycle") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.s3Cycle = true;
    } else if (arg == "--s3-tamper") {
      if (!value(v)) return fail("option --s3-tamper needs 'values' or bytes:OFFSET:HEX");
      auto tamper = ParseS3Tamper(v);
      if (!tamper) {
        return fail("bad --s3-tamper " + Shown(v) +
                    ": expected 'values' or bytes:OFFSET:HEX, e.g. bytes:0x13:DEADBEEF (1 to 255 bytes)");
      }
      o.s3Tampers.push_back(*tamper);
      // The tamper steps belong to the S3 cycle, so asking for one turns the cycle on; the user
      // need not give --s3-cycle as well.
      o.s3Cycle = true;
    } else if (arg == "--timeline") {
      // The test for an empty string catches "--timeline=", where an inline value is present and
      // the fetch therefore succeeds.
      if (!value(v) || v.empty()) return fail("option --timeline needs a file path (--timeline=PATH for one that starts with '-')");
      o.timeline = v;
    } else if (arg == "--register-program") {
      if (!value(v) || v.empty()) {
        return fail("option --register-program needs a file path (--register-program=PATH for one that starts with '-')");
      }
      o.registerProgram = v;
    } else if (arg == "--image") {
      if (!value(v) || v.empty()) return fail("option --image needs a file path (--image=PATH for one that starts with '-')");
      o.image = v;
    } else if (arg == "--profile") {
      if (!value(v) || v.empty()) return fail("option --profile needs a profile name (see --list-profiles)");
      o.profile = v;
      profileGiven = true;
    } else if (arg == "--platform") {
      if (!value(v) || v.empty()) return fail("option --platform needs a file path (--platform=PATH for one that starts with '-')");
      o.platform = v;
    } else if (arg == "--dump-platform") {
      if (!flagOnly()) return fail("option " + arg + " takes no value");
      o.dumpPlatform = true;
    } else if (arg == "--duration") {
      if (!value(v)) return fail("option --duration needs a number of seconds");
      auto seconds = ParseSeconds(v);
      if (!seconds) return fail("bad --duration " + Shown(v) + ": expected seconds from 0 to 864000, e.g. 1 or 0.25");
      o.duration = *seconds;
    } else if (arg == "--period") {
      if (!value(v)) return fail("option --period needs a period in 100 ns units");
      // Hexadecimal and octal work here too, so 010 is a period of 8 units, not 10. The whole
      // 64-bit range passes this check, 0 included.
      auto period = ParseUnsignedText(v);
      if (!period) return fail("bad --period " + Shown(v) + ": expected a whole number of 100 ns units, e.g. 10000");
      o.period = *period;
    } else if (arg == "--ecam-base") {
      if (!value(v)) return fail("option --ecam-base needs an address");
      auto base = ParseUnsignedText(v);
      // 0x10000000 is 256 MiB. Zero needs a test of its own because it is a multiple of
      // everything. The accepted bases run from 0x10000000 to 0xF0000000.
      if (!base || *base == 0 || *base % 0x10000000 != 0 || *base >= 0x100000000ULL) {
        return fail("bad --ecam-base " + Shown(v) + ": expected a multiple of 256 MiB below 4 GiB, e.g. 0x60000000");
      }
      o.ecamBase = *base;
    } else if (arg == "--port81") {
      if (!value(v)) return fail("option --port81 needs a byte value");
      auto byte = ParseUnsignedText(v);
      // The range is checked before the narrowing cast, which would otherwise turn 0x1F5 into 0xF5
      // without a word.
      if (!byte || *byte > 0xFF) return fail("bad --port81 " + Shown(v) + ": expected a byte, e.g. 0xF5");
      o.port81 = static_cast<std::uint8_t>(*byte);
    } else if (arg == "--debug-config") {
      if (!value(v)) return fail("option --debug-config needs the 22 bytes of DebugMessageConfig as 44 hexadecimal digits");
      auto bytes = ParseDebugConfig(v);
      if (!bytes) {
        return fail("bad --debug-config " + Shown(v, 16) +
                    ": DebugMessageConfig is exactly 22 bytes, 44 hexadecimal digits (separators ' :-,_' allowed)");
      }
      o.debugConfig = *bytes;
    } else if (arg == "--fail") {
      if (!value(v)) return fail("option --fail needs SERVICE:N:STATUS");
      // Service names hold no ':' ("gBS->LocateProtocol", "Smst->SmmAllocatePool").
      std::vector<std::string> fields;
      // Splits at every colon and keeps empty fields, so a missing N in
      // "gBS->LocateProtocol::EFI_NOT_FOUND" is still counted and is reported as a bad call
      // number. The field after the last colon is pushed before the loop ends, so there is at
      // least one field.
      for (std::size_t start = 0;;) {
        const std::size_t colon = v.find(':', start);
        fields.push_back(v.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      if (fields.size() < 3 || fields[0].empty()) {
        return fail("bad --fail " + Shown(v) + ": expected SERVICE:N:STATUS, e.g. gBS->LocateProtocol:2:EFI_NOT_FOUND");
      }
      // The size test guards the read of fields[3], which does not exist in the common three-field
      // form.
      if (fields.size() > 4 || (fields.size() == 4 && fields[3] != "poison")) {
        return fail("bad --fail " + Shown(v) + ": unexpected field " + Shown(fields.size() == 4 ? fields[3] : fields[4]) +
                    " after STATUS (only 'poison' may follow it)");
      }
      FaultOption fault;
      fault.service = fields[0];
      // The service is checked before the number and the status, so a misspelt name is what the
      // user hears about first, with a suggestion if one is close.
      if (std::string why = CheckFailService(fault.service); !why.empty()) {
        return fail("bad --fail " + Shown(v) + ": " + why);
      }
      auto nth = ParseUnsignedText(fields[1]);
      // The limit is what 32 bits hold, so the cast to unsigned below loses nothing. Zero is let
      // through on purpose, as it stands for every call.
      if (!nth || *nth > 0xFFFFFFFFu) return fail("bad --fail " + Shown(v) + ": N must be a call number (0 = every call)");
      fault.nth = static_cast<unsigned>(*nth);
      auto status = ParseEfiStatus(fields[2]);
      if (!status) {
        return fail("bad --fail " + Shown(v) + ": unknown status " + Shown(fields[2]) +
                    " (e.g. EFI_NOT_FOUND, DEVICE_ERROR, 0x8000000000000007)");
      }
      // Compares with EFI_SUCCESS alone instead of testing for an error, so that warning statuses
      // can be injected as well.
      if (*status == EFI_SUCCESS) return fail("bad --fail " + Shown(v) + ": EFI_SUCCESS is not a failure");
      fault.status = *status;
      if (fields.size() == 4) fault.outputs = Outputs::Poisoned;
      o.faults.push_back(fault);
    } else if (arg == "--smi") {
      if (!value(v)) return fail("option --smi needs a plan, e.g. fixed:21ms:100ms (see --help)");
      InterruptionPlan plan;
      // An empty reason means the plan was filled in. It is built in a local and copied to the
      // options only after that, so a rejected plan leaves them untouched.
      if (std::string why = ParseInterruptionPlan(v, &plan); !why.empty()) return fail("bad --smi " + Shown(v) + ": " + why);
      o.interruptions = plan;
    } else if (arg == "--without") {
      if (!value(v)) return fail("option --without needs a protocol name");
      const auto* entry = FindSwitch(v);
      if (entry == nullptr) {
        std::string names;
        for (const auto& name : OptionalProtocolNames()) names += (names.empty() ? "" : ", ") + name;
        return fail("unknown protocol " + Shown(v) + " for --without (one of " + names + ")");
      }
      // Stores the canonical name whatever the user typed, so "HobList" is kept as "hob-list".
      // Naming a protocol twice does no harm: ApplyOptions clears the same flag again.
      o.without.emplace_back(entry->name);
    } else if (arg.rfind("-", 0) == 0) {
      // Reached only after the known options have been tried. Here arg has already lost its
      // "=value" part, so the message shows just the name.
      return fail("unknown option " + Shown(arg) + " (see --help)");
    } else {
      return fail("unexpected argument " + Shown(arg) + " (see --help)");
    }
  }
  // Conflicts between options are checked after the loop, so the result does not depend on the
  // order in which they were given.
  if (o.registerProgram && o.image) {
    return fail("--register-program runs through the host-linked driver's register access layer; the image " +
                Shown(*o.image) + " has no entry through which to run a register program (drop --image)");
  }
  if (o.platform && profileGiven) {
    return fail("--platform and --profile exclude each other: a platform file is a whole platform "
                "(start one from vantrel-emu --profile NAME --dump-platform)");
  }
  return result;
}

// Walks the same table that CheckFailService searches for its suggestions, so the list and the
// --fail check stay in step.
std::string ServicesText() {
  std::string text = "Firmware services and protocol members of the emulated platform (for --fail):\n";
  for (const ServiceInfo& info : kServiceTable) {
    std::string line = "  " + std::string(info.name);
    // Pads to column 44 so the status lists line up, but keeps at least one blank after a name too
    // long for that. "  gBS->LocateProtocol" is 21 characters and gets 23 blanks.
    line.resize(std::max<std::size_t>(line.size() + 1, 44), ' ');
    // Tested before the error list, so a service marked as unable to fail says so whatever else
    // its row holds. It is the same condition on which --fail refuses the name.
    if (info.canFail == CanFail::No) {
      line += "cannot fail";
    } else if (info.errors.empty()) {
      line += "no error return listed";
    } else {
      for (std::size_t i = 0; i < info.errors.size(); ++i) line += (i ? ", " : "") + EfiStatusSymbol(info.errors[i]);
    }
    if (!info.outputs.empty()) {
      line += "; outputs";
      for (std::size_t i = 0; i < info.outputs.size(); ++i) {
        const Output& out = info.outputs[i];
        // A size of 0 marks an output without a fixed size and prints as "(buffer)"; otherwise the
        // number is the size in bytes.
        line += std::string(i ? ", " : " ") + std::string(out.name) +
                (out.bytes == 0 ? " (buffer)" : " (" + std::to_string(out.bytes) + ")") + (out.in ? " in/out" : "");
      }
    }
    text += line + "\n";
  }
  return text;
}

// Options the user left out keep the profile's own value, except for the boot log setting at the
// end. If a reason is returned, the changes made before it remain, so the profile is then only
// partly updated.
std::string ApplyOptions(const Options& options, Profile& profile) {
  if (options.port81) profile.port81 = *options.port81;
  if (options.ecamBase) {
    profile.machine.ecamBase = *options.ecamBase;
    // The window and the table that announces it have to move together; otherwise the table would
    // still give the old address to whoever looks the window up there.
    profile.mmcfgPcdContents = MmcfgTable(*options.ecamBase, 1);
    // The PCD buffer keeps what fits of it, and a dump says what the buffer holds.
    if (profile.mmcfgPcdContents.size() > profile.mmcfgPcdSize) profile.mmcfgPcdContents.resize(profile.mmcfgPcdSize);
  }
  if (options.debugConfig) profile.debugMessageConfig = *options.debugConfig;
  for (const auto& name : options.without) {
    // Names stored by ParseOptions are canonical and resolve here; the check covers an Options
    // record filled in some other way.
    const auto* entry = FindSwitch(name);
    if (entry == nullptr) return "unknown protocol '" + name + "'";
    profile.*(entry->member) = false;
  }
  // Replaces the whole plan rather than merging with it, so "--smi none" can switch off the
  // windows a platform brings along.
  if (options.interruptions) profile.machine.interruptions = *options.interruptions;
  // Written on every successful call, so it overrides the setting the profile came with even when
  // --quiet was not given.
  profile.echoBootLog = !options.quiet;
  return "";
}

}  // namespace vemu::cli
