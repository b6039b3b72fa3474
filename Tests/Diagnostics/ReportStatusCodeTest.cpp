// ReportStatusCodeEx on the emulator: the header it puts in front, the protocol lookup, the
// property mask, pool at or below TPL_NOTIFY and its own buffer above.
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>

#include "DiagnosticsSupport.h"

using diagtest::CountCalls;
using diagtest::GuidBytes;
using diagtest::Slice;

namespace {

// Calls ReportStatusCodeEx and reads back what reached the emulator's status code records.
// BindTables has to run before a report can succeed, since the library needs the boot services;
// call counts and injected faults then show which services a report used. The protocol found by
// one report serves the later ones, so two tests send an empty report first to get the lookup out
// of the way. The TPL decides the rest: it selects pool or the fixed buffer, and whether a lookup
// may happen at all.
const EFI_GUID kOtherGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

TEST(ReportStatusCodeEx, HeaderBytesAndSubstitutedGuids) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  const std::uint8_t payload[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Null GUIDs are replaced: the caller becomes the file GUID and the data type the specific-data
  // GUID, as the checks on record 0 show.
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 0x01020304, 7, nullptr, nullptr, payload, sizeof(payload)), EFI_SUCCESS);
  EXPECT_EQ(ReportStatusCodeEx(EFI_ERROR_CODE, 5, 0, &kOtherGuid, &kOtherGuid, payload, 2), EFI_SUCCESS);
  const auto& records = emu.statusCodes().Records();
  ASSERT_EQ(records.size(), 2u);

  // The header is two little-endian 16-bit sizes and a GUID, 2 + 2 + 16 = 20 bytes. The first size
  // is the header's own, the second counts the payload alone, so this record is 20 + 5 = 25 bytes
  // long.
  std::vector<std::uint8_t> expected = {20, 0, 5, 0};
  auto specific = GuidBytes(diagtest::kSpecificDataGuid);
  expected.insert(expected.end(), specific.begin(), specific.end());
  expected.insert(expected.end(), payload, payload + 5);
  EXPECT_EQ(records[0].data, expected);
  EXPECT_EQ(records[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(records[0].value, 0x01020304u);
  EXPECT_EQ(records[0].instance, 7u);
  EXPECT_EQ(GuidBytes(*records[0].callerId), GuidBytes(diagtest::kFileGuid));

  // Only 2 of the 5 payload bytes were passed, so the size field says 2. GUIDs given by the caller
  // are kept.
  EXPECT_EQ(Slice(records[1].data, 0, 4), (std::vector<std::uint8_t>{20, 0, 2, 0}));
  EXPECT_EQ(Slice(records[1].data, 4, 16), GuidBytes(kOtherGuid));
  EXPECT_EQ(GuidBytes(*records[1].callerId), GuidBytes(kOtherGuid));
  // Every pool buffer went back.
  EXPECT_EQ(CountCalls(emu, "gBS->AllocatePool"), CountCalls(emu, "gBS->FreePool"));
  EXPECT_EQ(emu.core().PoolBytesOutstanding(), 0u);
}

TEST(ReportStatusCodeEx, ProtocolIsLocatedOnceAndAgainAfterAFailedLookup) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  emu.faults().Fail("gBS->LocateProtocol", 1, EFI_NOT_FOUND);
  std::size_t before = CountCalls(emu, "gBS->LocateProtocol");
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  // The first report's lookup fails, the second looks again and succeeds, the third reuses the
  // pointer: two lookups and two records for three reports.
  EXPECT_EQ(CountCalls(emu, "gBS->LocateProtocol") - before, 2u);
  EXPECT_EQ(emu.statusCodes().Records().size(), 2u);
}

TEST(ReportStatusCodeEx, WithoutTheProtocolOrBootServicesTheRecordIsDropped) {
  vemu::Profile profile;
  profile.statusCode = false;
  vemu::Emulator emu(profile);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);  // no gBS yet
  diagtest::BindTables(emu);
  // The status is the same as before binding but the cause differs: boot services are there now,
  // and the profile leaves out the protocol.
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  // Neither call returns a status, so what can be checked is that both come back and leave no pool
  // behind.
  DebugPrint(DEBUG_ERROR, "nobody listens\n");
  DebugAssert("f", 1, "d");
  EXPECT_EQ(emu.core().PoolBytesOutstanding(), 0u);
}

