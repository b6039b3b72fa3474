// Debug formats with their arguments, and assertion file names and descriptions, come from
// every caller of the debug interface. Invariant: a message record is sent only for a format
// of at most 103 characters and fewer than 13 argument slots, is never larger than its
// 208-byte work buffer, reports 104 + the format's size, and carries the format unchanged;
// an assertion record is never larger than 200 bytes and holds the line, a NUL-terminated
// file name and description cut as the layout says. Nothing is read or written outside the
// work buffers (the sanitizers watch the stack).
// Input: byte 0 selects DebugPrint (even) or DebugAssert (odd). DebugPrint: 16 argument
// values of 8 bytes, then the format. DebugAssert: 4 bytes of line, then the file name and
// the description separated by a NUL.
#include <Guids.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Emulator.h"
#include "Protocols/StatusCodeListener.h"

void FuzzForgetStatusCodeProtocol();  // StatusCodeReset.cpp

namespace {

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
    DebugPrint(DEBUG_ERROR, format.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
               a[12], a[13], a[14], a[15]);
    for (const auto& record : listener.Records()) {
      if (record.type != EFI_DEBUG_CODE) continue;
      if (format.size() > 103) std::abort();  // too long to be sent
      if (record.Size() != 104 + format.size() + 1 || record.Size() > 208) std::abort();
      if (record.ExtendedSize() < 100 + format.size() + 1) std::abort();
      if (std::memcmp(record.ExtendedData() + 100, format.c_str(), format.size() + 1) != 0) std::abort();
    }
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
    for (const auto& record : listener.Records()) {
      if ((record.type & 0xFF) != EFI_ERROR_CODE) continue;
      const std::uint8_t* x = record.ExtendedData();
      const std::size_t n = record.ExtendedSize();
      if (record.Size() > 200 || n < 42) std::abort();
      std::uint32_t got;
      std::memcpy(&got, x + 20, 4);
      if (got != line) std::abort();
      const void* fileEnd = std::memchr(x + 40, '\0', n - 40);
      if (fileEnd == nullptr) std::abort();
      const std::size_t f = static_cast<const std::uint8_t*>(fileEnd) - (x + 40) + 1;
      if (40 + f >= n || x[n - 1] != '\0') std::abort();  // the description ends the record
      if (std::memcmp(x + 40, file.c_str(), f - 1) != 0) std::abort();
    }
  }
  return 0;
}
