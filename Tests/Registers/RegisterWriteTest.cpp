// Writes and modifies through the layer, checked on the emulated configuration space, and
// the S3 boot script entries that flagged writes leave.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

// Gives the little-endian byte form in which the boot script stores entry data, so Le(0x01020304,
// 4) is 04 03 02 01. `size` must not exceed 8, because a shift by 64 bits or more is undefined.
std::vector<std::uint8_t> Le(std::uint64_t value, unsigned size) {
  std::vector<std::uint8_t> bytes(size);
  for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// Each test starts with an empty boot script and writes through the layer. Results are read back
// through pci() at bus 0, device 31, function 2 and not through the layer's own read path, so a
// fault shared by its reads and writes cannot hide itself.
class RegisterWrites : public RegisterTest {
 protected:
  void SetUp() override { StartWithBootScript(); }
  std::uint32_t Reg32(unsigned offset) { return pci().Read32(0, 31, 2, offset); }
};

TEST_F(RegisterWrites, UnflaggedWriteIsNotRecorded) {
  REGISTER_ADDRESS address = PmcRecord(0x60, RegisterWidth32);
  UINT32 value = 0xA5A55A5A;
  EXPECT_EQ(RegisterWrite(&address, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x60), 0xA5A55A5Au);
  // The record's S3Record field was left as PmcRecord made it, so this also pins that the helper
  // builds unflagged records. The flagged tests set the field themselves.
  EXPECT_TRUE(BootScriptEntries().empty());
}

TEST_F(RegisterWrites, FlaggedWriteIsRecordedOnce) {
  REGISTER_ADDRESS address = PmcRecord(0x60, RegisterWidth32);
  address.S3Record = 1;
  UINT32 value = 0x01020304;
  EXPECT_EQ(RegisterWrite(&address, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x60), 0x01020304u);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The entry's width is a code and not a byte count: code 2 stands for 1 << 2 = 4 bytes.
  EXPECT_EQ(entries[0].width, 2u);
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].address, kPmcBase + 0x60);
  EXPECT_EQ(entries[0].data, Le(0x01020304, 4));
}

// A single write has the four widths 0-3. Any other code is refused: the hardware would get
// 8 bytes while the boot script entry says code 4 with 1 byte, so resume would restore
// something else.
TEST_F(RegisterWrites, SingleWriteWidths) {
  struct Case {
    unsigned width;
    unsigned bytes;  // 0: refused
  };
  // Codes 0 to 3 map to 1 << code bytes. Codes 4, 9 and 11 lie in the FIFO and fill range that
  // only makes sense for runs, and 12 and 15 lie above every memory-write width, so all five must
  // be refused.
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 4}, Case{3, 8}, Case{4, 0}, Case{9, 0}, Case{11, 0},
                        Case{12, 0}, Case{15, 0}}) {
    // All 8 bytes are cleared for each case, since the register space lives across iterations.
    // Without this the 8 bytes left by code 3 would still be there when code 4 is refused, and the
    // check for an untouched register would fail.
    pci().Write(0, 31, 2, 0x68, 8, 0);
    REGISTER_ADDRESS address = PmcRecord(0x68, c.width);
    address.S3Record = 1;
    alignas(8) std::uint8_t value[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // The script keeps growing through the loop while ClearLogs empties the access log, so the
    // script is judged against its size before the write and the log against 0 or 1.
    const std::size_t entries = BootScriptEntries().size();
    machine().ClearLogs();
    machine().SetMmioLogging(true);
    EXPECT_EQ(RegisterWrite(&address, value), c.bytes != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.width;
    machine().SetMmioLogging(false);
    auto log = Mmio();
    ASSERT_EQ(log.size(), c.bytes != 0 ? 1u : 0u) << c.width;
    std::uint64_t expected = 0;
    // Copies just the bytes the width covers: for code 1 that is 11 22, which makes 0x2211. A
    // refused case copies nothing and expects 0, the value the register was cleared to.
    std::memcpy(&expected, value, c.bytes);
    EXPECT_EQ(pci().Read(0, 31, 2, 0x68, 8), expected) << c.width;
    auto script = BootScriptEntries();
    ASSERT_EQ(script.size(), entries + (c.bytes != 0 ? 1 : 0)) << c.width;
    if (c.bytes != 0) {
      EXPECT_TRUE(log[0].write);
      EXPECT_EQ(log[0].width, c.bytes) << c.width;
      EXPECT_EQ(script.back().width, c.width);
      EXPECT_EQ(script.back().data, Le(expected, c.bytes));
    }
  }
}

// A run of three elements leaves three entries of count 1, not one entry of count 3. The address
// moves on by the element size, giving offsets 0x70, 0x74 and 0x78, and each entry carries its own
// value.
TEST_F(RegisterWrites, PlainRunIsRecordedPerElement) {
  REGISTER_ADDRESS run = PmcRecord(0x70, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 3;
  run.S3Record = 1;
  alignas(8) UINT32 values[3] = {0x10, 0x20, 0x30};
  EXPECT_EQ(RegisterWrite(&run, values), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x70), 0x10u);
  EXPECT_EQ(Reg32(0x74), 0x20u);
  EXPECT_EQ(Reg32(0x78), 0x30u);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].width, 2u);
    EXPECT_EQ(entries[i].count, 1u);
    EXPECT_EQ(entries[i].address, kPmcBase + 0x70 + 4 * i);
    EXPECT_EQ(entries[i].data, Le(values[i], 4));
  }
}

