// Register address records and run parameters come from the chipset code that calls the
// layer. Invariant: for any record (type, width, count, segment, flags) and any buffer
// placement, an access reads and writes the caller's buffer only within the room the
// contract gives it (one element for single accesses and modify masks, Count elements laid
// out by the buffer stride for runs; each an exact-size heap block); a PCIe record resolves
// to its segment's base plus its offset, or to 0 (no address) when the segment has no ECAM
// window or the sum overflows or is not canonical; an access's status is the one its
// validation rules give, before any element is touched: a single access takes width codes
// 0-3 only and refuses a record without an address, a run also one that would reach into
// the non-canonical hole.
// Input: 16 bytes of record, byte 16 the operation (get-address, read, write, modify),
// byte 17 the buffer's misalignment (mod 8), byte 18 flags (bit 0: point MmcfgOverride at a
// table of ours, bits 1-2: NULL and/or or masks); the rest fills the buffers.
#include <Library/PcdLib.h>
#include <Library/PcieAddressLib.h>
#include <Library/RegisterAccessLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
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

// An MMCFG table of ours below 4 GiB, as an override names it: 16 segments, all valid.
std::uint32_t OverrideTable() {
  static std::uint32_t address = [] {
    // Outlives every platform: mapped once in the low 2 GiB.
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) std::abort();
    auto* table = static_cast<std::uint8_t*>(p);
    std::memset(table, 0, 16 + 16 * 16);
    const std::uint32_t signature = 0x4746434D, length = 16 + 16 * 16;
    std::memcpy(table, &signature, 4);
    std::memcpy(table + 4, &length, 4);
    table[9] = 16;
    table[10] = table[11] = 0xFF;
    for (unsigned s = 0; s < 16; ++s) {
      const std::uint64_t base = 0x80000000ULL + (std::uint64_t{s} << 28);
      std::memcpy(table + 16 + 16 * s, &base, 8);
    }
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table));
  }();
  return address;
}

// A heap block of exactly `size` bytes whose start is `skew` bytes past an 8-byte boundary.
struct Block {
  std::unique_ptr<std::uint8_t[]> storage;
  std::uint8_t* p = nullptr;
  Block(std::size_t size, unsigned skew, const std::uint8_t*& in, const std::uint8_t* end) {
    // The block ends where the allocation ends, so any access past it is caught.
    storage.reset(new std::uint8_t[size + skew]);
    p = storage.get() + skew;
    for (std::size_t i = 0; i < size; ++i) p[i] = in < end ? *in++ : 0;
  }
};

bool Canonical(std::uint64_t address) {
  const std::uint64_t top = address >> 47;
  return top == 0 || top == 0x1FFFF;
}

// Where a PCIe record lies: its segment's base plus the offset in the first word; 0 for no
// window (base 0), a sum past 2^64 or an address in the non-canonical hole.
std::uint64_t ExpectedAddress(REGISTER_ADDRESS record) {
  const std::uint64_t base = MmcfgSegmentBase(&record);
  std::uint32_t first;
  std::memcpy(&first, &record, sizeof first);
  const std::uint64_t address = base + (first & 0x0FFFFFFF);
  return (base == 0 || address < base || !Canonical(address)) ? 0 : address;
}

// The validation rules of a run, from the layer's contract.
EFI_STATUS ExpectedRunStatus(unsigned width, std::uint64_t address, std::uint64_t count, const void* buffer) {
  if (buffer == nullptr || width >= 12) return EFI_INVALID_PARAMETER;
  const unsigned s = width & 3;
  const std::uint64_t size = 1ULL << s;
  if (address % size != 0) return EFI_UNSUPPORTED;
  const std::uint64_t n = (width >= 4 && width <= 7) ? 1 : count;
  if (n >= 1) {
    const std::uint64_t maxCount = ~0ULL >> s;
    if (maxCount < n - 1) return EFI_UNSUPPORTED;
    if (address > ((maxCount - n + 1) << s)) return EFI_UNSUPPORTED;
  }
  if (reinterpret_cast<std::uintptr_t>(buffer) % std::min<std::uint64_t>(size, 8) != 0) return EFI_UNSUPPORTED;
  if (address == 0) return EFI_UNSUPPORTED;  // no window: nothing to run over
  if (count == 0) return EFI_SUCCESS;
  // The last byte of the last element must be canonical too; CheckBlockAccess ruled out a wrap.
  if (!Canonical(address + n * size - 1)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return 0;
  vemu::Emulator& emu = Platform();
  REGISTER_ADDRESS record;
  std::memcpy(&record, data, sizeof record);
  const unsigned op = data[16] % 4;
  const unsigned skew = data[17] % 8;
  const unsigned flags = data[18];
  record.MmcfgOverride = (flags & 1) ? OverrideTable() : 0;
  const std::uint8_t* in = data + 19;
  const std::uint8_t* end = data + size;

  const unsigned width = record.Width;
  const std::size_t single = width <= 3 ? (std::size_t{1} << width) : 8;
  if (op == 0) {
    const std::uint64_t got = ResolveRegisterAddress(&record);
    const bool pcie = record.Type == RegisterTypePcie || record.Type == RegisterTypePcieBlock;
    // A CSR has no address without a platform map; a record of no type has none either.
    if (got != (pcie ? ExpectedAddress(record) : 0)) std::abort();
  } else if (op == 3) {
    Block andMask(single, skew, in, end), orMask(single, skew, in, end);
    RegisterModify(&record, (flags & 2) ? nullptr : andMask.p, (flags & 4) ? nullptr : orMask.p);
  } else if (record.Type == RegisterTypePcieBlock) {
    const std::size_t stride = width < 12 ? std::size_t{1} << (width & 3) : 0;
    const bool fill = width >= 8 && width <= 11;
    const std::size_t room = stride == 0 ? 1 : (fill ? stride : stride * record.PcieBlock.Count);
    Block buffer(std::max<std::size_t>(room, 1), skew, in, end);
    const std::uint64_t start = ExpectedAddress(record);
    const EFI_STATUS want = ExpectedRunStatus(width, start, record.PcieBlock.Count, buffer.p);
    const EFI_STATUS got = op == 1 ? RegisterRead(&record, buffer.p) : RegisterWrite(&record, buffer.p);
    if (got != want) std::abort();
  } else {
    Block buffer(single, skew, in, end);
    const EFI_STATUS got = op == 1 ? RegisterRead(&record, buffer.p) : RegisterWrite(&record, buffer.p);
    // Width codes above 3 have no single access; a PCIe record without an address and a
    // CSR (no address without a platform map) are refused, nothing accessed.
    EFI_STATUS want = EFI_INVALID_PARAMETER;
    if (record.Type == RegisterTypePcie && width <= 3) want = ExpectedAddress(record) != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    if (record.Type == RegisterTypeCsr && width <= 3) want = EFI_UNSUPPORTED;
    if (got != want) std::abort();
  }
  emu.statusCodes().Clear();
  return 0;
}
