// The register address record and the width tables, byte for byte.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

using ByteImage = std::vector<std::uint8_t>;

// Pins down the memory layout that the register access layer works on: the 16-byte address record,
// its overlapping views, the stride tables and the handler table. No emulator is started; objects
// are compared as raw bytes with literal images, so a field that moves shows up as a differing
// byte. The images are little-endian. For the PMC record, 31 << 15 | 2 << 12 | 0x40 gives the
// first word 0x000FA040, and width code 2 placed above the 8-bit type gives the attributes 0x200.
TEST(RegisterRecord, PmcBaseRegisterRecordBytes) {
  REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32);
  EXPECT_EQ(Bytes(&address, sizeof(address)),
            (ByteImage{0x40, 0xA0, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(RegisterAddressFirstWord(&address), 0x000FA040u);
  EXPECT_EQ(RegisterAddressAttributes(&address), 0x200u);
}

// Each field set to its largest value alone, and where its bits land.
TEST(RegisterRecord, FieldPositions) {
  struct Case {
    const char* field;
    void (*set)(REGISTER_ADDRESS&);
    ByteImage bytes;
  };
  // Seg and Count use two different bytes each, so their images also fix the byte order. Dev
  // crosses a byte boundary: 0x1F << 15 is 0xF8000, stored as 00 80 0F. Reserved2 starts at bit 6
  // of byte 9, so its 18 ones read C0 FF FF.
  const Case cases[] = {
      {"Offset", [](REGISTER_ADDRESS& a) { a.Pcie.Offset = 0xFFF; }, {0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Func", [](REGISTER_ADDRESS& a) { a.Pcie.Func = 7; }, {0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Dev", [](REGISTER_ADDRESS& a) { a.Pcie.Dev = 0x1F; }, {0, 0x80, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Bus", [](REGISTER_ADDRESS& a) { a.Pcie.Bus = 0xFF; }, {0, 0, 0xF0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Reserved", [](REGISTER_ADDRESS& a) { a.Pcie.Reserved = 0xF; }, {0, 0, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Seg", [](REGISTER_ADDRESS& a) { a.Pcie.Seg = 0x1234; }, {0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Count", [](REGISTER_ADDRESS& a) { a.PcieBlock.Count = 0xABCD; }, {0, 0, 0, 0, 0, 0, 0xCD, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Csr.Offset", [](REGISTER_ADDRESS& a) { a.Csr.Offset = 0x1210; }, {0x10, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Csr.FuncBlk", [](REGISTER_ADDRESS& a) { a.Csr.FuncBlk = 0xA2; }, {0, 0, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Csr.BoxType", [](REGISTER_ADDRESS& a) { a.Csr.BoxType = 19; }, {0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Csr.BoxInst", [](REGISTER_ADDRESS& a) { a.Csr.BoxInst = 0x5A; }, {0, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Csr.Socket", [](REGISTER_ADDRESS& a) { a.Csr.Socket = 3; }, {0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Type", [](REGISTER_ADDRESS& a) { a.Type = 0xFF; }, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"Width", [](REGISTER_ADDRESS& a) { a.Width = 0xF; }, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0}},
      {"Reserved1", [](REGISTER_ADDRESS& a) { a.Reserved1 = 1; }, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}},
      {"S3Record", [](REGISTER_ADDRESS& a) { a.S3Record = 1; }, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {"Reserved2", [](REGISTER_ADDRESS& a) { a.Reserved2 = 0x3FFFF; }, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"MmcfgOverride", [](REGISTER_ADDRESS& a) { a.MmcfgOverride = 0x7F001000; }, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x7F}},
  };
  for (const auto& c : cases) {
    // Starting from zero for each case makes a bit that lands outside the expected place fail the
    // comparison too.
    REGISTER_ADDRESS address{};
    c.set(address);
    EXPECT_EQ(Bytes(&address, sizeof(address)), c.bytes) << c.field;
  }
}

// Every field gets a different value, so two fields swapped between the views cannot compare
// equal. The word is 0x01200000 | 0x18000 | 0x4000 | 0x567.
TEST(RegisterRecord, PcieAndPcieBlockViewsShareTheirBytes) {
  REGISTER_ADDRESS address{};
  address.Pcie.Bus = 0x12;
  address.Pcie.Dev = 3;
  address.Pcie.Func = 4;
  address.Pcie.Offset = 0x567;
  address.Pcie.Seg = 9;
  EXPECT_EQ(address.PcieBlock.Bus, 0x12u);
  EXPECT_EQ(address.PcieBlock.Dev, 3u);
  EXPECT_EQ(address.PcieBlock.Func, 4u);
  EXPECT_EQ(address.PcieBlock.Offset, 0x567u);
  EXPECT_EQ(address.PcieBlock.Seg, 9u);
  // bus << 20 | device << 15 | function << 12 | offset
  EXPECT_EQ(RegisterAddressFirstWord(&address), 0x0121C567u);
}

// The strides per width code; their first four entries are the element sizes.
TEST(RegisterRecord, WidthTables) {
  // Codes 0 to 3 are plain, 4 to 7 FIFO and 8 to 11 fill. A FIFO run stays on one register
  // address, hence the zeros in the second group.
  EXPECT_EQ(Bytes(mAddressStride, sizeof(mAddressStride)), (ByteImage{1, 2, 4, 8, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0}));
  // The mirror case: a fill run stays on one buffer element, so its group is zero here, while FIFO
  // codes step through the buffer.
  EXPECT_EQ(Bytes(mBufferStride, sizeof(mBufferStride)), (ByteImage{1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  // FIFO and fill codes of a size have the plain code's element size.
  EXPECT_EQ(mAddressStride[RegisterWidthFifo32 & 3], 4);
  EXPECT_EQ(mAddressStride[RegisterWidthFill32 & 3], 4);
  EXPECT_EQ(mAddressStride[RegisterWidth64 & 3], 8);
}

// The handler table as laid out row by row: 12 cells, operation-major.
TEST(RegisterRecord, HandlerTableRowByRow) {
  // Rows are get-address, read, write and modify; columns are the PCIe, PCIe block and CSR record
  // types. A cell's index is operation * 3 + type, so CsrWrite is at 2 * 3 + 2 = 8.
  const void* expected[12] = {
      reinterpret_cast<const void*>(&PcieGetAddress), reinterpret_cast<const void*>(&PcieGetAddress),
      reinterpret_cast<const void*>(&CsrGetAddress),  reinterpret_cast<const void*>(&PcieRead),
      reinterpret_cast<const void*>(&PcieBlockRead),  reinterpret_cast<const void*>(&CsrRead),
      reinterpret_cast<const void*>(&PcieWrite),      reinterpret_cast<const void*>(&PcieBlockWrite),
      reinterpret_cast<const void*>(&CsrWrite),       reinterpret_cast<const void*>(&PcieModify),
      reinterpret_cast<const void*>(&PcieModify),     reinterpret_cast<const void*>(&CsrModify),
  };
  // Has to end the test on a mismatch, because the memcmp below reads sizeof(expected) bytes from
  // both arrays.
  ASSERT_EQ(sizeof(mRegisterAccessTable), sizeof(expected));
  EXPECT_EQ(std::memcmp(mRegisterAccessTable, expected, sizeof(expected)), 0);
}

}  // namespace
}  // namespace regtest
