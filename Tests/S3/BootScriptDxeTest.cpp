// The boot script library in its DXE role, booted with the driver on the emulator: the
// shared record, the table as entries are added and grow it, sealing at the DXE ready-to-
// lock point, refusal afterwards, and the destructor.
#include "MemoryChecks.h"
#include "S3/S3TestSupport.h"

using namespace s3test;

namespace {

// Compared as a whole string, the final newline included, so any change to the library's message
// must be made here too.
constexpr char kFatal[] = "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n";
// The text of the asserted expression, by which the tests count failed status checks apart from
// other assertions.
constexpr char kAssertStatus[] = "!EFI_ERROR (Status)";

// Each test gets its own emulator with the driver already booted, and so with the shared record in
// place but no table yet. The library is linked into the test, which lets the tests read its
// globals directly.
class BootScriptDxe : public ::testing::Test {
 protected:
  explicit BootScriptDxe(vemu::Profile profile = {}) : emu_(profile) {}
  void SetUp() override { ASSERT_EQ(emu_.BootLinkedDriver(), EFI_SUCCESS); }

  // One 32-bit write.
  RETURN_STATUS Write32(std::uint64_t address, std::uint32_t value) {
    // Width code 2 with count 1 adds 19 + 4 = 23 bytes to the table. The sums in the tests below
    // rest on that.
    return S3BootScriptSaveMemWrite(2, address, 1, &value);
  }

  vemu::Emulator emu_;
};

// The record's address must agree in two places, the PCD through which other instances find it and
// this instance's own pointer. The record takes one reserved page and starts zeroed, which stands
// for no table, no length and not locked.
TEST_F(BootScriptDxe, FirstInstanceCreatesTheSharedRecordBelow4GiB) {
  std::uint64_t record = PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR);
  ASSERT_NE(record, 0u);
  EXPECT_EQ(record % 4096, 0u);
  EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(emu_.core(), record, EfiReservedMemoryType));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mS3BootScriptTablePtr), record);
  EXPECT_EQ(Read(record, 24), Bytes(24, 0));
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 1u);
  EXPECT_TRUE(mPrivateDataAllocated);
  EXPECT_NE(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(CountCalls(emu_, "gBS->RegisterProtocolNotify"), 1u);
  // SMM Base2 answers the DXE view: not in SMM, no SMM table, so no SMM work at all.
  EXPECT_EQ(mSmmSystemTable, nullptr);
  EXPECT_EQ(mS3BootScriptSmmCopyPtr, nullptr);
  EXPECT_EQ(PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), 0u);
  EXPECT_EQ(CountCalls(emu_, "Smst->SmmAllocatePool"), 0u);
  // Starts as false, so the check also fails if the SMM table was never asked for.
  bool refused = false;
  for (const auto& call : emu_.Calls())
    if (call.service == "SmmBase2->GetSmstLocation") refused = call.status == EFI_UNSUPPORTED;
  EXPECT_TRUE(refused);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
  // The run at event creation found no ready-to-lock protocol: nothing sealed or saved.
  EXPECT_FALSE(Record().SmmLocked);
  EXPECT_TRUE(Smm().Requests().empty());
}

// The table is allocated by the first entry and not at start-up. The header goes in with it, hence
// a length of 13 + 23 = 36, and the reserved pages are the record's one plus the table's eight.
TEST_F(BootScriptDxe, FirstEntryCreatesAnEightPageTableWithItsHeader) {
  ASSERT_EQ(Write32(0xFED00010, 0xA1B2C3D4), RETURN_SUCCESS);
  ASSERT_NE(Record().TableBase, 0u);
  EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(emu_.core(), Record().TableBase, EfiReservedMemoryType));
  EXPECT_EQ(emu_.core().AllocationAt(Record().TableBase)->bytes, 8 * 4096u);
  EXPECT_EQ(Record().TablePages, 8);
  EXPECT_EQ(Record().TableLength, 13u + 23u);
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 1u + 8u);

  // The header's length field at bytes 5 to 8 is still 0 because the table is open; it is filled
  // in when the table is closed.
  Bytes expected = {0xAA, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
                    0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};             // entry head
  PutLe(expected, 0xFED00010, 8);
  PutLe(expected, 0xA1B2C3D4, 4);
  EXPECT_EQ(Read(Record().TableBase, expected.size()), expected);
}

