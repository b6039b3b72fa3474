// The PE32+ loader: refuses malformed headers with a reason and without crashing or leaking
// its mapping; relocates, zero-fills and protects what it loads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Image/ImageLoader.h"
#include "ImageBytes.h"

namespace {

using namespace imagetest;
using vemu::LoadImageBytes;
using vemu::LoadOptions;

// Loads damaged and intact images into the test process and inspects the outcome directly in
// memory. A table of corruptions checks the refusal reasons. The remaining tests compare loaded
// bytes with the file, two loads with each other, and page protections with /proc/self/maps.
// Loading at a fixed base lets a test turn an RVA into an address by plain addition. A mapping
// lives as long as the pointer the loader returned, so a test must release one image before it
// loads another at the same base.
constexpr std::uint64_t kBaseA = 0x50000000;
// The bases are 0x10000000 (256 MiB) apart, more than the 64 MiB the loader accepts as an image
// size, so both copies can be mapped together. Both lie below the ECAM window at 0x80000000.
constexpr std::uint64_t kBaseB = 0x60000000;

struct Corruption {
  const char* name;
  void (*apply)(std::vector<std::uint8_t>&);
  // A piece of the loader's error. It ties the refusal to the check this row is aimed at, since a
  // different check stopping the image first would give another reason.
  const char* expected;
};

// Gives the file offset of a field in a section's 40-byte header. The offsets used here are 8 for
// virtual size, 12 for RVA, 20 for the raw data pointer and 36 for flags. The section must exist,
// because FindSection's -1 is not handled.
std::size_t SectionField(const std::vector<std::uint8_t>& b, const char* section, std::size_t field) {
  return Locate(b).Section(FindSection(b, section)) + field;
}

// The file offset of the first base relocation block.
std::size_t RelocBlock(const std::vector<std::uint8_t>& b) {
  std::uint32_t rva = Get<std::uint32_t>(b, Locate(b).Directory(5));
  int index = FindSection(b, ".reloc");
  std::size_t section = Locate(b).Section(index);
  // Distance into .reloc plus its raw data pointer. When the directory starts at the section's own
  // RVA the distance is 0 and the result is the pointer itself.
  return rva - Get<std::uint32_t>(b, section + 12) + Get<std::uint32_t>(b, section + 20);
}

const Corruption kCorruptions[] = {
    {"Empty", [](auto& b) { b.clear(); }, "too small for a DOS header"},
    {"TruncatedDos", [](auto& b) { b.resize(32); }, "too small for a DOS header"},
    {"NoMz", [](auto& b) { b[0] = 'Z'; }, "no DOS header"},
    {"LfanewOutside", [](auto& b) { Put<std::uint32_t>(b, 0x3C, 0x7FFFFFF0); }, "outside the file"},
    {"NoPeSignature", [](auto& b) { b[Locate(b).fileHeader - 3] = 'X'; }, "no PE signature"},
    {"TruncatedFileHeader", [](auto& b) { b.resize(Locate(b).fileHeader + 10); }, "file header truncated"},
    {"Machine386", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader, 0x014C); }, "is not x86-64"},
    {"MachineArm64", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader, 0xAA64); }, "is not x86-64"},
    {"NotExecutable",
     [](auto& b) {
       auto at = Locate(b).fileHeader + 18;
       // Bit 2 of Characteristics is IMAGE_FILE_EXECUTABLE_IMAGE. The mask clears it and keeps the
       // rest.
       Put<std::uint16_t>(b, at, Get<std::uint16_t>(b, at) & ~2);
     },
     "not an executable image"},
    {"OptionalTooSmall", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader + 16, 16); }, "too small for PE32+"},
    {"OptionalPastFile", [](auto& b) { b.resize(Locate(b).optional + 100); }, "optional header truncated"},
    {"Pe32", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional, 0x10B); }, "PE32 image"},
    {"BadMagic", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional, 0x1234); }, "is not PE32+"},
    {"WindowsSubsystem", [](auto& b) { Put<std::uint16_t>(b, Locate(b).optional + 68, 2); }, "subsystem 2 is not 11"},
    {"SectionAlignmentSmall", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 32, 0x200); }, "section alignment"},
    {"SectionAlignmentOdd", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 32, 0x3000); }, "section alignment"},
    {"FileAlignmentZero", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 36, 0); }, "file alignment"},
    {"SizeOfImageZero", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 56, 0); }, "size of image"},
    {"SizeOfImageHuge", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 56, 0xFFFFF000); }, "larger than 64 MiB"},
    {"HeadersPastFile", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 60, 0x10000000); }, "size of headers"},
    {"NoSections", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader + 2, 0); }, "0 sections"},
    {"TooManySections", [](auto& b) { Put<std::uint16_t>(b, Locate(b).fileHeader + 2, 0xFFFF); }, "65535 sections"},
    {"SectionTablePastFile",
     [](auto& b) {
       // The count now claims a table of 90 * 40 = 3600 bytes. The expected text is just
       // "section", so any refusal that speaks of sections satisfies this row.
       Put<std::uint16_t>(b, Locate(b).fileHeader + 2, 90);
     },
     "section"},
    {"SectionMisaligned", [](auto& b) { Put<std::uint32_t>(b, SectionField(b, ".data", 12), 0x8010); }, "not aligned"},
    {"SectionOverlapsHeaders", [](auto& b) { Put<std::uint32_t>(b, SectionField(b, ".text", 12), 0); }, "overlaps"},
    {"SectionPastImage", [](auto& b) { Put<std::uint32_t>(b, SectionField(b, ".data", 8), 0x00100000); }, "past the size of image"},
    {"RawDataPastFile", [](auto& b) { Put<std::uint32_t>(b, SectionField(b, ".text", 20), 0x7FFFFF00); }, "raw data lies outside"},
    {"WritableCode",
     [](auto& b) {
       auto at = SectionField(b, ".text", 36);
       // Adds the write flag to a section that is already executable. The other flags stay, so the
       // pair is the only thing wrong.
       Put<std::uint32_t>(b, at, Get<std::uint32_t>(b, at) | 0x80000000u);
     },
     "writable and executable"},
    {"ImportDirectory",
     [](auto& b) {
       Put<std::uint32_t>(b, Locate(b).Directory(1), 0x2000);
       Put<std::uint32_t>(b, Locate(b).Directory(1) + 4, 20);
     },
     "import directory present"},
    {"DelayImportDirectory", [](auto& b) { Put<std::uint32_t>(b, Locate(b).Directory(13) + 4, 32); }, "delay-import"},
    {"RelocDirectoryPastImage",
     [](auto& b) { Put<std::uint32_t>(b, Locate(b).Directory(5), 0x7FFFFFFF); },
     "data directory 5"},
    {"EntryInData", [](auto& b) { Put<std::uint32_t>(b, Locate(b).optional + 16, Get<std::uint32_t>(b, SectionField(b, ".data", 12))); }, "entry point"},
    {"RelocBlockSizeZero", [](auto& b) { Put<std::uint32_t>(b, RelocBlock(b) + 4, 0); }, "malformed base relocation"},
    {"RelocBlockPastDirectory", [](auto& b) { Put<std::uint32_t>(b, RelocBlock(b) + 4, 0x100000); }, "malformed base relocation"},
    {"RelocTypeUnknown",
     [](auto& b) {
       // Entries follow the block's 8-byte header. Each has a type in the top 4 bits and a page
       // offset in the low 12, so 0xA123 becomes 0x5123: same target, type 5 instead of 10.
       auto at = RelocBlock(b) + 8;
       Put<std::uint16_t>(b, at, static_cast<std::uint16_t>((5u << 12) | (Get<std::uint16_t>(b, at) & 0xFFF)));
     },
     "relocation type 5"},
    {"RelocTargetPastImage",
     [](auto& b) { Put<std::uint32_t>(b, RelocBlock(b), 0x00FFF000); },
     "outside the image"},
};

class LoaderRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(LoaderRefuses, WithAReasonAndNothingLeftMapped) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  GetParam().apply(image);
  std::string error;
  // The same fixed base serves both loads. Left to choose a place itself, the loader could step
  // round a leaked mapping and hide it.
  LoadOptions at{kBaseA};
  auto loaded = LoadImageBytes(image, &error, at);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_NE(error.find(GetParam().expected), std::string::npos) << error;
  // The refusal unmapped whatever it had mapped: the intact image loads at the same base.
  auto intact = ReadImageFile();
  std::string again;
  // The returned pointer is a temporary that dies with this statement, so the base is free again
  // for the next row.
  EXPECT_NE(LoadImageBytes(intact, &again, at), nullptr) << again;
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderRefuses, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Loader, MissingFileIsNamed) {
  std::string error;
  EXPECT_EQ(vemu::LoadImageFile("/nonexistent/Vantrel.efi", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/Vantrel.efi: cannot open"), std::string::npos) << error;
}

// Only a regular file of plausible size is read: a directory, a device that never ends or
// a file far larger than any image is refused before a byte of it is taken.
TEST(Loader, RefusesWhatIsNoImageFileBeforeReadingIt) {
  const std::string huge = ::testing::TempDir() + "/loader-huge-" + std::to_string(getpid()) + ".efi";
  {
    std::ofstream out(huge, std::ios::binary);
  }
  ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);  // sparse
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {::testing::TempDir(), "is a directory, not an image file"},
      {"/dev/zero", "is not a regular file"},
      {huge, "68157440 bytes, larger than any image (64 MiB at most)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(vemu::LoadImageFile(c.path, &error), nullptr) << c.path;
    // Compares the whole message, so the path prefix and the byte count are part of what is
    // promised, not just the refusal.
    EXPECT_EQ(error, c.path + ": " + c.reason);
  }
  std::remove(huge.c_str());
}

// A FIFO with no writer blocks an ordinary open for ever: it is refused at once instead.
TEST(Loader, RefusesAFifoWithoutWaitingForAWriter) {
  const std::string fifo = ::testing::TempDir() + "/loader-fifo-" + std::to_string(getpid()) + ".efi";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The load runs in a child process, so the alarm ends that child and not the test program. Death
  // by SIGALRM is not an exit with code 0 and fails the expectation. The child prints its error
  // because the pattern is matched against stderr.
  EXPECT_EXIT(
      {
        alarm(5);  // a load that waits for a writer dies of this instead
        std::string error;
        const bool refused = vemu::LoadImageFile(fifo, &error) == nullptr;
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(refused && error == fifo + ": is not a regular file" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "is not a regular file");
  std::remove(fifo.c_str());
}

TEST(Loader, PlacesBelowFourGiBClearOfEcamWindow) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string error;
  // No base is given, so the loader picks one. Both images stay alive to the end of the test,
  // which forces the second into a different place.
  auto first = LoadImageBytes(image, &error);
  ASSERT_NE(first, nullptr) << error;
  auto second = LoadImageBytes(image, &error);
  ASSERT_NE(second, nullptr) << error;
  for (auto* loaded : {first.get(), second.get()}) {
    EXPECT_GE(loaded->base(), vemu::kDefaultImageBase);
    // The end is exclusive, so an image may finish exactly at 4 GiB.
    EXPECT_LE(loaded->base() + loaded->size(), 0x100000000ULL);
    // Clear of the window means ending at or before 0x80000000 or starting at or after 0x90000000.
    // Checking the base alone would miss an image that starts below the window and reaches into
    // it.
    EXPECT_TRUE(loaded->base() + loaded->size() <= 0x80000000ULL || loaded->base() >= 0x90000000ULL);
    EXPECT_EQ(loaded->base() % 4096, 0u);
  }
  EXPECT_NE(first->base(), second->base());
  EXPECT_TRUE(first->base() + first->size() <= second->base() || second->base() + second->size() <= first->base());
  // A base inside the ECAM window or above 4 GiB is refused.
  for (std::uint64_t base : {0x80000000ULL, 0x8FFFF000ULL, 0x100000000ULL, 0x50000010ULL}) {
    // The bases are the first and the last page of the window, the first address past 4 GiB, and
    // one that is 16 bytes off a page boundary and otherwise in free range.
    std::string why;
    EXPECT_EQ(LoadImageBytes(image, &why, LoadOptions{base}), nullptr) << std::hex << base;
    EXPECT_FALSE(why.empty());
  }
}

// Every DIR64 site of the file: RVAs.
std::vector<std::uint32_t> Dir64Sites(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint32_t> sites;
  std::uint32_t size = Get<std::uint32_t>(image, Locate(image).Directory(5) + 4);
  std::size_t at = RelocBlock(image);
  std::size_t end = at + size;
  // Blocks lie end to end until the directory's size is used up, and a block needs at least its
  // 8-byte header.
  while (at + 8 <= end) {
    std::uint32_t page = Get<std::uint32_t>(image, at);
    std::uint32_t blockSize = Get<std::uint32_t>(image, at + 4);
    // The block size includes the header, so a block of 12 bytes has (12 - 8) / 2 = 2 entries.
    for (std::size_t entry = at + 8; entry + 2 <= at + blockSize; entry += 2) {
      std::uint16_t value = Get<std::uint16_t>(image, entry);
      // Type 10 is DIR64. Type 0 entries are padding that rounds a block to 4 bytes and name no
      // site. With page 0x3000 the entry 0xA018 gives RVA 0x3018.
      if ((value >> 12) == 10) {
        sites.push_back(page + (value & 0xFFF));
      }
    }
    // The walk advances by the block's own size, so it needs an image whose block sizes are not 0.
    // Both callers pass the file as built.
    at += blockSize;
  }
  return sites;
}

TEST(Loader, RelocatesEveryDir64SiteAndNothingElse) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string error;
  auto a = LoadImageBytes(image, &error, LoadOptions{kBaseA});
  ASSERT_NE(a, nullptr) << error;
  auto b = LoadImageBytes(image, &error, LoadOptions{kBaseB});
  ASSERT_NE(b, nullptr) << error;
  ASSERT_EQ(a->base(), kBaseA);
  ASSERT_EQ(b->base(), kBaseB);
  ASSERT_EQ(a->size(), b->size());

  auto sites = Dir64Sites(image);
  ASSERT_FALSE(sites.empty());
  // The loader's own count must equal the count parsed independently from the file, which catches
  // a site skipped or applied twice.
  EXPECT_EQ(a->relocationsApplied(), sites.size());
  std::vector<bool> relocated(a->size(), false);
  for (std::uint32_t rva : sites) {
    // A DIR64 site is a full 8-byte pointer, so eight bytes are exempt from the comparison below,
    // even those that happen to be equal.
    for (unsigned k = 0; k < 8; ++k) relocated[rva + k] = true;
    std::uint64_t va, vb;
    std::memcpy(&va, reinterpret_cast<const void*>(kBaseA + rva), 8);
    std::memcpy(&vb, reinterpret_cast<const void*>(kBaseB + rva), 8);
    // Each stored pointer is its target minus the preferred base plus the actual one. The first
    // two cancel in the subtraction, so the difference must be 0x10000000 whatever base the image
    // was linked for.
    EXPECT_EQ(vb - va, kBaseB - kBaseA) << "site RVA 0x" << std::hex << rva;
    // And the pointer lands inside the image it belongs to.
    EXPECT_TRUE(a->Contains(va)) << "site RVA 0x" << std::hex << rva << " holds 0x" << va;
  }
  // Everything that is not a relocation site is identical in both copies.
  for (auto& section : a->sections()) {
    // The larger of the two sizes, so a zero-filled tail is compared as well as bytes that came
    // from the file.
    std::uint32_t span = std::max(section.virtualSize, section.rawSize);
    for (std::uint32_t offset = 0; offset < span; ++offset) {
      std::uint32_t rva = section.rva + offset;
      if (relocated[rva]) continue;
      // Patched RFLAGS reads need no exemption here, because both copies were loaded with the same
      // options and carry the same patch. ASSERT stops at the first difference instead of
      // reporting thousands.
      ASSERT_EQ(*reinterpret_cast<const std::uint8_t*>(kBaseA + rva), *reinterpret_cast<const std::uint8_t*>(kBaseB + rva))
          << section.name << " RVA 0x" << std::hex << rva;
    }
  }
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(a->entry()), kBaseA + a->entryRva());
}

