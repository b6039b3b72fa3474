// The assertion module locator: debug paths of crafted PE32/PE32+/TE images, the name taken
// from the path, and the downward scan for the image header.
#include <Library/AssertModuleLocator.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>

#include <algorithm>
#include <cctype>

#include "DiagnosticsSupport.h"
#include "ImageBuilder.h"
#include "Platform/Host/MemoryReadHook.h"

using diagtest::AlignedBuffer;
using diagtest::BuildImage;
using diagtest::CodeView;
using diagtest::ImageKind;
using diagtest::ImageSpec;

namespace {

// A row needs only a yes or no, because BuildImage returns where it put the path and the test
// compares the lookup's result with that offset.
struct PdbCase {
  const char* name;
  ImageSpec spec;
  bool found;
};

TEST(PeCoffLoaderGetPdbPointer, CraftedImagesTable) {
  // Each row starts from the default spec, which gives a findable path, and changes only the
  // fields it names, so a NULL comes from that change alone.
  auto with = [](auto change) {
    ImageSpec spec;
    change(spec);
    return spec;
  };
  // The debug directory is data directory number 6, so a count of 7 includes it and 6 does not.
  // With SizeOfImage 0x210 the directory starts inside the image but does not end there: two
  // entries of 28 bytes from 0x200 reach 0x238.
  const std::vector<PdbCase> cases = {
      {"PE32+ with DOS header, RSDS", ImageSpec{}, true},
      {"PE32+ bare", with([](ImageSpec& s) { s.kind = ImageKind::Pe32PlusBare; }), true},
      {"PE32 with DOS header", with([](ImageSpec& s) { s.kind = ImageKind::Pe32Dos; }), true},
      {"PE32 bare", with([](ImageSpec& s) { s.kind = ImageKind::Pe32Bare; }), true},
      {"TE", with([](ImageSpec& s) { s.kind = ImageKind::Te; }), true},
      {"TE, NB10", with([](ImageSpec& s) { s.kind = ImageKind::Te; s.codeView = CodeView::Nb10; }), true},
      {"NB10", with([](ImageSpec& s) { s.codeView = CodeView::Nb10; }), true},
      {"MTOC", with([](ImageSpec& s) { s.codeView = CodeView::Mtoc; }), true},
      {"CodeView as the first entry", with([](ImageSpec& s) { s.otherEntriesFirst = 0; }), true},
      {"CodeView behind three others", with([](ImageSpec& s) { s.otherEntriesFirst = 3; }), true},
      {"7 directories are enough", with([](ImageSpec& s) { s.numberOfRvaAndSizes = 7; }), true},
      {"6 directories: no debug entry", with([](ImageSpec& s) { s.numberOfRvaAndSizes = 6; }), false},
      {"PE32 with 6 directories", with([](ImageSpec& s) { s.kind = ImageKind::Pe32Dos; s.numberOfRvaAndSizes = 6; }), false},
      {"no CodeView entry", with([](ImageSpec& s) { s.codeViewEntry = false; }), false},
      {"unknown CodeView signature", with([](ImageSpec& s) { s.signatureOverride = 0x41424344; }), false},
      {"unknown optional magic", with([](ImageSpec& s) { s.magicOverride = 0x107; }), false},
      {"debug directory outside the image", with([](ImageSpec& s) { s.sizeOfImage = 0x210; }), false},
      {"no debug directory", with([](ImageSpec& s) { s.debugRva = 0; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new zeroed buffer for each case, so that no path or signature left by the previous image
    // can be found.
    AlignedBuffer buf(0x1000);
    std::size_t pathAt = BuildImage(buf, c.spec);
    void* path = PeCoffLoaderGetPdbPointer(buf.base());
    if (c.found) {
      EXPECT_EQ(path, buf.base() + pathAt);
    } else {
      EXPECT_EQ(path, nullptr);
    }
  }
}

TEST(PeCoffLoaderGetPdbPointer, NeitherPeNorTeNorNull) {
  AlignedBuffer buf(0x200);
  EXPECT_EQ(PeCoffLoaderGetPdbPointer(nullptr), nullptr);
  EXPECT_EQ(PeCoffLoaderGetPdbPointer(buf.base()), nullptr);  // zeros
  // The header offset at 0x3C is still 0, so the PE signature is looked for at the MZ bytes
  // themselves and does not match.
  buf.Put16(0, 0x5A4D);                                        // MZ pointing at itself
  EXPECT_EQ(PeCoffLoaderGetPdbPointer(buf.base()), nullptr);
  buf.Put32(0x3C, 0x100);  // MZ pointing at zeros
  EXPECT_EQ(PeCoffLoaderGetPdbPointer(buf.base()), nullptr);
}

// `name` is what the buffer must hold after the call, on failure too: a name that is too long
// leaves its cut-off start behind.
struct NameCase {
  std::string path;
  UINTN size;
  EFI_STATUS status;
  std::string name;
};

TEST(GetModuleNameFromPdb, NameTable) {
  // The name runs from the last slash of either kind to the first dot after it, then gets ".efi".
  // The sizes fix the limits: at most size - 10 characters are copied, and a name that reaches
  // that count is refused. With 256 bytes, 245 characters pass and 246 fail; "Vant" passes with 15
  // and fails with 14. Size 10 leaves no room for a name, and 9 is rejected outright.
  const std::vector<NameCase> cases = {
      {"Vantrel.pdb", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"c:\\build\\X64\\Vantrel.pdb", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"/home/build/out/Vantrel.pdb", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"d:\\mixed/dirs\\Vantrel.pdb", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"build/Vantrel", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"Vantrel.x.pdb", 256, EFI_SUCCESS, "Vantrel.efi"},
      {"", 256, EFI_SUCCESS, ".efi"},
      {"dir/", 256, EFI_SUCCESS, ".efi"},
      {std::string(245, 'A') + ".pdb", 256, EFI_SUCCESS, std::string(245, 'A') + ".efi"},
      {std::string(246, 'A') + ".pdb", 256, EFI_NOT_FOUND, std::string(246, 'A')},
      {std::string(245, 'A'), 256, EFI_SUCCESS, std::string(245, 'A') + ".efi"},
      {"Vant.pdb", 15, EFI_SUCCESS, "Vant.efi"},
      {"Vant.pdb", 14, EFI_NOT_FOUND, "Vant"},
      {"Vantrel.pdb", 14, EFI_NOT_FOUND, "Vant"},
      {"Vantrel.pdb", 10, EFI_NOT_FOUND, ""},
      {"Vantrel.pdb", 9, EFI_BUFFER_TOO_SMALL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40) + " size " + std::to_string(c.size));
    AlignedBuffer image(0x1000);
    ImageSpec spec;
    spec.path = c.path;
    BuildImage(image, spec);
    // The 16 spare bytes keep a small overrun inside the vector, where the guard check can report
    // it, and their zeros stop strlen.
    std::vector<char> name(c.size + 16, '\0');
    name[c.size] = 'G';  // guard byte just past the buffer
    EXPECT_EQ(GetModuleNameFromPdb(image.base(), name.data(), c.size), c.status);
    // Cutting at c.size keeps the guard byte out of the compared text if the name was left without
    // a NUL.
    EXPECT_EQ(std::string(name.data(), std::min<std::size_t>(std::strlen(name.data()), c.size)), c.name);
    EXPECT_EQ(name[c.size], 'G');
  }
}

TEST(GetModuleNameFromPdb, InvalidParametersAndNoPath) {
  AlignedBuffer image(0x1000);
  BuildImage(image, ImageSpec{});
  char name[256] = {};
  EXPECT_EQ(GetModuleNameFromPdb(nullptr, name, sizeof(name)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetModuleNameFromPdb(image.base(), nullptr, sizeof(name)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetModuleNameFromPdb(image.base(), name, 0), EFI_INVALID_PARAMETER);
  // All zeros is a valid argument with no image behind it, hence not found rather than invalid
  // parameter.
  AlignedBuffer empty(0x100);
  EXPECT_EQ(GetModuleNameFromPdb(empty.base(), name, sizeof(name)), EFI_NOT_FOUND);
}

// The scan on the emulator: messages come out through the debug interface.
class CallerModule : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(diagtest::StartDebugLevel(emu), EFI_SUCCESS); }
  // The hook is set outside the emulator and its lambdas refer to locals of the test body, so it
  // must not outlive the test.
  void TearDown() override { vemu::SetMemoryReadHook({}); }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& m : emu.statusCodes().DebugMessages()) texts.push_back(m.text);
    return texts;
  }
  // The messages are compared on the low 32 bits of the base, since a host buffer can lie above 4
  // GiB: 0x7F1234567890 gives "0x34567890".
  static std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value & 0xFFFFFFFF));
    return text;
  }
  // Both sides of a comparison go through this, so the case of hex digits does not matter. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  static std::string Upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  vemu::Emulator emu;
};