// One request and its outcome. `length` is the whole entry with its 19-byte head, and is 0 where
// the request is refused.
struct EntryCase {
  std::uint32_t width;
  UINTN count;
  RETURN_STATUS status;
  std::uint8_t length;  // entry length when recorded
};

TEST_F(BootScriptDxe, EntriesCarryTheWidthCodeUnchangedAndItsElementSize) {
  // 240 consecutive byte values do not repeat within 256, so data copied from a wrong offset would
  // show.
  std::uint8_t data[240];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
  // The last two cases sit at the limit of the 8-bit length: 19 + 236 = 255 is the largest entry
  // there is, and 19 + 29 x 8 = 251 is the largest with 8-byte elements, as one more would make
  // 259.
  const EntryCase cases[] = {
      {0, 1, RETURN_SUCCESS, 20},   {1, 1, RETURN_SUCCESS, 21},  {2, 1, RETURN_SUCCESS, 23},
      {3, 1, RETURN_SUCCESS, 27},   {6, 1, RETURN_SUCCESS, 23},  // FIFO 32-bit
      {9, 2, RETURN_SUCCESS, 23},   // fill 16-bit, two elements
      {2, 0, RETURN_SUCCESS, 19},   // no data
      {0, 236, RETURN_SUCCESS, 255},  {3, 29, RETURN_SUCCESS, 251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " count " << c.count);
    // Before the first entry the record's TableLength is 0, but that entry will land behind the
    // header it creates, at 13.
    std::uint32_t before = Record().TableBase == 0 ? 13 : Record().TableLength;
    // The address lies above 4 GiB, so cutting it to 32 bits would show in the entry's address
    // field.
    ASSERT_EQ(S3BootScriptSaveMemWrite(c.width, 0x0000000100002000ULL, c.count, data), c.status);
    ASSERT_EQ(Record().TableLength, before + c.length);
    std::size_t dataLength = c.length - 19u;
    Bytes expected = {0x02, 0x00, c.length};
    PutLe(expected, c.width, 4);
    PutLe(expected, c.count, 4);
    PutLe(expected, 0x0000000100002000ULL, 8);
    expected.insert(expected.end(), data, data + dataLength);
    EXPECT_EQ(Read(Record().TableBase + before, c.length), expected);
  }
}

TEST_F(BootScriptDxe, OversizedOrUnbackedRequestsAreRefusedWithoutTouchingTheTable) {
  std::uint8_t data[256] = {};
  // The last two products do not fit 64 bits. With 8-byte elements a count of 0x8000000000000000
  // wraps to exactly 0 and would pass for an entry without data, so the count must be checked
  // without relying on the product.
  const EntryCase refused[] = {
      {0, 237, RETURN_INVALID_PARAMETER, 0},  // one data byte more than 236
      {3, 30, RETURN_INVALID_PARAMETER, 0},   // 240 bytes
      {1, ~UINTN{0}, RETURN_INVALID_PARAMETER, 0},  // element size x count overflows
      {11, 0x8000000000000000ULL, RETURN_INVALID_PARAMETER, 0},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(S3BootScriptSaveMemWrite(c.width, 0x1000, c.count, data), c.status) << c.count;
  }
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, nullptr), RETURN_INVALID_PARAMETER);
  // Nothing was allocated for any of them.
  EXPECT_EQ(Record().TableBase, 0u);
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 1u);
  // A request without data needs no buffer.
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 0, nullptr), RETURN_SUCCESS);
  // The header and a bare head, 13 + 19 = 32 bytes. None of the refused requests left anything
  // behind.
  EXPECT_EQ(Record().TableLength, 13u + 19u);
}

// `slack` is added to the data bytes of the last entry: with 0 the terminate entry ends exactly at
// the room's edge, with 1 it ends one byte beyond.
struct GrowthCase {
  std::uint64_t slack;  // bytes left after the last entry and the terminate entry
  bool grows;
};