TEST(ReportStatusCodeEx, PoolFailureAndProtocolFailureAreReturned) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  // Locates the protocol, so that the faults below strike the allocation and the protocol's own
  // call.
  ASSERT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  emu.faults().Fail("gBS->AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_OUT_OF_RESOURCES);
  // With the pool fault still set, the next report would stop at the allocation and never reach
  // the protocol.
  emu.faults().Clear();
  emu.faults().Fail("StatusCode->ReportStatusCode", 0, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_DEVICE_ERROR);
  // The buffer is freed even when the protocol returns an error.
  EXPECT_EQ(emu.core().PoolBytesOutstanding(), 0u);
}

TEST(ReportStatusCodeEx, AboveTplNotifyItsOwnBufferHolds492Bytes) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  ASSERT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);  // located
  std::vector<std::uint8_t> payload(493);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i);
  // Counted after the report above, because that one took a buffer from pool itself.
  std::size_t pools = CountCalls(emu, "gBS->AllocatePool");

  EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // 492 payload bytes and the 20-byte header make 512, and one byte more is refused. Both statuses
  // are only stored here and are checked once the TPL is restored.
  EFI_STATUS fits = ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, payload.data(), 492);
  EFI_STATUS tooLarge = ReportStatusCodeEx(EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr, payload.data(), 493);
  gBS->RestoreTPL(old);

  EXPECT_EQ(fits, EFI_SUCCESS);
  EXPECT_EQ(tooLarge, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CountCalls(emu, "gBS->AllocatePool"), pools);  // no pool above TPL_NOTIFY
  const auto& records = emu.statusCodes().Records();
  // The three are the empty report that located the protocol, the payload that fitted, and the
  // message about the refusal. The refused report leaves no progress record.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].Size(), 492u);
  EXPECT_EQ(Slice(records[1].data, 20, 492), std::vector<std::uint8_t>(payload.begin(), payload.begin() + 492));
  // The refusal is itself a debug message, sent through the same buffer.
  EXPECT_EQ(records[2].type, EFI_DEBUG_CODE);
  ASSERT_EQ(emu.statusCodes().DebugMessages().size(), 1u);
  EXPECT_EQ(emu.statusCodes().DebugMessages()[0].text, "Status code extended data is too large to be reported!\n");
}

TEST(ReportStatusCodeEx, AtTplNotifyPoolIsUsed) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  // 600 bytes exceed the 492 that the library's own buffer can hold, so success alone already
  // points to pool.
  std::vector<std::uint8_t> payload(600, 0x5A);
  std::size_t pools = CountCalls(emu, "gBS->AllocatePool");
  EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(ReportStatusCodeEx(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, payload.data(), payload.size()), EFI_SUCCESS);
  gBS->RestoreTPL(old);
  EXPECT_EQ(CountCalls(emu, "gBS->AllocatePool"), pools + 1);
  EXPECT_EQ(emu.statusCodes().Records().back().Size(), 600u);
  EXPECT_EQ(emu.core().PoolBytesOutstanding(), 0u);
}

TEST(ReportStatusCodeEx, FirstUseAboveTplNotifyWaitsForALowerTplToLocate) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  std::size_t before = CountCalls(emu, "gBS->LocateProtocol");
  EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  gBS->RestoreTPL(old);
  // No lookup was attempted at the high TPL, and the refusal is not remembered: the next report,
  // at the old TPL, locates the protocol and succeeds.
  EXPECT_EQ(CountCalls(emu, "gBS->LocateProtocol"), before);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
}

TEST(ReportStatusCodeEx, ThisBuildReportsEveryKindAndRefusesMalformedData) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  for (EFI_STATUS_CODE_TYPE type : {EFI_PROGRESS_CODE, EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_DEBUG_CODE})
    EXPECT_EQ(ReportStatusCodeEx(type, 0, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  // 0x7 is none of the three kinds in the loop above, so no enabled kind matches it.
  EXPECT_EQ(ReportStatusCodeEx(0x7, 0, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, nullptr, 4), EFI_INVALID_PARAMETER);
  // 0x10000 is one more than the header's 16-bit size field can express; stored there it would
  // read as 0.
  std::vector<std::uint8_t> huge(0x10000);
  EXPECT_EQ(ReportStatusCodeEx(EFI_DEBUG_CODE, 0, 0, nullptr, nullptr, huge.data(), huge.size()), EFI_INVALID_PARAMETER);
  // The three records come from the loop, so the refused reports sent nothing.
  EXPECT_EQ(emu.statusCodes().Records().size(), 3u);
}

}  // namespace
