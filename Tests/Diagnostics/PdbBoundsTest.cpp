// The debug-path lookup reads only what the image's own size fields cover. Each image here
// is served byte by byte through the memory-read hook from a block exactly as large as the
// memory it stands for (usually its SizeOfImage); a read outside the block is recorded, and
// the lookup must give the path it names or NULL. One case per bound of the lookup, each
// next to a case just inside it: removing any one bound either lets a read out of its block
// or gives a path for a header that lies.
#include <Library/ArchPrimitives.h>
#include <Library/AssertModuleLocator.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Host/MemoryReadHook.h"

namespace {

constexpr std::uint64_t kBase = 0x10000000;  // where the served image lies; nothing is mapped there

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& b, std::size_t at, const void* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (at + i < b.size()) b[at + i] = static_cast<const std::uint8_t*>(data)[i];
}
void Put16(Bytes& b, std::size_t at, std::uint16_t v) { Put(b, at, &v, 2); }
void Put32(Bytes& b, std::size_t at, std::uint32_t v) { Put(b, at, &v, 4); }

// A CodeView RSDS record with its path at `cv` (offset in the block), the debug directory
// entry naming it at `dir`.
void PutDebugData(Bytes& b, std::size_t dir, std::uint32_t cvRva, std::size_t cv, const std::string& path, bool nul) {
  Put32(b, dir + 12, 2);  // IMAGE_DEBUG_TYPE_CODEVIEW
  Put32(b, dir + 16, 24 + static_cast<std::uint32_t>(path.size()) + 1);
  Put32(b, dir + 20, cvRva);
  Put32(b, cv, 0x53445352);  // "RSDS"
  Put(b, cv + 24, path.data(), path.size());
  if (nul) Put(b, cv + 24 + path.size(), "", 1);
}

struct PeLayout {
  std::size_t block = 0x1000;        // bytes of memory the image stands in
  std::uint32_t sizeOfImage = 0x1000;
  std::uint32_t lfanew = 0x80;
  std::uint32_t dirRva = 0x200, dirSize = 28;
  std::uint32_t cvRva = 0x300;
  std::string path = "c:\\build\\Vantrel.pdb";
  bool nul = true;
};

// PE32+ behind a DOS header.
Bytes Pe(const PeLayout& l) {
  Bytes b(l.block, 0);
  Put16(b, 0, 0x5A4D);
  Put32(b, 0x3C, l.lfanew);
  Put32(b, l.lfanew, 0x00004550);
  const std::size_t opt = l.lfanew + 24;
  Put16(b, opt, 0x20B);
  Put32(b, opt + 56, l.sizeOfImage);
  Put32(b, opt + 108, 16);
  Put32(b, opt + 112 + 48, l.dirRva);
  Put32(b, opt + 112 + 52, l.dirSize);
  PutDebugData(b, l.dirRva, l.cvRva, l.cvRva, l.path, l.nul);
  return b;
}

// A directory of `index` + 1 entries at 0x200 whose last is the CodeView one; the record
// and its path lie at 0x2000.
Bytes PeWithCodeViewEntry(std::uint32_t index) {
  PeLayout l;
  l.block = l.sizeOfImage = 0x3000;
  l.dirSize = 28 * (index + 1);
  l.cvRva = 0x2000;
  Bytes b = Pe(l);
  for (std::uint32_t i = 0; i < index; ++i) Put32(b, 0x200 + 28 * i + 12, 1);  // COFF entries first
  PutDebugData(b, 0x200 + 28 * index, l.cvRva, l.cvRva, l.path, true);
  Put32(b, 0x200 + 12, index == 0 ? 2 : 1);
  return b;
}

struct TeLayout {
  std::size_t block = 0x1000;
  std::uint16_t stripped = 40;  // 40: RVAs are offsets from the header
  std::uint32_t sectionVa = 0x100, sectionEnd = 0x1000;  // one section, its RVAs
  std::uint32_t sectionRaw = 0;                           // its SizeOfRawData
  std::uint32_t dirRva = 0x200, dirSize = 28;
  std::uint32_t cvRva = 0x300;
  std::string path = "c:\\build\\Vantrel.pdb";
  bool nul = true;
};

