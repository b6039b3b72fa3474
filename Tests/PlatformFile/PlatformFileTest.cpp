// Platform files read and written in process: each built-in file gives exactly the profile
// the C++ definitions gave, the writer's output reads back to the same profile and the same
// text, and a bad file is refused with its file, line and full key. Deliberately wrong
// readers (PlatformReaderMutant) show that these checks catch a key not read and a key not
// refused, and a profile changed in any one field shows that the comparison sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

#include "Cli/Profiles.h"
#include "Cli/TimeText.h"
#include "PlatformFile/BuiltInPlatformTexts.h"
#include "PlatformFile/PlatformFile.h"
#include "ProfileFields.h"

namespace {

using namespace vemu;
using platformtest::ProfileDifferences;

const std::string kHeaderText = "format = \"vantrel-platform\"\nversion = 1\n";

// Joins the names with ", " and turns an empty list into "(none)". The tests compare this text
// rather than the size of the list, so a failure prints which fields differ, for example "pcd,
// port81" against "(none)".
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "(none)" : text;
}

// The mutant is set by one call and acts on later ParsePlatformText calls, which take no argument
// for it. Clearing it in a destructor also covers the early return of a failed ASSERT, so a
// deliberately wrong reader does not carry over into tests that run later in the same process.
struct MutantReset {
  ~MutantReset() { SetPlatformReaderMutantForTest({}); }
};

// ---- the built-in platforms -------------------------------------------------------------

TEST(BuiltInPlatforms, EachFileGivesTheProfileTheOldDefinitionGave) {
  const auto& reference = cli::BuiltInProfiles();  // the C++ definitions (ReferenceProfiles.cpp)
  // This must stop the test on failure: the loop uses one index for both lists, and a shorter
  // reference list would be read past its end.
  ASSERT_EQ(kBuiltInPlatformCount, reference.size());
  for (std::size_t i = 0; i < kBuiltInPlatformCount; ++i) {
    const EmbeddedPlatform& file = kBuiltInPlatformTexts[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.name, reference[i].name) << "the files come in the order --list-profiles always showed";
    // The text is passed with its stored size, so nothing here depends on a terminating zero. The
    // second argument is the file name shown in errors, the third the platform name used when the
    // text has no name key; both are the embedded name here.
    const PlatformRead read = ParsePlatformText(std::string_view(file.text, file.size), file.name, file.name);
    ASSERT_TRUE(read.platform) << read.error;
    // The description is not a field of Profile, so ProfileDifferences does not cover it and the
    // next line checks it separately.
    EXPECT_EQ(Joined(ProfileDifferences(read.platform->profile, reference[i].profile)), "(none)");
    EXPECT_EQ(read.platform->description, reference[i].description);
  }
}

// ---- the field-wise comparison ----------------------------------------------------------