// An entry fits while TableLength + entry + 3 stays within the pages less two: (8 - 2) x 4096 =
// 24576 for the first table. The 3 bytes keep room for the terminate entry, so closing the table
// never has to grow it.
TEST_F(BootScriptDxe, TableGrowsOnlyWhenTheEntryAndTerminateNoLongerFitBootTimeRoom) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  std::uint64_t oldBase = Record().TableBase;
  FillTo(24576, 19);  // room for exactly one more 19-byte entry
  // Confirms the starting point, a TableLength of 24554. After the 19-byte entry it is 24573, and
  // the terminate entry would end exactly at 24576.
  ASSERT_EQ(Record().TableLength + 19 + 3, 24576u);
  // Exact fit: no growth.
  ASSERT_EQ(S3BootScriptSaveMemWrite(2, 0x2000, 0, nullptr), RETURN_SUCCESS);
  EXPECT_EQ(Record().TableBase, oldBase);
  EXPECT_EQ(Record().TablePages, 8);
  EXPECT_EQ(Record().TableLength, 24573u);

  // One byte more than the room: the table moves to 10 pages, the old 8 are freed.
  Bytes before = Read(oldBase, Record().TableLength);
  std::uint8_t one = 0x5A;
  ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x3000, 1, &one), RETURN_SUCCESS);
  EXPECT_NE(Record().TableBase, oldBase);
  EXPECT_EQ(Record().TablePages, 10);
  EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(emu_.core(), Record().TableBase, EfiReservedMemoryType));
  // The record's page plus the new ten. If the old eight had not been freed, this would be 19.
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 1u + 10u);
  // The old contents were read out before the call, since the old pages no longer belong to the
  // table once it has moved.
  EXPECT_EQ(Read(Record().TableBase, before.size()), before);
  EXPECT_EQ(Record().TableLength, 24573u + 20u);
  // The new entry starts where the old table ended. Byte 2 is its length, 19 + 1 = 20, and byte 19
  // is the first one after the head.
  Bytes entry = Read(Record().TableBase + 24573, 20);
  EXPECT_EQ(entry[2], 20);
  EXPECT_EQ(entry[19], 0x5A);
}

class BootScriptDxeEdge : public BootScriptDxe, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(BootScriptDxeEdge, LastEntryAtTheBootTimeRoomEdge) {
  const GrowthCase c = GetParam();
  std::uint32_t value = 1;
  ASSERT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_SUCCESS);
  std::uint64_t base = Record().TableBase;
  // Leaves TableLength at 24576 - 99 - 3 = 24474. An entry of 80 data bytes is 99 long and just
  // fits; 81 data bytes would end at 24577.
  FillTo(24576, 99);  // a 99-byte entry and the terminate entry end exactly at 24576
  std::uint8_t data[81] = {};
  ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x2000, 80 + c.slack, data), RETURN_SUCCESS);
  EXPECT_EQ(Record().TablePages, c.grows ? 10 : 8);
  EXPECT_EQ(Record().TableBase != base, c.grows);
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 1u + (c.grows ? 10u : 8u));
  // Pages are freed only as part of a move, so without growth no call may appear.
  EXPECT_EQ(CountCalls(emu_, "gBS->FreePages"), c.grows ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(ExactFitOrOneByteMore, BootScriptDxeEdge,
                         ::testing::Values(GrowthCase{0, false}, GrowthCase{1, true}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                           return std::string(info.param.grows ? "OneByteMoreGrows" : "ExactFitStays");
                         });

TEST_F(BootScriptDxe, FailedFirstAllocationRecordsNothingAndTheNextEntryTriesAgain) {
  // The fault is aimed at the one coming allocation. The second attempt below is not affected by
  // it and shows that the failure left the library able to start over.
  emu_.faults().Fail("gBS->AllocatePages", NextCall(emu_, "gBS->AllocatePages"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Write32(0x1000, 1), RETURN_OUT_OF_RESOURCES);
  EXPECT_EQ(Record().TableBase, 0u);
  EXPECT_EQ(Record().TableLength, 0u);
  EXPECT_EQ(Record().TablePages, 0);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 1u);
  EXPECT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  EXPECT_EQ(Record().TablePages, 8);
}

TEST_F(BootScriptDxe, FailedGrowthKeepsTheOldTableAndRecord) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  // Leaves no room for another entry, so the next one must grow the table.
  FillTo(24576, 0);
  S3_BOOT_SCRIPT_PRIVATE before = Record();
  Bytes table = Read(before.TableBase, before.TableLength);
  emu_.faults().Fail("gBS->AllocatePages", NextCall(emu_, "gBS->AllocatePages"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Write32(0x2000, 2), RETURN_OUT_OF_RESOURCES);
  // The whole record is compared, because a new base, page count or length stored before the
  // allocation is known to have succeeded would describe a table that does not exist.
  EXPECT_EQ(std::memcmp(&Record(), &before, sizeof before), 0);
  EXPECT_EQ(Read(before.TableBase, before.TableLength), table);
  // The old pages may be released only once the new table holds their contents. Freeing them first
  // would lose every entry here.
  EXPECT_EQ(CountCalls(emu_, "gBS->FreePages"), 0u);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 1u);
}

