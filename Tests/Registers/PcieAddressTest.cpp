// MMCFG table: filled from the built-in table on first use, used as found otherwise, and
// never read or written beyond the table or the PCD's buffer.
#include "RegisterTestSupport.h"

#include <Library/PchCycleDecodingLib.h>

namespace regtest {
namespace {

using ByteImage = std::vector<std::uint8_t>;

constexpr const char* kSegMaxAssertion = "Address->Pcie.Seg < MmcfgTable->Header.SegMax";
constexpr const char* kValidSegMapAssertion = "(1<<Address->Pcie.Seg) & MmcfgTable->Header.ValidSegMap";
constexpr const char* kSizeAssertion = "MmcfgTableSize < PcdSize";

REGISTER_ADDRESS SegmentRecord(unsigned segment) {
  REGISTER_ADDRESS address = PmcRecord(0, RegisterWidth32);
  address.Pcie.Seg = segment;
  return address;
}

// A table image: header and entries as the platform would lay them out.
ByteImage TableImage(std::uint32_t length, std::uint8_t segMax, std::uint16_t validSegMap,
                     const std::vector<std::uint64_t>& bases) {
  ByteImage image(16 + 16 * bases.size(), 0);
  std::memcpy(image.data(), "MCFG", 4);
  std::memcpy(image.data() + 4, &length, 4);
  image[8] = 1;
  image[9] = segMax;
  std::memcpy(image.data() + 10, &validSegMap, 2);
  for (std::size_t n = 0; n < bases.size(); ++n) {
    std::memcpy(image.data() + 16 + 16 * n, &bases[n], 8);
    image[16 + 16 * n + 8] = static_cast<std::uint8_t>(n);
    image[16 + 16 * n + 11] = 0xFF;
  }
  return image;
}

// The 144 bytes the first translation leaves in an empty PCD buffer.
ByteImage FilledDefaultTable() {
  ByteImage image = TableImage(144, 8, 0x00FF, {kEcamBase, 0, 0, 0, 0, 0, 0, 0});
  return image;
}

class PcieAddress : public RegisterTest {};

TEST_F(PcieAddress, BuiltInTableLayout) {
  ByteImage expected = TableImage(144, 8, 0x00FF, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(&mDefaultMmcfgTable, sizeof(mDefaultMmcfgTable)), expected);
}

TEST_F(PcieAddress, FirstTranslationFillsEmptyTable) {
  Start();
  ASSERT_NE(PcdTable(), nullptr);
  ASSERT_EQ(PcdTable()->Header.Length, 0u);
  REGISTER_ADDRESS address = SegmentRecord(0);
  EXPECT_EQ(MmcfgSegmentBase(&address), kEcamBase);

  auto* pcd = reinterpret_cast<const std::uint8_t*>(PcdTable());
  EXPECT_EQ(ByteImage(pcd, pcd + 144), FilledDefaultTable());
  // The rest of the 256-byte buffer keeps its contents.
  EXPECT_EQ(ByteImage(pcd + 144, pcd + 256), ByteImage(112, 0));
  EXPECT_TRUE(AssertionTexts().empty());
}

TEST_F(PcieAddress, FilledTableIsNotFilledAgain) {
  Start();
  REGISTER_ADDRESS address = SegmentRecord(0);
  ASSERT_EQ(MmcfgSegmentBase(&address), kEcamBase);
  // Another module moves segment 0 in between; the next translation keeps its base.
  PcdTable()->Segment[0].BaseAddress = 0xC0000000ULL;
  EXPECT_EQ(MmcfgSegmentBase(&address), 0xC0000000ULL);
  EXPECT_EQ(PcdTable()->Header.Length, 144u);
}

TEST_F(PcieAddress, PlatformFilledTableIsUsedAsFound) {
  vemu::Profile profile;
  profile.mmcfgPcdContents = TableImage(48, 2, 0x0003, {0xC0000000ULL, 0xD0000000ULL});
  Start(profile);
  REGISTER_ADDRESS segment0 = SegmentRecord(0), segment1 = SegmentRecord(1);
  EXPECT_EQ(MmcfgSegmentBase(&segment0), 0xC0000000ULL);
  EXPECT_EQ(MmcfgSegmentBase(&segment1), 0xD0000000ULL);
  auto* pcd = reinterpret_cast<const std::uint8_t*>(PcdTable());
  EXPECT_EQ(ByteImage(pcd, pcd + 48), profile.mmcfgPcdContents);
  EXPECT_EQ(ByteImage(pcd + 48, pcd + 256), ByteImage(208, 0));
  EXPECT_TRUE(AssertionTexts().empty());
}

TEST_F(PcieAddress, OverrideTableIsUsedUnfilled) {
  Start();
  auto* table = static_cast<std::uint8_t*>(emu().core().AllocateLowPages(1));
  ASSERT_NE(table, nullptr);
  ASSERT_LT(reinterpret_cast<std::uintptr_t>(table), 0x100000000ULL);
  ByteImage image = TableImage(0, 2, 0x0003, {0, 0xE0000000ULL});
  std::memcpy(table, image.data(), image.size());

  REGISTER_ADDRESS address = SegmentRecord(1);
  address.MmcfgOverride = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table));
  EXPECT_EQ(MmcfgSegmentBase(&address), 0xE0000000ULL);
  address.Pcie.Seg = 0;
  EXPECT_EQ(MmcfgSegmentBase(&address), 0u);  // the override's own base, not PcdEcamBaseAddress
  EXPECT_EQ(ByteImage(table, table + image.size()), image);
  EXPECT_EQ(PcdTable()->Header.Length, 0u) << "the platform's table is not touched";
}

