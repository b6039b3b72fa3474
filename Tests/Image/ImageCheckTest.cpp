// The image checker: passes the built image, refuses each property broken on purpose.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ImageBytes.h"
#include "PeImageCheck.h"

namespace {

using namespace imagetest;
using vemu::imagecheck::CheckImage;
using vemu::imagecheck::CheckObject;

// Exercises the checker at three levels. The built image's bytes go to CheckImage, first intact
// and then with one header field or byte string damaged per table row, and the failure lines have
// to name what was broken. Small COFF objects assembled in memory go to CheckObject, which judges
// them by section name. Finally the checker program itself is run through a shell, where exit
// status and printed line are the result. Each test reads the image file afresh, so no damage
// carries over from one test to the next.
std::string Joined(const vemu::imagecheck::Report& report) {
  std::string text;
  for (auto& failure : report.failures) {
    text += failure + "\n";
  }
  return text;
}

TEST(ImageCheck, BuiltImageHasEveryProperty) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  auto report = CheckImage(image);
  EXPECT_TRUE(report.ok()) << Joined(report);
  // A report can be ok without saying anything, so this also demands a fact line showing that the
  // debug path was really found and read.
  bool sawPath = false;
  for (auto& fact : report.facts) {
    sawPath = sawPath || fact.find("debug path") != std::string::npos;
  }
  EXPECT_TRUE(sawPath);
}

struct Breakage {
  const char* name;
  // A plain function pointer, so the table's lambdas must not capture. The void return type is
  // also what lets a row use ASSERT_ macros.
  void (*apply)(std::vector<std::uint8_t>&);
  // Matched as a substring of the joined failures, so a row passes only if the report contains the
  // text for its own breakage, whatever else it lists.
  const char* expected;  // a piece of the failure line
};

const Breakage kBreakages[] = {
    {"WrongMachine", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader, 0x014C); }, "machine 0x14C"},
    {"WrongSubsystem", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional + 68, 10); }, "subsystem 10"},
    {"RuntimeDriverSubsystem", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional + 68, 12); }, "subsystem 12"},
    {"NoRelocations", [](auto& b) { Put<std::uint64_t>(b, Locate(b).Directory(5), 0); }, "no base relocations"},
    {"RelocsStripped",
     [](auto& b) {
       // Characteristics sits 18 bytes into the file header and bit 0 is
       // IMAGE_FILE_RELOCS_STRIPPED. OR-ing it in leaves the other flags as built, so nothing else
       // changes.
       auto at = Locate(b).fileHeader + 18;
       Put<std::uint16_t>(b, at, Get<std::uint16_t>(b, at) | 1);
     },
     "relocations stripped"},
    {"ImportDirectory",
     [](auto& b) {
       // A directory entry is an RVA followed by a 4-byte size. Both are filled in, so the entry
       // counts as present whichever half is looked at.
       Put<std::uint32_t>(b, Locate(b).Directory(1), 0x1000);
       Put<std::uint32_t>(b, Locate(b).Directory(1) + 4, 40);
     },
     "import directory present"},
    {"TlsDirectory", [](auto& b) { Put<std::uint32_t>(b, Locate(b).Directory(9) + 4, 40); }, "TLS directory"},
    {"WritableCode",
     [](auto& b) {
       // Section flags are at offset 36 of the 40-byte header, and 0x80000000 is the write flag.
       // Code is already executable, so adding this one bit makes the forbidden pair.
       auto at = Locate(b).Section(FindSection(b, ".text")) + 36;
       Put<std::uint32_t>(b, at, Get<std::uint32_t>(b, at) | 0x80000000u);
     },
     "both writable and executable"},
    {"ExecutableData",
     [](auto& b) {
       // The mirror case: 0x20000000 is the execute flag, added to a section that is already
       // writable.
       auto at = Locate(b).Section(FindSection(b, ".data")) + 36;
       Put<std::uint32_t>(b, at, Get<std::uint32_t>(b, at) | 0x20000000u);
     },
     "both writable and executable"},
    {"StaticConstructorSection",
     [](auto& b) { std::memcpy(b.data() + Locate(b).Section(FindSection(b, ".rdata")), ".CRT\0\0\0\0", 8); },
     "section .CRT present"},
    {"NotNxCompatible",
     [](auto& b) {
       // DllCharacteristics is at offset 70 of the optional header. Clearing bit 0x100 by mask
       // keeps the neighbouring flags, DYNAMIC_BASE among them, so this row cannot fail for that
       // reason.
       auto at = Locate(b).optional + 70;
       Put<std::uint16_t>(b, at, Get<std::uint16_t>(b, at) & ~0x100);
     },
     "NX_COMPAT"},
    {"NotDynamicBase",
     [](auto& b) {
       auto at = Locate(b).optional + 70;
       Put<std::uint16_t>(b, at, Get<std::uint16_t>(b, at) & ~0x40);
     },
     "DYNAMIC_BASE"},
    {"NoDebugDirectory", [](auto& b) { Put<std::uint64_t>(b, Locate(b).Directory(6), 0); }, "no debug directory"},
    {"DebugEntryNotCodeView",
     [](auto& b) {
       auto rva = Get<std::uint32_t>(b, Locate(b).Directory(6));
       auto& rdata = b;  // the debug directory sits in .rdata; find its file offset
       int index = FindSection(rdata, ".rdata");
       auto section = Locate(b).Section(index);
       // RVA to file offset: distance into the section plus the section's raw data pointer. With a
       // directory at RVA 0x3010, a section at 0x3000 and raw data at 0x2400, the result is
       // 0x2410.
       auto offset = rva - Get<std::uint32_t>(b, section + 12) + Get<std::uint32_t>(b, section + 20);
       Put<std::uint32_t>(b, offset + 12, 4);  // IMAGE_DEBUG_TYPE_MISC
     },
     "no CodeView RSDS debug entry"},
    {"DebugPathOtherName",
     [](auto& b) {
       std::string text(b.begin(), b.end());
       auto at = text.find("Vantrel.pdb");
       // On failure this returns from the lambda, not from the test. The image then stays intact
       // and the test fails again because the report is ok.
       ASSERT_NE(at, std::string::npos);
       // Overwrites seven bytes with seven, so the string keeps its length and no offset in the
       // file moves.
       std::memcpy(b.data() + at, "Vantrol", 7);
     },
     "does not end in Vantrel.pdb"},
    {"EntryOutsideCode", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 16, 0x10); }, "entry point RVA 0x10"},
    {"NotPe32Plus", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional, 0x10B); }, "not PE32+"},
    {"NoPeSignature", [](auto& b) { b[Locate(b).fileHeader - 4] = 'X'; }, "no PE signature"},
    {"Truncated", [](auto& b) { b.resize(0x100); }, ""},
};