TEST_F(BootScriptDxe, GrowthBeyondSixteenBitPageCountIsRefusedNotWrapped) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  // A record claiming 0xFFFE pages, nearly full: growing would need 0x10000.
  S3_BOOT_SCRIPT_PRIVATE saved = Record();
  Record().TablePages = 0xFFFE;
  // The room is (0xFFFE - 2) x 4096 bytes and 10 of them are left, while the entry and the
  // terminate entry need 23 + 3 = 26. Growing by two pages gives 0x10000, which a 16-bit count
  // would store as 0.
  Record().TableLength = (0xFFFE - 2) * 4096u - 10;
  std::size_t allocations = CountCalls(emu_, "gBS->AllocatePages");
  EXPECT_EQ(Write32(0x2000, 2), RETURN_OUT_OF_RESOURCES);
  EXPECT_EQ(Record().TablePages, 0xFFFE);
  EXPECT_EQ(Record().TableLength, (0xFFFE - 2) * 4096u - 10);
  // The refusal comes before any allocation is tried, so the injected sizes never reach the page
  // allocator.
  EXPECT_EQ(CountCalls(emu_, "gBS->AllocatePages"), allocations);
  // The real record is put back, since the claimed pages have no memory behind them and must not
  // be used by anything that runs later.
  Record() = saved;
}