TEST_F(PcieAddress, BuiltInSegmentsOneToSevenHaveBaseZero) {
  Start();
  for (unsigned segment = 1; segment < 8; ++segment) {
    REGISTER_ADDRESS address = SegmentRecord(segment);
    EXPECT_EQ(MmcfgSegmentBase(&address), 0u) << segment;
    EXPECT_EQ(PcdTable()->Segment[segment].SegmentGroup, segment);
  }
  EXPECT_TRUE(AssertionTexts().empty());
}

TEST_F(PcieAddress, SegmentEightRaisesBothAssertionsAndReadsNothing) {
  vemu::Profile profile;
  // Poison the bytes just past the built-in table, where entry 8 would lie.
  profile.mmcfgPcdContents = ByteImage(160, 0);
  std::fill(profile.mmcfgPcdContents.begin() + 144, profile.mmcfgPcdContents.end(), 0xAB);
  Start(profile);
  REGISTER_ADDRESS address = SegmentRecord(8);
  EXPECT_EQ(MmcfgSegmentBase(&address), 0u);
  EXPECT_EQ(AssertionTexts(), (std::vector<std::string>{kSegMaxAssertion, kValidSegMapAssertion}));
}

// The entry is there, but the map says the segment is not: it has no base.
TEST_F(PcieAddress, SegmentMissingFromMapRaisesOnlyTheMapAssertionAndHasNoBase) {
  vemu::Profile profile;
  profile.mmcfgPcdContents = TableImage(80, 4, 0x000B, {0xC0000000ULL, 0xC1000000ULL, 0xC2000000ULL, 0xC3000000ULL});
  Start(profile);
  REGISTER_ADDRESS address = SegmentRecord(2);
  EXPECT_EQ(MmcfgSegmentBase(&address), 0u);
  EXPECT_EQ(AssertionTexts(), (std::vector<std::string>{kValidSegMapAssertion}));
  address.Pcie.Seg = 3;
  EXPECT_EQ(MmcfgSegmentBase(&address), 0xC3000000ULL);
}

// A table whose SegMax admits more segments than the map is wide, or than the PCD's buffer
// holds: the map test does not shift past 16 bits and no entry beyond the buffer is read.
TEST_F(PcieAddress, SegmentBeyondBufferReadsNothing) {
  vemu::Profile profile;
  profile.mmcfgPcdContents = TableImage(48, 0xFF, 0xFFFF, {0xC0000000ULL, 0xC1000000ULL});
  profile.mmcfgPcdContents.resize(256, 0xAB);
  profile.mmcfgPcdSize = 256;
  Start(profile);
  for (unsigned segment : {15u, 16u, 40u, 200u}) {
    emu().statusCodes().Clear();
    REGISTER_ADDRESS address = SegmentRecord(segment);
    // Entry 15 would end at byte 264 of the 256-byte buffer.
    EXPECT_EQ(MmcfgSegmentBase(&address), 0u) << segment;
    auto texts = AssertionTexts();
    if (segment < 16) {
      EXPECT_TRUE(texts.empty()) << segment;
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{kValidSegMapAssertion})) << segment;
    }
  }
}

TEST_F(PcieAddress, PcdBufferOfTableSizeRaisesSizeAssertion) {
  vemu::Profile profile;
  profile.mmcfgPcdSize = 144;
  Start(profile);
  REGISTER_ADDRESS address = SegmentRecord(0);
  EXPECT_EQ(MmcfgSegmentBase(&address), kEcamBase);  // the table still fits and is filled
  EXPECT_EQ(AssertionTexts(), (std::vector<std::string>{kSizeAssertion}));
  auto* pcd = reinterpret_cast<const std::uint8_t*>(PcdTable());
  EXPECT_EQ(ByteImage(pcd, pcd + 144), FilledDefaultTable());
}

