// The boot script library in its SMM role: the driver booted with the SMM view of SMM Base2
// and a shared record that a DXE instance made before (a zeroed page in emulator memory,
// published in PCD 0x30000). Covers the SMM copy, the SMM ready-to-lock switch, runtime
// entries mirrored into the data lock box, the end-of-boot-time saves and the return to the
// boot-time script after an S3 resume.
#include "S3/S3TestSupport.h"
#include "Timer/TimerTestSupport.h"

using namespace s3test;

namespace {

constexpr char kAssertStatus[] = "!EFI_ERROR (Status)";

vemu::Profile SmmProfile() {
  vemu::Profile profile;
  profile.smmView = true;
  return profile;
}

class BootScriptSmm : public ::testing::Test {
 protected:
  BootScriptSmm() : emu_(SmmProfile()) {}
  void SetUp() override {
    shared_ = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(emu_.core().AllocateLowPages(1));
    std::memset(shared_, 0, 4096);
    PcdSet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared_));
    ASSERT_EQ(emu_.BootLinkedDriver(), EFI_SUCCESS);
  }

  RETURN_STATUS Write32(std::uint64_t address, std::uint32_t value) {
    return S3BootScriptSaveMemWrite(2, address, 1, &value);
  }
  // Two boot-time entries, then the DXE and SMM ready-to-lock points.
  void Lock() {
    ASSERT_EQ(Write32(0x1000, 0x11111111), RETURN_SUCCESS);
    ASSERT_EQ(Write32(0x1004, 0x22222222), RETURN_SUCCESS);
    emu_.InstallDxeSmmReadyToLock();
    emu_.InstallSmmReadyToLock();
    ASSERT_EQ(mS3BootScriptTablePtr, mS3BootScriptSmmCopyPtr);
  }
  std::uint32_t HeaderLength() {
    std::uint32_t value;
    std::memcpy(&value, Table() + 5, 4);
    return value;
  }

  vemu::Emulator emu_;
  S3_BOOT_SCRIPT_PRIVATE* shared_ = nullptr;
};

TEST_F(BootScriptSmm, FirstSmmInstanceMakesTheCopyAndRegistersThreeNotifications) {
  EXPECT_EQ(mS3BootScriptTablePtr, shared_);
  EXPECT_EQ(mSmmSystemTable, Smm().Smst());
  ASSERT_NE(mS3BootScriptSmmCopyPtr, nullptr);
  EXPECT_TRUE(mSmmCopyAllocated);
  EXPECT_TRUE(Smm().InSmram(reinterpret_cast<std::uintptr_t>(mS3BootScriptSmmCopyPtr), 24));
  EXPECT_EQ(PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR),
            reinterpret_cast<std::uintptr_t>(mS3BootScriptSmmCopyPtr));
  EXPECT_EQ(Read(mS3BootScriptSmmCopyPtr, 24), Bytes(24, 0));
  EXPECT_EQ(Smm().NotifyCount(kSmmExitBootServices), 1u);
  EXPECT_EQ(Smm().NotifyCount(kSmmLegacyBoot), 1u);
  EXPECT_EQ(Smm().NotifyCount(kSmmReadyToLock), 1u);
  // In SMM the instance never makes the shared record or the DXE event.
  EXPECT_FALSE(mPrivateDataAllocated);
  EXPECT_EQ(mEventDxeSmmReadyToLock, nullptr);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

