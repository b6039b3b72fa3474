// Pages and pool: where they were asked for (RAM above 4 GiB for AllocateAnyPages, limits
// and addresses honoured), types kept and queryable, frees checked, leaks accounted by type.
#include "CoreFixture.h"
#include "MemoryChecks.h"

namespace vemu::test {
namespace {

// Asks for pages and pool through the boot services and compares each answer with the core's own
// books: the allocation found at an address, and the pages and pool bytes outstanding by type.
// Each fixture test starts on a fresh platform, so its totals start at zero and the exact counts
// at the end also prove that refused calls changed nothing. Tests about other platforms build
// their own Emulator. Several tests write to the memory they get, since a plausible address alone
// does not show that there is memory behind it.
constexpr std::uint64_t kPage = 4096;

TEST_F(CoreTest, AllocateMaxAddressHonoursTheLimit) {
  // Each limit names the last byte that may be used. The third lies just one page above the
  // fourth.
  const std::uint64_t limits[] = {0xFFFFFFFFull, 0x3FFFFFFFull, 0x20000FFFull, 0x1FFFFFFFull};
  for (std::uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    // The variable carries the limit in and the granted base out, so it is set again for each
    // call.
    EFI_PHYSICAL_ADDRESS address = limit;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 3, &address), EFI_SUCCESS);
    EXPECT_EQ(address % kPage, 0u);
    // The last byte of the three pages may equal the limit. For 0x1FFFFFFF the highest base
    // allowed is therefore 0x1FFFD000.
    EXPECT_LE(address + 3 * kPage - 1, limit);
    // The pages are real memory.
    std::memset(reinterpret_cast<void*>(address), 0x5A, 3 * kPage);
  }
  // Four rounds of three pages, none of them freed.
  EXPECT_EQ(core().PagesOutstanding(), 12u);
  EXPECT_EQ(core().PagesOutstanding(EfiReservedMemoryType), 12u);
  EXPECT_EQ(core().PagesOutstanding(EfiBootServicesData), 0u);
  // Nothing free that low.
  EFI_PHYSICAL_ADDRESS low = 0xFFFFF;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &low), EFI_NOT_FOUND);
}

TEST_F(CoreTest, AllocateAnyPagesMayGiveRamAbove4GiBAsAServerDoes) {
  EFI_PHYSICAL_ADDRESS any = 0xDEADBEEF000ull;  // ignored for AllocateAnyPages
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &any), EFI_SUCCESS);
  EXPECT_GE(any, 0x100000000ull) << "the default platform has RAM above 4 GiB and gives it first";
  const MemoryRegion* region = emu->machine().RegionAt(any);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->kind, RegionKind::kRam);
  std::memset(reinterpret_cast<void*>(any), 0x5A, 2 * kPage);  // real memory
  // Asking with an address in the second page must still find the whole allocation with its
  // original base.
  auto allocation = core().AllocationAt(any + kPage);
  ASSERT_TRUE(allocation.has_value());
  EXPECT_EQ(allocation->base, any);
  EXPECT_EQ(allocation->bytes, 2 * kPage);
  EXPECT_EQ(allocation->type, EfiBootServicesData);
  EXPECT_EQ(allocation->allocateType, AllocateAnyPages);
  EXPECT_STREQ(emu->machine().GrantOwner(any, 2 * kPage), "driver pages");
  ASSERT_EQ(bs->FreePages(any, 2), EFI_SUCCESS);
  // Freeing clears both the core's record and the machine's grant.
  EXPECT_FALSE(core().AllocationAt(any).has_value());
  EXPECT_EQ(emu->machine().GrantOwner(any), nullptr);
}