// Each field changed alone is the one difference named: the comparison misses no field.
TEST(ProfileComparison, NoticesASingleChangedField) {
  // Each row pairs the exact name ProfileDifferences reports with a change to that one field. The
  // new value has to differ from the default of Profile: if a default is ever changed to a row's
  // value, that row yields "(none)" and fails. The loop covers just the rows listed, so a field
  // added to Profile needs a row of its own.
  const struct {
    const char* field;
    std::function<void(Profile&)> change;
  } cases[] = {
      {"name", [](Profile& p) { p.name = "other"; }},
      {"hobList", [](Profile& p) { p.hobList = false; }},
      {"variableServices", [](Profile& p) { p.variableServices = false; }},
      {"debugMessageConfig", [](Profile& p) { p.debugMessageConfig = std::vector<std::uint8_t>(22, 0); }},
      {"levelHob", [](Profile& p) { p.levelHob = 0; }},
      {"levelHobLength", [](Profile& p) { p.levelHobLength = 28; }},
      {"echoBootLog", [](Profile& p) { p.echoBootLog = true; }},
      {"cpuArch", [](Profile& p) { p.cpuArch = false; }},
      {"legacy8259", [](Profile& p) { p.legacy8259 = false; }},
      {"pcd", [](Profile& p) { p.pcd = false; }},
      {"statusCode", [](Profile& p) { p.statusCode = false; }},
      {"smmBase2", [](Profile& p) { p.smmBase2 = false; }},
      {"smmCommunication", [](Profile& p) { p.smmCommunication = false; }},
      {"smmView", [](Profile& p) { p.smmView = true; }},
      {"pmcVendorId", [](Profile& p) { p.pmcVendorId = 0xFFFF; }},
      {"pmBaseRegister", [](Profile& p) { p.pmBaseRegister = 0x1801; }},
      {"acpiDecodeEnabled", [](Profile& p) { p.acpiDecodeEnabled = true; }},
      {"lpcAcpiBase", [](Profile& p) { p.lpcAcpiBase = 0x1800; }},
      {"irq0Vector", [](Profile& p) { p.irq0Vector = 0x50; }},
      {"pmTimerStart", [](Profile& p) { p.pmTimerStart = 1; }},
      {"port81", [](Profile& p) { p.port81 = 0xF5; }},
      {"mmcfgPcdSize", [](Profile& p) { p.mmcfgPcdSize = 144; }},
      {"mmcfgPcdContents", [](Profile& p) { p.mmcfgPcdContents = {0}; }},
      {"s3PrivateDataPtr", [](Profile& p) { p.s3PrivateDataPtr = 1; }},
      {"s3PrivateSmmDataPtr", [](Profile& p) { p.s3PrivateSmmDataPtr = 1; }},
      {"publishedTscFrequency", [](Profile& p) { p.publishedTscFrequency = 0; }},
      {"machine.tscHz", [](Profile& p) { p.machine.tscHz = 1; }},
      {"machine.ecamBase", [](Profile& p) { p.machine.ecamBase = 0xE0000000; }},
      {"machine.pmTimerBits", [](Profile& p) { p.machine.pmTimerBits = 32; }},
      {"machine.costs.portAccess", [](Profile& p) { p.machine.costs.portAccess = 1; }},
      {"machine.costs.mmioAccess", [](Profile& p) { p.machine.costs.mmioAccess = 1; }},
      {"machine.costs.serviceCall", [](Profile& p) { p.machine.costs.serviceCall = 1; }},
      {"machine.costs.pause", [](Profile& p) { p.machine.costs.pause = 1; }},
      {"machine.costs.tscRead", [](Profile& p) { p.machine.costs.tscRead = 1; }},
      {"machine.costs.instruction", [](Profile& p) { p.machine.costs.instruction = 1; }},
      {"machine.memory.highRamBase", [](Profile& p) { p.machine.memory.highRamBase = 0x200000000; }},
      {"machine.memory.highRamSize", [](Profile& p) { p.machine.memory.highRamSize = 0; }},
      {"machine.memory.regions",
       [](Profile& p) {
         // The whole list is replaced, and the expected name is that of the list: regions are
         // reported as one field, without an index or a member.
         p.machine.memory.regions = {{0, 0x1000, RegionKind::kRam, "low"}};
       }},
      {"machine.interruptions.kind", [](Profile& p) { p.machine.interruptions.kind = InterruptionPlan::Kind::kList; }},
      {"machine.interruptions.length", [](Profile& p) { p.machine.interruptions.length = 1; }},
      {"machine.interruptions.period", [](Profile& p) { p.machine.interruptions.period = 1; }},
      {"machine.interruptions.first", [](Profile& p) { p.machine.interruptions.first = 1; }},
      {"machine.interruptions.seed", [](Profile& p) { p.machine.interruptions.seed = 1; }},
      {"machine.interruptions.windows",
       [](Profile& p) {
         // One window is enough to differ from the default list; like the regions, the windows are
         // reported under a single name.
         p.machine.interruptions.windows = {{1, 1}};
       }},
  };
  for (const auto& c : cases) {
    // A fresh default profile for each row keeps the changes from adding up, so exactly one name
    // can be expected.
    Profile changed;
    c.change(changed);
    // Comparing the joined text with a single name checks two things at once: the changed field is
    // noticed, and no unchanged field is reported beside it.
    EXPECT_EQ(Joined(ProfileDifferences(Profile{}, changed)), c.field);
  }
  // A region that differs only in its name's text, not its pointer, is the same region.
  Profile a, b;
  // A std::string holds its own characters, so copy.c_str() has the same text as the literal "low"
  // at a different address. A comparison by pointer would call the two regions different. The
  // string has to outlive the use of b below.
  std::string copy = "low";
  a.machine.memory.regions = {{0, 0x1000, RegionKind::kRam, "low"}};
  b.machine.memory.regions = {{0, 0x1000, RegionKind::kRam, copy.c_str()}};
  EXPECT_TRUE(ProfileDifferences(a, b).empty());
  // The counterpart of the check above: with base, size and name still equal, a different kind
  // alone must make the lists differ.
  b.machine.memory.regions[0].kind = RegionKind::kRom;
  EXPECT_EQ(Joined(ProfileDifferences(a, b)), "machine.memory.regions");
}

// ---- writing and reading back -----------------------------------------------------------

