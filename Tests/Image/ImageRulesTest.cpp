// One set of image rules (Formats/PeCoff/PeRules.h) for the image checker and the loader:
// each rule broken on purpose in a copy of the built image is named by the checker, and the
// loader refuses a rule of its groups in the very same words, while vantrel-emu turns the
// refusal into one line and exit status 2. What only the project promises (the debug path,
// the RFLAGS list) fails the checker and still loads.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "Image/ImageLoader.h"
#include "ImageBytes.h"
#include "PeCoff/PeRules.h"
#include "PeImageCheck.h"

namespace {

using namespace imagetest;

using Bytes = std::vector<std::uint8_t>;

std::size_t FirstEntry(const Bytes& b) { return RelocBlockOffset(b) + 8; }

// The file offset of the 8 bytes the first DIR64 relocation adjusts.
std::size_t FirstSite(const Bytes& b) {
  const std::uint32_t page = Get<std::uint32_t>(b, RelocBlockOffset(b));
  const std::uint16_t entry = Get<std::uint16_t>(b, FirstEntry(b));
  return FileOffsetOf(b, page + (entry & 0xFFF));
}

void SetType(Bytes& b, std::size_t entryAt, unsigned type) {
  Put<std::uint16_t>(b, entryAt, static_cast<std::uint16_t>((type << 12) | (Get<std::uint16_t>(b, entryAt) & 0xFFF)));
}

std::size_t RflagsEntry(const Bytes& b) {
  return Get<std::uint32_t>(b, Locate(b).Section(FindSection(b, ".rflags")) + 20);
}

void OrField16(Bytes& b, std::size_t at, std::uint16_t bits, bool set) {
  const std::uint16_t value = Get<std::uint16_t>(b, at);
  Put<std::uint16_t>(b, at, set ? value | bits : value & ~bits);
}

struct Broken {
  const char* name;
  void (*apply)(Bytes&);
  const char* reason;  // a piece of the rule's reason
  bool loaderRefuses;  // a format or driver rule; false: only the project promises it
};

const Broken kBroken[] = {
    // Base relocations: only DIR64, exactly where the image holds an address of itself.
    {"RelocationTypeHighLow", [](Bytes& b) { SetType(b, FirstEntry(b), 3); }, "base relocation type 3", true},
    {"RelocationTypeUnknown", [](Bytes& b) { SetType(b, FirstEntry(b), 7); }, "base relocation type 7", true},
    {"AbsoluteInTheMiddleOfABlock", [](Bytes& b) { SetType(b, FirstEntry(b), 0); }, "in the middle of the block",
     true},
    {"RelocationTargetOutsideTheImage", [](Bytes& b) { Put<std::uint32_t>(b, RelocBlockOffset(b), 0x00FFF000); },
     "outside the image", true},
    {"RelocationTargetInTheHeaders",
     [](Bytes& b) {
       Put<std::uint32_t>(b, RelocBlockOffset(b), 0);
       Put<std::uint16_t>(b, FirstEntry(b), 0xA010);
     },
     "lies in the headers", true},
    {"RelocationTargetBetweenSections",
     [](Bytes& b) {
       // The last page of .text ends before the next page, where .rdata starts.
       const std::size_t text = Locate(b).Section(FindSection(b, ".text"));
       const std::uint32_t end = Get<std::uint32_t>(b, text + 12) + Get<std::uint32_t>(b, text + 8);
       Put<std::uint32_t>(b, RelocBlockOffset(b), end & ~0xFFFu);
       Put<std::uint16_t>(b, FirstEntry(b), static_cast<std::uint16_t>(0xA000 | 0xFF0));
     },
     "not in a section's file data", true},
    {"RelocationsOverlap",
     [](Bytes& b) { Put<std::uint16_t>(b, FirstEntry(b) + 2, Get<std::uint16_t>(b, FirstEntry(b))); }, "overlap",
     true},
    {"RelocationSiteHoldsNoImageAddress", [](Bytes& b) { Put<std::uint64_t>(b, FirstSite(b), 0); },
     "holds 0x0, not an address in the image", true},
    {"RelocationBlockSizeOdd",
     [](Bytes& b) { Put<std::uint32_t>(b, RelocBlockOffset(b) + 4, Get<std::uint32_t>(b, RelocBlockOffset(b) + 4) - 2); },
     "malformed base relocation block", true},
    {"RelocationsStripped", [](Bytes& b) { OrField16(b, Locate(b).fileHeader + 18, 0x0001, true); },
     "relocations stripped", true},
    {"NoRelocations", [](Bytes& b) { Put<std::uint64_t>(b, Locate(b).Directory(5), 0); }, "no base relocations", true},
    // The base the image was linked at.
    {"ImageBaseZero", [](Bytes& b) { Put<std::uint64_t>(b, Locate(b).optional + 24, 0); }, "ImageBase 0", true},
    {"ImageBaseNot64KiBAligned",
     [](Bytes& b) { Put<std::uint64_t>(b, Locate(b).optional + 24, Get<std::uint64_t>(b, Locate(b).optional + 24) + 0x1000); },
     "is not a multiple of 64 KiB", true},
    {"ImageBaseMovedBy64KiB",
     [](Bytes& b) {
       Put<std::uint64_t>(b, Locate(b).optional + 24, Get<std::uint64_t>(b, Locate(b).optional + 24) + 0x10000);
     },
     "not an address in the image linked at", true},
    // What a boot-service driver is.
    {"SubsystemApplication", [](Bytes& b) { Put<std::uint16_t>(b, Locate(b).optional + 68, 10); },
     "subsystem 10 is not 11", true},
    {"SubsystemRuntimeDriver", [](Bytes& b) { Put<std::uint16_t>(b, Locate(b).optional + 68, 12); },
     "subsystem 12 is not 11", true},
    {"NxCompatCleared", [](Bytes& b) { OrField16(b, Locate(b).optional + 70, 0x100, false); }, "NX_COMPAT", true},
    {"DynamicBaseCleared", [](Bytes& b) { OrField16(b, Locate(b).optional + 70, 0x40, false); }, "DYNAMIC_BASE",
     true},
    {"TlsDirectory", [](Bytes& b) { Put<std::uint32_t>(b, Locate(b).Directory(9) + 4, 40); }, "TLS directory present",
     true},
    {"ExportDirectory",
     [](Bytes& b) {
       Put<std::uint32_t>(b, Locate(b).Directory(0), 0x7000);
       Put<std::uint32_t>(b, Locate(b).Directory(0) + 4, 40);
     },
     "export directory present", true},
    {"NumberOfRvaAndSizesAbsurd", [](Bytes& b) { Put<std::uint32_t>(b, Locate(b).optional + 108, 0xFFFFFFFF); },
     "NumberOfRvaAndSizes 4294967295 is more than the 16", true},
    {"NumberOfRvaAndSizes17", [](Bytes& b) { Put<std::uint32_t>(b, Locate(b).optional + 108, 17); },
     "NumberOfRvaAndSizes 17", true},
    // The list of RFLAGS reads the trap answers.
    {"RflagsSiteNotAPushfq", [](Bytes& b) { Put<std::uint32_t>(b, RflagsEntry(b), Get<std::uint32_t>(b, RflagsEntry(b)) + 1); },
     "is not a pushfq in code", true},
    {"RflagsListRagged", [](Bytes& b) { Put<std::uint32_t>(b, Locate(b).Section(FindSection(b, ".rflags")) + 8, 3); },
     "not whole 32-bit RVAs", true},
};

// The project's own promises: the image still runs without them.
const Broken kProjectOnly[] = {
    {"NoRflagsList", [](Bytes& b) { std::memcpy(b.data() + Locate(b).Section(FindSection(b, ".rflags")), ".rflagz", 7); },
     "no .rflags section", false},
    {"DebugPathOtherName",
     [](Bytes& b) {
       std::string text(b.begin(), b.end());
       auto at = text.find("Vantrel.pdb");
       ASSERT_NE(at, std::string::npos);
       std::memcpy(b.data() + at, "Vantrol", 7);
     },
     "does not end in Vantrel.pdb", false},
};

void PrintTo(const Broken& broken, std::ostream* out) { *out << broken.name; }

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (auto& line : lines) text += line + "\n";
  return text;
}