TEST_F(BootScriptDxe, ReadyToLockClosesTheTableAndSavesDataAndHeaderBoxes) {
  ASSERT_EQ(Write32(0x1000, 0x11111111), RETURN_SUCCESS);
  ASSERT_EQ(Write32(0x1004, 0x22222222), RETURN_SUCCESS);
  std::uint32_t length = Record().TableLength;
  emu_.InstallDxeSmmReadyToLock();

  EXPECT_TRUE(Record().SmmLocked);
  // Closing writes the terminate entry at TableLength without counting it. The header's field does
  // count it: two entries give a TableLength of 13 + 46 = 59 and a field of 62.
  EXPECT_EQ(Record().TableLength, length);
  EXPECT_EQ(Read(Record().TableBase + length, 3), (Bytes{0xFF, 0x00, 0x03}));
  Bytes headerLength;
  PutLe(headerLength, length + 3, 4);
  EXPECT_EQ(Read(Record().TableBase + 5, 4), headerLength);

  const auto* data = Smm().FindLockBox(kDataBox);
  ASSERT_NE(data, nullptr);
  // The box holds the full allocation of 8 x 4096 bytes and not just the part in use.
  EXPECT_EQ(data->data.size(), 32768u);
  EXPECT_EQ(data->address, Record().TableBase);
  EXPECT_EQ(data->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  // Memory already holds the terminate entry at this point, so equality also proves that the table
  // was closed before it was saved.
  EXPECT_EQ(data->data, Read(Record().TableBase, 32768));

  const auto* header = Smm().FindLockBox(kHeaderBox);
  ASSERT_NE(header, nullptr);
  Bytes base;
  PutLe(base, Record().TableBase, 8);
  EXPECT_EQ(header->data, base);
  // The second box covers the 8-byte TableBase field inside the record itself. Restored in place,
  // it brings back the pointer by which the table is found.
  EXPECT_EQ(header->address, reinterpret_cast<std::uintptr_t>(&Record().TableBase));
  EXPECT_EQ(header->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);

  // Each box is saved first and given its attributes next, as the attributes are set on a box that
  // must exist.
  EXPECT_EQ(Commands(), (std::vector<std::uint32_t>{LOCK_BOX_COMMAND_SAVE, LOCK_BOX_COMMAND_SET_ATTRIBUTES,
                                                    LOCK_BOX_COMMAND_SAVE, LOCK_BOX_COMMAND_SET_ATTRIBUTES}));
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

TEST_F(BootScriptDxe, SecondReadyToLockSavesNothing) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  emu_.InstallDxeSmmReadyToLock();
  std::size_t requests = Smm().Requests().size();
  Bytes table = Read(Record().TableBase, 32768);
  emu_.InstallDxeSmmReadyToLock();
  // The handler is also called directly, so the check does not depend on whether the second
  // installation signals the event. It must do nothing once SmmLocked is set, and it is given
  // neither event nor context.
  OnDxeSmmReadyToLock(nullptr, nullptr);
  EXPECT_EQ(Smm().Requests().size(), requests);
  EXPECT_EQ(Read(Record().TableBase, 32768), table);
}

// Without a table CloseScriptTable has nothing to close and returns null, so there is no data to
// save. The header box is saved all the same, with a TableBase of 0.
TEST_F(BootScriptDxe, ReadyToLockBeforeAnyEntrySavesOnlyTheHeaderBox) {
  emu_.InstallDxeSmmReadyToLock();
  EXPECT_TRUE(Record().SmmLocked);
  EXPECT_EQ(CloseScriptTable(), nullptr);
  EXPECT_EQ(Smm().FindLockBox(kDataBox), nullptr);
  const auto* header = Smm().FindLockBox(kHeaderBox);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->data, Bytes(8, 0));
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
  // And an entry afterwards is refused like any other after the lock.
  EXPECT_EQ(Write32(0x1000, 1), RETURN_OUT_OF_RESOURCES);
  // The lock is checked before the table is created; otherwise this entry would have allocated
  // one.
  EXPECT_EQ(Record().TableBase, 0u);
}

TEST_F(BootScriptDxe, EntryAfterTheLockIsRefusedWithTheFatalMessage) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  emu_.InstallDxeSmmReadyToLock();
  S3_BOOT_SCRIPT_PRIVATE before = Record();
  Bytes table = Read(before.TableBase, 32768);
  std::size_t requests = Smm().Requests().size();
  // Counts are taken as a baseline after the lock, so the checks below cover just the refused
  // entry.
  std::size_t assertions = emu_.statusCodes().Assertions().size();

  EXPECT_EQ(Write32(0x2000, 2), RETURN_OUT_OF_RESOURCES);

  EXPECT_EQ(CountMessages(emu_, kFatal), 1u);
  // Stays false if the message was not logged at all, so this checks both its presence and its
  // level.
  bool errorLevel = false;
  for (const auto& m : emu_.statusCodes().DebugMessages())
    if (m.text == kFatal) errorLevel = m.level == DEBUG_ERROR;
  EXPECT_TRUE(errorLevel);
  // The refusal is logged but not asserted, so a caller can carry on after it.
  EXPECT_EQ(emu_.statusCodes().Assertions().size(), assertions);
  EXPECT_EQ(std::memcmp(&Record(), &before, sizeof before), 0);
  EXPECT_EQ(Read(before.TableBase, 32768), table);
  EXPECT_EQ(Smm().Requests().size(), requests);
}

