// Checks on where memory lies, by what the DXE core recorded when it handed it out (its
// type, and how the pages were asked for), not by the address alone: on the default
// platform AllocateAnyPages gives RAM above 4 GiB, so a table allocated the wrong way fails.
//
//   EXPECT_TRUE(memcheck::PagesBelow4GiBOfType(emu.core(), tableBase, EfiReservedMemoryType));
#pragma once

#include <gtest/gtest.h>

#include <Uefi/Uefi.h>

#include <cstdint>

#include "Firmware/DxeCore.h"

namespace memcheck {

// `address` lies in a page allocation of `type` that ends at or below 0xFFFFFFFF.
inline ::testing::AssertionResult PagesBelow4GiBOfType(const vemu::DxeCore& core, std::uint64_t address,
                                                       EFI_MEMORY_TYPE type) {
  const auto allocation = core.AllocationAt(address);
  if (!allocation) return ::testing::AssertionFailure() << "nothing was allocated at 0x" << std::hex << address;
  if (allocation->kind != vemu::DxeCore::Allocation::Kind::kPages)
    return ::testing::AssertionFailure() << "0x" << std::hex << address << " is pool, not pages";
  const std::uint64_t last = allocation->base + allocation->bytes - 1;
  if (last > 0xFFFFFFFFull)
    return ::testing::AssertionFailure() << "the pages at 0x" << std::hex << allocation->base << " end at 0x" << last
                                         << ", above 4 GiB";
  if (allocation->type != type)
    return ::testing::AssertionFailure() << "the pages at 0x" << std::hex << allocation->base << " are of memory type "
                                         << std::dec << allocation->type << ", not " << type;
  return ::testing::AssertionSuccess();
}

}  // namespace memcheck
