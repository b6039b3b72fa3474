// The configuration table and the HOB list the platform publishes in it.
#include <Guids.h>

#include "CoreFixture.h"

namespace vemu::test {
namespace {

// Checks the configuration table and HOB list both through the services and as raw bytes, the way
// a driver would read them. Crc32Of recomputes the system table's checksum independently, from a
// copy so that the live table is not touched, and Lookup walks the published array. Tests that
// need another profile call Boot again, which replaces the emulator and the st and bs pointers;
// whatever was read through the old ones must be looked up afresh.
std::uint32_t Crc32Of(const EFI_SYSTEM_TABLE* table) {
  std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(table),
                                  reinterpret_cast<const std::uint8_t*>(table) + sizeof *table);
  // The four bytes at offset 16 are the checksum field itself, which counts as zero while the sum
  // is computed.
  std::memset(bytes.data() + 16, 0, 4);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// What a driver's lookup would find: the first entry with the GUID.
void* Lookup(const EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, 16) == 0) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

TEST_F(CoreTest, ConfigurationTableAddReplaceRemove) {
  const UINTN base = st->NumberOfTableEntries;  // the HOB list is already there
  int first, second, other;
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &first), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidB, &other), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, base + 2);
  EXPECT_EQ(Lookup(st, kGuidA), &first);
  // The checksum covers the entry count and the array pointer, so an added or removed entry must
  // refresh it. The same check follows each later change.
  EXPECT_EQ(st->Hdr.CRC32, Crc32Of(st));
  EXPECT_TRUE(Below4G(st->ConfigurationTable));

  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, &second), EFI_SUCCESS);  // replace
  EXPECT_EQ(st->NumberOfTableEntries, base + 2);
  EXPECT_EQ(Lookup(st, kGuidA), &second);
  EXPECT_EQ(st->Hdr.CRC32, Crc32Of(st));

  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);  // remove
  EXPECT_EQ(st->NumberOfTableEntries, base + 1);
  EXPECT_EQ(Lookup(st, kGuidA), nullptr);
  EXPECT_EQ(Lookup(st, kGuidB), &other);
  EXPECT_EQ(st->Hdr.CRC32, Crc32Of(st));

  // A null table means removal, and removing an entry that is already gone reports that instead of
  // passing quietly.
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core().FindConfigurationTable(kGuidB), &other);
}

TEST_F(CoreTest, ConfigurationTableGrowsWithoutLosingEntries) {
  // The vector has its full size from the start, so the addresses of its elements stay put. Each
  // GUID's own address serves as its table pointer: a lookup that lands on a neighbour's entry
  // returns the wrong address and fails.
  std::vector<EFI_GUID> guids(400, kGuidC);
  for (std::size_t i = 0; i < guids.size(); ++i) {
    guids[i].Data1 = static_cast<UINT32>(i);
    ASSERT_EQ(bs->InstallConfigurationTable(&guids[i], &guids[i]), EFI_SUCCESS);
  }
  for (auto& guid : guids) ASSERT_EQ(Lookup(st, guid), &guid);
  EXPECT_EQ(st->Hdr.CRC32, Crc32Of(st));
}