TEST_F(PcieAddress, PcdBufferTooSmallIsNotWritten) {
  vemu::Profile profile;
  profile.mmcfgPcdSize = 64;
  profile.mmcfgPcdContents = ByteImage(64, 0);
  profile.mmcfgPcdContents[63] = 0x5A;
  Start(profile);
  REGISTER_ADDRESS address = SegmentRecord(0);
  EXPECT_EQ(MmcfgSegmentBase(&address), 0u);
  auto texts = AssertionTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), kSizeAssertion);
  auto* pcd = reinterpret_cast<const std::uint8_t*>(PcdTable());
  EXPECT_EQ(ByteImage(pcd, pcd + 64), profile.mmcfgPcdContents);
}

}  // namespace
}  // namespace regtest

namespace regtest {
namespace {

// Without the platform's PCD service there is no table to read or fill: the segment base
// is 0, which means no window, so nothing resolves and the PMC is not looked for.
TEST_F(PcieAddress, NoPcdServiceGivesNoWindow) {
  vemu::Profile profile;
  profile.pcd = false;
  Start(profile);
  machine().SetMmioLogging(true);
  REGISTER_ADDRESS address = SegmentRecord(0);
  EXPECT_EQ(MmcfgSegmentBase(&address), 0u);
  EXPECT_EQ(ResolveRegisterAddress(&address), 0u);
  UINT16 base = 0xBEEF;
  EXPECT_EQ(PchAcpiBaseGet(&base), EFI_UNSUPPORTED);
  EXPECT_EQ(base, 0xBEEF);
  EXPECT_EQ(PciFunctionBase(0, 31, 2), 0u);
  EXPECT_TRUE(Mmio().empty());
}

// Every way the segment map can fail to give a window. ECAM never sits at physical 0, so a
// base of 0 means none: address resolution gives 0, and reads, writes and modifies (single
// and runs, flagged for S3) are refused with no memory access and no boot script entry.
struct NoWindowCase {
  const char* name;
  void (*prepare)(vemu::Profile& profile);
  unsigned segment;
  bool useOverride;           // translate through an override table instead of the PCD
  ByteImage overrideTable;
  friend void PrintTo(const NoWindowCase& c, std::ostream* os) { *os << c.name; }
};

constexpr std::uint64_t kNonCanonical = 0x0000800000000000ULL;

const NoWindowCase kNoWindowCases[] = {
    {"NoPcdService", [](vemu::Profile& p) { p.pcd = false; }, 0, false, {}},
    // The fill was refused, so whatever the buffer holds is no segment map: here it would
    // name segment 0 at 0xC0000000 but for its Length of 0.
    {"FillRefused",
     [](vemu::Profile& p) {
       p.mmcfgPcdSize = 64;
       p.mmcfgPcdContents = TableImage(0, 2, 0x0003, {0xC0000000ULL, 0xC1000000ULL});
       p.mmcfgPcdContents.resize(64, 0);
     },
     0, false, {}},
    {"SegmentOutsideBuiltInTable", [](vemu::Profile&) {}, 8, false, {}},
    {"BuiltInSegmentOne", [](vemu::Profile&) {}, 1, false, {}},
    {"BuiltInSegmentSeven", [](vemu::Profile&) {}, 7, false, {}},
    // The map and the table's Length both name segment 1, but SegMax ends before it.
    {"SegmentNotBelowSegMax",
     [](vemu::Profile& p) { p.mmcfgPcdContents = TableImage(48, 1, 0x0003, {0xC0000000ULL, 0xC1000000ULL}); }, 1, false,
     {}},
    {"SegmentNotInValidSegMap",
     [](vemu::Profile& p) { p.mmcfgPcdContents = TableImage(48, 2, 0x0001, {0xC0000000ULL, 0xC1000000ULL}); }, 1, false,
     {}},
    // SegMax admits segment 1, but the table's Length ends after entry 0.
    {"EntryBeyondTableLength",
     [](vemu::Profile& p) { p.mmcfgPcdContents = TableImage(32, 2, 0x0003, {0xC0000000ULL, 0xC1000000ULL}); }, 1,
     false, {}},
    {"EntryBeyondOverrideLength", [](vemu::Profile&) {}, 1, true,
     TableImage(32, 2, 0x0003, {0xC0000000ULL, 0xC1000000ULL})},
    {"OverrideSegmentNotInMap", [](vemu::Profile&) {}, 1, true, TableImage(48, 2, 0x0001, {0xC0000000ULL, 0xC1000000ULL})},
    {"BasePlusOffsetOverflows",
     [](vemu::Profile& p) { p.mmcfgPcdContents = TableImage(32, 1, 0x0001, {0xFFFFFFFFFFFF0000ULL}); }, 0, false, {}},
    {"BasePlusOffsetNotCanonical",
     [](vemu::Profile& p) { p.mmcfgPcdContents = TableImage(32, 1, 0x0001, {kNonCanonical - 0x1000}); }, 0, false, {}},
};

class NoWindow : public RegisterTest, public ::testing::WithParamInterface<NoWindowCase> {};

TEST_P(NoWindow, NothingResolvesAndNoAccessIsMade) {
  const NoWindowCase& c = GetParam();
  vemu::Profile profile;
  c.prepare(profile);
  if (profile.pcd) {
    StartWithBootScript(profile);
  } else {
    Start(profile);
  }
  std::uint32_t overrideAddress = 0;
  if (c.useOverride) {
    auto* table = static_cast<std::uint8_t*>(emu().core().AllocateLowPages(1));
    ASSERT_NE(table, nullptr);
    std::memcpy(table, c.overrideTable.data(), c.overrideTable.size());
    std::memset(table + c.overrideTable.size(), 0xC5, 64);  // an entry's worth past its end
    overrideAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table));
  }
  machine().SetMmioLogging(true);

