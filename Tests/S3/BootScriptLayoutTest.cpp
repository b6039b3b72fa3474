// Byte layouts shared with other modules, the resume executor and the SMM side: the
// private record, the table's entries and the lock-box message.
#include "S3/S3TestSupport.h"

using namespace s3test;

namespace {

TEST(BootScriptLayout, PrivateRecordIsTwentyFourLittleEndianBytes) {
  S3_BOOT_SCRIPT_PRIVATE record;
  // Any byte the assignments below miss keeps 0xEE, so a gap cannot pass for a zero.
  std::memset(&record, 0xEE, sizeof record);
  record.TableBase = 0x1122334455667788ULL;
  record.TableLength = 0x99AABBCC;
  record.TablePages = 0xDDEE;
  record.InSmm = 1;
  record.AtRuntime = 2;
  // Starts at offset 16 (8 + 4 + 2 + 1 + 1), so it is naturally aligned and needs no padding
  // before it.
  record.BootTimeLength = 0x01020304;
  record.SmmLocked = 3;
  record.BackFromS3 = 4;
  record.Reserved[0] = 0;
  record.Reserved[1] = 0;
  const Bytes expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xCC, 0xBB, 0xAA, 0x99,
                          0xEE, 0xDD, 0x01, 0x02, 0x04, 0x03, 0x02, 0x01, 0x03, 0x04, 0x00, 0x00};
  ASSERT_EQ(sizeof record, 24u);
  EXPECT_EQ(Read(&record, sizeof record), expected);
}

TEST(BootScriptLayout, EntriesArePackedWithoutPadding) {
  // The fields take 2 + 1 + 2 + 4 + 4 = 13 bytes, which is also the length byte's value. The
  // 32-bit table length sits unaligned at offset 5, so padding would move it.
  BOOT_SCRIPT_TABLE_HEADER header{0x00AA, 13, 0x0001, 0x12345678, {0xA1A2, 0xB1B2}};
  EXPECT_EQ(Read(&header, sizeof header),
            (Bytes{0xAA, 0x00, 0x0D, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12, 0xA2, 0xA1, 0xB2, 0xB1}));

  BOOT_SCRIPT_TERMINATE terminate{0x00FF, 3};
  EXPECT_EQ(Read(&terminate, sizeof terminate), (Bytes{0xFF, 0x00, 0x03}));

  // The length byte counts the data that follows the struct: 19 fixed bytes plus one 4-byte value
  // make 23, while sizeof covers only the 19.
  BOOT_SCRIPT_MEM_WRITE write{0x0002, 23, 6, 0xCAFEBABE, 0x0102030405060708ULL};
  EXPECT_EQ(Read(&write, sizeof write), (Bytes{0x02, 0x00, 0x17, 0x06, 0x00, 0x00, 0x00, 0xBE, 0xBA, 0xFE, 0xCA,
                                               0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(BootScriptLayout, LockBoxMessageFollowsTheCommunicateHeader) {
  LOCK_BOX_MESSAGE message;
  // Values are picked so the bytes in memory count upwards: 0x04030201 is stored as 01 02 03 04. A
  // swapped or shifted field breaks the run.
  message.Command = 0x04030201;
  message.Reserved = 0x08070605;
  message.ReturnStatus = 0x1817161514131211ULL;
  message.Guid = {0x23222120, 0x2524, 0x2726, {0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F}};
  message.Address = 0x3736353433323130ULL;
  message.Offset = 0x3F3E3D3C3B3A3938ULL;
  message.Attributes = 0x4746454443424140ULL;
  message.Length = 0x4F4E4D4C4B4A4948ULL;
  Bytes expected;
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(i + 1));
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(0x11 + i));
  // The GUID's 16 bytes and four 64-bit fields make one run from 0x20 to 0x4F.
  for (int i = 0; i < 48; ++i) expected.push_back(static_cast<std::uint8_t>(0x20 + i));
  ASSERT_EQ(sizeof message, 64u);
  EXPECT_EQ(Read(&message, sizeof message), expected);
  EXPECT_EQ(LOCK_BOX_MESSAGE_OFFSET, 24u);
  // The data starts right after the message: 24 + 64 = 88.
  EXPECT_EQ(LOCK_BOX_DATA_OFFSET, 88u);
}

}  // namespace