// A platform unlike the default in every key of the file.
Profile EverythingChanged() {
  // AReaderThatForgetsAnyOneKeyIsCaught relies on these values. A key left at its default would
  // read back unchanged even when the reader skips it, so a new key of the file has to be set here
  // to something else. The values must also pass the reader's own checks, or the round trip ends
  // in an error.
  Profile p;
  p.name = "every-key";
  p.cpuArch = p.legacy8259 = p.pcd = p.statusCode = p.smmBase2 = p.smmCommunication = false;
  p.smmView = true;
  p.pmcVendorId = 0x1022;
  p.pmBaseRegister = 0x0801;
  p.acpiDecodeEnabled = true;
  p.lpcAcpiBase = 0x1800;
  p.irq0Vector = 0x50;
  p.port81 = 0xF5;
  // 32 bits are needed for the start value on the next line: 0xFFE4B0B4 does not fit the 24 bits
  // of the narrower timer, and the reader refuses a start value wider than the timer.
  p.machine.pmTimerBits = 32;
  p.pmTimerStart = 0xFFE4B0B4;
  // The buffer must hold the table set on the next line. A table is a 16-byte header and 16 bytes
  // for each segment, so two segments take 48 bytes, well within 512.
  p.mmcfgPcdSize = 512;
  p.mmcfgPcdContents = MmcfgTable(0xC0000000, 2);
  p.s3PrivateDataPtr = 0xFFFFFFFFFFFFFFF0ULL;  // above TOML's integers: written as a string
  p.s3PrivateSmmDataPtr = 0x7F000000;
  p.hobList = false;
  p.variableServices = false;
  p.debugMessageConfig = std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0xFF};
  p.levelHob = 0x80000040u;
  p.levelHobLength = 28;
  p.publishedTscFrequency = 2'400'000'000ULL;
  p.machine.tscHz = 2'500'000'000ULL;
  // The reader takes ECAM bases in steps of 256 MiB and not 0; 0xC0000000 is 12 times 0x10000000.
  p.machine.ecamBase = 0xC0000000;
  // Costs are in picoseconds, filled in the order the struct declares them. They stay below the 1
  // ms (1'000'000'000) that a step may cost, and they differ from one another, so two costs
  // swapped by the writer or the reader would show. The 7 checks that a cost of a few picoseconds
  // is not rounded away in the time text.
  p.machine.costs = {2'000'000, 150'000, 500'000, 7, 20'000, 1'500};
  p.machine.memory.highRamBase = 0x200000000;
  p.machine.memory.highRamSize = 8ULL << 30;
  // Regions must be sorted and disjoint to read back. The legacy region ends exactly at 0xA0000,
  // the highest end allowed for that kind, and the flash ends exactly at 4 GiB (0xFF000000 +
  // 0x1000000). The quotes in the first name make the writer escape text inside an array entry as
  // well.
  p.machine.memory.regions = {{0, 0xA0000, RegionKind::kLegacy, "low \"legacy\" RAM"},
                              {0x100000, 0x7FF00000, RegionKind::kRam, "RAM"},
                              {0xFF000000, 0x1000000, RegionKind::kRom, "flash"}};
  // The list kind needs at least one window, given below. Length, period, first and seed are set
  // too, although windows are listed, because the file carries these keys whatever the kind and
  // each must survive the round trip.
  p.machine.interruptions.kind = InterruptionPlan::Kind::kList;
  p.machine.interruptions.length = 100'000'000;
  p.machine.interruptions.period = 1'000'000'000;
  p.machine.interruptions.first = 5'000'000'000;
  p.machine.interruptions.seed = 42;
  // Pairs of start and length in picoseconds: 21 ms for 250 us, then 40 ms for 1 ns. The first
  // ends at 21.25 ms, before the second starts, as the reader demands.
  p.machine.interruptions.windows = {{21'000'000'000, 250'000'000}, {40'000'000'000, 1'000}};
  return p;
}

// Collects the built-in platforms and a few made for the writer's special cases, then sends each
// through PlatformText, ParsePlatformText and PlatformText again. Comparing profiles finds lost or
// altered values; comparing the two texts finds a layout that changes when a file is read and
// dumped once more.
TEST(PlatformRoundTrip, WrittenTextReadsBackToTheSameProfileAndText) {
  std::vector<std::pair<Profile, std::string>> platforms;
  for (const auto& named : cli::BuiltInProfiles()) platforms.emplace_back(named.profile, named.description);
  platforms.emplace_back(EverythingChanged(), "every key changed, a \"quoted\" word\tand a tab");
  // MMCFG bytes that are no table of segments are written as raw bytes.
  Profile raw;
  // Five bytes that begin with the same four letters as a real table but are too short for its
  // 16-byte header, so the writer cannot express them as segments.
  raw.mmcfgPcdContents = {0x4D, 0x43, 0x46, 0x47, 0xFF};
  platforms.emplace_back(raw, "");
  // The round trip alone would pass whichever key carried the bytes, so the raw form is looked for
  // in the text itself.
  EXPECT_NE(PlatformText(raw, "").find("mmcfg-contents = \"4D 43 46 47 FF\""), std::string::npos);
  // The first value TOML's integers cannot hold, and the characters a string must escape.
  Profile edges;
  // This is 2 to the power of 63, one above the largest signed 64-bit integer. The next line sets
  // that largest integer, so the pair lies on both sides of the point where the writer has to
  // change from an integer to a string.
  edges.s3PrivateDataPtr = 0x8000000000000000ULL;
  edges.s3PrivateSmmDataPtr = 0x7FFFFFFFFFFFFFFFULL;
  platforms.emplace_back(edges, "a back\\slash, a \x7F delete and a \x01");
  for (const auto& [profile, description] : platforms) {
    SCOPED_TRACE(profile.name);
    const std::string text = PlatformText(profile, description);
    // "unnamed" is the name the reader falls back on. If the writer left the name out, the profile
    // would come back as "unnamed" and the comparison below would report it.
    const PlatformRead read = ParsePlatformText(text, "dump.toml", "unnamed");
    ASSERT_TRUE(read.platform) << read.error << "\n" << text;
    EXPECT_EQ(Joined(ProfileDifferences(read.platform->profile, profile)), "(none)");
    EXPECT_EQ(read.platform->description, description);
    // Writes the profile that was read, not the original, so this also shows that a dump of a dump
    // is the same text byte for byte.
    EXPECT_EQ(PlatformText(read.platform->profile, read.platform->description), text);
  }
}

// The keys of a written file, full names, from its "[table]" and "key = " lines.
std::vector<std::string> WrittenKeys(const std::string& text) {
  // A small scanner for the writer's own layout, not for TOML in general: tables and keys start in
  // the first column, array entries are indented, and a closing bracket stands first on its line.
  // The text must end in a newline, because the next start is taken from the newline found. If the
  // writer's layout changes, this must follow.
  std::vector<std::string> keys;
  std::string table;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Skips blank lines, comments, indented array entries and the "]" that closes an array. Keys
    // inside entries, such as the base of a region, are therefore not collected; the array counts
    // as one key.
    if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == ']') continue;
    if (line[0] == '[') {
      // For "[pcd]" the bracket is found at 4, so three characters from position 1 give "pcd". It
      // holds for the keys that follow, until the next table line.
      table = line.substr(1, line.find(']') - 1);
      continue;
    }
    // The key ends at the first space: "irq0-vector = 0x50" under [chipset] becomes
    // "chipset.irq0-vector", the full form the reader uses in its errors. Keys before the first
    // table have no prefix, and the two header keys are left out because they describe the file
    // and not the platform.
    const std::string key = line.substr(0, line.find(' '));
    if (key != "format" && key != "version") keys.push_back(table.empty() ? key : table + "." + key);
  }
  return keys;
}

