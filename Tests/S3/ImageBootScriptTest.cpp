// The boot script library inside the real Vantrel.efi: the image's DXE instance creates and
// seals the shared record, and as an SMM instance it copies it and saves the end-of-boot-
// time boxes, all through the emulator's SMM communication from image code.
#include "ImageRunnable.h"
#include "MemoryChecks.h"
#include "S3/S3TestSupport.h"

using namespace s3test;

namespace {

TEST(ImageBootScript, DxeInstanceCreatesTheRecordAndSealsItAtReadyToLock) {
  REQUIRE_IMAGE();
  vemu::Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  std::uint64_t record = PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR);
  ASSERT_NE(record, 0u);
  EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(emu.core(), record, EfiReservedMemoryType));
  EXPECT_EQ(emu.core().PagesOutstanding(EfiReservedMemoryType), 1u);
  auto* shared = reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(static_cast<std::uintptr_t>(record));
  EXPECT_EQ(shared->SmmLocked, FALSE);

  emu.InstallDxeSmmReadyToLock();
  EXPECT_TRUE(shared->SmmLocked);
  const auto* header = Smm().FindLockBox(kHeaderBox);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->address, record);
  EXPECT_EQ(header->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  Bytes base;
  PutLe(base, shared->TableBase, 8);
  EXPECT_EQ(header->data, base);
  EXPECT_EQ(CountAssertions(emu, "!EFI_ERROR (Status)"), 0u);
}

TEST(ImageBootScript, SmmInstanceCopiesTheRecordAndSavesItAtTheEndOfBootTime) {
  REQUIRE_IMAGE();
  vemu::Profile profile;
  profile.smmView = true;
  vemu::Emulator emu(ImageProfile(profile));
  auto* shared = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(emu.core().AllocateLowPages(1));
  std::memset(shared, 0, 4096);
  PcdSet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);

  std::uint64_t copy = PcdGet(emu, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR);
  ASSERT_NE(copy, 0u);
  EXPECT_TRUE(Smm().InSmram(copy, 24));
  EXPECT_EQ(Smm().NotifyCount(kSmmReadyToLock), 1u);
  EXPECT_EQ(Smm().NotifyCount(kSmmExitBootServices), 1u);
  EXPECT_EQ(Smm().NotifyCount(kSmmLegacyBoot), 1u);

  emu.InstallDxeSmmReadyToLock();
  emu.InstallSmmReadyToLock();
  EXPECT_TRUE(shared->SmmLocked);
  auto* smmCopy = reinterpret_cast<S3_BOOT_SCRIPT_PRIVATE*>(static_cast<std::uintptr_t>(copy));
  EXPECT_TRUE(smmCopy->InSmm);
  EXPECT_TRUE(smmCopy->SmmLocked);

  emu.InstallSmmLegacyBoot();
  EXPECT_TRUE(smmCopy->AtRuntime);
  EXPECT_FALSE(smmCopy->BackFromS3);
  const auto* priv = Smm().FindLockBox(kPrivateBox);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->address, copy);
  ASSERT_EQ(priv->data.size(), 24u);
  EXPECT_EQ(priv->data[OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, BackFromS3)], 1);
  EXPECT_EQ(priv->data[OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, InSmm)], 1);

  // The resume writes the saved record back: the copy says BackFromS3 again.
  emu.S3Resume();
  EXPECT_TRUE(smmCopy->BackFromS3);
}

}  // namespace