// A FIFO run sends every element to the same address. The access log is needed here because the
// register keeps just the last value, 0xAAAA0003, so the two earlier writes can't be seen by
// reading it.
TEST_F(RegisterWrites, FifoRunIsRecordedAtOneAddressWithPlainWidth) {
  REGISTER_ADDRESS run = PmcRecord(0x70, RegisterWidthFifo32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 3;
  run.S3Record = 1;
  alignas(8) UINT32 values[3] = {0xAAAA0001, 0xAAAA0002, 0xAAAA0003};
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterWrite(&run, values), EFI_SUCCESS);
  auto log = Mmio();
  ASSERT_EQ(log.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].address, kPmcBase + 0x70);
    EXPECT_EQ(log[i].value, values[i]);
  }
  EXPECT_EQ(Reg32(0x70), 0xAAAA0003u);
  // The neighbouring register still holds 0, which shows that the address did not advance.
  EXPECT_EQ(Reg32(0x74), 0u);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    // The FIFO code is reduced to plain code 2. With one element per entry and the same address in
    // each, replaying plain writes in order has the same effect as the FIFO run.
    EXPECT_EQ(entries[i].width, 2u);
    EXPECT_EQ(entries[i].address, kPmcBase + 0x70);
    EXPECT_EQ(entries[i].data, Le(values[i], 4));
  }
}

// In a fill the address advances and the buffer does not, so a single UINT16 is enough for any
// Count. Three elements cover offsets 0x80, 0x82 and 0x84; the two zero bytes at the top of the
// 8-byte read show that the run stops at Count.
TEST_F(RegisterWrites, FillRunWritesOneValueToConsecutiveRegisters) {
  REGISTER_ADDRESS run = PmcRecord(0x80, RegisterWidthFill16, RegisterTypePcieBlock);
  run.PcieBlock.Count = 3;
  run.S3Record = 1;
  alignas(8) UINT16 value = 0xBEEF;
  EXPECT_EQ(RegisterWrite(&run, &value), EFI_SUCCESS);
  EXPECT_EQ(pci().Read(0, 31, 2, 0x80, 8), 0x0000BEEFBEEFBEEFull);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].width, 1u);
    EXPECT_EQ(entries[i].address, kPmcBase + 0x80 + 2 * i);
    EXPECT_EQ(entries[i].data, Le(0xBEEF, 2));
  }
}