TEST(Loader, CopiesSectionsAndZeroesTheRest) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string error;
  auto loaded = LoadImageBytes(image, &error, LoadOptions{kBaseA});
  ASSERT_NE(loaded, nullptr) << error;
  auto sites = Dir64Sites(image);
  Offsets at = Locate(image);
  std::uint16_t count = Get<std::uint16_t>(image, at.fileHeader + 2);
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t virtualSize = Get<std::uint32_t>(image, at.Section(i) + 8);
    std::uint32_t rva = Get<std::uint32_t>(image, at.Section(i) + 12);
    std::uint32_t rawSize = Get<std::uint32_t>(image, at.Section(i) + 16);
    std::uint32_t raw = Get<std::uint32_t>(image, at.Section(i) + 20);
    // Raw size is rounded up to the file alignment and may exceed the virtual size, while BSS
    // makes it smaller. With virtual size 0x1234 and raw size 0x1400, 0x1234 bytes are copied and
    // 0x1234 to 0x1FFF must be zero.
    std::uint32_t copied = std::min(rawSize, virtualSize);
    const auto* mem = reinterpret_cast<const std::uint8_t*>(kBaseA + rva);
    for (std::uint32_t k = 0; k < copied; ++k) {
      bool site = false;
      // Two kinds of byte may differ from the file: the eight of a relocated pointer, and the
      // single opcode byte of each patched RFLAGS read.
      for (auto s : sites) site = site || (rva + k >= s && rva + k < s + 8);
      for (auto s : loaded->rflagsReads()) site = site || rva + k == s;
      if (!site) ASSERT_EQ(mem[k], image[raw + k]) << "section " << i << " offset " << k;
    }
    // BSS and the tail of the last page: zero, not the file's padding.
    std::uint32_t pageEnd = (virtualSize + 4095) / 4096 * 4096;
    for (std::uint32_t k = copied; k < pageEnd; ++k) {
      ASSERT_EQ(mem[k], 0) << "section " << i << " offset " << k;
    }
  }
  // The headers are there too: the module locator finds "MZ" at the base.
  EXPECT_EQ(*reinterpret_cast<const std::uint16_t*>(kBaseA), 0x5A4D);
  // Each RFLAGS read the image lists was a pushfq in the file and is hlt in memory, which
  // the trap answers; asked not to, the loader leaves the pushfq.
  ASSERT_FALSE(loaded->rflagsReads().empty());
  for (auto rva : loaded->rflagsReads()) {
    // pushfq (0x9C) and hlt (0xF4) are both one byte long, so the patch moves no other
    // instruction. hlt is privileged and therefore faults in user mode.
    EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(kBaseA + rva), 0xF4) << std::hex << rva;
  }
  // The first image has to be unmapped before the next load can take the same base.
  loaded.reset();
  LoadOptions untrapped{kBaseA};
  untrapped.trapRflagsReads = false;
  auto plain = LoadImageBytes(image, &error, untrapped);
  ASSERT_NE(plain, nullptr) << error;
  EXPECT_TRUE(plain->rflagsReads().empty());
  // With trapping off the loader lists no sites, so the address comes from the link map instead.
  // The check relies on pushfq being the first instruction of that function.
  std::uint32_t site = SymbolRva("ArchGetInterruptState");
  ASSERT_NE(site, 0u);
  EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(kBaseA + site), 0x9C);  // pushfq
}

