// The diagnostics of the real Vantrel.efi: its CodeView path names the module, and the
// records it sends through the emulator's status code protocol are the host build's, byte
// for byte.
#include <Library/AssertModuleLocator.h>
#include <Library/PeCoffGetEntryPointLib.h>

#include <fstream>

#include "DiagnosticsSupport.h"
#include "Image/ImageLoader.h"
#include "ImageRunnable.h"

namespace {

// Holds the diagnostics of a real image file against those of the linked host build, down to the
// bytes of one record. This helper pairs debug records with message texts by position: records of
// other kinds are skipped without advancing the index, so the n-th debug record is taken for the
// n-th text, which needs a text for each of them. It returns the first match, or null, which one
// test uses as proof that a message was not sent. The pointer leads into the emulator's own
// records, so the emulator must outlive it.
const vemu::StatusCodeRecord* FindMessage(vemu::Emulator& emu, const std::string& text) {
  const auto& messages = emu.statusCodes().DebugMessages();
  std::size_t index = 0;
  for (const auto& record : emu.statusCodes().Records()) {
    if (record.type != EFI_DEBUG_CODE) continue;
    if (index < messages.size() && messages[index].text == text) return &record;
    ++index;
  }
  return nullptr;
}

TEST(RealImage, CodeViewPathGivesTheModuleName) {
  REQUIRE_IMAGE();
  std::string error;
  auto image = vemu::LoadImageFile(VANTREL_IMAGE_FILE, &error);
  ASSERT_NE(image, nullptr) << error;
  auto* base = reinterpret_cast<void*>(image->base());
  const char* path = static_cast<const char*>(PeCoffLoaderGetPdbPointer(base));
  ASSERT_NE(path, nullptr);
  std::string text(path);
  // "Vantrel.pdb" has 11 characters. A shorter path would make size() - 11 wrap around and substr
  // throw, so the length is asserted first.
  ASSERT_GE(text.size(), 11u);
  EXPECT_EQ(text.substr(text.size() - 11), "Vantrel.pdb");
  char name[256] = {};
  EXPECT_EQ(GetModuleNameFromPdb(base, name, sizeof(name)), EFI_SUCCESS);
  EXPECT_STREQ(name, "Vantrel.efi");

  // The scan from an address inside the image finds its header and names it.
  vemu::Emulator emu;
  ASSERT_EQ(diagtest::StartDebugLevel(emu), EFI_SUCCESS);
  PrintCallerModule(image->base() + image->entryRva() + 3);
  ASSERT_EQ(emu.statusCodes().DebugMessages().size(), 1u);
  char expected[96];
  // %X takes an unsigned int, so the casts keep the low 32 bits of each address.
  std::snprintf(expected, sizeof(expected), "Module[Vantrel.efi], 0x%X:0x%X\n", unsigned(image->base()),
                unsigned(image->entryRva() + 3));
  std::string got = emu.statusCodes().DebugMessages()[0].text;
  // Upper-casing both sides makes the case of the hex digits irrelevant. The cast to unsigned char
  // is needed because toupper is undefined for negative values.
  for (auto& c : got) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string want = expected;
  for (auto& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(got, want);
}

TEST(RealImage, BootRecordsMatchTheHostBuildByteForByte) {
  REQUIRE_IMAGE();
  std::vector<std::uint8_t> hostRecord;
  {
    vemu::Emulator host;
    ASSERT_EQ(host.BootLinkedDriver(), EFI_SUCCESS);
    auto* record = FindMessage(host, "TimerDriverInitialize() Start\n");
    ASSERT_NE(record, nullptr);
    // The bytes are copied because the record dies with the host emulator at the end of this
    // block, before the image boots in a second one.
    hostRecord = record->data;
  }
  vemu::Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  auto* record = FindMessage(emu, "TimerDriverInitialize() Start\n");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, EFI_DEBUG_CODE);
  EXPECT_EQ(record->value, 0x03050000u);
  EXPECT_EQ(diagtest::GuidBytes(*record->callerId), diagtest::GuidBytes(diagtest::kFileGuid));
  EXPECT_EQ(record->data, hostRecord);

  // The image's own debug-mask protocol on its image handle.
  auto* mask = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)));
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->Revision, 0x00010000);
  UINTN value = 0;
  EXPECT_EQ(mask->GetDebugMask(mask, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x8800004Full);
  EXPECT_EQ(mask->GetDebugMask(mask, nullptr), EFI_INVALID_PARAMETER);
}

TEST(RealImage, VariableSettlesTheImagesLevel) {
  REQUIRE_IMAGE();
  vemu::Profile profile;
  profile.debugMessageConfig = std::vector<std::uint8_t>(22, 0);
  (*profile.debugMessageConfig)[4] = 1;
  (*profile.debugMessageConfig)[21] = 1;
  vemu::Emulator emu(ImageProfile(profile));
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  EXPECT_EQ(FindMessage(emu, "TimerDriverInitialize() Start\n"), nullptr);
  auto* mask = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)));
  ASSERT_NE(mask, nullptr);
  UINTN value = 0;
  mask->GetDebugMask(mask, &value);
  EXPECT_EQ(value, 0x80000000ull);
  // The count covers the whole boot and the mask query above, so the level is read from the
  // variable once and then reused.
  EXPECT_EQ(diagtest::CountCalls(emu, "gRT->GetVariable"), 1u);
}

}  // namespace