// Byte elements have FIFO and plain codes that both reduce to code 0 in the script. With Count 1
// the two forms also write the same address, so the entries must not differ in width or data.
TEST_F(RegisterWrites, FifoAndPlainByteRunsRecordTheSameWidth) {
  for (unsigned width : {RegisterWidthFifo8, RegisterWidth8}) {
    REGISTER_ADDRESS run = PmcRecord(0x90, width, RegisterTypePcieBlock);
    run.PcieBlock.Count = 1;
    run.S3Record = 1;
    std::uint8_t value = 0x7E;
    EXPECT_EQ(RegisterWrite(&run, &value), EFI_SUCCESS);
  }
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].width, 0u);
  EXPECT_EQ(entries[1].width, 0u);
  EXPECT_EQ(entries[0].data, entries[1].data);
}

// Refusal has to come before the first element is written, otherwise a run could be left half
// done. The four cases are a width code of 12, offset 0x72 which is not a multiple of 4, a buffer
// 2 bytes off its alignment, and no buffer at all.
TEST_F(RegisterWrites, RejectedRunWritesAndRecordsNothing) {
  // The alignas matters to the third case: buffer + 2 is certain to be misaligned for 4-byte
  // elements only because buffer itself is aligned.
  alignas(8) std::uint8_t buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    unsigned offset, width;
    std::uint8_t* buffer;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {0x70, 12, buffer, EFI_INVALID_PARAMETER},
      {0x72, RegisterWidth32, buffer, EFI_UNSUPPORTED},
      {0x70, RegisterWidth32, buffer + 2, EFI_UNSUPPORTED},
      {0x70, RegisterWidth32, nullptr, EFI_INVALID_PARAMETER},
  };
  machine().SetMmioLogging(true);
  for (const auto& c : cases) {
    REGISTER_ADDRESS run = PmcRecord(c.offset, c.width, RegisterTypePcieBlock);
    run.PcieBlock.Count = 2;
    run.S3Record = 1;
    EXPECT_EQ(RegisterWrite(&run, c.buffer), c.expected);
  }
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
  EXPECT_EQ(pci().Read(0, 31, 2, 0x70, 8), 0u);
}

// A modify computes (old & and) | or, and a null mask leaves out its step. With both masks
// 0x12345678 becomes 0x12340078 after the AND and 0x12340A78 after the OR; with neither the value
// is written back as it was.
TEST_F(RegisterWrites, ModifyMergesMasksByteByByte) {
  UINT32 andMask = 0xFFFF00FF, orMask = 0x00000A00, one = 0x1;
  struct Case {
    const char* what;
    void* andBuffer;
    void* orBuffer;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"both masks", &andMask, &orMask, 0x12340A78},
      {"or only", nullptr, &one, 0x12345679},
      {"neither", nullptr, nullptr, 0x12345678},
  };
  for (const auto& c : cases) {
    pci().Write(0, 31, 2, 0x64, 4, 0x12345678);
    REGISTER_ADDRESS address = PmcRecord(0x64, RegisterWidth32);
    EXPECT_EQ(RegisterModify(&address, c.andBuffer, c.orBuffer), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Reg32(0x64), c.expected) << c.what;
  }
  // The merge covers the register's width only.
  pci().Write(0, 31, 2, 0x64, 4, 0x12345678);
  // At 16 bits just two bytes of the mask are used, although `clear` is a UINT32. The low half
  // 0x5678 turns to 0 and the high half 0x1234 stays.
  REGISTER_ADDRESS word = PmcRecord(0x64, RegisterWidth16);
  UINT32 clear = 0;
  EXPECT_EQ(RegisterModify(&word, &clear, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x64), 0x12340000u);
  EXPECT_TRUE(BootScriptEntries().empty());
}

// The script receives the merged value and not the masks, so the replay does not depend on what
// the register holds at resume.
TEST_F(RegisterWrites, FlaggedModifyIsRecordedAsOnePlainWrite) {
  pci().Write(0, 31, 2, 0x64, 4, 0x12345678);
  REGISTER_ADDRESS address = PmcRecord(0x64, RegisterWidth32);
  address.S3Record = 1;
  UINT32 andMask = 0xFFFF00FF, orMask = 0x00000A00;
  EXPECT_EQ(RegisterModify(&address, &andMask, &orMask), EFI_SUCCESS);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 2u);
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].address, kPmcBase + 0x64);
  EXPECT_EQ(entries[0].data, Le(0x12340A78, 4));
}