// A reader that drops any one key is caught by the round trip: every key of the file counts.
TEST(PlatformRoundTrip, AReaderThatForgetsAnyOneKeyIsCaught) {
  // Declared before the first mutant is set, so the reader is restored however the test ends.
  MutantReset reset;
  const Profile profile = EverythingChanged();
  const std::string text = PlatformText(profile, "described");
  const std::vector<std::string> keys = WrittenKeys(text);
  // Guards the loop below: if the scanner found few keys or none, the loop would pass without
  // having tested much.
  ASSERT_GE(keys.size(), 40u) << text;
  for (const std::string& key : keys) {
    // The first member names the key to skip, the second tells whether unknown keys are accepted.
    // Each pass replaces the mutant of the pass before, so one key at a time is forgotten.
    SetPlatformReaderMutantForTest({key, false});
    const PlatformRead read = ParsePlatformText(text, "dump.toml", "unnamed");
    // A forgotten key may show in three ways: the reader refuses the file, the profile differs, or
    // the description differs. Forgetting the name, for instance, gives "unnamed" in place of
    // "every-key". The test for a missing platform has to come first, as the other two look inside
    // it.
    const bool caught = !read.platform || !ProfileDifferences(read.platform->profile, profile).empty() ||
                        read.platform->description != "described";
    EXPECT_TRUE(caught) << "forgetting " << key << " went unnoticed";
  }
  // The control: with the mutant cleared, the same text must read back without a difference.
  // Otherwise the catches above could come from a broken text and not from the forgotten key.
  SetPlatformReaderMutantForTest({});
  const PlatformRead read = ParsePlatformText(text, "dump.toml", "unnamed");
  ASSERT_TRUE(read.platform) << read.error;
  EXPECT_TRUE(ProfileDifferences(read.platform->profile, profile).empty());
}

// A 64-bit value above TOML's signed integers, hexadecimal in a string, and a file that says
// only what differs; the limits themselves are values (a step of 1 ms, an IRQ0 vector of 0xF8,
// legacy RAM up to 0xA0000, RAM above 4 GiB from 4 GiB).
TEST(PlatformRead, ShortFilesAndWideValues) {
  // The file sets a handful of keys and has no name, so the name comes from the last argument. The
  // second region starts at 0x9F000 and is 0x1000 long, so it ends exactly at 0xA0000 and is still
  // accepted as legacy RAM.
  const PlatformRead read = ParsePlatformText(
      "format = \"vantrel-platform\"\nversion = 1\n[pcd]\ns3-private-data-ptr = \"0xFFFFFFFFFFFFFFFF\"\n"
      "[chipset]\nirq0-vector = 0xF8\n[machine.costs]\nport-access = \"1ms\"\n"
      "[machine.memory]\nhigh-ram-base = 0x100000000\nregions = [{ base = 0, size = 0x1000, kind = \"ram\", name = "
      "\"page\" },\n  { base = 0x9F000, size = 0x1000, kind = \"legacy\", name = \"top\" }]\n",
      "board.toml", "board");
  ASSERT_TRUE(read.platform) << read.error;
  // Starts from the defaults and sets just what the file says. A key that is absent must leave its
  // default alone, and a reader that cleared such fields would be reported here.
  Profile expected;
  expected.name = "board";
  expected.s3PrivateDataPtr = ~0ULL;
  expected.irq0Vector = 0xF8;
  // "1ms" in the file is 1'000'000'000 picoseconds in the profile.
  expected.machine.costs.portAccess = 1'000'000'000;
  expected.machine.memory.highRamBase = 0x100000000;
  expected.machine.memory.regions = {{0, 0x1000, RegionKind::kRam, "page"},
                                     {0x9F000, 0x1000, RegionKind::kLegacy, "top"}};
  EXPECT_EQ(Joined(ProfileDifferences(read.platform->profile, expected)), "(none)");
}

// A table of segments is the bytes the driver reads: header, valid-segment map by segment
// group, one entry per segment; and a table of segments is written back as segments.
TEST(PlatformRead, MmcfgSegmentsAreTheTableBytes) {
  // Both entries give a base alone, so the segment and bus numbers are filled in by the reader.
  // The result must be the same bytes that MmcfgTable builds for two segments.
  const PlatformRead two =
      ParsePlatformText(kHeaderText + "[pcd]\nmmcfg-segments = [{ base = 0xC0000000 }, { base = 0 }]\n", "b.toml", "b");
  ASSERT_TRUE(two.platform) << two.error;
  EXPECT_EQ(two.platform->profile.mmcfgPcdContents, MmcfgTable(0xC0000000, 2));
  // All four keys are given, with values that cannot pass for defaults, and the base uses both its
  // upper and lower 32 bits so that a truncated address would show.
  const PlatformRead one = ParsePlatformText(
      kHeaderText + "[pcd]\nmmcfg-segments = [{ base = 0x1122334450000000, segment = 3, start-bus = 1, end-bus = 7 }]\n",
      "b.toml", "b");
  ASSERT_TRUE(one.platform) << one.error;
  // Written out by hand so that the check does not lean on MmcfgTable. The length is 32: a 16-byte
  // header and one 16-byte entry. Segment group 3 sets bit 3 of the map, 1 << 3 = 0x08. The base
  // 0x1122334450000000 is stored lowest byte first, so it begins 00 00 00 50 and ends 22 11.
  const std::vector<std::uint8_t> expected = {
      'M', 'C', 'F', 'G', 32, 0, 0, 0, 1, 1, 0x08, 0x00, 0, 0, 0, 0,                      // header, map bit 3
      0x00, 0x00, 0x00, 0x50, 0x44, 0x33, 0x22, 0x11, 3, 0, 1, 7, 0, 0, 0, 0};  // base, segment, buses
  EXPECT_EQ(one.platform->profile.mmcfgPcdContents, expected);
  const std::string text = PlatformText(one.platform->profile, "");
  EXPECT_NE(text.find("mmcfg-segments = [\n  { base = 0x1122334450000000, segment = 3, start-bus = 1, end-bus = 7 },\n]"),
            std::string::npos)
      << text;
  // The segment number was not in the file that was read, yet it is in the dump: the writer spells
  // out the values the reader filled in.
  EXPECT_NE(PlatformText(two.platform->profile, "").find("mmcfg-segments = [\n  { base = 0xC0000000, segment = 0"),
            std::string::npos);
}