Bytes Te(const TeLayout& l) {
  Bytes b(l.block, 0);
  const std::int64_t origin = 40 - std::int64_t(l.stripped);
  Put16(b, 0, 0x5A56);
  b[4] = 1;
  Put16(b, 6, l.stripped);
  Put32(b, 32, l.dirRva);
  Put32(b, 36, l.dirSize);
  Put32(b, 40 + 8, l.sectionEnd - l.sectionVa);
  Put32(b, 40 + 12, l.sectionVa);
  Put32(b, 40 + 16, l.sectionRaw);
  PutDebugData(b, std::size_t(origin + l.dirRva), l.cvRva, std::size_t(origin + l.cvRva), l.path, l.nul);
  return b;
}

// The TE header and its section table reach past the end its sections give the image,
// although the debug data lies inside it: the directory (at 40) and the CodeView record (at
// 68) overlap the two section headers, which so read as sections ending at 102 and 86.
Bytes TeWhoseSectionTableLiesOutside() {
  Bytes b(120, 0);
  Put16(b, 0, 0x5A56);
  b[4] = 2;
  Put16(b, 6, 40);
  Put32(b, 32, 40);
  Put32(b, 36, 28);
  Put32(b, 40 + 12, 2);    // entry Type; section 0's VirtualAddress
  Put32(b, 40 + 16, 100);  // entry SizeOfData; section 0's SizeOfRawData
  Put32(b, 40 + 20, 68);   // entry AddressOfRawData
  Put32(b, 68, 0x53445352);
  Put(b, 92, "V", 2);      // the path; section 1's VirtualAddress reads 0x56
  return b;
}

struct BoundCase {
  const char* name;
  Bytes image;
  std::optional<std::size_t> path;  // offset of the path the lookup must give, or NULL
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

template <typename Layout, typename Change>
Layout With(Change change) {
  Layout l;
  change(l);
  return l;
}

std::vector<BoundCase> Cases() {
  using P = PeLayout;
  using T = TeLayout;
  return {
      {"PeValid", Pe(P{}), 0x318},
      // e_lfanew is followed before any size is known: no further than the first page.
      {"PeHeaderAtTheOffsetLimit", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x2000; l.lfanew = 0x1000; })), 0x318},
      {"PeHeaderPastTheOffsetLimit", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x2000; l.lfanew = 0x1008; })), {}},
      // The NT headers up to the debug data-directory entry (ending at 0x140) in SizeOfImage.
      {"PeHeadersEndAtSizeOfImage", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x140; l.dirRva = 0x100; l.cvRva = 0x11C; l.path = ""; })), 0x134},
      {"PeHeadersPastSizeOfImage", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x13F; })), {}},
      // The debug directory inside SizeOfImage: partly outside, and wholly beyond it.
      {"PeDirectoryEndsAtSizeOfImage", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x330; l.dirRva = 0x314; l.cvRva = 0x2F0; })), 0x308},
      {"PeDirectoryPastSizeOfImage", Pe(With<P>([](P& l) { l.block = l.sizeOfImage = 0x210; l.dirSize = 56; })), {}},
      {"PeDirectoryBeyondSizeOfImage", Pe(With<P>([](P& l) { l.dirRva = 0x5000; })), {}},
      // Only the directory's first page of entries is looked at (146 of them).
      {"PeCodeViewIsTheLastEntryOfTheFirstPage", PeWithCodeViewEntry(145), 0x2018},
      {"PeCodeViewIsTheFirstEntryPastTheFirstPage", PeWithCodeViewEntry(146), {}},
      // The CodeView signature inside SizeOfImage.
      {"PeCodeViewSignaturePastSizeOfImage", Pe(With<P>([](P& l) { l.cvRva = 0xFFE; l.path = ""; })), {}},
      // The path's NUL inside SizeOfImage.
      {"PeNulAtTheLastByte", Pe(With<P>([](P& l) { l.cvRva = 0x1000 - 24 - 12; l.path = "Vantrel.pdb"; })), 0x1000 - 12},
      {"PeNulPastSizeOfImage", Pe(With<P>([](P& l) { l.cvRva = 0x1000 - 24 - 11; l.path = "Vantrel.pdb"; })), {}},
      // The same checks behind a TE header, whose size is the reach of its sections.
      {"TeValid", Te(T{}), 0x318},
      // A section reaches as far as the larger of its virtual and its raw size.
      {"TeDebugDataInRawDataPastVirtualSize", Te(With<T>([](T& l) { l.sectionEnd = 0x200; l.sectionRaw = 0xF00; })), 0x318},
      {"TeDirectoryPastItsSections", Te(With<T>([](T& l) { l.block = l.sectionEnd = 0x210; })), {}},
      {"TeDirectoryBeyondItsSections", Te(With<T>([](T& l) { l.dirRva = 0x5000; })), {}},
      {"TeCodeViewSignaturePastItsSections", Te(With<T>([](T& l) { l.cvRva = 0xFFE; l.path = ""; })), {}},
      {"TeNulPastItsSections", Te(With<T>([](T& l) { l.cvRva = 0x1000 - 24 - 11; l.path = "Vantrel.pdb"; })), {}},
      // RVAs count from header + 40 - StrippedSize; an RVA below the header is outside.
      {"TeStrippedHeadersShiftTheRvas", Te(With<T>([](T& l) { l.stripped = 0x1D8; l.sectionVa = 0x200; l.sectionEnd = 0x1000 + 0x1B0; l.dirRva = 0x200 + 0x1B0; l.cvRva = 0x300 + 0x1B0; })), 0x318},
      {"TeDirectoryBelowTheHeader", Te(With<T>([](T& l) { l.stripped = 0x1D8; l.sectionVa = 0x200; l.sectionEnd = 0x1000 + 0x1B0; l.dirRva = 0x100; l.cvRva = 0x300 + 0x1B0; })), {}},
      {"TeSectionTableOutsideTheImage", TeWhoseSectionTableLiesOutside(), {}},
      // Stripped headers longer than all the sections reach: no image at all (its size would
      // be negative), whatever the RVAs say.
      {"TeStrippedBeyondItsSections", Te(With<T>([](T& l) { l.block = 0x100; l.stripped = 0xFFFF; l.sectionVa = 0x200; l.sectionEnd = 0x1000; l.dirRva = 0xFFD7 + 0x60; l.cvRva = 0xFFD7 + 0x80; l.path = "V"; })), {}},
  };
}

