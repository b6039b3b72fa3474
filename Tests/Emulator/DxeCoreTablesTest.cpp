// The system, boot services and runtime services tables as a driver receives them.
#include <regex>

#include "CoreFixture.h"
#include "Firmware/AddressText.h"

namespace vemu::test {
namespace {

// Recomputes the checksum that the header test compares with the stored one, without help from the
// core's own CRC code. It works on a copy, so clearing the CRC field leaves the live table as it
// was. The table must be at least 20 bytes long, or clearing the field would write past the copy.
std::uint32_t Crc32Of(const void* table, std::size_t size) {
  // Independent bitwise CRC-32 (IEEE, reflected) over the table with the CRC field zero.
  std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(table),
                                  static_cast<const std::uint8_t*>(table) + size);
  // In a UEFI table header the CRC sits at offset 16, after an 8-byte signature, a 4-byte revision
  // and a 4-byte size. It is computed with that field as zero, since a checksum cannot cover
  // itself.
  std::memset(bytes.data() + 16, 0, 4);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Reads by byte offset instead of by member name, so a test checks the binary layout a driver
// relies on and not merely what the headers say. memcpy avoids alignment and aliasing trouble.
template <typename T>
std::uint64_t U64At(const T* table, std::size_t offset) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(table) + offset, 8);
  return v;
}
template <typename T>
std::uint32_t U32At(const T* table, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(table) + offset, 4);
  return v;
}

TEST_F(CoreTest, TableHeadersCarrySignatureRevisionSizeAndCrc) {
  struct Case {
    const void* table;
    std::size_t size;
    const char* signature;
  };
  // The sizes are literals, so a slot added or lost changes the result: 24 header bytes plus 44
  // slots of 8 give 376, and 24 plus 14 slots give 136.
  const Case cases[] = {{st, 120, "IBI SYST"}, {bs, 376, "BOOTSERV"}, {rt, 136, "RUNTSERV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(std::memcmp(c.table, c.signature, 8), 0);
    // The major revision is in the upper 16 bits and the minor in the lower, so 2 and 70 make
    // 0x00020046, which is UEFI 2.70.
    EXPECT_EQ(U32At(c.table, 8), (2u << 16) | 70u);  // revision
    EXPECT_EQ(U32At(c.table, 12), c.size);           // header size: the whole table
    EXPECT_EQ(U32At(c.table, 16), Crc32Of(c.table, c.size));
    EXPECT_EQ(U32At(c.table, 20), 0u);
    EXPECT_TRUE(Below4G(c.table));
  }
}

// Offsets 88 and 96 are where a 64-bit driver finds the runtime and boot services pointers.
// Swapping the two fields would still compile but would fail here.
TEST_F(CoreTest, SystemTablePointsAtTheServiceTablesAtTheirOffsets) {
  EXPECT_EQ(U64At(st, 88), reinterpret_cast<std::uintptr_t>(rt));
  EXPECT_EQ(U64At(st, 96), reinterpret_cast<std::uintptr_t>(bs));
  EXPECT_TRUE(Below4G(st->FirmwareVendor));
}

TEST_F(CoreTest, EveryServiceSlotIsFilledExceptTheReservedOne) {
  // Slots start at 24, just past the header, and are 8 bytes each. Offset 160 is the slot with
  // index 17, which UEFI keeps reserved and which must stay null.
  for (std::size_t offset = 24; offset < 376; offset += 8) {
    if (offset == 160) {
      EXPECT_EQ(U64At(bs, offset), 0u) << "Reserved slot";
    } else {
      EXPECT_NE(U64At(bs, offset), 0u) << "boot services offset " << offset;
    }
  }
  for (std::size_t offset = 24; offset < 136; offset += 8) EXPECT_NE(U64At(rt, offset), 0u) << offset;
}

// A slot without an implementation still holds a callable function: it returns EFI_UNSUPPORTED,
// writes a log line and leaves an entry in the call record.
TEST_F(CoreTest, UnprovidedServicesAnswerUnsupportedAndSaySo) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(LogHas("gBS->GetMemoryMap: not provided"));
  EXPECT_TRUE(LogHas("gRT->GetTime: not provided"));
  // at(0) throws when no call was recorded, so a missing entry fails the test instead of reading
  // out of range.
  EXPECT_EQ(CallsOf("gBS->GetMemoryMap").at(0).status, EFI_UNSUPPORTED);
}

