// Built with PcdDirectEcamAccess TRUE (and tracing compiled in): PciFunctionBase computes
// the address from PcdEcamBaseAddress itself, whatever the MMCFG table holds.
#include "RegisterTestSupport.h"

#include <Library/PchCycleDecodingLib.h>

namespace regtest {
namespace {

class DirectEcam : public RegisterTest {};

TEST_F(DirectEcam, IgnoresMmcfgTableAndTracesNothing) {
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
  profile.port81 = 0xFD;  // every trace line, with addresses
  Start(profile);

  EXPECT_EQ(PciFunctionBase(0, 31, 2), 0x800FA000u);
  EXPECT_EQ(PciFunctionBase(0x100, 32, 10), 0x80002000u);
  EXPECT_EQ(emu().SerialOutput(), "");
  auto* pcd = reinterpret_cast<const std::uint8_t*>(PcdTable());
  EXPECT_EQ(std::vector<std::uint8_t>(pcd, pcd + 32), table);
}

TEST_F(DirectEcam, EmptyTableStaysEmpty) {
  Start();
  UINT16 base = 0;
  EXPECT_EQ(PchAcpiBaseGet(&base), EFI_SUCCESS);
  EXPECT_EQ(base, 0x0500);
  EXPECT_EQ(PcdTable()->Header.Length, 0u);
}

}  // namespace
}  // namespace regtest
