// The PI PCD protocol and its token store: the tokens the platform provides, reads and
// writes of known and unknown tokens, pointer buffers in place, enumeration, callbacks.
#include <Guids.h>

#include <cstring>

#include "Protocols/PcdStore.h"
#include "Protocols/ProtocolTestSupport.h"

namespace {

using protocoltest::PlatformFixture;

// Exercises the PCD database on two levels: through the function table a driver calls, and
// directly on a store filled by hand. The table tests run on a platform whose profile sets one
// pointer token and two 64-bit tokens, and their expected numbers come from that profile. Writes
// through the table are read back through the platform's own accessors, which shows that both see
// the same data. A last fixture switches publication off while the data stays reachable.
const EFI_GUID kMmcfg = MMCFG_TOKEN_SPACE_GUID;
const EFI_GUID kKit = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
// A well-formed GUID under which no token is defined, used as the unknown token space.
const EFI_GUID kOther = EFI_TIMER_ARCH_PROTOCOL_GUID;

vemu::Profile PcdProfile() {
  vemu::Profile profile;
  // Differs from the 256 bytes a profile gives when this field is left alone, so a size that
  // ignored the profile would be noticed.
  profile.mmcfgPcdSize = 300;
  profile.mmcfgPcdContents = {'M', 'C', 'F', 'G', 0x90, 0, 0, 0};
  profile.s3PrivateDataPtr = 0x7F001000;
  // Needs more than 32 bits, so a truncated read or store would not match.
  profile.s3PrivateSmmDataPtr = 0x12345678ABCDULL;
  return profile;
}

struct PcdTest : PlatformFixture {
  PcdTest() : PlatformFixture(PcdProfile()) {}
  EFI_PCD_PROTOCOL* pcd = nullptr;
  void SetUp() override {
    pcd = platform().Pcd();
    ASSERT_NE(pcd, nullptr);
  }
};

TEST_F(PcdTest, PlatformTokensComeFromTheProfile) {
  auto* table = static_cast<std::uint8_t*>(pcd->GetPtr(&kMmcfg, 17));
  ASSERT_NE(table, nullptr);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(table) + 300, 0x100000000ULL);  // below 4 GiB
  EXPECT_EQ(pcd->GetSize(&kMmcfg, 17), 300u);
  const std::uint8_t head[8] = {'M', 'C', 'F', 'G', 0x90, 0, 0, 0};
  EXPECT_EQ(std::memcmp(table, head, 8), 0);
  // The profile supplies 8 of the 300 bytes; the other 292 must be zero.
  for (std::size_t i = 8; i < 300; ++i) ASSERT_EQ(table[i], 0) << i;
  EXPECT_EQ(pcd->Get64(&kKit, 0x30000), 0x7F001000u);
  EXPECT_EQ(pcd->Get64(&kKit, 0x30001), 0x12345678ABCDULL);
  EXPECT_EQ(pcd->GetSize(&kKit, 0x30000), 8u);
  // The same buffer every time: a module may fill the table in place.
  EXPECT_EQ(pcd->GetPtr(&kMmcfg, 17), table);
  table[4] = 0x44;
  // The write went through the raw pointer, so seeing it here proves the accessor reads the same
  // storage and not a copy.
  EXPECT_EQ(platform().MmcfgTable().at(4), 0x44);
  EXPECT_EQ(platform().MmcfgTable().size(), 300u);
}