TEST_F(CoreTest, SmallServicesWork) {
  const char text[] = "123456789";
  UINT32 crc = 0;
  // The length 9 leaves out the terminating zero; with it the check value would not match.
  ASSERT_EQ(bs->CalculateCrc32(const_cast<char*>(text), 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);  // the CRC-32 check value
  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes 1, 2, 3, 4 must land at indexes 2 to 5. A plain forward byte copy would overwrite its
  // own source and give 1, 2, 1, 2, 1, 2.
  bs->CopyMem(buffer + 2, buffer, 4);  // overlapping: memmove semantics
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), (std::vector<std::uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
  bs->SetMem(buffer, 3, 0xEE);
  EXPECT_EQ(buffer[2], 0xEE);
  UINT64 a = 0, b = 0;
  bs->GetNextMonotonicCount(&a);
  bs->GetNextMonotonicCount(&b);
  EXPECT_GT(b, a);
  const Picoseconds before = emu->machine().Now();
  EXPECT_EQ(bs->Stall(100), EFI_SUCCESS);
  // This is a lower bound, because the call itself costs virtual time on top of the 100
  // microseconds asked for.
  EXPECT_GE(emu->machine().Now() - before, 100 * kPicosecondsPerMicrosecond);
  // A wait that would never end is cut and logged.
  const Picoseconds start = emu->machine().Now();
  EXPECT_EQ(bs->Stall(UINT64_MAX), EFI_SUCCESS);
  // The wait is cut at 60 s; the extra second leaves room for the cost of the call.
  EXPECT_LE(emu->machine().Now() - start, 61 * kPicosecondsPerSecond);
  EXPECT_TRUE(LogHas("cut to 60 s of virtual time"));
}

TEST_F(CoreTest, EveryServiceCallCostsVirtualTime) {
  const Picoseconds before = emu->machine().Now();
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->RestoreTPL(old);
  // The comparison is exact: one raise and one restore are two service calls, and nothing else may
  // move the clock between the readings.
  EXPECT_EQ(emu->machine().Now() - before, 2 * emu->machine().config().costs.serviceCall);
}

TEST_F(CoreTest, BootLogLinesAreStampedWithVirtualTime) {
  EFI_HANDLE handle = nullptr;
  // Static storage puts the address inside the host executable, so the log shows it as an offset.
  // A local variable would print as a plain number.
  static int anchor;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &anchor), EFI_SUCCESS);
  const std::regex stamped(R"(^\[ *[0-9]+\.[0-9]{6}\] .*)");
  for (const auto& line : emu->BootLog()) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  // An interface in the host executable shows as its offset there (the same on every run).
  EXPECT_TRUE(LogHas("InstallProtocolInterface: A0A0A0A0-0001-0002-0102-030405060708 " + AddressText(&anchor)));
  EXPECT_EQ(AddressText(&anchor).rfind("host+", 0), 0u);
  // 1234 microseconds are 0.001234 s. The extra 999 picoseconds are less than a microsecond and
  // are dropped, not rounded up.
  EXPECT_EQ(DxeCore::Stamp(1234 * kPicosecondsPerMicrosecond + 999), "[  0.001234] ");
}

// Only addresses inside the emulator's executable are shown as offsets; platform memory and
// anything else print as the number they are.
int gInData = 1;
// Without an initialiser this lands in the zero-filled data, a different part of the executable
// from gInData.
int gInBss;
void InCode() {}

TEST(AddressTexts, HostExecutableOffsetsAndPlainNumbers) {
  // Checks the prefix, then parses what follows its seven characters "host+0x" as hexadecimal.
  auto offset = [](const void* p) {
    const std::string text = AddressText(p, "0x");
    EXPECT_EQ(text.rfind("host+0x", 0), 0u) << text;
    return std::stoull(text.substr(7), nullptr, 16);
  };
  for (const void* p : {static_cast<const void*>(&gInData), static_cast<const void*>(&gInBss),
                        reinterpret_cast<const void*>(&InCode)}) {
    // Address minus offset gives the base of the executable. It must be equal for all three kinds
    // of address, or offsets could not be compared with each other.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) - offset(p),
              reinterpret_cast<std::uintptr_t>(&gInData) - offset(&gInData))
        << "one base for code, data and zero-filled data";
  }
  EXPECT_EQ(AddressText(0x3FFEBAD0), "3FFEBAD0");
  EXPECT_EQ(AddressText(0x40006140, "0x"), "0x40006140");
  auto heap = std::make_unique<int>(0);
  int onStack = 0;
  for (const void* p : {static_cast<const void*>(heap.get()), static_cast<const void*>(&onStack)}) {
    char plain[24];
    std::snprintf(plain, sizeof plain, "%llX", (unsigned long long)reinterpret_cast<std::uintptr_t>(p));
    EXPECT_EQ(AddressText(p), plain);
  }
}

TEST(GuidNames, KnownNamesAndRegistryText) {
  const EFI_GUID timer = EFI_TIMER_ARCH_PROTOCOL_GUID;
  EXPECT_EQ(GuidName(timer), "EFI_TIMER_ARCH_PROTOCOL");
  EXPECT_EQ(GuidText(timer), "26BACCB3-6F42-11D4-BCE7-0080C73C8881");
  // A GUID without a known name falls back to its registry text, so a log line still identifies
  // it.
  EXPECT_EQ(GuidName(kGuidA), "A0A0A0A0-0001-0002-0102-030405060708");
  EXPECT_EQ(StatusText(EFI_NOT_FOUND), "Not Found");
  EXPECT_EQ(StatusText(EFI_SUCCESS), "Success");
  // A status without a text is printed as its full 16-digit hexadecimal value.
  EXPECT_EQ(StatusText(EFI_NOT_AVAILABLE_YET), "A000000000000002");
}

}  // namespace
}  // namespace vemu::test