// The instance that allocated the record has to undo all of it: close the event, free the page and
// clear the PCD. A PCD left set would lead the next instance to freed memory. No entry was made,
// so the reserved page count drops to 0.
TEST_F(BootScriptDxe, DestructorOfTheAllocatingInstanceClosesFreesAndClears) {
  std::size_t closes = CountCalls(emu_, "gBS->CloseEvent");
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu_.ImageHandle(), emu_.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountMessages(emu_, "S3BootScriptLibDeinitialize() in Vantrel module\n"), 1u);
  const auto& message = emu_.statusCodes().DebugMessages().back();
  // The format string is checked apart from the expanded text, so the function and module names
  // must arrive as arguments.
  EXPECT_EQ(message.format, "%a() in %a module\n");
  EXPECT_EQ(message.level, DEBUG_INFO);
  EXPECT_EQ(CountCalls(emu_, "gBS->CloseEvent"), closes + 1);
  EXPECT_EQ(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 0u);
  EXPECT_EQ(PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), 0u);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
  // The freed record is out of reach: the ready-to-lock point and entries find nothing.
  emu_.InstallDxeSmmReadyToLock();
  // Even a request without data, valid at other times, is refused when there is no record.
  EXPECT_EQ(S3BootScriptSaveMemWrite(0, 0, 0, nullptr), RETURN_OUT_OF_RESOURCES);
}

// Of the nine reserved pages the destructor frees the record's one. The table's eight stay
// allocated.
TEST_F(BootScriptDxe, DestructorLeavesTheTablePagesAlone) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu_.ImageHandle(), emu_.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(emu_.core().PagesOutstanding(EfiReservedMemoryType), 8u);
}

// Plays a module that starts after another one has published the record. A page made by the test
// and set in the PCD before boot stands in for that record.
TEST(BootScriptDxeSecondInstance, FindsThePublishedRecordAndAllocatesNothing) {
  vemu::Emulator emu;
  void* page = emu.core().AllocateLowPages(1);
  // The zeros make the page a fresh record, unlocked and without a table, so the entry below can
  // create one.
  std::memset(page, 0, 4096);
  PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(page));
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);

  EXPECT_EQ(mS3BootScriptTablePtr, page);
  // This flag marks ownership. It decides whether the destructor may close the event, free the
  // record and clear the PCD, so an instance that merely found the record must leave it false.
  EXPECT_FALSE(mPrivateDataAllocated);
  EXPECT_EQ(mEventDxeSmmReadyToLock, nullptr);
  // The page made by the test is not counted as reserved memory here, so any count above 0 would
  // come from the library.
  EXPECT_EQ(emu.core().PagesOutstanding(EfiReservedMemoryType), 0u);
  EXPECT_EQ(CountCalls(emu, "gBS->RegisterProtocolNotify"), 0u);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), reinterpret_cast<std::uintptr_t>(page));

  // Its entries go into the shared record.
  std::uint16_t value = 0xBEEF;
  ASSERT_EQ(S3BootScriptSaveMemWrite(1, 0x1000, 1, &value), RETURN_SUCCESS);
  EXPECT_NE(static_cast<S3_BOOT_SCRIPT_PRIVATE*>(page)->TableBase, 0u);

  // The destructor prints, closes nothing, frees nothing and leaves both PCDs.
  std::size_t closes = CountCalls(emu, "gBS->CloseEvent");
  std::size_t frees = CountCalls(emu, "gBS->FreePages");
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountMessages(emu, "S3BootScriptLibDeinitialize() in Vantrel module\n"), 1u);
  EXPECT_EQ(CountCalls(emu, "gBS->CloseEvent"), closes);
  EXPECT_EQ(CountCalls(emu, "gBS->FreePages"), frees);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), reinterpret_cast<std::uintptr_t>(page));
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), 0u);
}

