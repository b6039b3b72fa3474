/*
 * Walks a boot script table from its header to its end and returns the entries found, along with a
 * message for each problem met on the way. Decode first settles which table length to use, then
 * steps from entry to entry by each one's length byte, with Walk::Fits checking a range before it
 * is read. A problem marks its entry unsound, and the walk stops only where the next entry can no
 * longer be located or the table has ended. ElementWrites then expands a decoded memory-write
 * entry into single writes. The one piece of shared state is the test mutant, which Decode reads.
 */
#include "BootScript/BootScriptDecoder.h"

#include <cstdio>
#include <cstring>

namespace bootscript {

namespace {

TestMutant gMutant = TestMutant::kNone;

// Byte i lands at bit 8 * i, so AA 00 gives 0x00AA whatever the host's byte order or the pointer's
// alignment. A size above 8 would shift past the 64-bit value.
std::uint64_t LoadLe(const std::uint8_t* bytes, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Arguments are passed as unsigned long long, so each conversion in a format must be an ll one.
// Unused arguments are ignored, and text beyond 199 characters is cut off.
std::string Text(const char* format, unsigned long long a = 0, unsigned long long b = 0, unsigned long long c = 0,
                 unsigned long long d = 0) {
  char buffer[200];
  std::snprintf(buffer, sizeof buffer, format, a, b, c, d);
  return buffer;
}

// State of one decode: the input bytes, the bounds they are held to and the result being built.
struct Walk {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t limit;  // the allocation, or the bytes given
  bool allocationGiven;
  Decoded out;

  void Problem(std::size_t offset, const std::string& text) { out.problems.push_back({offset, text}); }

  // Whether [offset, offset + length) may be read, with the problem named when not.
  bool Fits(std::size_t offset, std::size_t length, const char* what) {
    // The allocation is tested first, so a range that breaks both bounds is reported as leaving
    // the table, not as a shortage of supplied bytes.
    if (allocationGiven && offset + length > limit) {
      Problem(offset, what + Text(" at +0x%04llX of %llu bytes runs past TablePages x 4096 = %llu bytes", offset, length,
                                  limit));
      return false;
    }
    if (offset + length > size) {
      Problem(offset, what + Text(" at +0x%04llX of %llu bytes runs past the %llu bytes that could be read", offset,
                                  length, size));
      return false;
    }
    return true;
  }
};

}  // namespace

// The setting holds for the whole process until the next call, so a test has to put kNone back
// itself.
void SetTestMutant(TestMutant mutant) { gMutant = mutant; }

const char* FormName(Form form) {
  switch (form) {
    case Form::kPlain: return "plain";
    case Form::kFifo: return "FIFO";
    case Form::kFill: return "fill";
  }
  return "?";
}

Decoded Decode(const std::uint8_t* bytes, std::size_t size, const Limits& limits) {
  // A null pointer counts as zero bytes, so the header check below fails before anything is
  // dereferenced.
  Walk w{bytes, bytes == nullptr ? 0 : size, 0, limits.allocation != 0, {}};
  w.limit = limits.allocation != 0 ? limits.allocation : w.size;
  Decoded& out = w.out;

  // ---- header ----
  if (!w.Fits(0, kHeaderLength, "the header")) return out;
  Entry header;
  header.offset = 0;
  header.kind = EntryKind::kHeader;
  header.opcode = static_cast<std::uint16_t>(LoadLe(bytes, 2));
  header.length = bytes[2];
  header.version = static_cast<std::uint16_t>(LoadLe(bytes + 3, 2));
  header.tableLengthField = static_cast<std::uint32_t>(LoadLe(bytes + 5, 4));
  header.sound = true;
  if (header.opcode != kHeaderOpcode) {
    w.Problem(0, Text("header opcode 0x%04llX, not 0x00AA", header.opcode));
    header.sound = false;
  }
  if (header.length != kHeaderLength) {
    w.Problem(0, Text("header length %llu, not 13", header.length));
    header.sound = false;
  }
  if (header.version != kVersion) {
    w.Problem(0, Text("header version %llu, not 1", header.version));
    header.sound = false;
  }
  out.open = header.tableLengthField == 0;
  // A length given by the caller takes precedence. The header's own field is then only compared
  // with it: for a TableLength of 100 a closed header must say 103.
  std::optional<std::uint32_t> length = limits.tableLength;
  if (length) {
    const std::uint64_t closed = std::uint64_t{*length} + kTerminateLength;
    if (!out.open && header.tableLengthField != closed) {
      w.Problem(0, Text("header table length %llu is neither 0 (open) nor TableLength + 3 = %llu",
                        header.tableLengthField, closed));
      header.sound = false;
    }
  } else if (!out.open) {
    if (header.tableLengthField < kHeaderLength + kTerminateLength) {
      w.Problem(0, Text("header table length %llu is shorter than a header and a terminate entry",
                        header.tableLengthField));
      header.sound = false;
    } else {
      // The header's field counts the terminate entry and TableLength does not, so 103 in the
      // header becomes 100 here. The check above keeps the result at 13 or more.
      length = header.tableLengthField - kTerminateLength;
    }
  }
  if (length && *length < kHeaderLength) {
    w.Problem(0, Text("TableLength %llu is shorter than the 13-byte header", *length));
    header.sound = false;
    // The walk starts at offset 13 and could never meet a smaller end, so the length is dropped
    // and the walk looks for a terminate entry instead.
    length.reset();
  }
  if (length && std::uint64_t{*length} + (out.open ? 0 : kTerminateLength) > w.limit) {
    w.Problem(0, Text(out.open ? "TableLength %llu runs past TablePages x 4096 = %llu bytes"
                               : "TableLength %llu and the terminate entry run past TablePages x 4096 = %llu bytes",
                      *length, w.limit));
    header.sound = false;
  }
  out.tableLength = length;
  // A wrong version or table length only marks the header unsound. A wrong opcode or length byte
  // ends the decode, because the entries can then not be assumed to start at 13.
  const bool headerReadable = header.opcode == kHeaderOpcode && header.length == kHeaderLength;
  out.entries.push_back(header);
  if (!headerReadable) return out;

  // ---- entries ----
  std::size_t offset = kHeaderLength;
  for (;;) {
    // An exact match is enough, because an entry that would step over TableLength is stopped
    // further down.
    if (length && offset == *length) {
      if (out.open) break;  // an open table ends at TableLength with no terminate entry
      // A closed table's terminate entry lies at TableLength.
      if (!w.Fits(offset, kTerminateLength, "the terminate entry")) break;
      Entry terminate;
      terminate.offset = offset;
      terminate.kind = EntryKind::kTerminate;
      terminate.opcode = static_cast<std::uint16_t>(LoadLe(bytes + offset, 2));
      terminate.length = bytes[offset + 2];
      if (terminate.opcode != kTerminateOpcode || terminate.length != kTerminateLength) {
        w.Problem(offset, Text("no terminate entry at TableBase + TableLength (+0x%04llX): opcode 0x%04llX, length %llu",
                               offset, terminate.opcode, terminate.length));
        terminate.kind = EntryKind::kUnknown;
      } else {
        terminate.sound = true;
        out.terminated = true;
      }
      out.entries.push_back(terminate);
      break;
    }
    if (!length && offset == w.limit) {
      w.Problem(offset, "no terminate entry before the end of the table's allocation");
      break;
    }
    // Three bytes cover the opcode and the length byte. The whole entry is checked again once its
    // length is known.
    if (!w.Fits(offset, 3, "the entry")) break;
    Entry entry;
    entry.offset = offset;
    entry.opcode = static_cast<std::uint16_t>(LoadLe(bytes + offset, 2));
    entry.length = bytes[offset + 2];
    // Stopping here also keeps the loop finite: a length of 0 would leave the offset where it is,
    // while accepted entries move it by at least 3.
    if (entry.length < 3) {
      w.Problem(offset, Text("entry at +0x%04llX (opcode 0x%04llX) has length %llu, shorter than its own opcode and "
                             "length",
                             offset, entry.opcode, entry.length));
      out.entries.push_back(entry);
      break;
    }
    if (length && offset + entry.length > *length) {
      w.Problem(offset, Text("entry at +0x%04llX of %llu bytes runs past TableLength %llu", offset, entry.length,
                             *length));
      out.entries.push_back(entry);
      break;
    }
    if (!w.Fits(offset, entry.length, "the entry")) {
      out.entries.push_back(entry);
      break;
    }
    const std::uint8_t* at = bytes + offset;
    if (entry.opcode == kTerminateOpcode) {
      entry.kind = EntryKind::kTerminate;
      entry.sound = true;
      if (entry.length != kTerminateLength) {
        w.Problem(offset, Text("terminate entry at +0x%04llX has length %llu, not 3", offset, entry.length));
        entry.sound = false;
      }
      // The entry at TableLength was handled at the top of the loop, so a terminate entry reached
      // here with a known length comes too early.
      if (length) {
        w.Problem(offset, Text("terminate entry at +0x%04llX, before the table's end at TableLength %llu", offset,
                               *length));
        entry.sound = false;
      }
      out.terminated = entry.sound;
      out.entries.push_back(entry);
      break;
    }
    if (entry.opcode == kMemWriteOpcode) {
      entry.kind = EntryKind::kMemWrite;
      if (entry.length < kMemWriteHeadLength) {
        w.Problem(offset, Text("memory-write entry at +0x%04llX of %llu bytes is shorter than its 19-byte head", offset,
                               entry.length));
      } else {
        entry.sound = true;
        entry.width = static_cast<std::uint32_t>(LoadLe(at + 3, 4));
        entry.count = static_cast<std::uint32_t>(LoadLe(at + 7, 4));
        entry.address = LoadLe(at + 11, 8);
        // The low two bits select the size and the range selects the form: code 5 is a 2-byte FIFO
        // write, code 10 a 4-byte fill. The size is at least 1, so the division below cannot be by
        // zero.
        entry.elementSize = 1u << (entry.width & 3);
        entry.form = entry.width >= 8 ? Form::kFill : entry.width >= 4 ? Form::kFifo : Form::kPlain;
        if (entry.width > kLastWidthCode) {
          w.Problem(offset, Text("memory-write entry at +0x%04llX has width code %llu, not a memory-write width (0-11)",
                                 offset, entry.width));
          entry.sound = false;
        }
        // For 4-byte elements and a count of 3 the length byte must be 19 + 12 = 31. The product
        // is taken in 64 bits because count can be any 32-bit value.
        const std::uint64_t expected = kMemWriteHeadLength + std::uint64_t{entry.elementSize} * entry.count;
        if (entry.length != expected && gMutant != TestMutant::kLengthByteUnchecked) {
          w.Problem(offset, Text("memory-write entry at +0x%04llX: length byte %llu disagrees with 19 + size x count = "
                                 "%llu",
                                 offset, entry.length, expected));
          entry.sound = false;
        }
        // Elements are limited to what the length byte covers. With length 31, 4-byte elements and
        // a count of 1000, three values are read, which keeps both the reads and the vector small.
        const std::size_t room = (entry.length - kMemWriteHeadLength) / entry.elementSize;
        const std::size_t elements = entry.count < room ? entry.count : room;
        for (std::size_t i = 0; i < elements; ++i) {
          entry.values.push_back(LoadLe(at + kMemWriteHeadLength + i * entry.elementSize, entry.elementSize));
        }
      }
    } else {
      // An unrecognised entry stays unsound, but its length byte still leads to the next entry, so
      // the walk goes on.
      w.Problem(offset, Text(entry.opcode == kHeaderOpcode ? "header opcode 0x%04llX inside the table at +0x%04llX (%llu bytes)"
                                                           : "unknown opcode 0x%04llX at +0x%04llX (%llu bytes)",
                             entry.opcode, offset, entry.length));
    }
    out.entries.push_back(std::move(entry));
    // The length is read from the stored entry because the local one has just been moved from.
    offset += out.entries.back().length;
  }
  return out;
}

// The array reference fixes the input at 24 bytes at compile time. Fields are taken as they stand
// without range checks, and the last two bytes are not read.
PrivateRecord DecodePrivateRecord(const std::uint8_t (&bytes)[kPrivateRecordSize]) {
  PrivateRecord r;
  r.tableBase = LoadLe(bytes, 8);
  r.tableLength = static_cast<std::uint32_t>(LoadLe(bytes + 8, 4));
  r.tablePages = static_cast<std::uint16_t>(LoadLe(bytes + 12, 2));
  r.inSmm = bytes[14];
  r.atRuntime = bytes[15];
  r.bootTimeLength = static_cast<std::uint32_t>(LoadLe(bytes + 16, 4));
  r.smmLocked = bytes[20];
  r.backFromS3 = bytes[21];
  return r;
}

// Entries of other kinds, and memory writes too short for their head, give an empty list. The
// sound flag is not consulted here, so the caller has to test it before acting on the writes.
std::vector<ElementWrite> ElementWrites(const Entry& entry) {
  std::vector<ElementWrite> writes;
  if (entry.kind != EntryKind::kMemWrite || entry.elementSize == 0) return writes;
  for (std::size_t i = 0; i < entry.values.size(); ++i) {
    // For two 2-byte elements at 0x1000, plain and fill write to 0x1000 and 0x1002, while FIFO
    // writes to 0x1000 twice. Fill repeats the first value each time.
    const std::uint64_t step = entry.form == Form::kFifo ? 0 : i * std::uint64_t{entry.elementSize};
    const std::uint64_t value = entry.form == Form::kFill ? entry.values[0] : entry.values[i];
    writes.push_back({entry.address + step, entry.elementSize, value});
  }
  return writes;
}

}  // namespace bootscript