class ImageRule : public ::testing::TestWithParam<Broken> {
 protected:
  Bytes Broke() {
    Bytes image = ReadImageFile();
    if (!image.empty()) GetParam().apply(image);
    return image;
  }
};

TEST_P(ImageRule, CheckerAndLoaderGiveTheSameReason) {
  Bytes image = Broke();
  REQUIRE_IMAGE_BYTES(image);
  const auto report = vemu::imagecheck::CheckImage(image);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(Joined(report.failures).find(GetParam().reason), std::string::npos) << Joined(report.failures);

  std::string error;
  auto loaded = vemu::LoadImageBytes(image, &error, vemu::LoadOptions{0x50000000});
  if (GetParam().loaderRefuses) {
    EXPECT_EQ(loaded, nullptr);
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    bool same = false;
    for (auto& failure : report.failures) same = same || failure == error;
    EXPECT_TRUE(same) << "loader: " << error << "\nchecker:\n" << Joined(report.failures);
  } else {
    EXPECT_NE(loaded, nullptr) << error;
  }
}

// vantrel-emu refuses the image on one line with exit status 2: never a signal, never a hang.
class EmulatorRefuses : public ImageRule {};

TEST_P(EmulatorRefuses, WithOneLineAndExitStatus2) {
  Bytes image = Broke();
  REQUIRE_IMAGE_BYTES(image);
  const std::string path = ::testing::TempDir() + "/rule-" + GetParam().name + "-" + std::to_string(getpid()) + ".efi";
  const std::string errors = path + ".stderr";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const std::string command = std::string(VANTREL_EMU_PROGRAM) + " --quiet --image " + path + " >/dev/null 2>" + errors;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream in(errors);
  std::string line, rest;
  std::getline(in, line);
  std::getline(in, rest, '\0');
  EXPECT_EQ(line.rfind("vantrel-emu: cannot load image '" + path + "': ", 0), 0u) << line;
  EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;
  EXPECT_EQ(rest, "");
  std::remove(path.c_str());
  std::remove(errors.c_str());
}