TEST_F(BootScriptSmm, SmmReadyToLockSealsTheSharedTableAndSwitchesToTheCopy) {
  ASSERT_EQ(Write32(0x1000, 1), RETURN_SUCCESS);
  std::uint32_t length = shared_->TableLength;
  // This instance has no DXE event: the DXE point alone changes nothing here.
  emu_.InstallDxeSmmReadyToLock();
  EXPECT_FALSE(shared_->SmmLocked);
  emu_.InstallSmmReadyToLock();

  EXPECT_TRUE(shared_->SmmLocked);
  EXPECT_FALSE(shared_->InSmm);
  EXPECT_EQ(mS3BootScriptTablePtr, mS3BootScriptSmmCopyPtr);
  S3_BOOT_SCRIPT_PRIVATE expected = *shared_;
  expected.InSmm = TRUE;
  EXPECT_EQ(Read(mS3BootScriptSmmCopyPtr, 24), Read(&expected, 24));
  EXPECT_EQ(Read(Record().TableBase + length, 3), (Bytes{0xFF, 0x00, 0x03}));
  ASSERT_NE(Smm().FindLockBox(kDataBox), nullptr);
  EXPECT_EQ(Smm().FindLockBox(kDataBox)->data.size(), 32768u);
  // The header box holds the shared record's TableBase field: saved before the switch.
  ASSERT_NE(Smm().FindLockBox(kHeaderBox), nullptr);
  EXPECT_EQ(Smm().FindLockBox(kHeaderBox)->address, reinterpret_cast<std::uintptr_t>(&shared_->TableBase));

  // A second SMM ready-to-lock does nothing.
  std::size_t requests = Smm().Requests().size();
  emu_.InstallSmmReadyToLock();
  EXPECT_EQ(Smm().Requests().size(), requests);
}

