// The power-management I/O base from the PMC and the PCI function addressing under it.
#include "RegisterTestSupport.h"

#include <Library/DebugLib.h>
#include <Library/PchCycleDecodingLib.h>

namespace regtest {
namespace {

constexpr const char* kFalseAssertion = "((BOOLEAN)(0==1))";

class PchCycleDecoding : public RegisterTest {};

// One platform per case: each case runs in its own process, as the driver's globals (the
// PCD protocol it keeps) belong to one boot.
struct BaseCase {
  std::uint16_t reg;
  std::uint16_t base;
};

class PchAcpiBase : public RegisterTest, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(PchAcpiBase, LowBitsCleared) {
  vemu::Profile profile;
  profile.pmBaseRegister = GetParam().reg;
  Start(profile);
  UINT16 base = 0x1234;
  EXPECT_EQ(PchAcpiBaseGet(&base), EFI_SUCCESS);
  EXPECT_EQ(base, GetParam().base);
  EXPECT_TRUE(AssertionTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(Registers, PchAcpiBase,
                         ::testing::Values(BaseCase{0x0501, 0x0500}, BaseCase{0xFFFF, 0xFFFC}, BaseCase{0x1803, 0x1800},
                                           BaseCase{0x0000, 0x0000}));

// With the built-in table in force the PMC is found at 0x800FA000; the vendor ID and the
// base register are read as 16 bits, and nothing is written.
TEST_F(PchCycleDecoding, ReadsOnlyVendorIdAndBaseRegister) {
  Start();
  machine().SetMmioLogging(true);
  UINT16 base = 0;
  ASSERT_EQ(PchAcpiBaseGet(&base), EFI_SUCCESS);
  auto log = Mmio();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].address, 0x800FA000u);
  EXPECT_EQ(log[0].width, 2);
  EXPECT_FALSE(log[0].write);
  EXPECT_EQ(log[1].address, 0x800FA040u);
  EXPECT_EQ(log[1].width, 2);
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(PcdTable()->Header.Length, 144u) << "the first translation filled the table";
}

TEST_F(PchCycleDecoding, AbsentPmcIsUnsupportedAndLeavesBase) {
  vemu::Profile profile;
  profile.pmcVendorId = 0xFFFF;
  Start(profile);
  UINT16 base = 0xBEEF;
  EXPECT_EQ(PchAcpiBaseGet(&base), EFI_UNSUPPORTED);
  EXPECT_EQ(base, 0xBEEF);
  EXPECT_EQ(AssertionTexts(), (std::vector<std::string>{kFalseAssertion}));
  EXPECT_TRUE(emu().statusCodes().DebugMessages().empty());
}

// Without an ECAM window for segment 0 (here: no PCD service, so no MMCFG table) there is
// no configuration space to look in: no access, an assertion, EFI_UNSUPPORTED, and the base
// left alone, so the timer takes its no-PM-timer path.
TEST_F(PchCycleDecoding, NoWindowIsUnsupportedAndReadsNothing) {
  vemu::Profile profile;
  profile.pcd = false;
  Start(profile);
  machine().SetMmioLogging(true);
  UINT16 base = 0xBEEF;
  EXPECT_EQ(PchAcpiBaseGet(&base), EFI_UNSUPPORTED);
  EXPECT_EQ(base, 0xBEEF);
  // The PCD library reports the missing service first.
  auto texts = AssertionTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kFalseAssertion);
  EXPECT_TRUE(Mmio().empty());
}

TEST_F(PchCycleDecoding, NullPointerIsReportedAndRejected) {
  Start();
  machine().SetMmioLogging(true);
  EXPECT_EQ(PchAcpiBaseGet(nullptr), EFI_INVALID_PARAMETER);
  const auto& messages = emu().statusCodes().DebugMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, DEBUG_ERROR);
  EXPECT_EQ(messages[0].text, "PchAcpiBaseGet Error. Invalid pointer.\n");
  // The PCD library reports the missing service first.
  auto texts = AssertionTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kFalseAssertion);
  EXPECT_TRUE(Mmio().empty());
}

TEST_F(PchCycleDecoding, PciFunctionBaseUsesLowBitsOnly) {
  Start();
  struct Case {
    UINT32 bus, device, function;
    UINTN expected;
  };
  const Case cases[] = {
      {0, 31, 2, 0x800FA000},  {0x100, 31, 2, 0x800FA000}, {0, 32, 2, 0x80002000}, {0, 0, 2, 0x80002000},
      {0, 31, 10, 0x800FA000}, {0xFF, 0, 0, 0x8FF00000},  {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x8FFFF000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PciFunctionBase(c.bus, c.device, c.function), c.expected) << c.bus << ":" << c.device << ":" << c.function;
  }
}

TEST_F(PchCycleDecoding, PciFunctionBaseFollowsPlatformTable) {
  vemu::Profile profile;
  std::vector<std::uint8_t> table(32, 0);
  std::uint32_t length = 32;
  std::uint64_t base = 0xE0000000ULL;
  std::memcpy(table.data(), "MCFG", 4);
  std::memcpy(table.data() + 4, &length, 4);
  table[9] = 1;
  table[10] = 1;
  std::memcpy(table.data() + 16, &base, 8);
  profile.mmcfgPcdContents = table;
  Start(profile);
  EXPECT_EQ(PciFunctionBase(0, 31, 2), 0xE00FA000u);
}

}  // namespace
}  // namespace regtest