// Characters toml++ 3.3 cannot tell from whitespace without undefined behaviour (U+00A1-U+0499,
// U+2C5E-U+3057, U+FB26-U+FEFE) read as any other, in strings, keys, comments and errors alike.
TEST(PlatformRead, AccentsAndMicroSignsReadAsWritten) {
  const std::string text = kHeaderText +
                           "name = \"caf\u00e9 \u0179\u3001\ufebf\u3000\"  # 250 \u00b5s\n"
                           "description = \"\"\"a \\\n  \u0179b \\\n \ufebf\"\"\"\n";
  const PlatformRead read = ParsePlatformText(text, "board.toml", "board");
  ASSERT_TRUE(read.platform) << read.error;
  EXPECT_EQ(read.platform->profile.name, "caf\u00e9 \u0179\u3001\ufebf\u3000");
  EXPECT_EQ(read.platform->description, "a \u0179b \ufebf");
  // The column counts characters: x, space, =, space and 1 are the first five, so the unexpected
  // letter is at column 6. The message must show the letter itself, not a character used in its
  // place while parsing.
  EXPECT_EQ(ParsePlatformText(kHeaderText + "x = 1\u0179\n", "board.toml", "board").error,
            "board.toml:3: syntax: Error while parsing decimal integer: expected digit, saw '\u0179' (column 6)");
  EXPECT_EQ(ParsePlatformText(kHeaderText + "\"\u00e9\" = 1\n", "board.toml", "board").error,
            "board.toml:3: \u00e9: unknown key");
  // A private-use character is refused even in a comment, where it could not affect any value.
  EXPECT_EQ(ParsePlatformText(kHeaderText + "# \U000F0001\n", "board.toml", "board").error,
            "board.toml:3: syntax: the private-use character U+F0001 is not read in these files");
}

// Written as an escape, a private-use character the reader carries others in would come back
// as the character it carries: refused as the character itself is, and only in basic strings,
// where escapes are.
TEST(PlatformRead, EscapedPrivateUseCharactersAreRefusedToo) {
  // The ending "escaped or not" sets this message apart from the one for the bare character in the
  // test above.
  const std::string refused = "syntax: the private-use character U+F0001 is not read in these files, escaped or not";
  const struct {
    std::string text;   // after the header
    std::string error;  // empty: read, with the name below
    std::string name;
  } cases[] = {
      {R"(name = "x\U000F0001")" "\n", "board.toml:3: " + refused, ""},
      {"\n" R"("\U000f0001" = 1)" "\n", "board.toml:4: " + refused, ""},
      {"name = \"\"\"a\n\\\n b\\U000F0001\"\"\"\n", "board.toml:5: " + refused, ""},
      {R"(name = "\U000F23D8")" "\n",
       "board.toml:3: syntax: the private-use character U+F23D8 is not read in these files, escaped or not", ""},
      {R"(name = "x\\U000F0001")" "\n", "", R"(x\U000F0001)"},  // an escaped backslash, then text
      {R"(name = 'x\U000F0001')" "\n", "", R"(x\U000F0001)"},   // literal strings
      {R"(name = '''x''\U000F0001''')" "\n", "", R"(x''\U000F0001)"},
      {R"(name = "x" # "\U000F0001)" "\n", "", "x"},            // a comment
      {R"(name = "\U000F03F9\U000F1FFF\u00A2")" "\n", "", "\U000F03F9\U000F1FFF\u00A2"},  // beside the carriers
  };
  for (const auto& c : cases) {
    const PlatformRead read = ParsePlatformText(kHeaderText + c.text, "board.toml", "board");
    EXPECT_EQ(read.error, c.error) << c.text;
    // The name is compared just for rows that should be read, and after a check that there is a
    // platform, so a wrongly refused row fails on its error text instead of crashing the test.
    if (c.error.empty() && read.platform) EXPECT_EQ(read.platform->profile.name, c.name) << c.text;
  }
}

// A file's name is the platform's name when the file has none, and a dump must read back:
// bytes of a file name that are no UTF-8 (or characters these files refuse) become U+FFFD.
TEST(PlatformRead, AFileNameThatIsNoUtf8NamesAPlatformThatReadsBack) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vantrel-platform-name-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Invalid bytes are replaced one by one: the overlong form and the surrogate are three bytes
  // each and give three U+FFFD each, with the "-" between them kept. Valid text beside a bad byte
  // stays, as the second row shows, and a private-use character is replaced although its encoding
  // is valid.
  const struct {
    std::string stem;
    std::string name;
  } cases[] = {
      {"caf\xE9", "caf\uFFFD"},
      {"\xC3\xA9t\xC3", "\u00E9t\uFFFD"},
      {"\xE0\x80\xAF-\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD-\uFFFD\uFFFD\uFFFD"},  // overlong, surrogate
      {"pu\U000F0001", "pu\uFFFD"},
      {"\u00B5s \u3000", "\u00B5s \u3000"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string(dir) + "/" + c.stem + ".toml";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    // The file holds just the header, with no name key, so the name can come from nowhere but the
    // file name without its ".toml".
    std::fputs(kHeaderText.c_str(), file);
    std::fclose(file);
    const PlatformRead read = ReadPlatformFile(path);
    // Removed before the checks that can end the test, so a failed row leaves no file behind. The
    // rmdir after the loop also needs the directory empty.
    std::remove(path.c_str());
    ASSERT_TRUE(read.platform) << read.error;
    EXPECT_EQ(read.platform->profile.name, c.name);
    // "dump" differs from the names in the table, so a name lost in writing would show up below as
    // the fallback.
    const PlatformRead again = ParsePlatformText(PlatformText(read.platform->profile, ""), "dump.toml", "dump");
    ASSERT_TRUE(again.platform) << again.error;
    EXPECT_EQ(again.platform->profile.name, c.name);
  }
  rmdir(dir);
}