TEST_F(BootScriptSmm, RuntimeEntryIsFollowedByATerminateAndMirroredIntoTheDataBox) {
  Lock();
  std::uint32_t at = Record().TableLength;
  std::uint32_t lockedLength = HeaderLength();
  ASSERT_EQ(Write32(0x2000, 0xCAFEF00D), RETURN_SUCCESS);

  EXPECT_EQ(Record().TableLength, at + 23);
  EXPECT_EQ(Read(Record().TableBase + at + 23, 3), (Bytes{0xFF, 0x00, 0x03}));
  EXPECT_EQ(HeaderLength(), at + 23 + 3);
  const auto& update = Smm().Requests().back();
  EXPECT_EQ(update.command, static_cast<std::uint32_t>(LOCK_BOX_COMMAND_UPDATE));
  EXPECT_TRUE(update.guid == kDataBox);
  EXPECT_EQ(update.offset, at);
  EXPECT_EQ(update.length, 23u + 3u);
  EXPECT_EQ(update.status, EFI_SUCCESS);
  const auto* box = Smm().FindLockBox(kDataBox);
  Bytes mirrored(box->data.begin() + at, box->data.begin() + at + 26);
  EXPECT_EQ(mirrored, Read(Record().TableBase + at, 26));
  // The header in the box keeps the length it had when saved whole.
  std::uint32_t boxHeaderLength;
  std::memcpy(&boxHeaderLength, box->data.data() + 5, 4);
  EXPECT_EQ(boxHeaderLength, lockedLength);
  // The shared record is no longer written by this instance.
  EXPECT_EQ(shared_->TableLength, at);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

struct RoomCase {
  std::uint64_t slack;  // bytes the final entry is over the exact fit
  bool accepted;
};

class BootScriptSmmRoom : public BootScriptSmm, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(BootScriptSmmRoom, RuntimeEntriesMayUseTheWholeAllocation) {
  Lock();
  const RoomCase c = GetParam();
  // Leave room for a final 19-byte entry and its terminate, or one byte less.
  FillTo(32768, 19 - c.slack);
  std::uint32_t before = Record().TableLength;
  Bytes table = Read(Record().TableBase, 32768);
  RETURN_STATUS status = S3BootScriptSaveMemWrite(2, 0x3000, 0, nullptr);
  if (c.accepted) {
    EXPECT_EQ(status, RETURN_SUCCESS);
    EXPECT_EQ(Record().TableLength, 32768u - 3u);
    EXPECT_EQ(Read(Record().TableBase + 32765, 3), (Bytes{0xFF, 0x00, 0x03}));
  } else {
    EXPECT_EQ(status, RETURN_OUT_OF_RESOURCES);
    EXPECT_EQ(Record().TableLength, before);
    EXPECT_EQ(Read(Record().TableBase, 32768), table);
  }
  EXPECT_EQ(Record().TablePages, 8);
  EXPECT_EQ(CountMessages(emu_, "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ExactFitOrRefused, BootScriptSmmRoom,
                         ::testing::Values(RoomCase{0, true}, RoomCase{1, false}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           return std::string(info.param.accepted ? "ExactFitAccepted" : "OneByteShortRefused");
                         });

TEST_F(BootScriptSmm, BootTimeEndSavesTheBootTimeScriptAndThePrivateRecord) {
  Lock();
  ASSERT_EQ(Write32(0x2000, 3), RETURN_SUCCESS);  // a runtime entry before the end
  std::uint32_t length = Record().TableLength;
  // Something outside SMM scribbles on the table after the lock: the end undoes it.
  Table()[13] = 0x77;
  emu_.InstallSmmExitBootServices();

  EXPECT_TRUE(Record().AtRuntime);
  EXPECT_EQ(Record().BootTimeLength, length + 3);
  EXPECT_EQ(Table()[13], 0x02);
  const auto* bootTime = Smm().FindLockBox(kBootTimeBox);
  ASSERT_NE(bootTime, nullptr);
  EXPECT_EQ(bootTime->data, Read(Record().TableBase, length + 3));
  EXPECT_EQ(bootTime->attributes, 0u);

  const auto* priv = Smm().FindLockBox(kPrivateBox);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->address, reinterpret_cast<std::uintptr_t>(mS3BootScriptSmmCopyPtr));
  EXPECT_EQ(priv->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  ASSERT_EQ(priv->data.size(), 24u);
  S3_BOOT_SCRIPT_PRIVATE saved;
  std::memcpy(&saved, priv->data.data(), 24);
  EXPECT_TRUE(saved.BackFromS3);
  EXPECT_TRUE(saved.InSmm);
  EXPECT_TRUE(saved.AtRuntime);
  EXPECT_TRUE(saved.SmmLocked);
  EXPECT_EQ(saved.BootTimeLength, length + 3);
  EXPECT_FALSE(Record().BackFromS3);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

class BootScriptSmmEnd : public BootScriptSmm, public ::testing::WithParamInterface<bool> {};

TEST_P(BootScriptSmmEnd, OnlyTheFirstEndOfBootTimeActsWhicheverItIs) {
  const bool legacyFirst = GetParam();
  Lock();
  if (legacyFirst) emu_.InstallSmmLegacyBoot(); else emu_.InstallSmmExitBootServices();
  ASSERT_TRUE(Record().AtRuntime);
  std::size_t requests = Smm().Requests().size();
  S3_BOOT_SCRIPT_PRIVATE after = Record();
  if (legacyFirst) emu_.InstallSmmExitBootServices(); else emu_.InstallSmmLegacyBoot();
  EXPECT_EQ(Smm().Requests().size(), requests);
  EXPECT_EQ(std::memcmp(&Record(), &after, sizeof after), 0);
}

INSTANTIATE_TEST_SUITE_P(EitherFirst, BootScriptSmmEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "LegacyBootFirst" : "ExitBootServicesFirst");
                         });

TEST_F(BootScriptSmm, AfterS3ResumeTheFirstEntryBringsBackTheBootTimeScript) {
  Lock();
  emu_.InstallSmmExitBootServices();
  std::uint32_t bootTime = Record().BootTimeLength;
  Bytes bootScript = Read(Record().TableBase, bootTime);
  // Runtime entries before the sleep; they are dropped by the resume.
  ASSERT_EQ(Write32(0x3000, 0x33333333), RETURN_SUCCESS);
  ASSERT_EQ(Write32(0x3004, 0x44444444), RETURN_SUCCESS);

  emu_.S3Resume();
  EXPECT_TRUE(Record().BackFromS3);  // the record came back from its lock box

  std::size_t from = Smm().Requests().size();
  ASSERT_EQ(Write32(0x5000, 0x55555555), RETURN_SUCCESS);
  EXPECT_FALSE(Record().BackFromS3);
  // The new entry went over the boot-time terminate entry.
  EXPECT_EQ(Record().TableLength, bootTime - 3 + 23);
  Bytes entry = Read(Record().TableBase + bootTime - 3, 23);
  EXPECT_EQ(entry[0], 0x02);
  EXPECT_EQ(entry[11], 0x00);
  EXPECT_EQ(entry[12], 0x50);
  // The boot-time entries are back; the header now counts the new entry.
  EXPECT_EQ(Read(Record().TableBase + 13, bootTime - 3 - 13), Bytes(bootScript.begin() + 13, bootScript.end() - 3));
  EXPECT_EQ(HeaderLength(), bootTime - 3 + 23 + 3);
  EXPECT_EQ(Read(Record().TableBase + bootTime - 3 + 23, 3), (Bytes{0xFF, 0x00, 0x03}));
  // Restore of the boot-time box, the data box rewritten from the start, then the entry.
  EXPECT_EQ(Commands(from), (std::vector<std::uint32_t>{LOCK_BOX_COMMAND_RESTORE, LOCK_BOX_COMMAND_UPDATE,
                                                        LOCK_BOX_COMMAND_UPDATE}));
  EXPECT_EQ(Smm().Requests()[from + 1].offset, 0u);
  EXPECT_EQ(Smm().Requests()[from + 1].length, bootTime);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

TEST_F(BootScriptSmm, FailedRestoreAfterResumeIsAssertedAndTheBoxIsNotOverwritten) {
  Lock();
  emu_.InstallSmmExitBootServices();
  std::uint32_t bootTime = Record().BootTimeLength;
  emu_.S3Resume();
  std::size_t from = Smm().Requests().size();
  emu_.faults().Fail("SmmCommunication->Communicate", NextCall(emu_, "SmmCommunication->Communicate"),
                     EFI_DEVICE_ERROR);
  ASSERT_EQ(Write32(0x5000, 5), RETURN_SUCCESS);
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 1u);
  EXPECT_FALSE(Record().BackFromS3);
  EXPECT_EQ(Record().TableLength, bootTime - 3 + 23);
  // The refused restore reached no store; only the new entry's mirror did.
  EXPECT_EQ(Commands(from), (std::vector<std::uint32_t>{LOCK_BOX_COMMAND_UPDATE}));
  EXPECT_EQ(Smm().Requests().back().offset, bootTime - 3);
}

TEST_F(BootScriptSmm, DestructorCancelsTheNotificationsAndFreesTheCopy) {
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu_.ImageHandle(), emu_.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(Smm().NotifyCount(kSmmExitBootServices), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmLegacyBoot), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmReadyToLock), 0u);
  EXPECT_EQ(Smm().SmramPoolBytesOutstanding(), 0u);
  EXPECT_EQ(PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), 0u);
  EXPECT_EQ(PcdGet(emu_, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), reinterpret_cast<std::uintptr_t>(shared_));
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
  // Cancelled in the order exit boot services, legacy boot, ready to lock.
  std::vector<std::string> cancels;
  for (const auto& call : emu_.Calls())
    if (call.service == "Smst->SmmRegisterProtocolNotify" && call.detail.find("cancel") != std::string::npos)
      cancels.push_back(call.detail);
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_NE(cancels[0].find("EXIT_BOOT_SERVICES"), std::string::npos);
  EXPECT_NE(cancels[1].find("LEGACY_BOOT"), std::string::npos);
  EXPECT_NE(cancels[2].find("READY_TO_LOCK"), std::string::npos);
}

