// The listener's formatter over record slots: every conversion with its flags, '*', the
// long flag, %r names, and pointers that lead nowhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <Uefi/Uefi.h>

#include "Protocols/DebugFormat.h"
#include "Protocols/SafeMemory.h"
#include "Protocols/StatusNames.h"

#include <optional>

namespace vemu {
namespace {

// Every argument travels as a 64-bit slot, pointers included.
std::uint64_t Ptr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Pads the slots with zeros to twelve, so a case lists only the arguments it needs and a
// conversion beyond them reads 0.
std::string Format(const char* format, std::vector<std::uint64_t> slots) {
  slots.resize(12, 0);
  return FormatDebugMessage(format, slots.data(), slots.size(), ProcessMemoryReader::Instance());
}

const char kHello[] = "hello";
// The input is 16-bit text and the output UTF-8, so U+00E9 comes out as the two bytes C3 A9.
const char16_t kWide[] = u"wide \u00e9";
const EFI_GUID kTimerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;

// Slots hold raw addresses, so whatever they point to must live until the tests run; the arrays
// above and string literals do.
struct Case {
  const char* format;
  std::vector<std::uint64_t> slots;
  const char* expected;
};

class FormatTable : public ::testing::TestWithParam<Case> {};

TEST_P(FormatTable, FormatsLikeTheFirmwarePrintConvention) {
  const Case& c = GetParam();
  EXPECT_EQ(Format(c.format, c.slots), c.expected) << "format: " << c.format;
}

// Slots are used from left to right, and each '*' takes one before the value: "%-*.*a" with 8, 3
// and the pointer cuts "hello" to "hel" and pads it to eight columns. Width includes the sign, so
// -42 under "%05d" is "-0042". Left justification turns off the zero padding of %X. A status
// without a %r name prints as 16 hexadecimal digits: ENCODE_ERROR(40) is the top bit plus 0x28.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTable,
    ::testing::Values(
        // Strings: ASCII, UCS-2, width, precision, left justification, '*' for both.
        Case{"%a|", {Ptr(kHello)}, "hello|"},
        Case{"%8a|", {Ptr(kHello)}, "   hello|"},
        Case{"%-8a|", {Ptr(kHello)}, "hello   |"},
        Case{"%.3a|", {Ptr(kHello)}, "hel|"},
        Case{"%-*.*a|", {8, 3, Ptr(kHello)}, "hel     |"},
        Case{"%*a|", {7, Ptr(kHello)}, "  hello|"},
        Case{"%s|", {Ptr(kWide)}, "wide \xC3\xA9|"},
        Case{"%S|", {Ptr(kWide)}, "wide \xC3\xA9|"},
        Case{"%a", {0}, "<null string>"},
        // 4-byte conversions read only the low half of their slot; 'l'/'L' the whole slot.
        // %x and %X print A-F alike; %X pads with zeros.
        Case{"%x", {0xFFFFFFFF12345678ULL}, "12345678"},
        Case{"%lx", {0xFFFFFFFF12345678ULL}, "FFFFFFFF12345678"},
        Case{"%LX", {0xFFFFFFFF12345678ULL}, "FFFFFFFF12345678"},
        Case{"%x", {0xabcdef}, "ABCDEF"},
        Case{"%08X", {0xAB}, "000000AB"},
        Case{"%-6x|", {0xAB}, "AB    |"},
        Case{"%6x|", {0xAB}, "    AB|"},
        Case{"%6X|", {0xAB}, "0000AB|"},
        Case{"%-6X|", {0xAB}, "AB    |"},
        Case{"%d", {0x00000000FFFFFFFFULL}, "-1"},
        Case{"%ld", {0x00000000FFFFFFFFULL}, "4294967295"},
        Case{"%ld", {static_cast<std::uint64_t>(-5)}, "-5"},
        Case{"%d", {0x7FFFFFFF00000005ULL}, "5"},
        Case{"%+d", {5}, "+5"},
        Case{"% d", {5}, " 5"},
        Case{"%+d", {static_cast<std::uint32_t>(-5)}, "-5"},
        Case{"%05d", {static_cast<std::uint32_t>(-42)}, "-0042"},
        Case{"%-5d|", {42}, "42   |"},
        Case{"%,d", {1234567}, "1,234,567"},
        Case{"%,u", {1000}, "1,000"},
        Case{"%,ld", {static_cast<std::uint64_t>(-1234567890123LL)}, "-1,234,567,890,123"},
        Case{"%*d|", {5, 42}, "   42|"},
        Case{"%u", {0x1FFFFFFFFULL}, "4294967295"},
        Case{"%lu", {0x1FFFFFFFFULL}, "8589934591"},
        Case{"%p", {0x1234}, "0000000000001234"},
        Case{"%11p", {0x7E6D0000}, "0007E6D0000"},
        Case{"%c%c", {'O', 'K'}, "OK"},
        // %r: "%r text" names; unknown codes in hexadecimal.
        Case{"%r", {EFI_SUCCESS}, "Success"},
        Case{"%r", {EFI_NOT_FOUND}, "Not Found"},
        Case{"%r", {EFI_INVALID_PARAMETER}, "Invalid Parameter"},
        Case{"%r", {EFI_ALREADY_STARTED}, "Already started"},
        Case{"%r", {EFI_OUT_OF_RESOURCES}, "Out of Resources"},
        Case{"%r", {EFI_WARN_STALE_DATA}, "Warning Stale Data"},
        Case{"%r", {EFI_NOT_AVAILABLE_YET}, "A000000000000002"},
        Case{"%r", {ENCODE_ERROR(29)}, "Reserved (29)"},
        Case{"%r", {ENCODE_ERROR(40)}, "8000000000000028"},
        Case{"%r", {0x4000000000000001ULL}, "4000000000000001"},
        Case{"%-12r|", {EFI_NOT_FOUND}, "Not Found   |"},
        // '%%' and unknown conversions take no slot; a trailing '%' is shown as written.
        Case{"%%%d", {7}, "%7"},
        Case{"100%", {}, "100%"},
        Case{"%k%d", {9}, "%k9"},
        // The assertion locator's message: a pointer, then two 4-byte values.
        Case{"Module[%a], 0x%x:0x%x\n", {Ptr("Vantrel.efi"), 0xAAAAAAAA7F000000ULL, 0x1234},
             "Module[Vantrel.efi], 0x7F000000:0x1234\n"},
        Case{"\nASSERT_EFI_ERROR (Status = %r)\n", {EFI_NOT_FOUND},
             "\nASSERT_EFI_ERROR (Status = Not Found)\n"}));

TEST(DebugFormat, GuidAndTime) {
  EXPECT_EQ(Format("%g", {Ptr(&kTimerGuid)}), "26BACCB3-6F42-11D4-BCE7-0080C73C8881");
  // The year is a little-endian 16-bit value, 0x07E9 = 2025, followed by month, day, hour and
  // minute. The text puts the month first and pads the minute to "05".
  const std::uint8_t time[16] = {0xE9, 0x07, 12, 22, 18, 5, 0};
  EXPECT_EQ(Format("%t", {Ptr(time)}), "12/22/2025  18:05");
}

TEST(DebugFormat, PointersThatLeadNowhereBecomeText) {
  // Unmapped low page, non-canonical address, the top of the address space.
  for (std::uint64_t bad : {0x10ULL, 0x0000800000000000ULL, 0xFFFFFFFFFFFFFFF0ULL}) {
    // One address goes to all four pointer conversions, so byte strings, wide strings, GUIDs and
    // times each meet it.
    const std::string text = Format("%a %s %g %t", {bad, bad, bad, bad});
    EXPECT_NE(text.find("<bad pointer"), std::string::npos) << text;
  }
}

TEST(DebugFormat, PipeFallbackReadsTheSameAndRefusesTheSame) {
  // Must come before the Format calls, which read memory through the shared reader instance.
  ProcessMemoryReader::UsePipeFallback();
  EXPECT_EQ(Format("%a %g", {Ptr(kHello), Ptr(&kTimerGuid)}), "hello 26BACCB3-6F42-11D4-BCE7-0080C73C8881");
  EXPECT_EQ(Format("%a", {0x10}), "<bad pointer 0x10>");
  // The terminator lies at three times the limit, so it is the limit that ends the string through
  // this reading path as well.
  std::vector<char> big(3 * kMaxFormattedString, 'y');
  big.push_back('\0');
  EXPECT_EQ(Format("%a", {Ptr(big.data())}).size(), kMaxFormattedString);
}

// The temporary slot vector lives until the full expression ends, so its data pointer stays valid
// during the call.
TEST(DebugFormat, MissingSlotsAndHugeWidthsAreBounded) {
  // Thirteen conversions over twelve slots: the last reads as 0, nothing overruns.
  EXPECT_EQ(FormatDebugMessage("%d%d%d%d%d%d%d%d%d%d%d%d%d", std::vector<std::uint64_t>(12, 1).data(),
                               12, ProcessMemoryReader::Instance()),
            "1111111111110");
  // All bits set is the largest unsigned width and also -1 when taken as signed; either way the
  // field must stay within the limit.
  const std::string wide = Format("%*d", {~0ULL, 1});
  EXPECT_LE(wide.size(), kMaxFieldWidth);
  // A precision only cuts. One beyond the end of the string neither pads the text nor reads past
  // the terminator.
  const std::string precise = Format("%.*a", {~0ULL, Ptr(kHello)});
  EXPECT_EQ(precise, "hello");
}

TEST(DebugFormat, RandomFormatsAndSlotsStayBounded) {
  // Formats made of conversion pieces, slots that are small numbers, huge numbers or
  // pointers to real and to unmapped memory: nothing may fault and the text stays bounded.
  std::mt19937_64 random(7);
  // '%' appears four times so that conversions start often, and 'k' is there as an unknown one.
  // The fixed seed makes every run build the same formats.
  const char alphabet[] = "%%%%-+ 0,lL*.19xXdupcasSgtrk";
  const std::uint64_t pointers[] = {0, 0x10, Ptr(kHello), Ptr(kWide), Ptr(&kTimerGuid), ~0ULL, 0x00007FFFFFFFF000ULL};
  for (int i = 0; i < 20000; ++i) {
    std::string format;
    const std::size_t length = random() % 40;
    // The modulus leaves out the terminating zero of the array, so no format contains a NUL.
    for (std::size_t k = 0; k < length; ++k) format.push_back(alphabet[random() % (sizeof(alphabet) - 1)]);
    std::uint64_t slots[12];
    for (auto& slot : slots) {
      // Small numbers make plausible widths and precisions for '*', random ones make huge values,
      // and the pointer list mixes readable memory with null and bad addresses. Slots are not
      // matched to conversions, so %a may well receive a random number.
      switch (random() % 3) {
        case 0: slot = random() % 64; break;
        case 1: slot = random(); break;
        default: slot = pointers[random() % std::size(pointers)]; break;
      }
    }
    const std::string text = FormatDebugMessage(format, slots, 12, ProcessMemoryReader::Instance());
    // A format has at most 39 characters, hence fewer than 40 conversions, and each is allowed one
    // full field plus four times the string limit. The assertion stops at the first failure and
    // prints the format.
    ASSERT_LE(text.size(), 40 * (kMaxFieldWidth + kMaxFormattedString * 4)) << format;
  }
}

TEST(DebugFormat, StringsWithoutTerminatorAreCut) {
  std::vector<char> big(3 * kMaxFormattedString, 'x');
  big.push_back('\0');
  EXPECT_EQ(Format("%a", {Ptr(big.data())}).size(), kMaxFormattedString);
}

}  // namespace
}  // namespace vemu