// ---- bad files ------------------------------------------------------------------------------

struct BadFile {
  // A label for failure messages, with one exception: the text "syntax error" also tells Matches
  // to accept any wording in place of "...". Renaming those rows would change how they are
  // compared.
  const char* what;
  std::string text;   // after the header lines (1 and 2)
  std::string error;  // the whole message, "board.toml:LINE: KEY: ..."
};

const std::string kHeader = "format = \"vantrel-platform\"\nversion = 1\n";

std::vector<BadFile> BadFiles() {
  return {
      {"unknown key", "colour = \"blue\"\n", "board.toml:3: colour: unknown key"},
      {"unknown key in a table", "[chipset]\npm-base = 0x500\n", "board.toml:4: chipset.pm-base: unknown key"},
      {"unknown table", "[chipsets]\nirq0-vector = 0x50\n", "board.toml:3: chipsets: unknown key"},
      {"unknown key in a region",
       "[machine.memory]\nregions = [\n { base = 0, size = 1, kind = \"ram\", name = \"a\", colour = 1 },\n]\n",
       "board.toml:5: machine.memory.regions[0].colour: unknown key"},
      {"wrong type", "[chipset]\nirq0-vector = \"0x50\"\n",
       "board.toml:4: chipset.irq0-vector: expected an integer, found a string"},
      {"wrong type, boolean", "[protocols]\npcd = 1\n",
       "board.toml:4: protocols.pcd: expected true or false, found an integer"},
      {"table expected", "machine = 3\n", "board.toml:3: machine: expected a table, found an integer"},
      {"out of range", "[chipset]\n\npm-base-register = 0x1FFFF\n",
       "board.toml:5: chipset.pm-base-register: 0x1FFFF does not fit 16 bits"},
      {"negative", "[chipset]\nport81 = -1\n", "board.toml:4: chipset.port81: -1 is negative"},
      {"PM timer start beyond 24 bits", "[chipset]\npm-timer-start = 0x1000000\n",
       "board.toml:4: chipset.pm-timer-start: 0x1000000 does not fit 24 bits"},
      {"PM timer width", "[machine]\npm-timer-bits = 16\n",
       "board.toml:4: machine.pm-timer-bits: 16: the PM timer has 24 or 32 bits"},
      {"ECAM not aligned", "[machine]\necam-base = 0x80001000\n",
       "board.toml:4: machine.ecam-base: 0x80001000 is not a multiple of 256 MiB (0x10000000)"},
      {"ECAM at 0", "[machine]\necam-base = 0\n", "board.toml:4: machine.ecam-base: 0x0: the ECAM window cannot start at 0"},
      {"TSC of 0 Hz", "[machine]\ntsc-frequency = 0\n", "board.toml:4: machine.tsc-frequency: a TSC of 0 Hz"},
      {"bad 64-bit string", "[pcd]\ns3-private-data-ptr = \"0xFFFFFFFFFFFFFFFFF\"\n",
       "board.toml:4: pcd.s3-private-data-ptr: \"0xFFFFFFFFFFFFFFFFF\" is no 64-bit value (a string holds one as "
       "hexadecimal digits, \"0xFFFFFFFFFFFFFFFF\")"},
      {"bad time text", "[machine.costs]\nport-access = \"1 parsec\"\n",
       "board.toml:4: machine.costs.port-access: \"1 parsec\" is no time (a number and s, ms, us, ns or ps, e.g. "
       "\"21ms\"; at most 10 days)"},
      {"time as a number", "[machine.costs]\nport-access = 1000\n",
       "board.toml:4: machine.costs.port-access: expected a time as a string such as \"21ms\", found an integer"},
      {"optional value true", "[firmware]\nlevel-hob = true\n",
       "board.toml:4: firmware.level-hob: true is no value: give the value, or false for none"},
      {"odd hex digits", "[firmware]\ndebug-message-config = \"02 0\"\n",
       "board.toml:4: firmware.debug-message-config: the digit at character 4 has no partner (bytes are pairs of "
       "digits, \"02 00 1F\")"},
      {"no hex digit", "[firmware]\ndebug-message-config = \"02 0g\"\n",
       "board.toml:4: firmware.debug-message-config: 'g' at character 5 is no hexadecimal digit (bytes are pairs of "
       "digits, \"02 00 1F\")"},
      {"MMCFG table larger than its buffer",
       "[pcd]\nmmcfg-buffer-size = 16\nmmcfg-segments = [{ base = 0xE0000000 }]\n",
       "board.toml:5: pcd.mmcfg-segments: the MMCFG table's 32 bytes do not fit the 16-byte buffer "
       "(pcd.mmcfg-buffer-size)"},
      {"MMCFG table twice", "[pcd]\nmmcfg-contents = \"\"\nmmcfg-segments = [{ base = 0xE0000000 }]\n",
       "board.toml:5: pcd.mmcfg-segments: give the MMCFG table either as mmcfg-contents or as mmcfg-segments, not "
       "both"},
      {"a line break in a quoted value", "[machine.interruptions]\nkind = \"fixed\\nrate\"\n",
       "board.toml:4: machine.interruptions.kind: \"fixed\\nrate\" is not one of \"none\", \"fixed\", \"random\", "
       "\"list\""},
      {"overlapping regions",
       "[machine.memory]\nregions = [\n { base = 0, size = 0x2000, kind = \"ram\", name = \"a\" },\n"
       " { base = 0x1000, size = 0x1000, kind = \"rom\", name = \"b\" },\n]\n",
       "board.toml:6: machine.memory.regions[1].base: 0x1000 overlaps or comes before machine.memory.regions[0] (0x0, "
       "0x2000 bytes): regions are sorted by base and disjoint"},
      {"region without a name", "[machine.memory]\nregions = [{ base = 0, size = 1, kind = \"ram\" }]\n",
       "board.toml:4: machine.memory.regions[0]: a region needs base, size, kind and name; name is missing"},
      {"region kind", "[machine.memory]\nregions = [{ base = 0, size = 1, kind = \"flash\", name = \"f\" }]\n",
       "board.toml:4: machine.memory.regions[0].kind: \"flash\" is not one of \"ram\", \"legacy\", \"rom\", \"mmio\", "
       "\"hole\""},
      {"interruption kind", "[machine.interruptions]\nkind = \"sometimes\"\n",
       "board.toml:4: machine.interruptions.kind: \"sometimes\" is not one of \"none\", \"fixed\", \"random\", "
       "\"list\""},
      {"fixed pattern without a gap", "[machine.interruptions]\nkind = \"fixed\"\nlength = \"1ms\"\nperiod = \"1ms\"\n",
       "board.toml:6: machine.interruptions.period: a fixed pattern needs a length above 0 and a period longer than it "
       "(length 1ms, period 1ms)"},
      {"a list without windows", "[machine.interruptions]\nkind = \"list\"\n",
       "board.toml:3: machine.interruptions: listed interruptions: the list has no window"},
      {"overlapping windows",
       "[machine.interruptions]\nkind = \"list\"\nwindows = [\n { start = \"10ms\", length = \"2ms\" },\n"
       " { start = \"11ms\", length = \"1ms\" },\n]\n",
       "board.toml:7: machine.interruptions.windows[1].start: 11ms is before the end of "
       "machine.interruptions.windows[0] "
       "(12ms): windows are sorted and disjoint"},
      {"an empty name", "name = \"\"\n", "board.toml:3: name: an empty name"},
      {"region of no bytes", "[machine.memory]\nregions = [{ base = 0, size = 0, kind = \"ram\", name = \"a\" }]\n",
       "board.toml:4: machine.memory.regions[0].size: a region of 0 bytes"},
      {"region with an empty name", "[machine.memory]\nregions = [{ base = 0, size = 1, kind = \"ram\", name = \"\" }]\n",
       "board.toml:4: machine.memory.regions[0].name: a region needs a name"},
      {"region past the top",
       "[machine.memory]\nregions = [{ base = \"0xFFFFFFFFFFFFF000\", size = 0x1001, kind = \"ram\", name = \"a\" }]\n",
       "board.toml:4: machine.memory.regions[0].size: the region runs past the end of the address space"},
      {"regions overlapping by one byte",
       "[machine.memory]\nregions = [\n { base = 0, size = 0x1001, kind = \"ram\", name = \"a\" },\n"
       " { base = 0x1000, size = 0x1000, kind = \"rom\", name = \"b\" },\n]\n",
       "board.toml:6: machine.memory.regions[1].base: 0x1000 overlaps or comes before machine.memory.regions[0] (0x0, "
       "0x1001 bytes): regions are sorted by base and disjoint"},
      {"RAM above 4 GiB past the top", "[machine.memory]\nhigh-ram-base = 0x100000000\nhigh-ram-size = \"0xFFFFFFFF00000001\"\n",
       "board.toml:5: machine.memory.high-ram-size: the RAM above 4 GiB would run past the end of the address space"},
      {"variable of 4097 bytes", "[firmware]\ndebug-message-config = \"" + std::string(4097 * 2, '0') + "\"\n",
       "board.toml:4: firmware.debug-message-config: 4097 bytes, more than 4096"},
      {"MMCFG buffer above 64 KiB", "[pcd]\nmmcfg-buffer-size = 65537\n",
       "board.toml:4: pcd.mmcfg-buffer-size: 65537 bytes, more than 65536"},
      {"MMCFG table one byte larger than its buffer",
       "[pcd]\nmmcfg-buffer-size = 31\nmmcfg-segments = [{ base = 0xE0000000 }]\n",
       "board.toml:5: pcd.mmcfg-segments: the MMCFG table's 32 bytes do not fit the 31-byte buffer "
       "(pcd.mmcfg-buffer-size)"},
      {"MMCFG segment group 16", "[pcd]\nmmcfg-segments = [{ base = 0xE0000000, segment = 16 }]\n",
       "board.toml:4: pcd.mmcfg-segments[0].segment: segment groups are 0 to 15"},
      {"17 MMCFG segments", "[pcd]\nmmcfg-segments = [" + [] {
         std::string list;
         // One entry more than the 16 a table may have. The comma left after the last entry is
         // allowed in a TOML array, so the row fails on the count and not on syntax.
         for (int i = 0; i < 17; ++i) list += "{ base = 0 }, ";
         return list;
       }() + "]\n",
       "board.toml:4: pcd.mmcfg-segments: 17 segments: a table has 1 to 16"},
      {"window of no time", "[machine.interruptions]\nkind = \"list\"\nwindows = [{ start = \"1ms\", length = \"0s\" }]\n",
       "board.toml:5: machine.interruptions.windows[0].length: a window of no time"},
      {"windows overlapping by a picosecond",
       "[machine.interruptions]\nkind = \"list\"\nwindows = [\n { start = \"10ms\", length = \"2ms\" },\n"
       " { start = \"11999999999ps\", length = \"1ms\" },\n]\n",
       "board.toml:7: machine.interruptions.windows[1].start: 11999999999ps is before the end of "
       "machine.interruptions.windows[0] (12ms): windows are sorted and disjoint"},
      // The 8259 keeps bits 7-3 of its vector base: 0x6C would silently be 0x68.
      {"an IRQ0 vector the 8259 cannot give", "[chipset]\nirq0-vector = 0x6C\n",
       "board.toml:4: chipset.irq0-vector: 0x6C is not a multiple of 8 (the 8259 keeps bits 7-3 of its vector "
       "base; bits 2-0 are the IRQ)"},
      // Costs that would carry the 64-bit picosecond clock (213 days) past its end in a boot.
      {"a step costing more than 1 ms", "[machine.costs]\nservice-call = \"1000001ns\"\n",
       "board.toml:4: machine.costs.service-call: 1000001ns is more than a step may cost (1ms)"},
      {"a port access of 10 days", "[machine.costs]\nport-access = \"864000s\"\n",
       "board.toml:4: machine.costs.port-access: 864000s is more than a step may cost (1ms)"},
      // The machine keeps legacy RAM only below 640 KiB; beyond it a legacy region would read
      // zeros and drop writes.
      {"legacy RAM above 640 KiB",
       "[machine.memory]\nregions = [{ base = 0x100000, size = 0x1000, kind = \"legacy\", name = \"a\" }]\n",
       "board.toml:4: machine.memory.regions[0].kind: legacy RAM is the low 640 KiB: 0x100000-0x100FFF is not "
       "below 0xA0000"},
      {"legacy RAM across 640 KiB",
       "[machine.memory]\nregions = [{ base = 0x9F000, size = 0x1001, kind = \"legacy\", name = \"a\" }]\n",
       "board.toml:4: machine.memory.regions[0].kind: legacy RAM is the low 640 KiB: 0x9F000-0xA0000 is not below "
       "0xA0000"},
      // Below 4 GiB the default map's own regions lie: the RAM would overlap them.
      {"RAM above 4 GiB below 4 GiB", "[machine.memory]\nhigh-ram-base = 0xFED00000\n",
       "board.toml:4: machine.memory.high-ram-base: 0xFED00000 is below 4 GiB (the default map's regions are "
       "there): the RAM above 4 GiB starts at 0x100000000 or higher"},
      {"syntax error", "[chipset\nirq0-vector = 0x50\n", "board.toml:3: syntax: ...(column 9)"},
      // toml++ meets one of its own assertions here: the reader must still give its error.
      {"syntax error", "[=chipset]\n", "board.toml:3: syntax: ...(column 2)"},
      // Refused before toml++ sees it: its decoder could make a character it mishandles of it.
      {"malformed UTF-8", "\n# \xC0\xAF overlong\n", "board.toml:4: syntax: malformed UTF-8 (a TOML file is UTF-8 text)"},
  };
}