TEST(BootScriptSmmSecondInstance, UsesThePublishedCopyAndRegistersOnlyReadyToLock) {
  vemu::Emulator emu(SmmProfile());
  auto* shared = static_cast<std::uint8_t*>(emu.core().AllocateLowPages(1));
  std::memset(shared, 0, 4096);
  auto* copy = shared + 2048;  // stands in for the copy another SMM instance made
  PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
  PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR, reinterpret_cast<std::uintptr_t>(copy));
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(mS3BootScriptSmmCopyPtr, reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(copy));
  EXPECT_FALSE(mSmmCopyAllocated);
  EXPECT_EQ(CountCalls(emu, "Smst->SmmAllocatePool"), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmExitBootServices), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmReadyToLock), 1u);
  // The destructor frees nothing it did not allocate.
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "Smst->SmmFreePool"), 0u);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), reinterpret_cast<std::uintptr_t>(copy));
}

TEST(BootScriptSmmCopyAllocation, FailureKeepsTheInstanceOnTheSharedRecordWithoutNotifications) {
  vemu::Emulator emu(SmmProfile());
  auto* shared = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(emu.core().AllocateLowPages(1));
  std::memset(shared, 0, 4096);
  PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
  emu.faults().Fail("Smst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountAssertions(emu, kAssertStatus), 1u);
  EXPECT_EQ(mS3BootScriptSmmCopyPtr, nullptr);
  EXPECT_FALSE(mSmmCopyAllocated);
  EXPECT_EQ(PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmExitBootServices) + Smm().NotifyCount(kSmmLegacyBoot) +
                Smm().NotifyCount(kSmmReadyToLock),
            0u);
  // The SMM notifications find nobody; after a DXE instance locks the record, this
  // instance's entries are refused as from outside SMM.
  emu.InstallSmmReadyToLock();
  EXPECT_EQ(mS3BootScriptTablePtr, shared);
  std::uint32_t value = 1;
  ASSERT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_SUCCESS);
  shared->SmmLocked = TRUE;
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_OUT_OF_RESOURCES);
  EXPECT_EQ(CountMessages(emu, "FATAL ERROR: Set boot script outside SMM after SmmReadyToLock!!!\n"), 1u);
  EXPECT_EQ(S3BootScriptLibDeinitialize(emu.ImageHandle(), emu.SystemTable()), RETURN_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "Smst->SmmFreePool"), 0u);
}