class ImageCheckRefuses : public ::testing::TestWithParam<Breakage> {};

TEST_P(ImageCheckRefuses, NamesTheMissingProperty) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  GetParam().apply(image);
  auto report = CheckImage(image);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(Joined(report).find(GetParam().expected), std::string::npos) << Joined(report);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ImageCheckRefuses, ::testing::ValuesIn(kBreakages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCheck, OtherPdbNameIsRefusedUnlessAsked) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  // The second argument replaces the PDB name the checker expects. The image itself is untouched,
  // so the name is the one thing that can fail.
  EXPECT_FALSE(CheckImage(image, "Other.pdb").ok());
  // A name that is only a suffix of the file name does not count: "rel.pdb" is not Vantrel's.
  EXPECT_FALSE(CheckImage(image, "rel.pdb").ok());
}

TEST(ImageCheck, GarbageNeverCrashes) {
  std::vector<std::uint8_t> bytes(4096, 0xFF);
  EXPECT_FALSE(CheckImage(bytes).ok());
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Edges of the 4096-byte buffer: 0 puts the PE header on the MZ itself, 60 on the offset field,
  // 4092 leaves room for the 4-byte signature and nothing after it, 4093 runs one byte over, and
  // 0xFFFFFFFF wraps round if 4 is added in 32 bits.
  for (std::uint32_t lfanew : {0u, 60u, 4092u, 4093u, 0xFFFFFFFFu}) {
    Put<std::uint32_t>(bytes, 0x3C, lfanew);
    EXPECT_FALSE(CheckImage(bytes).ok());
  }
  EXPECT_FALSE(CheckImage({}).ok());
}

// A COFF object with one section of the given name (long names through the string table).
std::vector<std::uint8_t> Object(const std::string& sectionName) {
  // A 20-byte file header and one 40-byte section header, zeroed, so the section has no raw data
  // and no flags. The name is all that tells one object from another.
  std::vector<std::uint8_t> bytes(20 + 40, 0);
  Put<std::uint16_t>(bytes, 0, 0x8664);
  Put<std::uint16_t>(bytes, 2, 1);
  // The name field holds 8 bytes and needs no terminator when full, as with ".text$mn".
  if (sectionName.size() <= 8) {
    std::memcpy(bytes.data() + 20, sectionName.data(), sectionName.size());
    Put<std::uint32_t>(bytes, 8, 0);
  } else {
    // "/4" means that the name is at decimal offset 4 of the string table, just after the table's
    // own 4-byte size.
    std::memcpy(bytes.data() + 20, "/4", 2);
    // The string table begins where the symbol table ends. With a symbol count of 0 both start at
    // offset 60, the current end of the buffer.
    Put<std::uint32_t>(bytes, 8, static_cast<std::uint32_t>(bytes.size()));  // symbols: none
    // The size counts itself and the terminator: ".init_array.00100" has 17 characters, so 4 + 17
    // + 1 = 22.
    std::uint32_t tableSize = 4 + static_cast<std::uint32_t>(sectionName.size()) + 1;
    bytes.resize(bytes.size() + 4);
    Put<std::uint32_t>(bytes, bytes.size() - 4, tableSize);
    bytes.insert(bytes.end(), sectionName.begin(), sectionName.end());
    bytes.push_back(0);
  }
  return bytes;
}

