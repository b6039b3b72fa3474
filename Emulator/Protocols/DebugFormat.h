// The listener's formatter for debug message records: a format string and the record's
// argument slots (8 bytes each, filled in the order the format consumes arguments).
//
// Slot use follows the driver's packer: each '*' takes a slot; %x %X %d %u take a slot and
// read its low 4 bytes unless 'l' or 'L' is among the flags; %p %a %s %S %g %t %c %r take
// a whole slot; '%%' and unknown conversions take none. As in the firmware print
// convention, %x and %X both print upper-case digits and %X pads with zeros to its width. Pointers in slots are followed
// through a MemoryReader, so a wrong address prints as text instead of faulting.
//
//   uint64_t slots[12] = {reinterpret_cast<uint64_t>("PchAcpiBaseGet"), 0x500};
//   FormatDebugMessage("%a: 0x%04x\n", slots, 12, reader)  ->  "PchAcpiBaseGet: 0x0500\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Protocols/SafeMemory.h"

namespace vemu {

// Strings followed through slots are cut at this many code units.
constexpr std::size_t kMaxFormattedString = 1024;
// Widths and precisions beyond this are clamped (a slot may hold anything).
constexpr std::size_t kMaxFieldWidth = 1024;

std::string FormatDebugMessage(std::string_view format, const std::uint64_t* slots,
                               std::size_t slotCount, const MemoryReader& memory);

// Helpers shared with the listener and the reports.
std::string Utf8FromUcs2(const std::u16string& text);
std::string FormatGuid(const std::uint8_t bytes[16]);

}  // namespace vemu