// The message is the row's; in a syntax error toml++'s own words stand for the "...".
bool Matches(const std::string& error, const BadFile& c) {
  const std::size_t gap = c.error.find("...");
  // Both conditions are needed for the loose comparison. Any other row must match to the last
  // character, even if its message happened to contain three dots.
  if (std::string(c.what) != "syntax error" || gap == std::string::npos) return error == c.error;
  // For "board.toml:3: syntax: ...(column 9)" the part before is "board.toml:3: syntax: " and the
  // part after is "(column 9)", so file, line and column stay fixed.
  const std::string before = c.error.substr(0, gap), after = c.error.substr(gap + 3);
  // The length test comes first for two reasons: it demands at least one character of toml++'s own
  // words between the two parts, and it keeps the subtraction in the last comparison from wrapping
  // on a short or empty error.
  return error.size() > before.size() + after.size() && error.compare(0, before.size(), before) == 0 &&
         error.compare(error.size() - after.size(), after.size(), after) == 0;
}

// Both results are checked for each row: no platform may be returned, and the message must be the
// expected one. Neither check stops the loop, so one run lists all the rows that fail.
TEST(PlatformRead, BadFilesNameTheLineAndTheKey) {
  for (const BadFile& c : BadFiles()) {
    const PlatformRead read = ParsePlatformText(kHeader + c.text, "board.toml", "board");
    EXPECT_FALSE(read.platform) << c.what;
    EXPECT_TRUE(Matches(read.error, c)) << c.what << "\n  got:      " << read.error << "\n  expected: " << c.error;
  }
}