TEST(ImageCheck, ObjectsWithStaticConstructorsOrTlsAreRefused) {
  // Grouped names such as ".CRT$XIC" and numbered ones such as ".init_array.00100" are here
  // because comparing against bare section names would miss them. The last is also the one that
  // goes through the string table.
  for (const char* name : {".CRT$XCU", ".CRT$XIC", ".tls", ".tls$", ".ctors", ".init_array.00100"}) {
    auto report = CheckObject(Object(name), "x.obj");
    EXPECT_FALSE(report.ok()) << name;
  }
  for (const char* name : {".text", ".rdata", ".data", ".bss", ".text$mn", ".debug$S", ".xdata"}) {
    auto report = CheckObject(Object(name), "x.obj");
    EXPECT_TRUE(report.ok()) << name << ": " << Joined(report);
  }
}

// The program the build runs after the link: exit status 0 only when every property holds,
// so a broken image fails the build step.
TEST(ImageCheckProgram, ExitStatusFailsTheBuildStep) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string broken = ::testing::TempDir() + "/broken-" + std::to_string(getpid()) + ".efi";
  Put<std::uint16_t>(image, Locate(image).optional + 68, 10);
  {
    // The enclosing block destroys the stream, which flushes the bytes before the checker opens
    // the file.
    std::ofstream out(broken, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  auto run = [](const std::string& arguments) {
    // std::system returns a wait status, which has to be decoded. A checker killed by a signal
    // comes back from the shell as 128 plus the signal number, which matches none of the values
    // expected below.
    int status = std::system((std::string(VANTREL_IMAGECHECK_PROGRAM) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(VANTREL_IMAGE_FILE), 0);
  EXPECT_EQ(run(broken), 1);
  EXPECT_EQ(run("/nonexistent/Vantrel.efi"), 1);
  // A missing argument has its own status, so a wrongly written build step can be told from a
  // refused image.
  EXPECT_EQ(run(""), 2);
  std::remove(broken.c_str());
}

// Only a regular file of plausible size is read: a directory, a device that never ends, a
// FIFO with no writer or a file far larger than any image is one line and exit 1, at once.
TEST(ImageCheckProgram, RefusesWhatIsNoFileToCheckOnOneLine) {
  const std::string dir = ::testing::TempDir();
  // Names of this process alone: other test programs run beside it in the same directory.
  const std::string tag = std::to_string(getpid());
  const std::string fifo = dir + "/imagecheck-fifo-" + tag + ".efi";
  const std::string huge = dir + "/imagecheck-huge-" + tag + ".efi";
  // A leftover from an earlier process with the same id would make mkfifo fail.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream out(huge, std::ios::binary); }
  // 65 MiB is 68157440 bytes, one MiB over the limit. truncate does not create files, hence the
  // empty one written first.
  ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);  // sparse
  const struct {
    std::string arguments;
    std::string line;
  } cases[] = {
      {dir, dir + ": cannot read: is a directory, not a file"},
      {"/dev/zero", "/dev/zero: cannot read: is not a regular file"},
      {fifo, fifo + ": cannot read: is not a regular file"},
      {huge, huge + ": cannot read: 68157440 bytes, larger than any image (64 MiB at most)"},
      {"--objects " + dir, dir + ": cannot read: is a directory, not a file"},
      {"--objects /dev/zero", "/dev/zero: cannot read: is not a regular file"},
      {"--objects " + fifo, fifo + ": cannot read: is not a regular file"},
  };
  for (const auto& c : cases) {
    // timeout: a checker that waits on the FIFO or reads /dev/zero fails here, not hangs.
    const std::string command = "timeout 10 " + std::string(VANTREL_IMAGECHECK_PROGRAM) + " " + c.arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    // timeout exits with 124 when it has to stop the checker, so a hang shows up here as a wrong
    // status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.arguments << ": status " << status;
    // Compares the whole output, stderr included, so a second line of any kind fails too.
    EXPECT_EQ(output, c.line + "\n") << c.arguments;
  }
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

}  // namespace