// A run record's modify shares the single-register handler: one register, Count ignored.
TEST_F(RegisterWrites, ModifyOfRunRecordChangesOneRegister) {
  // Both registers of the run are seeded, so a change to the second would show. The OR turns the
  // first from 0x11111111 into 0x91111111, and the log holds exactly one read followed by one
  // write.
  pci().Write(0, 31, 2, 0x70, 8, 0x1111111111111111ULL);
  REGISTER_ADDRESS run = PmcRecord(0x70, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 2;
  UINT32 orMask = 0x80000000;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterModify(&run, nullptr, &orMask), EFI_SUCCESS);
  auto log = Mmio();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].write);
  EXPECT_TRUE(log[1].write);
  EXPECT_EQ(log[1].address, kPmcBase + 0x70);
  EXPECT_EQ(pci().Read(0, 31, 2, 0x70, 8), 0x1111111191111111ULL);
}

// The modify size table has the four single widths only; a wider code is refused whole.
TEST_F(RegisterWrites, ModifyAboveWidth3TouchesNothing) {
  for (unsigned width : {4u, 7u, 11u, 15u}) {
    REGISTER_ADDRESS address = PmcRecord(0x64, width);
    address.S3Record = 1;
    // Zero masks would clear the register if they were applied, and the empty log shows that the
    // refusal comes even before the read.
    UINT64 mask = 0;
    machine().SetMmioLogging(true);
    EXPECT_EQ(RegisterModify(&address, &mask, &mask), EFI_INVALID_PARAMETER) << width;
  }
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
}

// Count limits the merge to the lowest bytes in memory. Bytes 0x88, 0x77 and 0x66 become (b &
// 0x0F) | 0xA0 = 0xA8, 0xA7 and 0xA6, and the five above them stay. With both masks null even a
// count of 8 changes nothing.
TEST_F(RegisterWrites, ApplyByteMasksLeavesBytesPastCount) {
  UINT64 value = 0x1122334455667788ULL;
  std::uint8_t andMask[8] = {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
  std::uint8_t orMask[8] = {0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0};
  ApplyByteMasks(&value, andMask, orMask, 3);
  EXPECT_EQ(value, 0x1122334455A6A7A8ULL);
  ApplyByteMasks(&value, nullptr, nullptr, 8);
  EXPECT_EQ(value, 0x1122334455A6A7A8ULL);
}

// Without a CSR address map or platform override a CSR write has nowhere to go: nothing is
// written, and nothing that resume would replay into low memory is recorded.
TEST_F(RegisterWrites, CsrWriteWithoutAddressMapTouchesNothing) {
  REGISTER_ADDRESS csr = CsrRecord(0, 2, 0, 1, 0x40, RegisterWidth32);
  csr.S3Record = 1;
  UINT32 value = 0x55;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterWrite(&csr, &value), EFI_UNSUPPORTED);
  // A modify has to fail before its read as well, which the shared log check below covers.
  EXPECT_EQ(RegisterModify(&csr, &value, &value), EFI_UNSUPPORTED);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
}

// The null check must come before both the register access and the recording, since either one
// would need the value.
TEST_F(RegisterWrites, SingleWriteWithNullBufferWritesNothing) {
  REGISTER_ADDRESS address = PmcRecord(0x60, RegisterWidth32);
  address.S3Record = 1;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterWrite(&address, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
}

// After the ready-to-lock point the recorder refuses entries from outside SMM; the write
// itself stands and is reported as done.
TEST_F(RegisterWrites, WriteAfterReadyToLockStillSucceeds) {
  emu().InstallDxeSmmReadyToLock();
  // The size is taken after the lock, so that whatever the lock does to the table is not mistaken
  // for an effect of the write.
  auto before = BootScriptEntries().size();
  REGISTER_ADDRESS address = PmcRecord(0x60, RegisterWidth32);
  address.S3Record = 1;
  UINT32 value = 0x600DF00D;
  EXPECT_EQ(RegisterWrite(&address, &value), EFI_SUCCESS);
  EXPECT_EQ(Reg32(0x60), 0x600DF00Du);
  EXPECT_EQ(BootScriptEntries().size(), before);
}

}  // namespace
}  // namespace regtest
