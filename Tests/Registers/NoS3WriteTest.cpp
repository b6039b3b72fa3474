// Built with PcdRegisterS3Enable FALSE: no write is recorded, whatever S3Record says.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

class NoS3Write : public RegisterTest {};

TEST_F(NoS3Write, FlaggedWritesAreNotRecorded) {
  StartWithBootScript();
  // The same record serves the plain write and the later modify, so both go out with S3Record set.
  REGISTER_ADDRESS single = PmcRecord(0x60, RegisterWidth32);
  single.S3Record = 1;
  UINT32 value = 0x12345678;
  EXPECT_EQ(RegisterWrite(&single, &value), EFI_SUCCESS);

  REGISTER_ADDRESS run = PmcRecord(0x70, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 3;
  run.S3Record = 1;
  alignas(8) UINT32 values[3] = {1, 2, 3};
  EXPECT_EQ(RegisterWrite(&run, values), EFI_SUCCESS);

  UINT32 orMask = 0x80000000;
  // With nullptr as the second argument the old bits survive, so 0x12345678 | 0x80000000 gives
  // 0x92345678.
  EXPECT_EQ(RegisterModify(&single, nullptr, &orMask), EFI_SUCCESS);

  EXPECT_EQ(pci().Read32(0, 31, 2, 0x60), 0x92345678u);
  // The run's third element, at 0x70 + 2 * 4.
  EXPECT_EQ(pci().Read32(0, 31, 2, 0x78), 3u);
  EXPECT_TRUE(BootScriptEntries().empty());
}

}  // namespace
}  // namespace regtest