TEST_F(CoreTest, AllocateAddressIsHonouredInRamAndRefusedElsewhere) {
  EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &low), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS high = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &high), EFI_SUCCESS);
  // One range lies below 4 GiB and the other wherever the core prefers, so exact addresses are
  // tried in both places.
  for (EFI_PHYSICAL_ADDRESS taken : {low, high}) {
    SCOPED_TRACE(taken);
    // Free it and take exactly that address back.
    ASSERT_EQ(bs->FreePages(taken, 2), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS exact = taken;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &exact), EFI_SUCCESS);
    EXPECT_EQ(exact, taken);
    // The new allocation carries its own type, with nothing left of the EfiBootServicesData it had
    // before.
    EXPECT_EQ(core().AllocationAt(exact)->type, EfiLoaderData);
    // Taken now.
    EFI_PHYSICAL_ADDRESS again = taken;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &again), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS unaligned = taken + 1;
    // An unaligned address gets the same answer as a taken one here, whereas FreePages reports
    // EFI_INVALID_PARAMETER for bad alignment.
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &unaligned), EFI_NOT_FOUND);
  }
  // Not RAM the core manages: the legacy megabyte, the ECAM window, a hole, the top of 4 GiB.
  for (EFI_PHYSICAL_ADDRESS elsewhere : {0x0ull, 0xF0000ull, 0x80000000ull, 0xFEC00000ull, 0x7FF000000000ull}) {
    SCOPED_TRACE(elsewhere);
    EFI_PHYSICAL_ADDRESS at = elsewhere;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
  }
  // The two ranges of two pages that were taken back; the refused requests added none.
  EXPECT_EQ(core().PagesOutstanding(), 4u);
}

TEST_F(CoreTest, AllocateMaxAddressAbove4GiBMayUseTheHighRam) {
  // The highest possible limit excludes no address, so RAM above 4 GiB is open to this kind of
  // request too.
  EFI_PHYSICAL_ADDRESS address = ~0ull;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &address), EFI_SUCCESS);
  EXPECT_GE(address, 0x100000000ull);
  const auto allocation = core().AllocationAt(address);
  ASSERT_TRUE(allocation.has_value());
  EXPECT_EQ(allocation->allocateType, AllocateMaxAddress);
  // The record keeps the limit that was asked for, apart from the base that was granted, so a test
  // can tell what the caller requested.
  EXPECT_EQ(allocation->limit, ~0ull);
  EXPECT_EQ(allocation->type, EfiACPIMemoryNVS);
}

// The check the boot script's tests apply to its record and table bites: the same pages
// allocated with AllocateAnyPages, or of another type, fail it.
TEST_F(CoreTest, ABelow4GiBCheckFailsATableAllocatedWithAllocateAnyPages) {
  EFI_PHYSICAL_ADDRESS right = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &right), EFI_SUCCESS);
  EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(core(), right, EfiReservedMemoryType));
  EFI_PHYSICAL_ADDRESS wrong = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 1, &wrong), EFI_SUCCESS);
  // Right type, but the default platform serves AllocateAnyPages from above 4 GiB.
  EXPECT_FALSE(memcheck::PagesBelow4GiBOfType(core(), wrong, EfiReservedMemoryType));
  EFI_PHYSICAL_ADDRESS wrongType = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &wrongType), EFI_SUCCESS);
  // Right place, wrong type.
  EXPECT_FALSE(memcheck::PagesBelow4GiBOfType(core(), wrongType, EfiReservedMemoryType));
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiReservedMemoryType, 64, &pool), EFI_SUCCESS);
  // The type is right, and pool lies below 4 GiB, but a pool block is not a page allocation.
  EXPECT_FALSE(memcheck::PagesBelow4GiBOfType(core(), reinterpret_cast<std::uintptr_t>(pool), EfiReservedMemoryType));
}

TEST(CoreMemoryWithoutHighRam, AllocateAnyPagesStaysBelow4GiB) {
  Profile profile;
  // With no high RAM the same request has to be served from low memory.
  profile.machine.memory.highRamSize = 0;
  Emulator emu(profile);
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(emu.SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &any),
            EFI_SUCCESS);
  EXPECT_LT(any + 2 * kPage, 0x80000000ull);  // clear of the ECAM window too
  // The address now looks like that of a limited request, so only the recorded kind still shows
  // that the caller asked for any pages.
  EXPECT_EQ(emu.core().AllocationAt(any)->allocateType, AllocateAnyPages);
}

TEST_F(CoreTest, AllocatePagesRefusesBadArguments) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  // MaxAllocateType marks the end of the enumeration and is not a kind of request.
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x100), 1, &address),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  // This many pages of 4096 bytes do not fit in a 64-bit byte count. The request is well formed
  // but cannot be met, hence EFI_OUT_OF_RESOURCES and not EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, UINT64_MAX / 2, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core().PagesOutstanding(), 0u);
}