// With no SMM Base2 protocol there is nobody to ask whether the code runs in SMM. The library
// falls back to the DXE role and still makes the record and the event, without an assertion.
TEST(BootScriptDxeNoSmmBase2, DxeRoleStillCreatesTheRecord) {
  vemu::Profile profile;
  profile.smmBase2 = false;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_NE(mS3BootScriptTablePtr, nullptr);
  EXPECT_NE(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(CountCalls(emu, "SmmBase2->InSmm"), 0u);
  EXPECT_EQ(CountAssertions(emu, kAssertStatus), 0u);
}

// A refused question is no answer, also when the firmware left junk in the BOOLEAN.
class BootScriptDxeInSmmRefused : public ::testing::TestWithParam<vemu::Outputs> {};

// The library must look at the returned status before it uses the BOOLEAN. The poisoned variant
// leaves a junk value there, which read without the status could pass for "in SMM" and keep the
// record from being made.
TEST_P(BootScriptDxeInSmmRefused, AnUnansweredQuestionMeansTheDxeRole) {
  vemu::Profile profile;
  profile.smmView = true;  // the SMM table would be offered, but InSmm fails
  vemu::Emulator emu(profile);
  // Set before booting, because the question is asked while the driver starts.
  emu.faults().Fail("SmmBase2->InSmm", 0, EFI_DEVICE_ERROR, GetParam());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_TRUE(mPrivateDataAllocated);
  EXPECT_NE(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_NE(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), 0u);
  EXPECT_EQ(CountAssertions(emu, "mS3BootScriptTablePtr != ((void *) 0)"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, BootScriptDxeInSmmRefused,
                         ::testing::Values(vemu::Outputs::Kept, vemu::Outputs::Poisoned),
                         [](const auto& info) { return info.param == vemu::Outputs::Kept ? "Kept" : "Poisoned"; });

TEST(BootScriptDxeRecordAllocation, FailureLeavesNoRecordAndEveryEntryPointRefuses) {
  vemu::Emulator emu;
  // The firmware is bound without booting the driver and the constructor is called directly, so
  // the next page allocation is the one for the record.
  BindFirmware(emu);
  emu.faults().Fail("gBS->AllocatePages", NextCall(emu, "gBS->AllocatePages"), EFI_OUT_OF_RESOURCES);
  // The constructor reports success although the allocation failed. The failure shows as an
  // assertion and a null record pointer, and each later call must check that pointer for itself.
  EXPECT_EQ(S3BootScriptLibInitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountAssertions(emu, kAssertStatus), 1u);
  EXPECT_EQ(mS3BootScriptTablePtr, nullptr);
  EXPECT_FALSE(mPrivateDataAllocated);
  EXPECT_EQ(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), 0u);

  std::uint32_t value = 1;
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_OUT_OF_RESOURCES);
  EXPECT_EQ(CloseScriptTable(), nullptr);
  emu.InstallDxeSmmReadyToLock();
  // A direct call, since without a record no event was created that could run the handler.
  OnDxeSmmReadyToLock(nullptr, nullptr);
  EXPECT_EQ(emu.core().PagesOutstanding(EfiReservedMemoryType), 0u);
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "gBS->FreePages"), 0u);
}

TEST(BootScriptDxeRecordPublish, FailureKeepsTheRecordThisInstanceMade) {
  // The record cannot be published; with SMM Base2 present the constructor reads the PCD
  // again, and the record it made must not be lost (nor leaked by the destructor).
  vemu::Emulator emu;
  BindFirmware(emu);
  emu.faults().Fail("Pcd->Set64", NextCall(emu, "Pcd->Set64"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S3BootScriptLibInitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountAssertions(emu, kAssertStatus), 1u);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), 0u);
  ASSERT_NE(mS3BootScriptTablePtr, nullptr);
  EXPECT_TRUE(mPrivateDataAllocated);
  std::uint32_t value = 1;
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_SUCCESS);
  // Nine reserved pages are held at this point. The record's page is freed by way of the ownership
  // flag, as the PCD never got its address.
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(emu.core().PagesOutstanding(EfiReservedMemoryType), 8u);  // only the table's pages are left
}

TEST(BootScriptDxeReadyToLockFirst, ModuleStartedAfterTheLockSealsAtOnce) {
  // The protocol is already there when the event is made: its first run seals the (empty)
  // record, which must already be in place.
  vemu::Emulator emu;
  // The order is the point of the test: the protocol has to be installed before the driver boots.
  emu.InstallDxeSmmReadyToLock();
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_NE(mS3BootScriptTablePtr, nullptr);
  EXPECT_TRUE(Record().SmmLocked);
  EXPECT_NE(Smm().FindLockBox(kHeaderBox), nullptr);
  std::uint32_t value = 1;
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_OUT_OF_RESOURCES);
}

