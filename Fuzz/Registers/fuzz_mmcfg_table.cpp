// The MMCFG table in PCD token 17 is the platform's: its contents and the size of its buffer
// come from outside the module, and the segment numbers from whoever fills a register
// record. Invariant: for any contents, buffer size and segment numbers, a translation reads
// and writes nothing outside the PCD's buffer (the bytes behind it are poisoned), fills the
// buffer from the built-in table only when its Length is 0 and the table fits, and returns
// the base of the segment's entry when the segment is in ValidSegMap and below SegMax and
// its entry lies within both the table's Length and the buffer; else 0, the base of no
// window (also for a buffer left unfilled, whose Length 0 names no segment map).
// Input: bytes 0-1 the buffer size (mod 1024, at least 1), byte 2 the number of segment
// numbers n (mod 8), then n segment numbers of 2 bytes each, then the table's first bytes.
#include <Guids.h>
#include <Library/PcdLib.h>
#include <Library/PcieAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator.h"
#include "Protocols/PlatformProtocols.h"

namespace {
const EFI_GUID kMmcfgSpace = MMCFG_TOKEN_SPACE_GUID;
constexpr std::size_t kPoisoned = 256;  // behind the buffer: nothing of the module may touch it

std::uint64_t Le(const std::uint8_t* p, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t bufferSize = std::max<std::size_t>(1, Le(data, 2) % 1024);
  const unsigned n = data[2] % 8;
  std::size_t at = 3;
  std::vector<std::uint16_t> segments;
  for (unsigned i = 0; i < n && at + 2 <= size; ++i, at += 2) segments.push_back(std::uint16_t(Le(data + at, 2)));
  std::vector<std::uint8_t> contents(data + at, data + std::min(size, at + bufferSize));

  vemu::Profile profile;
  profile.statusCode = false;  // the status code library keeps its protocol across platforms
  profile.mmcfgPcdSize = bufferSize;
  profile.mmcfgPcdContents = contents;
  vemu::Emulator emu(profile);
  mPiPcd = nullptr;  // a fresh module for each input
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());

  EFI_PCD_PROTOCOL* pcd = vemu::PlatformProtocols::Current()->Pcd();
  auto* buffer = static_cast<std::uint8_t*>(pcd->GetPtr(&kMmcfgSpace, PCD_TOKEN_MMCFG_TABLE));
  if (buffer == nullptr || pcd->GetSize(&kMmcfgSpace, PCD_TOKEN_MMCFG_TABLE) != bufferSize) std::abort();
  std::vector<std::uint8_t> before(buffer, buffer + bufferSize);
  ASAN_POISON_MEMORY_REGION(buffer + bufferSize, kPoisoned);

  // What the translation must find: the built-in table when the buffer says it is empty and
  // the table fits, else the buffer as it is.
  std::vector<std::uint8_t> expected = before;
  const bool empty = bufferSize >= 16 && Le(before.data() + 4, 4) == 0;
  if (empty && sizeof(MMCFG_TABLE) <= bufferSize) {  // a buffer of exactly 144 is asserted, then filled
    std::memcpy(expected.data(), &mDefaultMmcfgTable, sizeof(MMCFG_TABLE));
    const std::uint64_t ecam = 0x80000000ULL;
    std::memcpy(expected.data() + 16, &ecam, sizeof ecam);
  }

  for (std::uint16_t segment : segments.empty() ? std::vector<std::uint16_t>{0} : segments) {
    REGISTER_ADDRESS address{};
    address.Pcie.Seg = segment;
    const UINT64 base = MmcfgSegmentBase(&address);
    std::uint64_t want = 0;
    const std::uint64_t length = bufferSize >= 16 ? Le(expected.data() + 4, 4) : 0;
    if (length != 0) {
      const std::uint64_t readable = std::min<std::uint64_t>(bufferSize, length);
      const unsigned segMax = expected[9];
      const unsigned map = unsigned(Le(expected.data() + 10, 2));
      const bool named = segment < 16 && ((map >> segment) & 1) != 0;
      const std::size_t entry = 16 + 16 * std::size_t{segment};
      if (named && segment < segMax && entry + 8 <= readable) want = Le(expected.data() + entry, 8);
    }
    if (base != want) std::abort();
  }
  ASAN_UNPOISON_MEMORY_REGION(buffer + bufferSize, kPoisoned);
  if (std::memcmp(buffer, expected.data(), bufferSize) != 0) std::abort();  // written other than the fill
  return 0;
}