// The memory types no allocation may have: the free and persistent kinds, and the range
// between the last defined type and the OEM types at 0x70000000. OEM and OS types are fine.
TEST_F(CoreTest, PagesAndPoolRefuseTheTypesNoAllocationMayHave) {
  struct Case {
    std::uint32_t type;
    bool allowed;
  };
  // 0x6FFFFFFF and 0x70000000 sit on either side of the boundary, so a limit that is off by one
  // shows up.
  const Case cases[] = {
      {EfiConventionalMemory, false}, {EfiPersistentMemory, false}, {EfiMaxMemoryType, false},
      {0x60000000u, false},           {0x6FFFFFFFu, false},         {0x70000000u, true},
      {0x80000000u, true},            {0xFFFFFFFFu, true},          {EfiACPIMemoryNVS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto type = static_cast<EFI_MEMORY_TYPE>(c.type);
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    const EFI_STATUS pages = bs->AllocatePages(AllocateMaxAddress, type, 1, &address);
    EXPECT_EQ(pages, c.allowed ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    // Only a granted request has something to free. Freeing it here is what lets the totals after
    // the loop be zero.
    if (pages == EFI_SUCCESS) EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
    void* buffer = nullptr;
    const EFI_STATUS pool = bs->AllocatePool(type, 16, &buffer);
    EXPECT_EQ(pool, c.allowed ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (pool == EFI_SUCCESS) EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(core().PagesOutstanding(), 0u);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
}

TEST_F(CoreTest, FreePagesChecksTheRange) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 4, &address), EFI_SUCCESS);
  struct Case {
    EFI_PHYSICAL_ADDRESS memory;
    UINTN pages;
    EFI_STATUS expected;
  };
  // Each row breaks one rule of the range check. The middle three touch or adjoin the live
  // allocation, so the count after the loop shows that not even the valid part of a bad range was
  // freed.
  const Case refused[] = {
      {0x1000, 1, EFI_NOT_FOUND},                    // never allocated
      {address - kPage, 2, EFI_NOT_FOUND},           // starts before the allocation
      {address + 3 * kPage, 2, EFI_NOT_FOUND},       // runs past its end
      {address + 1, 1, EFI_INVALID_PARAMETER},       // not page-aligned
      {0xFFFFFFFFFFFFF000ull, 1, EFI_NOT_FOUND},     // far outside
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(bs->FreePages(c.memory, c.pages), c.expected);
  }
  EXPECT_EQ(core().PagesOutstanding(), 4u);
  // Part of an allocation may go; the rest stays.
  EXPECT_EQ(bs->FreePages(address + kPage, 2), EFI_SUCCESS);
  // Pages 1 and 2 of 0 to 3 are gone, which leaves two separate single pages that are then freed
  // one by one.
  EXPECT_EQ(core().PagesOutstanding(), 2u);
  EXPECT_EQ(bs->FreePages(address + kPage, 1), EFI_NOT_FOUND);  // already free
  EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(address + 3 * kPage, 1), EFI_SUCCESS);
  EXPECT_EQ(core().PagesOutstanding(), 0u);
  // The range was allocated as one block of four, but nothing of it is left to free.
  EXPECT_EQ(bs->FreePages(address, 4), EFI_NOT_FOUND);  // double free
}

TEST_F(CoreTest, PoolIsBelow4GiBAndAccountedUntilFreed) {
  void* cell = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &cell), EFI_SUCCESS);
  EXPECT_TRUE(Below4G(cell));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cell) % 8, 0u);
  void* big = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 100000, &big), EFI_SUCCESS);
  std::memset(big, 0x11, 100000);
  std::memset(cell, 0x22, 8);
  // The books count the bytes requested, 8 + 100000, without any rounding or overhead.
  EXPECT_EQ(core().PoolBytesOutstanding(), 100008u);
  EXPECT_EQ(core().PoolBytesOutstanding(EfiBootServicesData), 8u);
  EXPECT_EQ(core().PoolBytesOutstanding(EfiRuntimeServicesData), 100000u);
  EXPECT_EQ(bs->FreePool(cell), EFI_SUCCESS);
  EXPECT_EQ(core().PoolBytesOutstanding(), 100000u);
  EXPECT_EQ(bs->FreePool(cell), EFI_INVALID_PARAMETER);  // double free
  int notPool;
  // A stack address was never handed out by the pool, so it is refused by lookup and not by what
  // lies in front of it.
  EXPECT_EQ(bs->FreePool(&notPool), EFI_INVALID_PARAMETER);
  // Only the exact start of a block is accepted, and the refusal leaves the block intact for the
  // proper free below.
  EXPECT_EQ(bs->FreePool(static_cast<std::uint8_t*>(big) + 8), EFI_INVALID_PARAMETER);  // inside a block
  EXPECT_EQ(bs->FreePool(big), EFI_SUCCESS);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
}