TEST_F(CallerModule, AddressFiveBytesAboveTheHeader) {
  AlignedBuffer buf(0x1000);
  BuildImage(buf, ImageSpec{});
  PrintCallerModule(buf.address() + 5);
  ASSERT_EQ(emu.statusCodes().DebugMessages().size(), 1u);
  // Bits 31 and 27 together; the level has to contain at least one of them for the message to
  // appear.
  EXPECT_EQ(emu.statusCodes().DebugMessages()[0].level, 0x88000000u);
  EXPECT_EQ(Upper(Texts()[0]), Upper("Module[Vantrel.efi], " + Hex(buf.address()) + ":0x5\n"));
}

TEST_F(CallerModule, HeaderOnTheFourthCandidate) {
  AlignedBuffer buf(0x1000);
  BuildImage(buf, ImageSpec{}, 0x100);
  std::vector<std::uint64_t> reads;
  // Returning nullopt lets the read go on to real memory, so the hook only observes and the image
  // in the buffer is still found.
  vemu::SetMemoryReadHook([&](std::uint64_t address, unsigned width) -> std::optional<std::uint16_t> {
    if (width == 2) reads.push_back(address);  // the scan's candidates; the headers are read bytewise
    return std::nullopt;
  });
  std::uintptr_t base = buf.address() + 0x100;
  // 48 + 9 is 0x39. The scan rounds down to base + 48 and then steps down by 16, reaching the
  // header on its fourth read.
  PrintCallerModule(base + 48 + 9);
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{base + 48, base + 32, base + 16, base}));
  EXPECT_EQ(Upper(Texts().at(0)), Upper("Module[Vantrel.efi], " + Hex(base) + ":0x39\n"));
}

