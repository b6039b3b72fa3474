// CSR records with a platform's address map and access override, stood in for by the
// test hooks this driver variant is built with. The map places CSRs in 0:31:2's
// configuration space so the accesses land on the emulated PCI model.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

struct OverrideCall {
  UINTN physical;
  void* buffer;
  void* second;
};
std::vector<OverrideCall> gOverrideCalls;
bool gOverrideHandles = false;
bool gOverrideFills = false;  // a read the platform answers: the caller sees this value
constexpr UINT32 kOverrideValue = 0x0BADCAFE;

UINTN EFIAPI MapCsr(REGISTER_ADDRESS* address) { return kPmcBase + 0xC00 + (address->Csr.Offset & 0xFF); }

EFI_STATUS EFIAPI OverrideCsr(REGISTER_ADDRESS* address, UINTN physical, VOID* buffer, VOID* second) {
  gOverrideCalls.push_back({physical, buffer, second});
  if (!gOverrideHandles) return EFI_UNSUPPORTED;
  if (gOverrideFills) std::memcpy(buffer, &kOverrideValue, 4);
  return EFI_SUCCESS;
}

class CsrAccess : public RegisterTest {
 protected:
  void SetUp() override {
    StartWithBootScript();
    gOverrideCalls.clear();
    gOverrideHandles = false;
    gOverrideFills = false;
    gCsrAddressMapHook = MapCsr;
    gCsrAccessOverrideHook = OverrideCsr;
  }
  void TearDown() override {
    gCsrAddressMapHook = nullptr;
    gCsrAccessOverrideHook = nullptr;
  }
};

TEST_F(CsrAccess, MappedCsrResolvesAndReads) {
  pci().Write(0, 31, 2, 0xC10, 4, 0x13572468);
  REGISTER_ADDRESS csr = CsrRecord(1, 4, 0, 2, 0x10, RegisterWidth32);
  EXPECT_EQ(ResolveRegisterAddress(&csr), kPmcBase + 0xC10);
  UINT32 value = 0;
  EXPECT_EQ(RegisterRead(&csr, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x13572468u);
  ASSERT_EQ(gOverrideCalls.size(), 1u);
  EXPECT_EQ(gOverrideCalls[0].physical, kPmcBase + 0xC10);
  EXPECT_EQ(gOverrideCalls[0].buffer, &value);
  EXPECT_EQ(gOverrideCalls[0].second, nullptr);
}

TEST_F(CsrAccess, OverrideReadPerformsNoAccess) {
  gOverrideHandles = true;
  gOverrideFills = true;
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x10, RegisterWidth32);
  UINT32 value = 0;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&csr, &value), EFI_SUCCESS);
  EXPECT_EQ(value, kOverrideValue);
  EXPECT_TRUE(Mmio().empty());
}

TEST_F(CsrAccess, OverrideReadWithoutAddressMapSucceeds) {
  gOverrideHandles = true;
  gOverrideFills = true;
  gCsrAddressMapHook = nullptr;
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x10, RegisterWidth32);
  UINT32 value = 0;
  EXPECT_EQ(RegisterRead(&csr, &value), EFI_SUCCESS);
  EXPECT_EQ(value, kOverrideValue);
  ASSERT_EQ(gOverrideCalls.size(), 1u);
  EXPECT_EQ(gOverrideCalls[0].physical, 0u);
}

TEST_F(CsrAccess, FlaggedWriteIsRecordedWhenOverrideWrote) {
  gOverrideHandles = true;
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x20, RegisterWidth32);
  csr.S3Record = 1;
  UINT32 value = 0x0000C0DE;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterWrite(&csr, &value), EFI_SUCCESS);
  EXPECT_TRUE(Mmio().empty()) << "the override carried out the write";
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 2u);
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[0].address, kPmcBase + 0xC20);
  EXPECT_EQ(entries[0].data, (std::vector<std::uint8_t>{0xDE, 0xC0, 0x00, 0x00}));
}