class PdbBounds : public ::testing::TestWithParam<BoundCase> {
 protected:
  void SetUp() override {
    const Bytes& image = GetParam().image;
    vemu::SetMemoryReadHook([this, &image](std::uint64_t address, unsigned width) -> std::optional<std::uint16_t> {
      std::uint16_t value = 0;
      for (unsigned i = 0; i < width; ++i) {
        const std::uint64_t at = address + i - kBase;
        if (address + i < kBase || at >= image.size()) {
          outside_.push_back(address + i);
          continue;
        }
        value = static_cast<std::uint16_t>(value | image[at] << (8 * i));
      }
      return value;
    });
  }
  void TearDown() override { vemu::SetMemoryReadHook({}); }
  std::vector<std::uint64_t> outside_;
};

TEST_P(PdbBounds, PathOrNullAndNoReadOutsideTheImage) {
  const BoundCase& c = GetParam();
  void* path = PeCoffLoaderGetPdbPointer(reinterpret_cast<void*>(kBase));
  if (c.path) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(path), kBase + *c.path);
  } else {
    EXPECT_EQ(path, nullptr);
  }
  // The module name is read the same way, and never past the path's NUL.
  char name[256] = {};
  const EFI_STATUS status = GetModuleNameFromPdb(reinterpret_cast<void*>(kBase), name, sizeof name);
  if (!c.path) EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_TRUE(outside_.empty()) << outside_.size() << " bytes read outside, first at +0x" << std::hex
                                << (outside_.empty() ? 0 : outside_.front() - kBase);
}

INSTANTIATE_TEST_SUITE_P(EachBound, PdbBounds, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The oracle itself: a reader that goes one byte past the block is seen (today's unbounded
// lookup read past the image this way; removing any one bound above does too, or gives a
// path where the table says NULL).
class PdbBoundsOracle : public PdbBounds {};

TEST_P(PdbBoundsOracle, SeesAReadOnePastTheBlock) {
  const std::size_t size = GetParam().image.size();
  EXPECT_EQ(ArchReadMemory8(kBase + size - 1), GetParam().image.back());
  EXPECT_TRUE(outside_.empty());
  ArchReadMemory8(kBase + size);
  EXPECT_EQ(outside_, (std::vector<std::uint64_t>{kBase + size}));
  ArchReadMemory16(kBase - 1);
  EXPECT_EQ(outside_.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(OnePeImage, PdbBoundsOracle, ::testing::Values(Cases().front()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
