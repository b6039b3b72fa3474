/*
 * Turns a recorded platform fault into readable text and passes faults to one process-wide
 * observer. Describe builds the report: the rule and message, then who made the access, either an
 * image and offset or a chain of host callers resolved through the dynamic linker. Notification is
 * separate from formatting: the observer receives the fault itself. The observer slot is the only
 * mutable state shared between calls, and its mutex guards it.
 */
#include "Machine/PlatformFault.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vemu {

namespace {

struct ObserverSlot {
  std::mutex lock;
  PlatformFaultObserver observer;
};
// Built on first use, so an observer can be installed even from another file's static initialiser.
ObserverSlot& Slot() {
  static ObserverSlot slot;
  return slot;
}

// Time is in picoseconds: 1,234,567,000,000 becomes 1,234,567 microseconds and prints as "[
// 1.234567] ".
std::string Stamp(Picoseconds time) {
  const std::uint64_t micros = time / 1'000'000ULL;
  char text[32];
  std::snprintf(text, sizeof text, "[%3llu.%06llu] ", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
  return text;
}

// "PchAcpiBaseGet+0x2c", or "<binary>+0x1234" where the symbol is not exported.
std::string NameOf(std::uintptr_t address) {
  Dl_info info{};
  // A return address points after the call; one byte back is inside the calling function.
  if (dladdr(reinterpret_cast<void*>(address - 1), &info) == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
  }
  char offset[32];
  if (info.dli_sname != nullptr) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free. A name it rejects, such as
    // a plain C symbol, is used as it stands.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : info.dli_sname;
    // Parameter lists make a chain unreadable; the function's name says enough.
    if (const auto paren = name.find('('); paren != std::string::npos && paren > 0) name.resize(paren);
    // The offset counts from the return address itself, not the byte before it: a symbol at 0x1000
    // and an address of 0x102c give +0x2c.
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
    return name + offset;
  }
  std::string file = info.dli_fname != nullptr ? info.dli_fname : "?";
  if (const auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  std::snprintf(offset, sizeof offset, "+0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  return file + offset;
}

// True when the address resolves to an exported symbol (not just its binary and offset).
bool NamedSymbol(std::uintptr_t address) {
  // Looks up the same byte as NameOf, so both judge the same symbol.
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(address - 1), &info) != 0 && info.dli_sname != nullptr;
}

}  // namespace

const char* FaultRuleName(FaultRule rule) {
  switch (rule) {
    case FaultRule::kMemory:
      return "memory";
    case FaultRule::kPitProgramming:
      return "pit-programming";
    case FaultRule::kUnhandledInterrupt:
      return "unhandled-interrupt";
    case FaultRule::kUartOverrun:
      return "uart-overrun";
  }
  // Reached only by a value outside the listed rules.
  return "?";
}

std::string DescribeCallers(const std::vector<std::uintptr_t>& callers) {
  // The machine's own frames, the standard library's and the host primitives say nothing
  // about who made the access: the chain starts at the first named frame outside them.
  static constexpr const char* kPlumbing[] = {"vemu::Machine", "vemu::Pit8254",       "vemu::Uart16550",
                                              "vemu::Pic8259Pair", "std::__invoke",   "std::function",
                                              "std::_Function_handler", "vemu::(anonymous"};
  constexpr int kShown = 4;
  std::string text;
  int shown = 0;
  for (std::uintptr_t address : callers) {
    const std::string name = NameOf(address);
    // Filtering applies only until the first frame is accepted; later frames are shown even if
    // unnamed or plumbing, up to kShown. If no frame qualifies, the result is empty.
    if (shown == 0) {
      const bool named = NamedSymbol(address);
      // "Arch" must begin the name, while the other parts match anywhere, since a demangled
      // template function starts with its return type.
      const bool plumbing = name.rfind("Arch", 0) == 0 ||
                            std::any_of(std::begin(kPlumbing), std::end(kPlumbing),
                                        [&](const char* part) { return name.find(part) != std::string::npos; });
      if (!named || plumbing) continue;
    }
    if (!text.empty()) text += " <- ";
    text += name;
    if (++shown == kShown) break;
  }
  return text;
}

std::string Describe(const PlatformFault& fault, bool stamped) {
  std::string text = (stamped ? Stamp(fault.time) : std::string()) + "platform fault (" + FaultRuleName(fault.rule) +
                     "): " + fault.what;
  if (fault.count > 1) text += " [" + std::to_string(fault.count) + " times]";
  if (fault.source.kind == AccessSource::Kind::kImage) {
    char offset[48];
    std::snprintf(offset, sizeof offset, " offset 0x%llx", static_cast<unsigned long long>(fault.source.offset));
    text += "\n    made by the instruction at " + fault.source.image + offset;
  } else if (!fault.source.callers.empty()) {
    text += "\n    made by host code: " + DescribeCallers(fault.source.callers);
  }
  if (!fault.context.empty()) text += "\n    " + fault.context;
  return text;
}

// Replaces the previous observer; an empty one turns notification off.
void SetPlatformFaultObserver(PlatformFaultObserver observer) {
  ObserverSlot& slot = Slot();
  std::lock_guard guard(slot.lock);
  slot.observer = std::move(observer);
}

// Machine.cpp calls this for each new distinct fault.
void NotifyPlatformFaultObserver(const PlatformFault& fault) {
  ObserverSlot& slot = Slot();
  // The copy is called after the lock is released, so an observer may install another without
  // deadlocking. A call already under way can therefore still run the old observer after its
  // replacement.
  PlatformFaultObserver observer;
  {
    std::lock_guard guard(slot.lock);
    observer = slot.observer;
  }
  if (observer) observer(fault);
}

}  // namespace vemu
