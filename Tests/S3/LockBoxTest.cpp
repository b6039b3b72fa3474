// The DXE lock-box library against the emulator's SMM lock-box store: requests carried by
// SMM communication, the store's answers, its checks of malformed messages, and the S3
// resume step that writes restore-in-place boxes back.
#include "S3/S3TestSupport.h"

using namespace s3test;

namespace {

// Blocks of memory are saved, updated and restored through the lock-box library, and the tests
// then look into the emulator's store to see what arrived there. Besides the library calls, the
// fixture can build a message by hand and pass it to Communicate, so that its size fields can
// contradict the real buffer. Two results stay apart in that path: the transport's status, and the
// ReturnStatus the store writes into the message. Tests that need another platform profile build
// their own emulator instead of using the fixture. The last two leave the boxes aside and exercise
// the SMM base protocol and the SMM system table's notifications.
GUID kBoxA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
GUID kBoxB = {0x55555555, 0x6666, 0x7777, {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88}};
const EFI_GUID kCommunicationGuid = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;

// A fresh emulator for each test keeps the store empty at the start. The tests rely on this,
// because several save kBoxA and a second save of the same GUID is answered with
// EFI_ALREADY_STARTED.
class LockBox : public ::testing::Test {
 protected:
  explicit LockBox(vemu::Profile profile = {}) : emu_(profile) {}
  void SetUp() override { BindFirmware(emu_); }

  // A raw request straight to Communicate: header, message and `room` data bytes, in a
  // buffer with a guard area behind it.
  struct Raw {
    Bytes buffer;
    // Leaves out the guard area, so it is the size to give Communicate, while buffer.size() is 64
    // bytes more.
    std::size_t size;
  };
  // Both lengths are written as given and never derived from `room`, so a caller can make them
  // disagree with the buffer. ReturnStatus starts at zero, which equals EFI_SUCCESS, so only an
  // error answer proves that the store wrote one.
  static Raw Message(std::uint32_t command, const GUID& guid, std::uint64_t length, std::size_t room,
                     std::uint64_t messageLength) {
    Raw raw{Bytes(LOCK_BOX_DATA_OFFSET + room + 64, 0xCC), LOCK_BOX_DATA_OFFSET + room};
    EFI_SMM_COMMUNICATE_HEADER header;
    header.HeaderGuid = kCommunicationGuid;
    header.MessageLength = messageLength;
    std::memcpy(raw.buffer.data(), &header, SMM_COMMUNICATE_HEADER_SIZE);
    LOCK_BOX_MESSAGE message{};
    message.Command = command;
    message.Guid = guid;
    message.Address = 0x1000;
    message.Length = length;
    std::memcpy(raw.buffer.data() + LOCK_BOX_MESSAGE_OFFSET, &message, sizeof message);
    return raw;
  }
  // Returns the transport's status only; what the store decided is read with Answer. The size goes
  // in by pointer, so callers set it again before they send another message.
  EFI_STATUS Send(Raw& raw, UINTN* size) {
    auto* communication = Smm().Communication();
    return communication->Communicate(communication, raw.buffer.data(), size);
  }
  static EFI_STATUS Answer(const Raw& raw) {
    std::uint64_t status;
    std::memcpy(&status, raw.buffer.data() + LOCK_BOX_MESSAGE_OFFSET + OFFSET_OF(LOCK_BOX_MESSAGE, ReturnStatus), 8);
    return status;
  }
  // Checks the bytes behind the size given to Communicate: a store that trusted a false length and
  // wrote too far would change the 0xCC fill.
  static bool GuardIntact(const Raw& raw) {
    for (std::size_t i = raw.size; i < raw.buffer.size(); ++i)
      if (raw.buffer[i] != 0xCC) return false;
    return true;
  }