TEST(BootScriptSmmNoRecord, WithoutASharedRecordNothingIsCopiedOrRegistered) {
  vemu::Emulator emu(SmmProfile());
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(CountAssertions(emu, "mS3BootScriptTablePtr != ((void *) 0)"), 1u);
  EXPECT_EQ(mS3BootScriptTablePtr, nullptr);
  EXPECT_EQ(CountCalls(emu, "Smst->SmmAllocatePool"), 0u);
  EXPECT_EQ(Smm().NotifyCount(kSmmReadyToLock), 0u);
  std::uint32_t value = 1;
  EXPECT_EQ(S3BootScriptSaveMemWrite(2, 0x1000, 1, &value), RETURN_OUT_OF_RESOURCES);
  emu.InstallDxeSmmReadyToLock();
  emu.InstallSmmReadyToLock();
  emu.InstallSmmExitBootServices();
  EXPECT_TRUE(Smm().Requests().empty());
}

// The SMM copy is made from the record only while its TableBase is 0. Here another SMM
// instance made the copy already (TableBase set): the ready-to-lock switch takes it as it is.
// A copy whose TableBase is still 0 is filled from the record, whatever else it holds.
TEST(BootScriptSmmCopy, IsMadeOnlyWhileItsTableBaseIsZero) {
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "copy already made" : "copy still empty");
    const auto result = timertest::InChild([made] {
      vemu::Emulator emu(SmmProfile());
      auto* shared = static_cast<std::uint8_t*>(emu.core().AllocateLowPages(1));
      std::memset(shared, 0, 4096);
      auto* copy = reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(shared + 2048);
      std::memset(copy, 0x5C, sizeof *copy);
      copy->TableBase = made ? 0x12345000 : 0;
      const Bytes preset = Read(copy, 24);
      PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
      PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR, reinterpret_cast<std::uintptr_t>(copy));
      if (emu.BootLinkedDriver() != EFI_SUCCESS) return std::vector<std::uint64_t>{};
      std::uint32_t value = 7;
      S3BootScriptSaveMemWrite(2, 0x1000, 1, &value);
      emu.InstallDxeSmmReadyToLock();
      emu.InstallSmmReadyToLock();
      S3_BOOT_SCRIPT_PRIVATE expected = *reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(shared);
      expected.InSmm = TRUE;
      return std::vector<std::uint64_t>{mS3BootScriptTablePtr == copy, Read(copy, 24) == preset,
                                        Read(copy, 24) == Read(&expected, 24)};
    });
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], 1u);
    EXPECT_EQ(result[1], made ? 1u : 0u);
    EXPECT_EQ(result[2], made ? 0u : 1u);
  }
}

