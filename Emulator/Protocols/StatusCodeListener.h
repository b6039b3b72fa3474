// The platform's status code listener: keeps every record that reached ReportStatusCode as
// raw bytes and decodes the ones it knows into boot-log lines.
//
//   debug message  (EFI_DEBUG_CODE, data type EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID):
//                  ErrorLevel at extended-data offset 0, twelve 8-byte argument slots from
//                  offset 4, the format from offset 100 -> the formatted text
//   assertion      (EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, software class, operation
//                  EFI_SW_EC_ILLEGAL_SOFTWARE_STATE): line at 20, file at 40, description
//                  after the file's NUL -> "ASSERT <file>(<line>): <description>"
//   anything else  -> one readable "Status code: ..." line
//
// Emulator::statusCodes() returns the listener of the running platform:
//
//   for (auto& m : emu.statusCodes().DebugMessages()) if (m.level & DEBUG_ERROR) ...
//   EXPECT_EQ(emu.statusCodes().Assertions().at(0).description, "!EFI_ERROR (Status)");
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Machine/Machine.h"
#include "Protocols/SafeMemory.h"

namespace vemu {

struct StatusCodeRecord {
  Picoseconds time = 0;
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  std::uint32_t instance = 0;
  std::optional<EFI_GUID> callerId;  // nullopt: passed as NULL (or unreadable)
  bool hasData = false;              // a Data pointer was passed
  // The EFI_STATUS_CODE_DATA header and the HeaderSize + Size bytes it announces, as far
  // as they could be read.
  std::vector<std::uint8_t> data;
  bool truncated = false;            // fewer bytes were readable than the header announced

  // Parsed from `data`; all empty/zero when there is no complete header.
  std::uint16_t HeaderSize() const;
  std::uint16_t Size() const;
  std::optional<EFI_GUID> DataType() const;
  // The extended data (after HeaderSize bytes), cut to what was read.
  const std::uint8_t* ExtendedData() const;
  std::size_t ExtendedSize() const;
};

struct DebugMessage {
  std::uint32_t level = 0;
  std::string text;    // formatted, newlines as sent
  std::string format;  // the format string of the record
};

struct Assertion {
  std::string file;
  std::uint32_t line = 0;
  std::string description;
};

class StatusCodeListener {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  explicit StatusCodeListener(LogSink sink = {},
                              const MemoryReader& memory = ProcessMemoryReader::Instance());

  // What the status code protocol calls: copies the record, following `data` with the
  // memory reader (a bad pointer gives a record without bytes), then decodes it.
  void Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, std::uint32_t instance,
              const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data, Picoseconds time = 0);
  // Decodes a record already in hand (tests, fuzzing, replay).
  void Accept(StatusCodeRecord record);

  const std::vector<StatusCodeRecord>& Records() const { return records_; }
  const std::vector<DebugMessage>& DebugMessages() const { return debugMessages_; }
  const std::vector<Assertion>& Assertions() const { return assertions_; }
  // Every line handed to the log sink, in order.
  const std::vector<std::string>& Lines() const { return lines_; }
  void Clear();

  // Records beyond this many are decoded and logged but not kept.
  static constexpr std::size_t kMaxKeptRecords = 1'000'000;
  std::uint64_t DroppedRecords() const { return dropped_; }

 private:
  void Emit(const std::string& line);
  void EmitText(const std::string& text);
  bool DecodeDebug(const StatusCodeRecord& record);
  bool DecodeAssertion(const StatusCodeRecord& record);
  void DecodeGeneric(const StatusCodeRecord& record, const char* note);

  LogSink sink_;
  const MemoryReader& memory_;
  std::vector<StatusCodeRecord> records_;
  std::vector<DebugMessage> debugMessages_;
  std::vector<Assertion> assertions_;
  std::vector<std::string> lines_;
  std::uint64_t dropped_ = 0;
};

}  // namespace vemu
