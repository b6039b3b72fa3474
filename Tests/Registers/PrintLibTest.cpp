// AsciiSPrint in the firmware print convention: the conversions the trace and the debug
// messages use, and the buffer limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <Library/PrintLib.h>
#include <Uefi/Uefi.h>

namespace {

// Formats into a 256-byte buffer and checks that the returned length is the number of characters
// before the terminator, so each use tests the return value as well as the text. Expected texts
// must stay under 256 characters, or they would be cut.
template <typename... Args>
std::string Print(const char* format, Args... args) {
  char buffer[256];
  UINTN length = AsciiSPrint(buffer, sizeof(buffer), format, args...);
  EXPECT_EQ(length, std::char_traits<char>::length(buffer)) << format;
  return std::string(buffer);
}

TEST(PrintLib, Conversions) {
  // %g takes a pointer to the GUID. The first three fields print as numbers and the last eight
  // bytes in array order.
  EFI_GUID guid = {0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
  const CHAR16 wide[] = u"Timer";
  struct Case {
    std::string got;
    std::string expected;
  };
  // Several rows differ from C's printf: %x prints upper-case digits, %X with a width pads with
  // zeros (0xAB in %4X gives 00AB), %a takes a char string and %s a CHAR16 one, and %r turns a
  // status into text or, for a code without a name here, into 16 hex digits. A lone % at the end
  // prints nothing.
  const Case cases[] = {
      {Print("%x", 0x800FA040u), "800FA040"},
      {Print("%x", 0x1234567800000ABCull), "ABC"},  // the low 32 bits of a wider value
      {Print("%lx", 0x1234567800000ABCull), "1234567800000ABC"},
      {Print("%Lx", 0xFull), "F"},
      {Print("%x", 0u), "0"},
      {Print("%8x|", 0x1Fu), "      1F|"},
      {Print("%08x", 0x1Fu), "0000001F"},
      {Print("%-6x|", 0xAu), "A     |"},
      {Print("%4X", 0xABu), "00AB"},
      {Print("%X", 0xABu), "AB"},
      {Print("%d", -5), "-5"},
      {Print("%d", 2147483647), "2147483647"},
      {Print("%d", static_cast<int>(0x80000000u)), "-2147483648"},
      {Print("%ld", -9000000000ll), "-9000000000"},
      {Print("%+d %+d", 3, -3), "+3 -3"},
      {Print("% d", 3), " 3"},
      {Print("%5d|%-5d|", -42, 42), "  -42|42   |"},
      {Print("%05d", -42), "-0042"},
      {Print("%.3d", 7), "007"},
      {Print("%u", 4294967295u), "4294967295"},
      {Print("%lu", 18446744073709551615ull), "18446744073709551615"},
      {Print("%a", "text"), "text"},
      {Print("%.2a", "text"), "te"},
      {Print("%6a|%-6a|", "ab", "ab"), "    ab|ab    |"},
      {Print("%*a|", 4, "x"), "   x|"},
      {Print("%*x", 6, 0xFFu), "    FF"},
      {Print("%.*a", 3, "abcdef"), "abc"},
      {Print("%s", wide), "Timer"},
      {Print("%c%c", 'o', 'k'), "ok"},
      {Print("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {Print("%g", &guid), "26BACCB3-6F42-11D4-BCE7-0080C73C8881"},
      {Print("%r", EFI_SUCCESS), "Success"},
      {Print("%r", EFI_NOT_FOUND), "Not Found"},
      {Print("%r", EFI_INVALID_PARAMETER), "Invalid Parameter"},
      {Print("%r", EFI_UNSUPPORTED), "Unsupported"},
      {Print("%r", EFI_OUT_OF_RESOURCES), "Out of Resources"},
      {Print("%r", EFI_REQUEST_UNLOAD_IMAGE), "A000000000000001"},
      {Print("100%%"), "100%"},
      {Print("%a", static_cast<const char*>(nullptr)), "<null string>"},
      {Print("end%"), "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(PrintLib, NewlineBecomesCrLf) {
  EXPECT_EQ(Print("Value: %x \n", 0x501u), "Value: 501 \r\n");
  EXPECT_EQ(Print("\n\n"), "\r\n\r\n");
  // A newline that already follows a CR is not given a second one.
  EXPECT_EQ(Print("a\r\nb"), "a\r\nb");
  // Only the format's newlines are converted, not an argument's.
  EXPECT_EQ(Print("%a", "x\ny"), "x\ny");
}

TEST(PrintLib, NeverWritesPastBufferSize) {
  char buffer[16];
  // The full text has 15 characters, so each of these sizes cuts it. Size 1 leaves room for the
  // terminator alone, and size 8 keeps "abcdefg".
  for (UINTN size : {UINTN{1}, UINTN{2}, UINTN{5}, UINTN{8}}) {
    std::memset(buffer, '#', sizeof(buffer));
    UINTN length = AsciiSPrint(buffer, size, "%a-%x\n", "abcdefgh", 0xABCDu);
    EXPECT_EQ(length, size - 1) << size;
    EXPECT_EQ(buffer[size - 1], '\0') << size;
    EXPECT_EQ(std::string(buffer), std::string("abcdefgh-ABCD\r\n").substr(0, size - 1)) << size;
    // The '#' fill shows any byte written at or after the given size.
    for (UINTN i = size; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], '#') << size << " " << i;
  }
  // A CR LF pair that does not fit whole is cut between its bytes.
  std::memset(buffer, '#', sizeof(buffer));
  // Three bytes hold 'a', CR and the terminator, so the LF is dropped and the length is 2.
  EXPECT_EQ(AsciiSPrint(buffer, 3, "a\n"), 2u);
  EXPECT_EQ(std::string(buffer), "a\r");
  // Nothing to write into.
  EXPECT_EQ(AsciiSPrint(buffer, 0, "abc"), 0u);
  EXPECT_EQ(AsciiSPrint(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(AsciiSPrint(buffer, 8, nullptr), 0u);
  // The buffer still began with 'a' from the cut pair, so a terminator here shows that the call
  // with a null format leaves an empty string.
  EXPECT_EQ(buffer[0], '\0');
}

TEST(PrintLib, HugeWidthIsBoundedByBuffer) {
  char buffer[32];
  // The padding comes before the digit, so the 31 characters that fit are all spaces and the 1 is
  // never reached.
  UINTN length = AsciiSPrint(buffer, sizeof(buffer), "%*d", 0x7FFFFFFF, 1);
  EXPECT_EQ(length, 31u);
  EXPECT_EQ(buffer[31], '\0');
  EXPECT_EQ(std::string(buffer), std::string(31, ' '));
}

}  // namespace
