// Debug formats with their arguments, and assertion file names and descriptions, come from
// every caller of the debug interface. Invariants, from the record layouts:
//   - a message at a level that the current level contains is sent, as exactly one record,
//     if and only if its format has at most 103 characters and its conversions need at most
//     12 argument slots (the walk over the format is modelled here, independently of the
//     library); it is never larger than the 208-byte work buffer, reports 104 + the format's
//     size, carries the level, every packed argument in its slot (a 32-bit conversion in the
//     low 4 bytes) and the format unchanged;
//   - an assertion is always sent, as exactly one record of 40 + F + D bytes, at most 200,
//     with the line and the file name and description cut as the layout says.
// Nothing is read or written outside the work buffers (the sanitizers watch the stack).
// Input: byte 0 selects DebugPrint (even) or DebugAssert (odd). DebugPrint: 16 argument
// values of 8 bytes, then the format. DebugAssert: 4 bytes of line, then the file name and
// the description separated by a NUL.
#include <Guids.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <Library/DebugLevelLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Fuzz/Invariant.h"
#include "Fuzz/Diagnostics/DiagnosticsFuzz.h"
#include "Protocols/StatusCodeListener.h"

void FuzzForgetStatusCodeProtocol();  // StatusCodeReset.cpp

namespace diagfuzz {
PrintFunction gDebugPrint = [](UINTN level, const CHAR8* format, const UINTN (&a)[16]) {
  DebugPrint(level, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
             a[14], a[15]);
};
}  // namespace diagfuzz

namespace {

using fuzzcheck::Broken;

// The argument slots a format's conversions fill, in order: whole 8-byte values or the low
// 4 bytes of 32-bit ones.
struct Slot {
  std::size_t argument;
  bool whole;
};
std::vector<Slot> SlotsOf(const std::string& format) {
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    bool isLong = false;
    for (++i; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '.' || c == '-' || c == '+' || c == ' ' || (c >= '0' && c <= '9')) continue;
      if (c == 'l' || c == 'L') {
        isLong = true;
        continue;
      }
      if (c == '*') {
        slots.push_back({slots.size(), true});
        continue;
      }
      if (c == 'X' || c == 'x' || c == 'd' || c == 'u') {
        slots.push_back({slots.size(), isLong});
      } else if (std::strchr("psSagtcr", c) != nullptr) {
        slots.push_back({slots.size(), true});
      }
      break;
    }
  }
  return slots;
}

// One platform for many inputs, replaced every so often: the DXE core keeps a log line and
// the call log grows with every report.
constexpr unsigned kInputsPerPlatform = 20000;

vemu::Emulator& Platform() {
  static vemu::Emulator* emu = nullptr;
  static unsigned inputs = 0;
  if (emu == nullptr || ++inputs == kInputsPerPlatform) {
    delete emu;
    FuzzForgetStatusCodeProtocol();
    mPiPcd = nullptr;
    inputs = 0;
    emu = new vemu::Emulator();
    UefiRuntimeServicesTableLibConstructor(emu->ImageHandle(), emu->SystemTable());
    UefiBootServicesTableLibConstructor(emu->ImageHandle(), emu->SystemTable());
  }
  return *emu;
}

std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  vemu::Emulator& emu = Platform();
  vemu::StatusCodeListener& listener = emu.statusCodes();
  listener.Clear();

  if ((data[0] & 1) == 0) {
    if (size < 1 + 16 * 8) return 0;
    UINTN a[16];
    for (int i = 0; i < 16; ++i) a[i] = Le64(data + 1 + 8 * i);
    std::string format(reinterpret_cast<const char*>(data + 1 + 128), size - 1 - 128);
    format = format.substr(0, format.find('\0'));
    // %s, %a, %g and %t arguments are pointers for the listener to follow; they stay
    // whatever the input says (the listener reads through a safe reader).
    const std::vector<Slot> slots = SlotsOf(format);
    const bool shouldSend = (GetDebugPrintErrorLevel() & DEBUG_ERROR) != 0 && format.size() <= 103 && slots.size() <= 12;
    diagfuzz::gDebugPrint(DEBUG_ERROR, format.c_str(), a);
    std::size_t sent = 0;
    for (const auto& record : listener.Records()) {
      if (record.type != EFI_DEBUG_CODE) continue;
      ++sent;
      if (!shouldSend) Broken("a message that cannot be sent was sent", format.size(), slots.size());
      if (record.Size() != 104 + format.size() + 1 || record.Size() > 208) Broken("a message record has the wrong size", record.Size());
      if (record.ExtendedSize() < 100 + format.size() + 1) Broken("a message record is shorter than its format", record.ExtendedSize());
      const std::uint8_t* x = record.ExtendedData();
      std::uint32_t level;
      std::memcpy(&level, x, 4);
      if (level != DEBUG_ERROR) Broken("a message record carries the wrong level", level);
      for (std::size_t k = 0; k < slots.size(); ++k) {
        const std::size_t bytes = slots[k].whole ? 8 : 4;
        if (std::memcmp(x + 4 + 8 * k, &a[slots[k].argument], bytes) != 0) Broken("an argument is not in its slot", k);
      }
      if (std::memcmp(x + 100, format.c_str(), format.size() + 1) != 0) Broken("a message record's format changed");
    }
    if (sent != (shouldSend ? 1u : 0u)) Broken("a message that should be sent was not sent once", sent, slots.size());
  } else {
    if (size < 5) return 0;
    std::uint32_t line;
    std::memcpy(&line, data + 1, 4);
    std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
    const std::size_t split = rest.find('\0');
    std::string file = rest.substr(0, split);
    std::string description = split == std::string::npos ? "" : rest.substr(split + 1);
    description = description.substr(0, description.find('\0'));
    DebugAssert(file.c_str(), line, description.c_str());
    // The cut of the layout: the description gives way first, then the file name.
    std::size_t f = file.size() + 1, d = description.size() + 1;
    if (40 + f + d > 200) {
      if (40 + f < 200) {
        d = 160 - f;
      } else {
        f = 159;
        d = 1;
      }
    }
    std::size_t sent = 0;
    for (const auto& record : listener.Records()) {
      if ((record.type & 0xFF) != EFI_ERROR_CODE) continue;
      ++sent;
      const std::uint8_t* x = record.ExtendedData();
      const std::size_t n = record.ExtendedSize();
      if (record.Size() > 200 || record.Size() != 40 + f + d || n < 40 + f + d)
        Broken("an assertion record has the wrong size", record.Size(), 40 + f + d);
      std::uint32_t got;
      std::memcpy(&got, x + 20, 4);
      if (got != line) Broken("an assertion record carries the wrong line", got, line);
      if (std::memcmp(x + 40, file.c_str(), f - 1) != 0 || x[40 + f - 1] != '\0')
        Broken("an assertion record's file name is not the caller's, cut as laid out");
      if (std::memcmp(x + 40 + f, description.c_str(), d - 1) != 0 || x[40 + f + d - 1] != '\0')
        Broken("an assertion record's description is not the caller's, cut as laid out");
    }
    if (sent != 1) Broken("an assertion was not sent once", sent);
  }
  return 0;
}