TEST_F(CsrAccess, FlaggedWriteThroughMapIsRecorded) {
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x24, RegisterWidth16);
  csr.S3Record = 1;
  UINT16 value = 0xFACE;
  EXPECT_EQ(RegisterWrite(&csr, &value), EFI_SUCCESS);
  EXPECT_EQ(pci().Read16(0, 31, 2, 0xC24), 0xFACE);
  auto entries = BootScriptEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 1u);
  EXPECT_EQ(entries[0].address, kPmcBase + 0xC24);
  EXPECT_EQ(entries[0].data, (std::vector<std::uint8_t>{0xCE, 0xFA}));
}

// An override that takes a write but with no address to record leaves no entry that
// resume would replay into address 0.
TEST_F(CsrAccess, FlaggedWriteWithoutAddressIsNotRecorded) {
  gOverrideHandles = true;
  gCsrAddressMapHook = nullptr;
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x20, RegisterWidth32);
  csr.S3Record = 1;
  UINT32 value = 1;
  EXPECT_EQ(RegisterWrite(&csr, &value), EFI_SUCCESS);
  EXPECT_TRUE(BootScriptEntries().empty());
}

TEST_F(CsrAccess, ModifyIsNeverRecorded) {
  pci().Write(0, 31, 2, 0xC30, 4, 0x12345678);
  REGISTER_ADDRESS csr = CsrRecord(0, 4, 0, 2, 0x30, RegisterWidth32);
  csr.S3Record = 1;
  UINT32 andMask = 0xFFFF00FF, orMask = 0x00000A00;
  EXPECT_EQ(RegisterModify(&csr, &andMask, &orMask), EFI_SUCCESS);
  EXPECT_EQ(pci().Read32(0, 31, 2, 0xC30), 0x12340A78u);
  ASSERT_EQ(gOverrideCalls.size(), 1u);
  EXPECT_EQ(gOverrideCalls[0].buffer, &andMask);
  EXPECT_EQ(gOverrideCalls[0].second, &orMask);

  gOverrideHandles = true;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterModify(&csr, &andMask, &orMask), EFI_SUCCESS);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_TRUE(BootScriptEntries().empty());
}

// A single CSR access has the widths 0-3, like every single access: a wider code is refused
// before the override is asked or the map used, whether or not the override would carry the
// access out, and nothing is read, written or recorded.
TEST_F(CsrAccess, WidthAboveThreeIsRefusedBeforeTheOverride) {
  pci().Write(0, 31, 2, 0xC40, 8, 0x1122334455667788ULL);
  for (bool handles : {false, true}) {
    gOverrideHandles = handles;
    for (unsigned width : {4u, 7u, 8u, 12u, 15u}) {
      SCOPED_TRACE(std::to_string(width) + (handles ? " override" : " map"));
      gOverrideCalls.clear();
      REGISTER_ADDRESS csr = CsrRecord(1, 4, 0, 2, 0x40, width);
      csr.S3Record = 1;
      alignas(8) std::uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      UINT64 andMask = 0, orMask = ~0ULL;
      machine().ClearLogs();
      machine().SetMmioLogging(true);
      EXPECT_EQ(RegisterRead(&csr, value), EFI_INVALID_PARAMETER);
      EXPECT_EQ(RegisterWrite(&csr, value), EFI_INVALID_PARAMETER);
      EXPECT_EQ(RegisterModify(&csr, &andMask, &orMask), EFI_INVALID_PARAMETER);
      EXPECT_TRUE(Mmio().empty());
      EXPECT_TRUE(gOverrideCalls.empty());
      EXPECT_EQ(value[0], 1u);
    }
  }
  EXPECT_EQ(pci().Read(0, 31, 2, 0xC40, 8), 0x1122334455667788ULL);
  EXPECT_TRUE(BootScriptEntries().empty());
}

}  // namespace
}  // namespace regtest