namespace vemu {
namespace {

TEST(StatusNames, ParseTheWaysPeopleWriteThem) {
  struct Case {
    const char* text;
    std::optional<EFI_STATUS> expected;
  };
  // Case, underscores, spaces and the EFI_ prefix may vary, and the %r text works too: "Volume
  // Corrupt" gives EFI_VOLUME_CORRUPTED. Numbers must be complete and fit in 64 bits, so "12abc"
  // and the overlong hexadecimal value give no result. "0" gives a result that holds EFI_SUCCESS,
  // which differs from having none.
  const Case cases[] = {
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"NOT_FOUND", EFI_NOT_FOUND},
      {"not_found", EFI_NOT_FOUND},
      {"Not Found", EFI_NOT_FOUND},
      {"NotFound", EFI_NOT_FOUND},
      {"EFI_NOT_AVAILABLE_YET", EFI_NOT_AVAILABLE_YET},
      {"EFI_WARN_STALE_DATA", EFI_WARN_STALE_DATA},
      {"Volume Corrupt", EFI_VOLUME_CORRUPTED},
      {"0x800000000000000E", EFI_NOT_FOUND},
      {"0", EFI_SUCCESS},
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_NOT_A_STATUS", std::nullopt},
      {"", std::nullopt},
      {"0x8000000000000000000", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEfiStatus(c.text), c.expected) << c.text;
  EXPECT_EQ(EfiStatusSymbol(EFI_DEVICE_ERROR), "EFI_DEVICE_ERROR");
  // This code has a symbol here although %r prints it as a number.
  EXPECT_EQ(EfiStatusSymbol(EFI_NOT_AVAILABLE_YET), "EFI_NOT_AVAILABLE_YET");
  // 29 is 0x1D. A code without a symbol falls back to hexadecimal, where %r says "Reserved (29)".
  EXPECT_EQ(EfiStatusSymbol(ENCODE_ERROR(29)), "0x800000000000001D");
}

}  // namespace
}  // namespace vemu
