/*
 * Turns status code reports into records and boot-log lines. Report copies the caller's memory
 * through the memory reader into a record that owns its bytes, and Accept decodes that record
 * before storing it, so replayed records take the same path as live ones. Accept tries the debug
 * form, then the assertion form, then a generic line; the decoders work from the record's copied
 * bytes through its bounds-checked accessors. Log output goes through Emit, which keeps the line
 * and passes it to the sink. Records, debug messages, assertions and lines pile up until Clear.
 */
#include "Protocols/StatusCodeListener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Protocols/DebugFormat.h"

namespace vemu {

namespace {

constexpr EFI_GUID kDebugDataGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
constexpr std::size_t kHeaderBytes = sizeof(EFI_STATUS_CODE_DATA);
constexpr std::size_t kDebugSlots = 12;
// The format text follows the 4-byte level and the twelve 8-byte slots.
constexpr std::size_t kDebugFormatOffset = 4 + 8 * kDebugSlots;  // 100
constexpr std::size_t kAssertLineOffset = 20;
constexpr std::size_t kAssertFileOffset = 40;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

std::string GuidString(const EFI_GUID& guid) {
  return FormatGuid(reinterpret_cast<const std::uint8_t*>(&guid));
}

// A NUL-terminated string inside [begin, end); cut at `end` when it has no NUL there.
std::string StringIn(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t** next) {
  const std::uint8_t* p = begin;
  while (p < end && *p != 0) ++p;
  // The scan stops at the NUL or at end, so p - begin is the length in both cases. Without a NUL,
  // next becomes end, and a following StringIn from there yields an empty string instead of
  // reading past the data.
  std::string text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(p - begin));
  if (next != nullptr) *next = p < end ? p + 1 : end;
  return text;
}

const char* CodeKind(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return "progress";
    case EFI_ERROR_CODE: return "error";
    case EFI_DEBUG_CODE: return "debug";
    default: return "unknown";
  }
}

const char* Severity(EFI_STATUS_CODE_TYPE type) {
  // Severity bits are named for error codes alone; progress and debug codes get an empty suffix.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return "";
  switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
    case EFI_ERROR_MINOR: return " (minor)";
    case EFI_ERROR_MAJOR: return " (major)";
    case EFI_ERROR_UNRECOVERED: return " (unrecovered)";
    case EFI_ERROR_UNCONTAINED: return " (uncontained)";
    default: return "";
  }
}

}  // namespace

std::uint16_t StatusCodeRecord::HeaderSize() const {
  // Fewer than 20 bytes means no complete header. The accessors then report zero or nullopt rather
  // than parse a partial one.
  if (data.size() < kHeaderBytes) return 0;
  std::uint16_t v;
  std::memcpy(&v, data.data(), 2);
  return v;
}

std::uint16_t StatusCodeRecord::Size() const {
  if (data.size() < kHeaderBytes) return 0;
  std::uint16_t v;
  std::memcpy(&v, data.data() + 2, 2);
  return v;
}

std::optional<EFI_GUID> StatusCodeRecord::DataType() const {
  if (data.size() < kHeaderBytes) return std::nullopt;
  EFI_GUID guid;
  std::memcpy(&guid, data.data() + 4, 16);
  return guid;
}

const std::uint8_t* StatusCodeRecord::ExtendedData() const {
  const std::size_t offset = HeaderSize();
  // The size test is needed as well as the offset test, because HeaderSize returns 0 for a short
  // record and offset 0 would pass. An offset equal to the data size is accepted: the pointer is
  // then one past the end and ExtendedSize is 0.
  if (data.size() < kHeaderBytes || offset > data.size()) return nullptr;
  return data.data() + offset;
}

std::size_t StatusCodeRecord::ExtendedSize() const {
  if (ExtendedData() == nullptr) return 0;
  const std::size_t available = data.size() - HeaderSize();
  // The smaller of what was read and what the header announces. With HeaderSize 20, Size 120 and
  // 100 bytes read, 80 are available, so the result is 80.
  return available < Size() ? available : Size();
}

StatusCodeListener::StatusCodeListener(LogSink sink, const MemoryReader& memory)
    : sink_(std::move(sink)), memory_(memory) {}

void StatusCodeListener::Clear() {
  records_.clear();
  debugMessages_.clear();
  assertions_.clear();
  lines_.clear();
  dropped_ = 0;
}

void StatusCodeListener::Emit(const std::string& line) {
  lines_.push_back(line);
  if (sink_) sink_(line);
}

void StatusCodeListener::EmitText(const std::string& text) {
  // A message may carry several lines, or blank ones around its text ("\nASSERT_EFI_ERROR
  // (Status = Not Found)\n"): each non-empty line becomes one log line.
  std::size_t start = 0;
  // The bound is <= so that the last piece is visited too; start then becomes size + 1 and the
  // loop ends. For "\nA\n" the pieces are "", "A" and "", and one line is emitted.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r')) line.pop_back();
    if (!line.empty()) Emit(line);
    start = end + 1;
  }
}