TEST(PlatformRead, TheHeaderSaysWhichFormatAndVersion) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"version = 1\n",
       "board.toml:1: format: missing; a platform file begins with format = \"vantrel-platform\" and version = 1"},
      {"format = \"vantrel-board\"\nversion = 1\n",
       "board.toml:1: format: \"vantrel-board\" is not \"vantrel-platform\""},
      {"format = \"vantrel-platform\"\n", "board.toml:1: version: missing; this vantrel-emu reads version 1"},
      {"format = \"vantrel-platform\"\nversion = 2\n",
       "board.toml:2: version: version 2 is not read by this vantrel-emu (it reads version 1)"},
      {"format = \"vantrel-platform\"\nversion = \"1\"\n",
       "board.toml:2: version: expected an integer, found a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePlatformText(c.text, "board.toml", "board").error, c.error) << c.text;
}

// The table bites: a reader that refuses no unknown key lets exactly the unknown-key rows
// through.
TEST(PlatformRead, AReaderThatAcceptsUnknownKeysFailsTheTable) {
  MutantReset reset;
  // The second member switches off the refusal of unknown keys; no particular key is skipped.
  SetPlatformReaderMutantForTest({"", true});
  for (const BadFile& c : BadFiles()) {
    // "unknown key" has 11 characters. The length is tested first because subtracting 11 from a
    // shorter size would wrap around.
    const bool unknownKeyRow = c.error.size() >= 11 && c.error.substr(c.error.size() - 11) == "unknown key";
    const PlatformRead read = ParsePlatformText(kHeader + c.text, "board.toml", "board");
    // Checks both directions: a row about an unknown key must no longer give its message, and each
    // other row must still give exactly its own. The mutant thus changes this one behaviour, and
    // BadFilesNameTheLineAndTheKey would fail with such a reader.
    EXPECT_EQ(Matches(read.error, c), !unknownKeyRow) << c.what << ": " << read.error;
  }
}

}  // namespace
