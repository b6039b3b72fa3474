// Platform faults: what real hardware would punish, recorded by the machine instead of
// being smoothed over. A driver access to memory nobody gave it, a count the 8254 datasheet
// forbids, a byte pushed into a full UART, an interrupt that reaches a vector with no
// handler: each is one PlatformFault, with what made it (the host call site, or the image
// and the offset of its instruction) and the last firmware call when the firmware layer
// has told the machine how to find it.
//
// The machine keeps every distinct fault once, with a count of its repeats (a fault made
// on every tick is one entry, not a million). Tests fail on any fault they did not say
// they expect (Tests/Support/StrictBench.h); vantrel-emu lists them and exits non-zero.
//
//   machine.ReportFault(FaultRule::kUnhandledInterrupt, "vector 0x68 has no handler");
//   for (const auto& fault : machine.Faults()) std::cout << Describe(fault) << "\n";
//     [  0.000512] platform fault (unhandled-interrupt): vector 0x68 has no handler
//                  (last firmware call Legacy8259->EnableIrq)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vemu {

using Picoseconds = std::uint64_t;

// Which rule was broken. Names (FaultRuleName) are stable: tests and reports use them.
enum class FaultRule : std::uint8_t {
  kMemory,              // an access outside the memory given to the driver and the devices
  kPitProgramming,      // an 8254 count or byte sequence its datasheet calls an error
  kUnhandledInterrupt,  // an interrupt delivered to a vector with no handler
  kUartOverrun,         // a byte written to the 16550 while its holding register is full
};
const char* FaultRuleName(FaultRule rule);  // "memory", "pit-programming", ...

enum class AccessDirection : std::uint8_t { kNone, kRead, kWrite };

// What made an access. The image trap names the image and the instruction's offset in it;
// anything else is host code, whose call chain the machine captures when it records.
struct AccessSource {
  enum class Kind : std::uint8_t { kHost, kImage };
  Kind kind = Kind::kHost;
  std::string image;            // kImage: the guest region's name
  std::uint64_t offset = 0;     // kImage: instruction offset in the image
  std::vector<std::uintptr_t> callers;  // kHost: return addresses, innermost first

  static AccessSource Image(std::string name, std::uint64_t offset) {
    AccessSource source;
    source.kind = Kind::kImage;
    source.image = std::move(name);
    source.offset = offset;
    return source;
  }
};

struct PlatformFault {
  Picoseconds time = 0;      // virtual time of the first occurrence
  FaultRule rule = FaultRule::kMemory;
  std::string what;          // readable: "read of 2 bytes at 0xFA000 (BIOS shadow ...)"
  std::uint64_t address = 0; // memory address, port, vector (as the rule has it)
  unsigned width = 0;        // bytes; 0 when not an access
  AccessDirection direction = AccessDirection::kNone;
  AccessSource source;
  std::string context;       // "last firmware call gBS->LocateProtocol", or empty
  std::uint64_t count = 1;   // occurrences with the same rule, address, width, direction, source
};

// One readable paragraph for a boot log or a test failure (no trailing newline), stamped
// with the virtual time unless a log stamps it.
std::string Describe(const PlatformFault& fault, bool stamped = true);
// The host call chain as names: "MmioRead16 <- PchAcpiBaseGet <- TimerDriverInitialize".
std::string DescribeCallers(const std::vector<std::uintptr_t>& callers);

// Called with the first occurrence of every distinct fault any machine of the process
// records (the test listener collects them: a test's machines are gone when it ends).
using PlatformFaultObserver = std::function<void(const PlatformFault&)>;
void SetPlatformFaultObserver(PlatformFaultObserver observer);

}  // namespace vemu