void StatusCodeListener::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                std::uint32_t instance, const EFI_GUID* callerId,
                                const EFI_STATUS_CODE_DATA* data, Picoseconds time) {
  StatusCodeRecord record;
  record.time = time;
  record.type = type;
  record.value = value;
  record.instance = instance;
  if (callerId != nullptr) {
    EFI_GUID guid;
    // An unreadable caller GUID leaves callerId empty and does not stop the rest of the record
    // from being kept.
    if (memory_.ReadExact(reinterpret_cast<std::uintptr_t>(callerId), &guid, sizeof(guid))) {
      record.callerId = guid;
    }
  }
  if (data != nullptr) {
    record.hasData = true;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    std::uint8_t header[kHeaderBytes];
    // The length of the record is known only from its header, so the header is read first and the
    // whole record, header included, is read again below.
    const std::size_t got = memory_.Read(address, header, sizeof(header));
    if (got < sizeof(header)) {
      record.data.assign(header, header + got);
      record.truncated = true;
    } else {
      std::uint16_t headerSize, size;
      std::memcpy(&headerSize, header, 2);
      std::memcpy(&size, header + 2, 2);
      // At least a full header is kept even when the two announced sizes add up to less than 20.
      // Both are 16-bit, so the buffer stays at or below 131070 bytes whatever the header says.
      const std::size_t total =
          std::max<std::size_t>(kHeaderBytes, std::size_t{headerSize} + std::size_t{size});
      record.data.resize(total);
      const std::size_t read = memory_.Read(address, record.data.data(), total);
      // Shrinks to the bytes that arrived, so data.size() is what the accessors can trust as their
      // bound.
      record.data.resize(read);
      record.truncated = read < total;
    }
  }
  Accept(std::move(record));
}

void StatusCodeListener::Accept(StatusCodeRecord record) {
  // Decoding must come before the move below, which empties the record. A decoder returns true for
  // a malformed record of its own kind as well, having logged it with a note, so one record does
  // not get two descriptions.
  const bool decoded = DecodeDebug(record) || DecodeAssertion(record);
  if (!decoded) DecodeGeneric(record, nullptr);
  if (records_.size() < kMaxKeptRecords) {
    records_.push_back(std::move(record));
  } else {
    ++dropped_;
  }
}

bool StatusCodeListener::DecodeDebug(const StatusCodeRecord& record) {
  if ((record.type & EFI_STATUS_CODE_TYPE_MASK) != EFI_DEBUG_CODE) return false;
  const auto dataType = record.DataType();
  if (!dataType || !SameGuid(*dataType, kDebugDataGuid)) return false;
  const std::uint8_t* ext = record.ExtendedData();
  const std::size_t size = record.ExtendedSize();
  // Checked before the copies below: size must exceed 100, which covers the level, all slots and
  // at least one format byte.
  if (record.HeaderSize() < kHeaderBytes || ext == nullptr || size <= kDebugFormatOffset) {
    DecodeGeneric(record, "malformed debug message record");
    return true;
  }
  DebugMessage message;
  std::memcpy(&message.level, ext, 4);
  std::uint64_t slots[kDebugSlots];
  // The slots start at offset 4, where 8-byte values may be misaligned, so they are copied out
  // rather than read in place.
  std::memcpy(slots, ext + 4, sizeof(slots));
  message.format = StringIn(ext + kDebugFormatOffset, ext + size, nullptr);
  message.text = FormatDebugMessage(message.format, slots, kDebugSlots, memory_);
  // The log gets split lines, while the stored message keeps the text whole.
  EmitText(message.text);
  debugMessages_.push_back(std::move(message));
  return true;
}

bool StatusCodeListener::DecodeAssertion(const StatusCodeRecord& record) {
  if ((record.type & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return false;
  if ((record.type & EFI_STATUS_CODE_SEVERITY_MASK) != EFI_ERROR_UNRECOVERED) return false;
  // Compares the class in the top byte and the operation in the low 16 bits; the subclass in bits
  // 16 to 23 is ignored, so an assertion from any software subclass matches.
  if ((record.value & 0xFF000000u) != EFI_SOFTWARE ||
      (record.value & 0xFFFFu) != EFI_SW_EC_ILLEGAL_SOFTWARE_STATE) {
    return false;
  }
  const std::uint8_t* ext = record.ExtendedData();
  const std::size_t size = record.ExtendedSize();
  if (record.HeaderSize() < kHeaderBytes || ext == nullptr || size <= kAssertFileOffset) {
    DecodeGeneric(record, "malformed assertion record");
    return true;
  }
  Assertion assertion;
  std::memcpy(&assertion.line, ext + kAssertLineOffset, 4);
  const std::uint8_t* next = nullptr;
  assertion.file = StringIn(ext + kAssertFileOffset, ext + size, &next);
  // next points just past the file's NUL, or at the end of the data when the file name was cut,
  // which gives an empty description.
  assertion.description = StringIn(next, ext + size, nullptr);
  Emit("ASSERT " + assertion.file + "(" + std::to_string(assertion.line) +
       "): " + assertion.description);
  assertions_.push_back(std::move(assertion));
  return true;
}

void StatusCodeListener::DecodeGeneric(const StatusCodeRecord& record, const char* note) {
  char head[160];
  std::snprintf(head, sizeof(head), "Status code: %s 0x%08X%s, value 0x%08X, instance %u",
                CodeKind(record.type), record.type, Severity(record.type), record.value,
                record.instance);
  std::string line = head;
  if (record.callerId) line += ", caller " + GuidString(*record.callerId);
  if (record.hasData) {
    // DataType is empty when fewer than 20 bytes were kept, which is how a bad data pointer shows
    // up here.
    if (const auto type = record.DataType()) {
      line += ", " + std::to_string(record.ExtendedSize()) + " bytes of " + GuidString(*type) +
              " data";
    } else {
      line += ", data unreadable";
    }
    if (record.truncated) line += " (cut short)";
  }
  if (note != nullptr) line += std::string(" [") + note + "]";
  Emit(line);
}

}  // namespace vemu