  vemu::Emulator emu_;
};

TEST_F(LockBox, SaveUpdateRestoreAndRestoreInPlaceRoundTrip) {
  std::uint8_t source[64];
  for (int i = 0; i < 64; ++i) source[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(SaveLockBox(&kBoxA, source, sizeof source), EFI_SUCCESS);
  const auto* box = Smm().FindLockBox(kBoxA);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->data, Read(source, 64));
  EXPECT_EQ(box->address, reinterpret_cast<std::uintptr_t>(source));
  EXPECT_EQ(box->attributes, 0u);

  std::uint8_t patch[4] = {0xA0, 0xA1, 0xA2, 0xA3};
  // Offset 60 plus 4 bytes ends exactly at the box's 64, the furthest an update may reach.
  ASSERT_EQ(UpdateLockBox(&kBoxA, 60, patch, 4), EFI_SUCCESS);
  EXPECT_EQ(Smm().FindLockBox(kBoxA)->data[60], 0xA0);
  EXPECT_EQ(Smm().FindLockBox(kBoxA)->data[63], 0xA3);

  std::uint8_t out[100] = {};
  UINTN length = sizeof out;
  // The length goes in as the room available, 100, and comes back as the size of the box, 64.
  ASSERT_EQ(RestoreLockBox(&kBoxA, out, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[61], 0xA1);
  EXPECT_EQ(out[64], 0);  // nothing beyond the box

  // In place needs the attribute.
  std::memset(source, 0xEE, sizeof source);
  EXPECT_EQ(RestoreLockBox(&kBoxA, nullptr, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(source[0], 0xEE);
  ASSERT_EQ(SetLockBoxAttributes(&kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_SUCCESS);
  // The address is the one recorded at the save, and the data is the box's current content. Byte 5
  // therefore returns as first saved, while byte 62 returns as the 0xA2 of the later update.
  ASSERT_EQ(RestoreLockBox(&kBoxA, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(source[5], 5);
  EXPECT_EQ(source[62], 0xA2);
}

TEST_F(LockBox, StoreAnswersEachKindOfBadRequest) {
  std::uint8_t data[16] = {1, 2, 3};
  ASSERT_EQ(SaveLockBox(&kBoxA, data, sizeof data), EFI_SUCCESS);
  std::uint8_t out[8] = {};
  UINTN length = sizeof out;

  struct Case {
    const char* what;
    RETURN_STATUS got;
    RETURN_STATUS expected;
  };
  // The calls run in order while the array is built, before the loop compares anything. Past the
  // end means 13 + 4 = 17 against a box of 16 bytes. In the overflow case the offset is two below
  // the wrap, so adding 4 gives 2, which a plain comparison of the sum would accept.
  const Case cases[] = {
      {"duplicate save", SaveLockBox(&kBoxA, data, sizeof data), EFI_ALREADY_STARTED},
      {"save NULL buffer", SaveLockBox(&kBoxB, nullptr, 4), EFI_INVALID_PARAMETER},
      {"save zero length", SaveLockBox(&kBoxB, data, 0), EFI_INVALID_PARAMETER},
      {"save NULL guid", SaveLockBox(nullptr, data, 4), EFI_INVALID_PARAMETER},
      {"update unknown", UpdateLockBox(&kBoxB, 0, data, 4), EFI_NOT_FOUND},
      {"update past the end", UpdateLockBox(&kBoxA, 13, data, 4), EFI_BUFFER_TOO_SMALL},
      {"update offset overflow", UpdateLockBox(&kBoxA, ~UINTN{0} - 1, data, 4), EFI_BUFFER_TOO_SMALL},
      {"update NULL buffer", UpdateLockBox(&kBoxA, 0, nullptr, 4), EFI_INVALID_PARAMETER},
      {"restore unknown", RestoreLockBox(&kBoxB, out, &length), EFI_NOT_FOUND},
      {"restore in place unknown", RestoreLockBox(&kBoxB, nullptr, nullptr), EFI_NOT_FOUND},
      {"restore buffer without length", RestoreLockBox(&kBoxA, out, nullptr), EFI_INVALID_PARAMETER},
      {"restore length without buffer", RestoreLockBox(&kBoxA, nullptr, &length), EFI_INVALID_PARAMETER},
      {"attributes unknown", SetLockBoxAttributes(&kBoxB, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_NOT_FOUND},
      {"attributes undefined bit", SetLockBoxAttributes(&kBoxA, 2), EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // A refused request must leave no trace: none of the failed saves made kBoxB, and none of the
  // failed updates changed kBoxA.
  EXPECT_EQ(Smm().FindLockBox(kBoxB), nullptr);
  EXPECT_EQ(Smm().FindLockBox(kBoxA)->data, Read(data, sizeof data));

  // Too small a buffer: the box's length comes back and the buffer is untouched.
  std::uint8_t small[8];
  std::memset(small, 0x5A, sizeof small);
  UINTN smallLength = sizeof small;
  EXPECT_EQ(RestoreLockBox(&kBoxA, small, &smallLength), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallLength, 16u);
  EXPECT_EQ(Read(small, 8), Bytes(8, 0x5A));
}

TEST_F(LockBox, LargeBoxesTravelWhole) {
  Bytes big(1 << 20);
  // Since 7 is odd, the low byte takes all 256 values before it repeats, so a lost or shifted
  // piece shows up unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(SaveLockBox(&kBoxA, big.data(), big.size()), EFI_SUCCESS);
  EXPECT_EQ(Smm().FindLockBox(kBoxA)->data, big);
  Bytes back(big.size());
  UINTN length = back.size();
  ASSERT_EQ(RestoreLockBox(&kBoxA, back.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(back, big);
  // Every communication buffer was given back.
  EXPECT_EQ(emu_.core().PoolBytesOutstanding(EfiBootServicesData), 0u);
}

TEST_F(LockBox, TransportFailuresReachTheCaller) {
  std::uint8_t data[4] = {};
  // The fault is planted after SetUp has bound the firmware and is aimed at the next call, so the
  // save that follows meets it.
  emu_.faults().Fail("SmmCommunication->Communicate", NextCall(emu_, "SmmCommunication->Communicate"), EFI_DEVICE_ERROR);
  EXPECT_EQ(SaveLockBox(&kBoxA, data, 4), EFI_DEVICE_ERROR);
  emu_.faults().Fail("gBS->AllocatePool", NextCall(emu_, "gBS->AllocatePool"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SaveLockBox(&kBoxA, data, 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Smm().FindLockBox(kBoxA), nullptr);
  // A room no pool can give.
  UINTN huge = ~UINTN{0} - 8;
  std::uint8_t out[4];
  EXPECT_EQ(RestoreLockBox(&kBoxA, out, &huge), EFI_OUT_OF_RESOURCES);
}

TEST_F(LockBox, MalformedMessagesAreRefusedInsideTheirBuffer) {
  std::uint8_t data[32] = {};
  ASSERT_EQ(SaveLockBox(&kBoxA, data, sizeof data), EFI_SUCCESS);

  struct Case {
    const char* what;
    std::uint32_t command;
    const GUID* guid;
    std::uint64_t length;         // message's Length field
    std::size_t room;             // real data bytes in the buffer
    std::int64_t messageExtra;    // MessageLength - (64 + room)
    EFI_STATUS transport;         // Communicate's status
    EFI_STATUS answer;            // ReturnStatus, when delivered
  };
  // The first case claims 64 + 8 + 1 = 73 message bytes where 72 exist; the second claims 56, less
  // than the fixed 64. These fail in the transport. The others are delivered and refused by the
  // store: a restore claiming 32 bytes of room in a buffer with 8 is invalid, while an honest 8 is
  // merely too small for the 32-byte box.
  const Case cases[] = {
      {"message beyond CommSize", LOCK_BOX_COMMAND_SAVE, &kBoxB, 8, 8, 1, EFI_BAD_BUFFER_SIZE, 0},
      {"message shorter than its header", LOCK_BOX_COMMAND_SAVE, &kBoxB, 0, 0, -8, EFI_BAD_BUFFER_SIZE, 0},
      {"save longer than the data", LOCK_BOX_COMMAND_SAVE, &kBoxB, 9, 8, 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"update longer than the data", LOCK_BOX_COMMAND_UPDATE, &kBoxA, 16, 8, 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"restore room beyond the buffer", LOCK_BOX_COMMAND_RESTORE, &kBoxA, 32, 8, 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"restore into too little room", LOCK_BOX_COMMAND_RESTORE, &kBoxA, 8, 8, 0, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
      {"unknown command", 99, &kBoxA, 0, 0, 0, EFI_SUCCESS, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // messageExtra may be negative. The sum is then unsigned and wraps back to the intended value:
    // 64 + 0 - 8 gives 56.
    Raw raw = Message(c.command, *c.guid, c.length, c.room, 64 + c.room + c.messageExtra);
    UINTN size = raw.size;
    EXPECT_EQ(Send(raw, &size), c.transport);
    if (c.transport == EFI_SUCCESS) EXPECT_EQ(Answer(raw), c.answer);
    EXPECT_TRUE(GuardIntact(raw));
  }
  EXPECT_EQ(Smm().FindLockBox(kBoxB), nullptr);

  // Reserved must be zero; another recipient GUID finds no handler; a CommSize below the
  // header is refused before anything is read.
  Raw reserved = Message(LOCK_BOX_COMMAND_SET_ATTRIBUTES, kBoxA, 0, 0, 64);
  reserved.buffer[LOCK_BOX_MESSAGE_OFFSET + 4] = 1;
  UINTN size = reserved.size;
  EXPECT_EQ(Send(reserved, &size), EFI_SUCCESS);
  EXPECT_EQ(Answer(reserved), EFI_INVALID_PARAMETER);
  Raw foreign = Message(LOCK_BOX_COMMAND_SET_ATTRIBUTES, kBoxA, 0, 0, 64);
  foreign.buffer[0] ^= 0xFF;
  size = foreign.size;
  EXPECT_EQ(Send(foreign, &size), EFI_NOT_FOUND);
  // One byte less than the header's 24, a 16-byte GUID and an 8-byte length. The buffer still
  // carries the altered GUID, so getting EFI_BAD_BUFFER_SIZE rather than EFI_NOT_FOUND shows that
  // the size is checked first.
  size = 23;
  EXPECT_EQ(Send(foreign, &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Smm().FindLockBox(kBoxA)->attributes, 0u);
}

// No box was saved here, yet the answer is not EFI_NOT_FOUND: without the protocol a request never
// gets as far as the store.
TEST(LockBoxWithoutCommunication, EveryRequestIsNotStarted) {
  vemu::Profile profile;
  profile.smmCommunication = false;
  vemu::Emulator emu(profile);
  BindFirmware(emu);
  std::uint8_t data[4] = {};
  UINTN length = sizeof data;
  EXPECT_EQ(SaveLockBox(&kBoxA, data, 4), EFI_NOT_STARTED);
  EXPECT_EQ(SetLockBoxAttributes(&kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_NOT_STARTED);
  EXPECT_EQ(UpdateLockBox(&kBoxA, 0, data, 4), EFI_NOT_STARTED);
  EXPECT_EQ(RestoreLockBox(&kBoxA, data, &length), EFI_NOT_STARTED);
  EXPECT_EQ(RestoreLockBox(&kBoxA, nullptr, nullptr), EFI_NOT_STARTED);
}

TEST_F(LockBox, S3ResumeWritesBackOnlyRestoreInPlaceBoxes) {
  std::uint8_t kept[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t placed[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  ASSERT_EQ(SaveLockBox(&kBoxA, kept, 8), EFI_SUCCESS);
  ASSERT_EQ(SaveLockBox(&kBoxB, placed, 8), EFI_SUCCESS);
  ASSERT_EQ(SetLockBoxAttributes(&kBoxB, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_SUCCESS);
  // Clearing both sources makes the resume's writes visible: only the box with the attribute gets
  // its 2s back.
  std::memset(kept, 0, 8);
  std::memset(placed, 0, 8);
  emu_.S3Resume();
  EXPECT_EQ(Read(kept, 8), Bytes(8, 0));
  EXPECT_EQ(Read(placed, 8), Bytes(8, 2));
}

TEST(LockBoxSmram, ResumeSkipsABoxSavedFromFreedSmram) {
  vemu::Profile profile;
  profile.smmView = true;
  vemu::Emulator emu(profile);
  BindFirmware(emu);
  EFI_SMM_SYSTEM_TABLE2* smst = Smm().Smst();
  ASSERT_NE(smst, nullptr);
  VOID* smram = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 24, &smram), EFI_SUCCESS);
  std::memset(smram, 0x42, 24);
  ASSERT_EQ(SaveLockBox(&kBoxA, smram, 24), EFI_SUCCESS);
  // With the attribute set, a skipped box can only be due to its freed address.
  ASSERT_EQ(SetLockBoxAttributes(&kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmFreePool(smram), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(smram), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Smm().InSmram(reinterpret_cast<std::uintptr_t>(smram), 24));
  emu.S3Resume();
  bool skipped = false;
  for (const auto& line : emu.BootLog()) skipped |= line.find("freed SMRAM") != std::string::npos;
  EXPECT_TRUE(skipped);
  // The box still exists and allows restore in place, but a direct request is refused as well,
  // because its target is no longer allocated SMRAM.
  EXPECT_EQ(RestoreLockBox(&kBoxA, nullptr, nullptr), EFI_ACCESS_DENIED);
}

TEST(LockBoxSmmBase2, DxeViewAndSmmViewAnswerDifferently) {
  for (bool smmView : {false, true}) {
    SCOPED_TRACE(smmView);
    // One platform at a time: each view gets its own emulator in turn.
    vemu::Profile profile;
    profile.smmView = smmView;
    auto emu = std::make_unique<vemu::Emulator>(profile);
    EFI_SMM_BASE2_PROTOCOL* base2 = Smm().SmmBase2();
    ASSERT_NE(base2, nullptr);
    // Neither TRUE nor FALSE, so the comparison below passes only if the service really wrote its
    // answer.
    BOOLEAN inSmm = 0xAA;
    EXPECT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
    EXPECT_EQ(inSmm, smmView ? TRUE : FALSE);
    EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
    EXPECT_EQ(base2->GetSmstLocation(base2, &smst), smmView ? EFI_SUCCESS : EFI_UNSUPPORTED);
    if (smmView) {
      ASSERT_NE(smst, nullptr);
      EXPECT_EQ(smst->Hdr.Signature, SMM_SMST_SIGNATURE);
      EXPECT_EQ(smst->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
    }
    emu->faults().Fail("SmmBase2->InSmm", 0, EFI_DEVICE_ERROR);
    EXPECT_EQ(base2->InSmm(base2, &inSmm), EFI_DEVICE_ERROR);
  }
}

EFI_STATUS EFIAPI CountNotify(CONST EFI_GUID*, VOID*, EFI_HANDLE);
// The notification function receives no context pointer, so the count has to live outside the
// test.
int gNotified = 0;
EFI_STATUS EFIAPI CountNotify(CONST EFI_GUID*, VOID*, EFI_HANDLE) {
  ++gNotified;
  return EFI_SUCCESS;
}

TEST(LockBoxSmst, NotificationsRunOnInstallAndStopWhenCancelled) {
  gNotified = 0;  // a repeated run counts afresh
  vemu::Profile profile;
  profile.smmView = true;
  vemu::Emulator emu(profile);
  EFI_SMM_SYSTEM_TABLE2* smst = Smm().Smst();
  EFI_GUID guid = {0xABCDEF01, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  VOID* registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&guid, CountNotify, &registration), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 0);  // only later installations notify
  EFI_HANDLE handle = nullptr;
  int interface = 0;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 1);
  VOID* found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  // A null function cancels the registration named by the third argument. The second attempt finds
  // nothing left to cancel.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&guid, nullptr, &registration), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&guid, nullptr, &registration), EFI_NOT_FOUND);
  // A null handle asks for a new one, so the same GUID can be installed again; the count staying
  // at 1 then proves the cancellation.
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&other, &guid, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 1);
  EFI_GUID absent = {0x1, 0x2, 0x3, {0}};
  EXPECT_EQ(smst->SmmLocateProtocol(&absent, nullptr, &found), EFI_NOT_FOUND);
}

}  // namespace
