/*
 * Keeps the register bytes of PCI functions in a table indexed by bus/device/function number,
 * where an empty slot means an absent function. Direct calls, the flat ECAM window and the address
 * latch with its data port are different ways of computing that index and a register; all end in
 * ReadBdf or WriteBdf, so a value written by one path is read back by the others. Changes to
 * present functions reach the observer after the store is updated. A saved copy of the stores,
 * taken by KeepPowerOnState, is what PowerLoss restores from.
 */
#include "Machine/PciConfigSpace.h"

#include <algorithm>

namespace vemu {

namespace {
std::uint64_t WidthMask(unsigned width) {
  // Width 8 is split off because shifting a 64-bit value by 64 is undefined; width 2 gives 0xFFFF.
  return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
}
}  // namespace

// 256 buses * 32 devices * 8 functions = 65536, so a 16-bit index needs no bounds check.
PciConfigSpace::PciConfigSpace() : functions_(65536) {}
PciConfigSpace::~PciConfigSpace() = default;

void PciConfigSpace::AddFunction(unsigned bus, unsigned device, unsigned function,
                                 std::uint16_t vendorId, std::uint16_t deviceId) {
  const std::uint16_t bdf = Bdf(bus, device, function);
  // The store must exist before the ID writes, since WriteBdf drops writes to an empty slot.
  // Adding a function that is already present discards its old registers.
  functions_[bdf] = std::make_unique<Store>();
  functions_[bdf]->fill(0);
  WriteBdf(bdf, 0, 2, vendorId);
  WriteBdf(bdf, 2, 2, deviceId);
  Notify(bdf, 0, kFunctionSize);
}

void PciConfigSpace::RemoveFunction(unsigned bus, unsigned device, unsigned function) {
  const std::uint16_t bdf = Bdf(bus, device, function);
  if (!functions_[bdf]) return;
  functions_[bdf].reset();
  Notify(bdf, 0, kFunctionSize);
}

void PciConfigSpace::KeepPowerOnState() {
  // A second call replaces the earlier snapshot, so functions removed in between drop out of it.
  powerOn_.clear();
  for (std::size_t bdf = 0; bdf < functions_.size(); ++bdf) {
    if (functions_[bdf]) powerOn_.emplace(static_cast<std::uint16_t>(bdf), *functions_[bdf]);
  }
}

void PciConfigSpace::PowerLoss() {
  for (std::size_t index = 0; index < functions_.size(); ++index) {
    Store* store = functions_[index].get();
    // A function removed since the snapshot stays absent; only registers are restored, not
    // presence.
    if (store == nullptr) continue;
    const auto bdf = static_cast<std::uint16_t>(index);
    if (auto it = powerOn_.find(bdf); it != powerOn_.end()) {
      *store = it->second;
    } else {
      // A fresh function: zero but its vendor and device IDs.
      std::fill(store->begin() + 4, store->end(), 0);
    }
    Notify(bdf, 0, kFunctionSize);
  }
}

bool PciConfigSpace::Present(unsigned bus, unsigned device, unsigned function) const {
  return functions_[Bdf(bus, device, function)] != nullptr;
}

std::uint64_t PciConfigSpace::ReadBdf(std::uint16_t bdf, unsigned reg, unsigned width) const {
  const Store* store = functions_[bdf].get();
  if (!store) return WidthMask(width);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = reg + i;
    // A 4-byte read at 0xFFE takes two stored bytes and has 0xFFFF in its upper half.
    const std::uint64_t byte = at < kFunctionSize ? (*store)[at] : 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

void PciConfigSpace::WriteBdf(std::uint16_t bdf, unsigned reg, unsigned width,
                              std::uint64_t value) {
  Store* store = functions_[bdf].get();
  if (!store) return;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = reg + i;
    if (at < kFunctionSize) (*store)[at] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  Notify(bdf, reg, width);
}

std::uint64_t PciConfigSpace::Read(unsigned bus, unsigned device, unsigned function,
                                   unsigned reg, unsigned width) const {
  // Checked before ReadBdf, where a huge register number plus the byte index could wrap round to
  // register 0.
  if (reg >= kFunctionSize) return WidthMask(width);
  return ReadBdf(Bdf(bus, device, function), reg, width);
}

void PciConfigSpace::Write(unsigned bus, unsigned device, unsigned function, unsigned reg,
                           unsigned width, std::uint64_t value) {
  if (reg >= kFunctionSize) return;
  WriteBdf(Bdf(bus, device, function), reg, width, value);
}

// An ECAM access that runs past the end of a function's 4 KiB continues into the next
// function's space, as the flat window does; such accesses are split at the boundary.
std::uint64_t PciConfigSpace::ReadEcam(std::uint64_t offset, unsigned width) const {
  std::uint64_t value = 0;
  unsigned done = 0;
  while (done < width) {
    const std::uint64_t at = offset + done;
    if (at >= kEcamSize) {
      value |= WidthMask(width - done) << (8 * done);
      break;
    }
    const unsigned reg = static_cast<unsigned>(at & 0xFFF);
    // Four bytes at offset 0xFFE split into two from register 0xFFE of index 0 and two from
    // register 0 of index 1.
    const unsigned chunk = std::min<unsigned>(width - done, kFunctionSize - reg);
    const std::uint16_t bdf = static_cast<std::uint16_t>(at >> 12);
    value |= ReadBdf(bdf, reg, chunk) << (8 * done);
    done += chunk;
  }
  return value;
}

void PciConfigSpace::WriteEcam(std::uint64_t offset, unsigned width, std::uint64_t value) {
  unsigned done = 0;
  while (done < width) {
    const std::uint64_t at = offset + done;
    if (at >= kEcamSize) break;
    const unsigned reg = static_cast<unsigned>(at & 0xFFF);
    const unsigned chunk = std::min<unsigned>(width - done, kFunctionSize - reg);
    const std::uint16_t bdf = static_cast<std::uint16_t>(at >> 12);
    // The shift brings the bytes not yet written to the bottom; each chunk notifies the observer
    // separately.
    WriteBdf(bdf, reg, chunk, value >> (8 * done));
    done += chunk;
  }
}

// The latch names a dword; a sub-port access reaches its bytes. Bytes of an access past
// 0xCFF are not configuration data (the caller routes ports).
std::uint32_t PciConfigSpace::ReadData(unsigned offset, unsigned width) const {
  if (!(cf8_ & 0x80000000u)) return static_cast<std::uint32_t>(WidthMask(width));
  // Latch bits 23:8 already have the index layout: 0x8000FA10 gives 0x00FA, device 31 function 2,
  // with register 0x10.
  const std::uint16_t bdf = static_cast<std::uint16_t>((cf8_ >> 8) & 0xFFFF);
  return static_cast<std::uint32_t>(ReadBdf(bdf, (cf8_ & 0xFC) + (offset & 3), width));
}

void PciConfigSpace::WriteData(unsigned offset, unsigned width, std::uint32_t value) {
  if (!(cf8_ & 0x80000000u)) return;
  const std::uint16_t bdf = static_cast<std::uint16_t>((cf8_ >> 8) & 0xFFFF);
  WriteBdf(bdf, (cf8_ & 0xFC) + (offset & 3), width, value);
}

}  // namespace vemu