// Locked before any entry, so there is no table: the end of boot time has no boot-time part
// to restore or save, and saves the record alone (its boot-time length the terminate entry's 3).
TEST_F(BootScriptSmm, EndOfBootTimeWithoutATableSavesOnlyTheRecord) {
  emu_.InstallDxeSmmReadyToLock();
  emu_.InstallSmmReadyToLock();
  ASSERT_EQ(mS3BootScriptTablePtr, mS3BootScriptSmmCopyPtr);
  ASSERT_EQ(Record().TableBase, 0u);
  const std::size_t from = Smm().Requests().size();
  emu_.InstallSmmExitBootServices();
  EXPECT_TRUE(Record().AtRuntime);
  EXPECT_EQ(Record().BootTimeLength, 3u);
  EXPECT_EQ(Smm().FindLockBox(kBootTimeBox), nullptr);
  EXPECT_EQ(Commands(from), (std::vector<std::uint32_t>{LOCK_BOX_COMMAND_SAVE,
                                                        LOCK_BOX_COMMAND_SET_ATTRIBUTES}));
  const auto* priv = Smm().FindLockBox(kPrivateBox);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->address, reinterpret_cast<std::uintptr_t>(mS3BootScriptSmmCopyPtr));
  EXPECT_EQ(CountAssertions(emu_, kAssertStatus), 0u);
}

}  // namespace

// A record left by another module may claim more in use than its table's pages hold. The
// lock's terminate entry and the end of boot time's save then stay within the pages: the
// page behind the table is never written, and no boot-time part is saved that reaches into
// it. A length that leaves exactly the terminate entry's 3 bytes closes normally.
TEST(BootScriptSmmLeftRecord, LengthsBeyondTheTablePagesNeitherWriteNorSavePastThem) {
  constexpr std::size_t kPages = 2, kRoom = kPages * 4096;
  struct Case {
    const char* what;
    std::uint32_t length;
    bool closes;
  } cases[] = {
      {"terminate entry just fits", kRoom - 3, true},
      {"terminate entry straddles the end", kRoom - 2, false},
      {"length past the end", kRoom + 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemu::Emulator emu(SmmProfile());
    auto* shared = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(emu.core().AllocateLowPages(1));
    std::memset(shared, 0, 4096);
    auto* table = static_cast<std::uint8_t*>(emu.core().AllocateLowPages(kPages + 1));
    std::memset(table, 0, kRoom);
    std::memset(table + kRoom, 0xA5, 4096);
    const std::uint8_t header[13] = {0xAA, 0x00, 0x0D, 0x01, 0x00};
    std::memcpy(table, header, sizeof header);
    shared->TableBase = reinterpret_cast<std::uintptr_t>(table);
    shared->TablePages = kPages;
    shared->TableLength = c.length;
    PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
    ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
    const Bytes before = Read(table, kRoom);

    emu.InstallDxeSmmReadyToLock();
    emu.InstallSmmReadyToLock();
    emu.InstallSmmExitBootServices();

    EXPECT_TRUE(shared->SmmLocked);
    EXPECT_EQ(Read(table + kRoom, 4096), Bytes(4096, 0xA5));
    const auto* bootTime = vemu::SmmPlatform::Current()->FindLockBox(kBootTimeBox);
    if (c.closes) {
      EXPECT_EQ(Read(table + c.length, 3), (Bytes{0xFF, 0x00, 0x03}));
      ASSERT_NE(bootTime, nullptr);
      EXPECT_EQ(bootTime->data.size(), kRoom);
    } else {
      EXPECT_EQ(Read(table, kRoom), before);
      EXPECT_EQ(bootTime, nullptr);
    }
  }
}