  for (unsigned type : {RegisterTypePcie, RegisterTypePcieBlock}) {
    SCOPED_TRACE(type);
    REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32, type);
    address.Pcie.Seg = c.segment;
    address.MmcfgOverride = overrideAddress;
    address.S3Record = 1;
    address.PcieBlock.Count = type == RegisterTypePcieBlock ? 2 : 0;
    EXPECT_EQ(ResolveRegisterAddress(&address), 0u);
    alignas(8) UINT32 value[2] = {0x12345678, 0x9ABCDEF0};
    EXPECT_TRUE(EFI_ERROR(RegisterRead(&address, value)));
    EXPECT_EQ(value[0], 0x12345678u);
    EXPECT_TRUE(EFI_ERROR(RegisterWrite(&address, value)));
    EXPECT_TRUE(EFI_ERROR(RegisterModify(&address, &value[0], &value[1])));
  }
  if (c.segment == 0 && !c.useOverride) {
    UINT16 base = 0xBEEF;
    EXPECT_EQ(PchAcpiBaseGet(&base), EFI_UNSUPPORTED);
    EXPECT_EQ(base, 0xBEEF);
    EXPECT_EQ(PciFunctionBase(0, 31, 2), 0u);
  }
  EXPECT_TRUE(Mmio().empty());
  if (profile.pcd) EXPECT_TRUE(BootScriptEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(EachCause, NoWindow, ::testing::ValuesIn(kNoWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same bounds let a well-formed table through: an entry just inside its Length, an
// override table without a Length (used as far as its SegMax, never filled), and the
// highest canonical base that still holds the function.
TEST_F(PcieAddress, EntriesInsideTheirBoundsStillTranslate) {
  vemu::Profile profile;
  profile.mmcfgPcdContents = TableImage(48, 2, 0x0003, {0x00007FFFF0000000ULL, 0xC1000000ULL});
  Start(profile);
  REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32);
  address.Pcie.Seg = 1;
  EXPECT_EQ(ResolveRegisterAddress(&address), 0xC10FA040u);
  address.Pcie.Seg = 0;
  EXPECT_EQ(ResolveRegisterAddress(&address), 0x00007FFFF00FA040ULL);
}

}  // namespace
}  // namespace regtest

namespace regtest {
namespace {

// A run is one access per element: every element, not only the first, lies at a canonical
// address. Here the first is the last dword below the non-canonical hole and the second
// would be the first address inside it.
TEST_F(PcieAddress, RunIntoTheNonCanonicalHoleIsRefusedWhole) {
  vemu::Profile profile;
  profile.mmcfgPcdContents = TableImage(32, 1, 0x0001, {0x00007FFFF0000000ULL});
  StartWithBootScript(profile);
  machine().SetMmioLogging(true);
  REGISTER_ADDRESS address = PcieRecord(255, 31, 7, 0xFFC, RegisterWidth32, RegisterTypePcieBlock);
  address.S3Record = 1;
  ASSERT_EQ(ResolveRegisterAddress(&address), 0x00007FFFFFFFFFFCULL);
  alignas(8) UINT32 value[100] = {0x12345678, 0x9ABCDEF0};
  for (UINT16 count : {2, 100}) {
    address.PcieBlock.Count = count;
    EXPECT_EQ(RegisterRead(&address, value), EFI_UNSUPPORTED) << count;
    EXPECT_EQ(RegisterWrite(&address, value), EFI_UNSUPPORTED) << count;
  }
  EXPECT_EQ(value[0], 0x12345678u);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
}

}  // namespace
}  // namespace regtest