TEST_F(CoreTest, PoolBlocksDoNotOverlapAndFreedSpaceIsReused) {
  std::vector<std::uint8_t*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* p = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24 + i, &p), EFI_SUCCESS);
    // Each block is filled with its own index over its full size of 24 to 223 bytes. The 200
    // values all fit in a byte, so no two blocks share a pattern.
    std::memset(p, i, 24 + i);
    blocks.push_back(static_cast<std::uint8_t*>(p));
  }
  // Checked after all blocks are written: an overlap would show as a later block's pattern inside
  // an earlier one.
  for (int i = 0; i < 200; ++i)
    for (int k = 0; k < 24 + i; ++k) ASSERT_EQ(blocks[i][k], static_cast<std::uint8_t>(i)) << i;
  // Freeing every second block leaves holes with live neighbours between them, so they cannot
  // merge into one.
  for (int i = 0; i < 200; i += 2) ASSERT_EQ(bs->FreePool(blocks[i]), EFI_SUCCESS);
  void* reused = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &reused), EFI_SUCCESS);
  // Block 0 was 24 bytes long and is the lowest hole, so a request for 24 bytes fits it exactly.
  EXPECT_EQ(reused, blocks[0]);  // first fit
}

TEST_F(CoreTest, AllocatePoolRefusesBadArguments) {
  void* p = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
  // Rounding this size up to a multiple of 8 would wrap to 0, so it must be refused and not
  // answered with a tiny block.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, UINT64_MAX, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
}

TEST_F(CoreTest, TheEmulatorsOwnMemoryIsNotTheDrivers) {
  void* pages = core().AllocateLowPages(2);
  void* pool = core().AllocateLowPool(64);
  ASSERT_NE(pages, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(Below4G(pages));
  EXPECT_TRUE(Below4G(pool));
  // What the emulator allocates for itself stays out of these totals, otherwise a leak check on a
  // driver would count it.
  EXPECT_EQ(core().PagesOutstanding(), 0u);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
}

TEST(CoreMemory, TwoPlatformsInOneProcessGetDisjointMemory) {
  // Both platforms are alive together, so neither can be given memory that the other has released.
  Emulator first, second;
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF, b = 0xFFFFFFFF;
  ASSERT_EQ(first.SystemTable()->BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &a),
            EFI_SUCCESS);
  // The second platform's services are those of the most recent core.
  ASSERT_EQ(second.SystemTable()->BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &b),
            EFI_SUCCESS);
  // Two ranges are disjoint when one ends at or before the start of the other. Either order is
  // accepted.
  EXPECT_TRUE(a + 4 * kPage <= b || b + 4 * kPage <= a);
}

}  // namespace
}  // namespace vemu::test

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>

namespace vemu::test {
namespace {

TEST_F(CoreTest, UnderAddressSanitizerPoolOutsideABlockIsPoisoned) {
  void* p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  auto* bytes = static_cast<std::uint8_t*>(p);
  // The query looks only at the sanitizer's own bookkeeping and does not read the byte, so the
  // test can ask about addresses outside the block without setting off a report. Offset 7 is the
  // last of the 8 bytes requested.
  EXPECT_FALSE(__asan_address_is_poisoned(bytes + 7));
  EXPECT_TRUE(__asan_address_is_poisoned(bytes + 8));  // one past the cell
  ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_TRUE(__asan_address_is_poisoned(bytes));  // freed
}

}  // namespace
}  // namespace vemu::test
#endif
#endif