// Sealing does not depend on the saves. The lock flag and the terminate entry are in place even
// though no lock box request could be sent.
TEST(BootScriptDxeWithoutCommunication, LockStillSealsAndTheFailedSavesAreAsserted) {
  vemu::Profile profile;
  profile.smmCommunication = false;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  std::uint32_t value = 1;
  ASSERT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_SUCCESS);
  emu.InstallDxeSmmReadyToLock();
  EXPECT_TRUE(Record().SmmLocked);
  EXPECT_EQ(Read(Record().TableBase + Record().TableLength, 3), (Bytes{0xFF, 0x00, 0x03}));
  // Two saves and two attribute calls, each EFI_NOT_STARTED.
  EXPECT_EQ(CountAssertions(emu, kAssertStatus), 4u);
}

// Every allocation that must lie below 4 GiB asks for it: AllocateMaxAddress with the limit
// 0xFFFFFFFF, for the record's page, the first table and each growth (the platform would be
// free to give any type's memory anywhere, so the call is what is checked). The two
// notification events run at TPL_CALLBACK.
TEST_F(BootScriptDxe, BelowFourGiBAllocationsAskForItAndNotificationsRunAtTplCallback) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  // Uses up the boot-time room so that the next write makes the third allocation, the growth.
  FillTo(24576, 0);
  ASSERT_EQ(Write32(0x2000, 2), RETURN_SUCCESS);  // grows the table
  ASSERT_EQ(Record().TablePages, 10);
  std::vector<std::string> allocations;
  for (const auto& call : emu_.Calls())
    if (call.service == "gBS->AllocatePages") allocations.push_back(call.detail);
  // Comparing the whole list also pins the order and the sizes of 1, 8 and 10 pages, and shows
  // that no reserved allocation was made without the limit.
  EXPECT_EQ(allocations, (std::vector<std::string>{"AllocateMaxAddress EfiReservedMemoryType 1 pages 0xFFFFFFFF",
                                                   "AllocateMaxAddress EfiReservedMemoryType 8 pages 0xFFFFFFFF",
                                                   "AllocateMaxAddress EfiReservedMemoryType 10 pages 0xFFFFFFFF"}));
  std::vector<std::string> events;
  for (const auto& call : emu_.Calls())
    if (call.service == "gBS->CreateEvent" || call.service == "gBS->CreateEventEx") events.push_back(call.detail);
  ASSERT_EQ(events.size(), 2u);
  // rfind with position 0 tests for a prefix. The text after it is left open here, and the next
  // check looks for the event group in it.
  EXPECT_EQ(events[0].rfind("type 0x200 TPL 8 ", 0), 0u) << events[0];  // exit boot services (debug level)
  EXPECT_NE(events[0].find("EXIT_BOOT_SERVICES"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "type 0x200 TPL 8");  // DXE SMM ready-to-lock
}

// Growth copies every byte in use. The entries here end in non-zero data, so a copy that
// stopped short would leave the fresh pages' zeros at the end.
TEST_F(BootScriptDxe, GrowthCopiesTheWholeTableLength) {
  static std::uint8_t data[200];
  std::memset(data, 0xA5, sizeof data);
  ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x1000, 200, data), RETURN_SUCCESS);
  // Repeats the library's own fit rule for 219-byte entries, so the loop stops just short of
  // growth. 112 entries fit, 13 + 112 x 219 = 24541, and one more would need 24763 bytes.
  while (Record().TableLength + 219 + 3 <= 24576) {
    ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x1000, 200, data), RETURN_SUCCESS);
  }
  const std::uint32_t length = Record().TableLength;
  const Bytes before = Read(Record().TableBase, length);
  // A precondition of the test: if the last byte in use were 0, a copy that stopped short could
  // not be told from a full one.
  ASSERT_EQ(before.back(), 0xA5);
  const std::uint64_t oldBase = Record().TableBase;
  ASSERT_EQ(S3BootScriptSaveMemWrite(0, 0x1000, 200, data), RETURN_SUCCESS);
  ASSERT_NE(Record().TableBase, oldBase);
  EXPECT_EQ(Read(Record().TableBase, length), before);
}

}  // namespace