// The protection of the mapping that holds `address`, from /proc/self/maps ("r-xp", ...).
std::string Protection(std::uint64_t address) {
  // Opened anew on each call, so the answer reflects the mappings at that moment, including one
  // just released.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uint64_t begin = 0, end = 0;
    char perms[5] = {};
    // The end address in a maps line is exclusive. The permissions take four characters, and the
    // fifth byte of the buffer is for the terminator.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 && address >= begin && address < end) {
      return perms;
    }
  }
  return "unmapped";
}

TEST(Loader, ProtectsEachSectionAsItAsks) {
  auto image = ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string error;
  auto loaded = LoadImageBytes(image, &error, LoadOptions{kBaseA});
  ASSERT_NE(loaded, nullptr) << error;
  // The headers belong to no section, so their page is checked separately. It must be readable and
  // nothing more.
  EXPECT_EQ(Protection(kBaseA), "r--p");
  bool sawCode = false, sawData = false;
  for (auto& section : loaded->sections()) {
    // Execute is tested first, so a section with both flags would be expected as "r-xp". The last
    // check in the loop rules that combination out.
    std::string expected = section.execute ? "r-xp" : section.write ? "rw-p" : "r--p";
    EXPECT_EQ(Protection(kBaseA + section.rva), expected) << section.name;
    sawCode = sawCode || section.execute;
    sawData = sawData || section.write;
    EXPECT_FALSE(section.write && section.execute) << section.name;
  }
  // Without these two, an image that listed no code or no writable section would pass the loop
  // unnoticed.
  EXPECT_TRUE(sawCode);
  EXPECT_TRUE(sawData);
  loaded.reset();
  // Releasing the image must remove its mapping, not merely change its protection.
  EXPECT_EQ(Protection(kBaseA), "unmapped");
}

}  // namespace