TEST_F(PcdTest, SetThenGetAndTheTestAccessorsAgree) {
  EXPECT_EQ(pcd->Set64(&kKit, 0x30000, 0xFEDCBA9876543210ULL), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get64(&kKit, 0x30000), 0xFEDCBA9876543210ULL);
  EXPECT_EQ(platform().S3PrivateDataPtr(), 0xFEDCBA9876543210ULL);
  EXPECT_EQ(pcd->Set64(&kKit, 0x30001, 0), EFI_SUCCESS);
  EXPECT_EQ(platform().S3PrivateSmmDataPtr(), 0u);
  // Sizes must match: a 32-bit set of a 64-bit token, a value set of a pointer token.
  EXPECT_EQ(pcd->Set32(&kKit, 0x30000, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd->Set64(&kMmcfg, 17, 1), EFI_INVALID_PARAMETER);
  // The refused 32-bit set must leave all 64 bits as they were.
  EXPECT_EQ(pcd->Get64(&kKit, 0x30000), 0xFEDCBA9876543210ULL);
}

TEST_F(PcdTest, UnknownTokensReadAsZeroAndCannotBeSet) {
  EXPECT_EQ(pcd->Get64(&kKit, 0x30002), 0u);
  // Token 17 exists in another space, so this fails unless lookup uses the space as well as the
  // number.
  EXPECT_EQ(pcd->Get32(&kOther, 17), 0u);
  EXPECT_EQ(pcd->GetPtr(&kOther, 17), nullptr);
  EXPECT_EQ(pcd->GetSize(&kMmcfg, 18), 0u);
  EXPECT_EQ(pcd->Get64(nullptr, 0x30000), 0u);
  EXPECT_EQ(pcd->Set64(&kKit, 0x30002, 5), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Set8(&kOther, 1, 5), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Set64(nullptr, 0x30000, 5), EFI_NOT_FOUND);
  UINTN size = 4;
  std::uint32_t value = 1;
  EXPECT_EQ(pcd->SetPtr(&kOther, 1, &size, &value), EFI_NOT_FOUND);
  // Nine calls above miss, five reads and four sets. Reads have no status to return, and the count
  // of five matches them; the sets answer with EFI_NOT_FOUND.
  EXPECT_EQ(LogLinesWith("PCD ERROR"), 5u);
  EXPECT_GE(LogLinesWith("PCD ERROR: Get64 of unknown"), 2u);
}

TEST_F(PcdTest, SetPtrWithinAndBeyondTheBuffer) {
  std::uint8_t data[400];
  std::memset(data, 0x5A, sizeof(data));
  UINTN size = 400;
  EXPECT_EQ(pcd->SetPtr(&kMmcfg, 17, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 300u);  // the capacity comes back
  size = 16;
  EXPECT_EQ(pcd->SetPtr(&kMmcfg, 17, &size, data), EFI_SUCCESS);
  // The reported size follows the last successful set, 16 here, and no longer the 300 bytes of
  // capacity.
  EXPECT_EQ(pcd->GetSize(&kMmcfg, 17), 16u);
  EXPECT_EQ(static_cast<std::uint8_t*>(pcd->GetPtr(&kMmcfg, 17))[15], 0x5A);
  EXPECT_EQ(pcd->SetPtr(&kMmcfg, 17, nullptr, data), EFI_INVALID_PARAMETER);
}

TEST_F(PcdTest, EnumerationWalksSpacesAndTokens) {
  std::vector<std::pair<std::string, UINTN>> seen;
  const EFI_GUID* space = nullptr;
  // A null space starts the walk and also marks its end, as token 0 does in the inner loop. The
  // limits of 10 keep an enumeration that never ends from hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    ASSERT_EQ(pcd->GetNextTokenSpace(&space), EFI_SUCCESS);
    if (space == nullptr) break;
    UINTN token = 0;
    for (int inner = 0; inner < 10; ++inner) {
      ASSERT_EQ(pcd->GetNextToken(space, &token), EFI_SUCCESS);
      if (token == 0) break;
      seen.emplace_back(vemu::GuidText(*space), token);
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  // Comparing the sum leaves the order of spaces and tokens open.
  EXPECT_EQ(seen[0].second + seen[1].second + seen[2].second, 17u + 0x30000u + 0x30001u);
  UINTN token = 99;
  // A token that is not in the space has no successor, so the walk cannot resume from it.
  EXPECT_EQ(pcd->GetNextToken(&kMmcfg, &token), EFI_NOT_FOUND);
  const EFI_GUID* unknown = &kOther;
  EXPECT_EQ(pcd->GetNextTokenSpace(&unknown), EFI_NOT_FOUND);
}

int gCallbacks = 0;
UINT64 gCallbackValue = 0;
// The callback signature carries no context argument, so results go to globals. Data is copied
// only when it is exactly 8 bytes, the size of the destination.
VOID EFIAPI OnSet(CONST EFI_GUID*, UINTN Token, VOID* Data, UINTN Size) {
  ++gCallbacks;
  if (Size == 8) std::memcpy(&gCallbackValue, Data, 8);
}

TEST_F(PcdTest, CallbacksRunOnSetUntilCancelled) {
  // The counter outlives the fixture, so a repeated run in one process would otherwise start above
  // zero.
  gCallbacks = 0;
  ASSERT_EQ(pcd->CallbackOnSet(&kKit, 0x30000, OnSet), EFI_SUCCESS);
  ASSERT_EQ(pcd->Set64(&kKit, 0x30000, 77), EFI_SUCCESS);
  EXPECT_EQ(gCallbacks, 1);
  EXPECT_EQ(gCallbackValue, 77u);
  ASSERT_EQ(pcd->CancelCallback(&kKit, 0x30000, OnSet), EFI_SUCCESS);
  // The first cancel removed the registration, so there is nothing left to match.
  EXPECT_EQ(pcd->CancelCallback(&kKit, 0x30000, OnSet), EFI_INVALID_PARAMETER);
  ASSERT_EQ(pcd->Set64(&kKit, 0x30000, 78), EFI_SUCCESS);
  EXPECT_EQ(gCallbacks, 1);
}

TEST_F(PcdTest, MembersFailByPlan) {
  emu.faults().Fail("Pcd->GetPtr", 1, EFI_DEVICE_ERROR);
  emu.faults().Fail("Pcd->Set64", 1, EFI_OUT_OF_RESOURCES);
  // GetPtr returns no status, so an injected failure appears as null; the plan covers the first
  // call only and the next one succeeds.
  EXPECT_EQ(pcd->GetPtr(&kMmcfg, 17), nullptr);
  EXPECT_NE(pcd->GetPtr(&kMmcfg, 17), nullptr);
  EXPECT_EQ(pcd->Set64(&kKit, 0x30000, 1), EFI_OUT_OF_RESOURCES);
  // The injected failure stops the set before it changes the value from the profile.
  EXPECT_EQ(platform().S3PrivateDataPtr(), 0x7F001000u);
  EXPECT_EQ(emu.core().CallCount("Pcd->GetPtr"), 2u);
}

// Offsets are fixed by the 8-byte slots: 144 / 8 = 18 members, with Get64 fifth at 32 and Set64
// twelfth at 88.
TEST_F(PcdTest, ProtocolTableBytesHaveNoThisPointer) {
  ASSERT_EQ(sizeof(EFI_PCD_PROTOCOL), 144u);
  std::uint8_t bytes[144];
  std::memcpy(bytes, pcd, sizeof(bytes));
  std::uint64_t get64, getPtr, getSize, set64;
  std::memcpy(&get64, bytes + 32, 8);
  std::memcpy(&getPtr, bytes + 40, 8);
  std::memcpy(&getSize, bytes + 56, 8);
  std::memcpy(&set64, bytes + 88, 8);
  EXPECT_EQ(get64, reinterpret_cast<std::uintptr_t>(pcd->Get64));
  EXPECT_EQ(getPtr, reinterpret_cast<std::uintptr_t>(pcd->GetPtr));
  EXPECT_EQ(getSize, reinterpret_cast<std::uintptr_t>(pcd->GetSize));
  EXPECT_EQ(set64, reinterpret_cast<std::uintptr_t>(pcd->Set64));
  for (std::size_t offset = 0; offset < 144; offset += 8) {
    std::uint64_t member;
    std::memcpy(&member, bytes + offset, 8);
    EXPECT_NE(member, 0u) << offset;
  }
}

TEST(PcdStore, BuffersAreStableAndOwnedWithoutAnAllocator) {
  vemu::PcdStore store;
  const std::uint8_t contents[3] = {1, 2, 3};
  // Capacity is 10 and the contents 3 bytes, so the bytes from index 3 on start as zero.
  store.DefineBuffer(kMmcfg, 17, 10, contents);
  store.DefineValue(kKit, 1, 2, 0x1234);
  store.DefineBoolean(kKit, 2, true);
  auto* token = store.Find(kMmcfg, 17);
  ASSERT_NE(token, nullptr);
  std::uint8_t* data = token->data;
  EXPECT_EQ(data[2], 3);
  EXPECT_EQ(data[3], 0);
  EXPECT_EQ(store.GetValue(kKit, 1), 0x1234u);
  EXPECT_EQ(store.SetValue(kKit, 1, 2, 0xFFFF), EFI_SUCCESS);
  // The size must equal the defined 2 bytes, even though 0xFFFF would fit.
  EXPECT_EQ(store.SetValue(kKit, 1, 8, 0xFFFF), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetBoolean(kKit, 2, false), EFI_SUCCESS);
  EXPECT_EQ(store.GetValue(kKit, 2), 0u);
  // Token 1 was defined as a value, and a boolean set does not convert it.
  EXPECT_EQ(store.SetBoolean(kKit, 1, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Find(kMmcfg, 17)->data, data);
  // An absent token gives an empty optional, which keeps it apart from a stored zero such as token
  // 2 above.
  EXPECT_FALSE(store.GetValue(kOther, 1).has_value());
}

struct NoPcd : PlatformFixture {
  static vemu::Profile Make() {
    vemu::Profile profile;
    profile.pcd = false;
    return profile;
  }
  NoPcd() : PlatformFixture(Make()) {}
};

TEST_F(NoPcd, TheDatabaseExistsButIsNotPublished) {
  const EFI_GUID guid = EFI_PCD_PROTOCOL_GUID;
  EXPECT_EQ(emu.core().FindProtocol(guid), nullptr);
  EXPECT_EQ(platform().Pcd(), nullptr);
  // The table still has its default 256 bytes, so turning the protocol off leaves the store behind
  // it in place.
  EXPECT_EQ(platform().MmcfgTable().size(), 256u);
}

}  // namespace