TEST_F(CallerModule, ScanStopsAtAddressZeroWithoutReadingIt) {
  std::vector<std::uint64_t> reads;
  vemu::SetMemoryReadHook([&](std::uint64_t address, unsigned) -> std::optional<std::uint16_t> {
    reads.push_back(address);
    // Every read is answered with 0, so the scan touches no real memory at these low addresses and
    // finds no header.
    return std::uint16_t{0};
  });
  // 0x1008 rounds down to 0x1000. Steps of 16 from there to 0x10 make 0x100 reads, and the next
  // candidate would be address 0.
  PrintCallerModule(0x1008);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front(), 0x1000u);
  EXPECT_EQ(reads.back(), 0x10u);
  EXPECT_EQ(reads.size(), 0x100u);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 0u), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Cannot find Module base address...\n"}));
}

TEST_F(CallerModule, WindowIsTwoMebibytes) {
  // A header exactly 2 MiB below the rounded address is outside the window: 0x20000
  // candidates are read, the last 0x1FFFF0 below.
  const std::uint64_t rounded = 0x40000000;
  std::uint64_t lowest = ~0ull;
  std::size_t count = 0;
  vemu::SetMemoryReadHook([&](std::uint64_t address, unsigned) -> std::optional<std::uint16_t> {
    lowest = std::min(lowest, address);
    ++count;
    // The only MZ lies one step past the window, so a scan that went one candidate too far would
    // find it as well as raise the count.
    return std::uint16_t(address == rounded - 0x200000 ? 0x5A4D : 0);
  });
  PrintCallerModule(rounded + 0xF);
  EXPECT_EQ(count, 0x20000u);
  EXPECT_EQ(lowest, rounded - 0x1FFFF0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Cannot find Module base address...\n"}));
  // Left in place, the hook would go on answering 0 for the buffers below and hide their headers.
  vemu::SetMemoryReadHook({});

  // Real memory: a header exactly at the window's far end is found, with no debug path,
  // so the module's own file GUID is printed.
  AlignedBuffer buf(0x200000 + 0x40);
  buf.Put16(0, 0x5A4D);
  // Rounds down to base + 0x1FFFF0, which makes the base the last candidate of the window; the
  // printed offset keeps the 7.
  std::uintptr_t caller = buf.address() + 0x1FFFF0 + 7;
  // Drops the "Cannot find" message of the first half, so that the size check below counts only
  // the new one.
  emu.statusCodes().Clear();
  PrintCallerModule(caller);
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_EQ(Upper(Texts()[0]),
            Upper("Module[90CB75DB-71FC-489D-AACF-943477EC7212], " + Hex(buf.address()) + ":0x1FFFF7\n"));
  // One candidate further is outside the window.
  AlignedBuffer far(0x200000 + 0x40);
  far.Put16(0, 0x5A4D);
  emu.statusCodes().Clear();
  // The last candidate is now far + 0x10, one step above the header. All the candidates lie in the
  // zeroed buffer, so no stray MZ can end the scan early.
  PrintCallerModule(far.address() + 0x200000 + 7);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Cannot find Module base address...\n"}));
}

// Unlike a scan that finds nothing, a zero address does not even give the "Cannot find" message.
TEST_F(CallerModule, AddressZeroPrintsNothing) {
  PrintCallerModule(0);
  EXPECT_TRUE(emu.statusCodes().Records().empty());
}

TEST_F(CallerModule, NameTooLongGivesTheGuidForm) {
  AlignedBuffer buf(0x1000);
  ImageSpec spec;
  // 246 characters is one more than a 256-byte buffer accepts in NameTable. The header is still
  // found, so base and offset are printed as usual and only the name is replaced.
  spec.path = "x/" + std::string(246, 'N') + ".pdb";
  BuildImage(buf, spec);
  PrintCallerModule(buf.address() + 0x20);
  EXPECT_EQ(Upper(Texts().at(0)),
            Upper("Module[90CB75DB-71FC-489D-AACF-943477EC7212], " + Hex(buf.address()) + ":0x20\n"));
}

TEST_F(CallerModule, NoMessagesWhenTheLevelHasNeitherBit) {
  // The image is a good one, so the silence can only come from the level, which now has neither
  // bit 31 nor bit 27.
  mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, DEBUG_INFO);
  AlignedBuffer buf(0x1000);
  BuildImage(buf, ImageSpec{});
  PrintCallerModule(buf.address() + 5);
  EXPECT_TRUE(emu.statusCodes().Records().empty());
  mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, 0x08000000);  // bit 27 alone suffices
  PrintCallerModule(buf.address() + 5);
  // The records are not cleared between the two calls, so the total of 1 also confirms that the
  // first call added nothing.
  EXPECT_EQ(emu.statusCodes().Records().size(), 1u);
}

TEST(CpuBreakpoint, IsTheMachinesBreakpoint) {
  vemu::Emulator emu;
  // Compared as a difference, so the test does not depend on the count starting at 0.
  std::uint64_t before = emu.machine().BreakpointCount();
  CpuBreakpoint();
  EXPECT_EQ(emu.machine().BreakpointCount(), before + 1);
}

}  // namespace
