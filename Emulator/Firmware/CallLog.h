// The service gate's record of the calls made: exact counts per service (in the DXE core)
// and a bounded log of the calls themselves, the first CallLog::kHead (the boot) and the
// latest CallLog::kTail. Every call has an absolute sequence number, so a test can mark
// size() and read what came after:
//
//   const std::uint64_t mark = emu.Calls().size();
//   ...                                               // the driver makes some calls
//   for (std::uint64_t i = mark; i < emu.Calls().size(); ++i)
//     if (emu.Calls()[i].service == "Legacy8259->EndOfInterrupt") ...
//
// A call keeps its arguments as a few bytes and a formatter (CallRecord); the detail text is
// made only when an entry is read, so the gate costs no formatting on the tick path.
#pragma once

#include <Uefi/Uefi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "Firmware/BoundedLog.h"
#include "Firmware/Services.h"
#include "Machine/Machine.h"

namespace vemu {

constexpr std::size_t kCallDetailBytes = 64;
using CallDetailFormat = std::string (*)(const std::byte* packed);

// One call as the gate keeps it.
struct CallRecord {
  CallRecord() {}  // leaves `packed` alone: the gate fills what it uses
  Picoseconds time = 0;
  EFI_STATUS status = EFI_SUCCESS;  // what the service returned (0 for VOID services)
  CallDetailFormat format = nullptr;  // nullptr: the call has no detail
  Service service = Service::Count;
  bool injected = false;  // the status came from the fault plan
  bool poisoned = false;  // ... and the outputs were filled with junk
  alignas(8) std::byte packed[kCallDetailBytes];

  std::string Detail() const { return format == nullptr ? std::string() : format(packed); }
};

// One call as a reader sees it.
struct ServiceCall {
  std::uint64_t sequence = 0;
  Service id = Service::Count;
  std::string_view service;  // the table's name, "gBS->LocateProtocol"
  std::string detail;        // short argument text, e.g. the GUID's name
  EFI_STATUS status = EFI_SUCCESS;
  Picoseconds time = 0;
  bool injected = false;
  bool poisoned = false;
};

class CallLog {
 public:
  static constexpr std::size_t kHead = 4096;     // the boot's calls stay readable
  static constexpr std::size_t kTail = 1 << 16;  // and the latest ones

  CallLog() : log_(kHead, kTail) { log_.Reserve(); }

  std::uint64_t size() const { return log_.size(); }  // every call made
  bool empty() const { return log_.empty(); }
  std::uint64_t dropped() const { return log_.dropped(); }
  bool Kept(std::uint64_t sequence) const { return log_.Kept(sequence); }
  std::uint64_t FirstKept() const { return log_.FirstKept(); }
  std::uint64_t NextKept(std::uint64_t sequence) const { return log_.NextKept(sequence); }
  // A call no longer kept ends the process with a message (see Kept()).
  ServiceCall operator[](std::uint64_t sequence) const { return View(sequence, log_.at(sequence)); }
  ServiceCall at(std::uint64_t sequence) const { return (*this)[sequence]; }
  ServiceCall back() const { return (*this)[size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ServiceCall;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ServiceCall;
    explicit const_iterator(BoundedLog<CallRecord>::const_iterator it) : it_(it) {}
    ServiceCall operator*() const { return View(it_.sequence(), *it_); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }
    bool operator!=(const const_iterator& other) const { return it_ != other.it_; }

   private:
    BoundedLog<CallRecord>::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(log_.begin()); }
  const_iterator end() const { return const_iterator(log_.end()); }

  // The records themselves (the gate's side, and readers that want no text).
  const CallRecord* Find(std::uint64_t sequence) const { return log_.Find(sequence); }
  CallRecord* Find(std::uint64_t sequence) { return log_.Find(sequence); }
  // Records stay in place (the log reserves its room) until the tail comes round to them.
  bool StillInSlot(std::uint64_t sequence) const { return log_.StillInSlot(sequence); }
  [[gnu::always_inline]] CallRecord& Append(Service service, Picoseconds time, EFI_STATUS status, bool injected) {
    CallRecord& record = log_.AppendSlot();
    record.time = time;
    record.status = status;
    record.format = nullptr;
    record.service = service;
    record.injected = injected;
    record.poisoned = false;
    return record;
  }

 private:
  static ServiceCall View(std::uint64_t sequence, const CallRecord& record) {
    return ServiceCall{sequence,      record.service, NameOf(record.service), record.Detail(), record.status,
                       record.time,   record.injected, record.poisoned};
  }
  BoundedLog<CallRecord> log_;
};

// ---- keeping a call's arguments for its detail -----------------------------------------------

namespace calldetail {
template <typename... T>
constexpr std::size_t PackedSize() {
  return (std::size_t{0} + ... + sizeof(T));
}
template <auto Format, typename... T>
std::string Unpack(const std::byte* packed) {
  std::tuple<T...> values;
  std::size_t at = 0;
  std::apply([&](auto&... value) { ((std::memcpy(&value, packed + at, sizeof(value)), at += sizeof(value)), ...); },
             values);
  return std::apply(Format, values);
}
}  // namespace calldetail

// Stores the values in the record; Format(values...) makes the text when it is read.
template <auto Format, typename... T>
void KeepDetail(CallRecord& record, const T&... values) {
  static_assert((std::is_trivially_copyable_v<T> && ...), "a call's detail keeps plain values");
  static_assert((std::is_default_constructible_v<T> && ...), "a call's detail keeps plain values");
  static_assert(calldetail::PackedSize<T...>() <= kCallDetailBytes, "a call's detail keeps at most 64 bytes");
  std::size_t at = 0;
  ((std::memcpy(record.packed + at, &values, sizeof(T)), at += sizeof(T)), ...);
  record.format = &calldetail::Unpack<Format, T...>;
}

// A GUID argument as a detail keeps it: the GUID itself (the caller's may be on its stack).
struct GuidArg {
  bool present = false;
  EFI_GUID guid{};
  static GuidArg Of(const EFI_GUID* guid) {
    GuidArg arg;
    if (guid != nullptr) {
      arg.present = true;
      std::memcpy(&arg.guid, guid, sizeof arg.guid);
    }
    return arg;
  }
};

// A short text argument (a variable name), cut at N - 1 characters; UCS-2 beyond ASCII
// shows as '?'.
template <std::size_t N>
struct TextArg {
  char text[N]{};
  bool present = false;
  bool cut = false;
  static TextArg Of(const CHAR16* name) {
    TextArg arg;
    if (name == nullptr) return arg;
    arg.present = true;
    std::size_t i = 0;
    for (; i + 1 < N && name[i] != 0; ++i) arg.text[i] = name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
    arg.cut = name[i] != 0;
    return arg;
  }
  std::string Text() const {
    if (!present) return "NULL";
    return std::string(text) + (cut ? "..." : "");
  }
};

}  // namespace vemu
