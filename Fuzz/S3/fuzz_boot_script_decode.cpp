// The boot script decoder on any bytes: a table handed over by whatever wrote the memory
// (an operating system may have changed it after exit boot services). The input is a
// little-endian TableLength (0xFFFFFFFF: none given), a 16-bit page count (0: the bytes are
// the limit) and then the table's bytes, copied to an exact-size buffer so that any read
// past them is caught. Checked: the entries tile the table from offset 0 and lie inside
// the bytes and the pages; a sound memory-write entry has the length 19 + size x count, its
// width code is one of 0-11 and its values are the bytes it holds; every entry that is not
// sound has a problem named at its offset (the executor stops there and says why); a clean
// table has no unsound entry; decoding is repeatable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BootScript/BootScriptDecoder.h"
#include "Fuzz/ByteReader.h"
#include "Fuzz/Invariant.h"

using fuzzcheck::Broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzinput::Reader in{data, size};
  const auto length = static_cast<std::uint32_t>(in.Take(4));
  const auto pages = static_cast<std::uint16_t>(in.Take(2));
  std::vector<std::uint8_t> table(data + in.at, data + size);
  bootscript::Limits limits;
  if (length != 0xFFFFFFFFu) limits.tableLength = length;
  limits.allocation = std::size_t{pages} * bootscript::kPageSize;
  const bootscript::Decoded d = bootscript::Decode(table.data(), table.size(), limits);

  const std::size_t bound = limits.allocation != 0 ? std::min(limits.allocation, table.size()) : table.size();
  std::size_t next = 0;
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const bootscript::Entry& e = d.entries[i];
    if (e.offset != next) Broken("the entries do not tile the table", e.offset, next);
    if (i == 0 && e.kind != bootscript::EntryKind::kHeader) Broken("the first entry is not the header", e.offset);
    next = e.offset + (i == 0 ? bootscript::kHeaderLength : e.length);
    if (e.sound && next > bound) Broken("a sound entry lies outside the bytes or the pages", next, bound);
    if (!e.sound) {
      bool named = false;
      for (const auto& p : d.problems) named |= p.offset == e.offset;
      if (!named) Broken("an unsound entry has no problem at its offset", e.offset);
    }
    if (e.kind == bootscript::EntryKind::kMemWrite && e.sound) {
      if (e.width > bootscript::kLastWidthCode) Broken("a sound memory write has a width code above 11", e.width);
      if (e.length != bootscript::kMemWriteHeadLength + std::uint64_t{e.elementSize} * e.count) {
        Broken("a sound memory write's length byte is not 19 + size x count", e.length, e.count);
      }
      if (e.values.size() != e.count) Broken("a sound memory write lost values", e.values.size(), e.count);
      for (std::size_t v = 0; v < e.values.size(); ++v) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, table.data() + e.offset + bootscript::kMemWriteHeadLength + v * e.elementSize, e.elementSize);
        if (raw != e.values[v]) Broken("a value is not the bytes the entry holds", raw, e.values[v]);
      }
    }
    if (d.Clean() && !e.sound) Broken("a clean table has an unsound entry", e.offset);
  }
  if (d.terminated &&
      (d.entries.empty() || d.entries.back().kind != bootscript::EntryKind::kTerminate || !d.entries.back().sound)) {
    Broken("a terminated table does not end with a sound terminate entry");
  }
  const bootscript::Decoded again = bootscript::Decode(table.data(), table.size(), limits);
  if (again.entries.size() != d.entries.size() || again.problems.size() != d.problems.size()) {
    Broken("decoding the same bytes twice differs", again.entries.size(), d.entries.size());
  }
  return 0;
}