TEST_F(CoreTest, PublishedTscFrequencyIsAnEightBytePoolCell) {
  Profile profile;
  profile.publishedTscFrequency = 2'400'000'000ull;
  Boot(profile);
  const EFI_GUID guid = TSC_FREQUENCY_TABLE_GUID;
  auto* cell = static_cast<std::uint64_t*>(Lookup(st, guid));
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(Below4G(cell));
  EXPECT_EQ(*cell, 2'400'000'000ull);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);  // the platform's, not the driver's
}

std::vector<std::uint8_t> Bytes(const void* p, std::size_t n) {
  return {static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n};
}

const std::vector<std::uint8_t> kConfigGuidBytes = {0x73, 0xAE, 0x1A, 0x09, 0x75, 0x6D, 0x9E, 0x47,
                                                    0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6};

// The parameter is the length of the level HOB in bytes, header included.
class HobTest : public CoreTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(HobTest, LevelHobBytes) {
  const std::uint16_t length = GetParam();
  Profile profile;
  profile.levelHob = 0x80000040u;
  profile.levelHobLength = length;
  Boot(profile);
  const EFI_GUID hobListGuid = EFI_HOB_LIST_GUID;
  auto* list = static_cast<const std::uint8_t*>(Lookup(st, hobListGuid));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(Below4G(list));
  // PHIT: type 1, length 56.
  EXPECT_EQ(Bytes(list, 8), (std::vector<std::uint8_t>{0x01, 0x00, 56, 0x00, 0, 0, 0, 0}));
  // The GUID HOB: type 4, the profile's length, the name, the level in the first data bytes.
  const std::uint8_t* hob = list + 56;
  EXPECT_EQ(Bytes(hob, 8), (std::vector<std::uint8_t>{0x04, 0x00, static_cast<std::uint8_t>(length), 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(hob + 8, 16), kConfigGuidBytes);
  // The level 0x80000040 is stored little-endian, low byte first. It begins at offset 24, after
  // the 8-byte HOB header and the 16-byte GUID.
  EXPECT_EQ(Bytes(hob + 24, 4), (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x80}));
  if (length == 32) EXPECT_EQ(Bytes(hob + 28, 4), (std::vector<std::uint8_t>(4, 0)));
  // Then the end of the list, where the PHIT says it is.
  const std::uint8_t* end = hob + length;
  EXPECT_EQ(Bytes(end, 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0}));
  std::uint64_t endOfList;
  // The PHIT's last 8 bytes, at 56 - 8 = 48, hold the address of the end marker itself, not of the
  // byte after it.
  std::memcpy(&endOfList, list + 48, 8);
  EXPECT_EQ(endOfList, reinterpret_cast<std::uintptr_t>(end));
}

// 28 is the exact fit, 8 + 16 + 4 bytes. 32 leaves 4 bytes after the level, which have to be zero.
INSTANTIATE_TEST_SUITE_P(Lengths, HobTest, ::testing::Values(32, 28));

TEST_F(CoreTest, HobListWithoutLevelHobAndWithoutList) {
  const EFI_GUID hobListGuid = EFI_HOB_LIST_GUID;
  auto* list = static_cast<const std::uint8_t*>(Lookup(st, hobListGuid));
  ASSERT_NE(list, nullptr);
  // With no level HOB in the default profile, the end marker follows the 56-byte PHIT directly.
  EXPECT_EQ(Bytes(list + 56, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x08, 0x00}));
  Profile profile;
  profile.hobList = false;
  Boot(profile);
  EXPECT_EQ(Lookup(st, hobListGuid), nullptr);
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

TEST_F(CoreTest, LevelHobTooShortForItsGuidIsBuiltAtTheMinimumAndLogged) {
  Profile profile;
  profile.levelHob = 0x40;
  profile.levelHobLength = 0;  // a walker would never leave a zero-length HOB
  Boot(profile);
  const EFI_GUID hobListGuid = EFI_HOB_LIST_GUID;
  auto* list = static_cast<const std::uint8_t*>(Lookup(st, hobListGuid));
  ASSERT_NE(list, nullptr);
  // The length is raised from 0 to 24, the header's 8 bytes and the GUID's 16, with no room for a
  // level. The end marker then sits at 56 + 24 = 80.
  EXPECT_EQ(Bytes(list + 56, 4), (std::vector<std::uint8_t>{0x04, 0x00, 24, 0x00}));
  EXPECT_EQ(Bytes(list + 56 + 24, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x08, 0x00}));
  EXPECT_TRUE(LogHas("HOB list: level HOB length 0 cannot hold its GUID"));
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

TEST_F(CoreTest, ConfigurationTableEntryBytes) {
  int table;
  ASSERT_EQ(bs->InstallConfigurationTable(&kGuidB, &table), EFI_SUCCESS);
  const auto* entries = reinterpret_cast<const std::uint8_t*>(st->ConfigurationTable);
  // An entry is a 16-byte GUID and an 8-byte pointer, 24 bytes in all. A new GUID is appended, so
  // its entry is the last one.
  const std::uint8_t* last = entries + 24 * (st->NumberOfTableEntries - 1);
  // The GUID's first three fields are little-endian, so 0x0001 shows as 01 00, while its last
  // eight bytes stand as written.
  EXPECT_EQ(Bytes(last, 16), (std::vector<std::uint8_t>{0xB0, 0xB0, 0xB0, 0xB0, 0x01, 0x00, 0x02, 0x00, 1, 2, 3, 4, 5,
                                                        6, 7, 8}));
  std::uint64_t pointer;
  std::memcpy(&pointer, last + 16, 8);
  EXPECT_EQ(pointer, reinterpret_cast<std::uintptr_t>(&table));
  // The system table's count and pointer at their offsets.
  std::uint64_t count, array;
  // Reading the count and the array pointer at fixed offsets, instead of through the struct's
  // members, checks the layout that a separately built driver relies on.
  std::memcpy(&count, reinterpret_cast<const std::uint8_t*>(st) + 104, 8);
  std::memcpy(&array, reinterpret_cast<const std::uint8_t*>(st) + 112, 8);
  EXPECT_EQ(count, st->NumberOfTableEntries);
  EXPECT_EQ(array, reinterpret_cast<std::uintptr_t>(entries));
}

}  // namespace
}  // namespace vemu::test