auto Name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Table, ImageRule, ::testing::ValuesIn(kBroken), Name);
INSTANTIATE_TEST_SUITE_P(Project, ImageRule, ::testing::ValuesIn(kProjectOnly), Name);
INSTANTIATE_TEST_SUITE_P(Table, EmulatorRefuses, ::testing::ValuesIn(kBroken), Name);

// The rules as a whole, on the image as built.
TEST(ImageRules, BuiltImageKeepsEveryRule) {
  Bytes image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  const pecoff::Result result = pecoff::Validate(image);
  std::vector<std::string> reasons;
  for (auto& failure : result.failures) reasons.push_back(failure.reason);
  EXPECT_TRUE(result.ok()) << Joined(reasons);
  EXPECT_TRUE(result.complete);
  EXPECT_FALSE(result.image.dir64.empty());
  EXPECT_EQ(result.image.rflagsReads.size(), 1u);
  EXPECT_EQ(result.image.debugPath.substr(result.image.debugPath.size() - 11), "Vantrel.pdb");
}

// The loader stops at the first broken rule, the checker names them all.
TEST(ImageRules, LoaderStopsAtTheFirstCheckerNamesEvery) {
  Bytes image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  Put<std::uint16_t>(image, Locate(image).optional + 68, 10);
  OrField16(image, Locate(image).optional + 70, 0x100, false);
  pecoff::Options first;
  first.firstOnly = true;
  first.project = false;
  EXPECT_EQ(pecoff::Validate(image, first).failures.size(), 1u);
  EXPECT_EQ(pecoff::Validate(image).failures.size(), 2u);
}

}  // namespace
