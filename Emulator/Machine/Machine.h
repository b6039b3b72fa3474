// The simulated platform: virtual clock, port and memory buses, device models and the
// processor's interrupt flag. Device models know nothing of UEFI. Virtual time moves only
// when something costs time (a port or MMIO access, a service call, a pause, an idle wait),
// so a run is repeatable bit for bit.
//
// Both builds reach this one model: the host-linked driver through Platform/Host (which
// calls Machine::Current()), the real image through the CPU trap in Emulator/Image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Machine/MemoryMap.h"
#include "Machine/PlatformFault.h"

namespace vemu {

using Picoseconds = std::uint64_t;
constexpr Picoseconds kPicosecondsPerSecond = 1'000'000'000'000ULL;
constexpr Picoseconds kPicosecondsPerMicrosecond = 1'000'000ULL;

class Pit8254;
class Pic8259Pair;
class AcpiPmTimer;
class PciConfigSpace;
class Uart16550;
class Port81;

// One access as the processor made it; kept when port logging is on.
struct PortAccess {
  Picoseconds time;
  std::uint16_t port;
  std::uint8_t width;  // 1, 2 or 4 bytes
  bool write;
  std::uint32_t value;
};

struct MmioAccess {
  Picoseconds time;
  std::uint64_t address;
  std::uint8_t width;  // 1, 2, 4 or 8 bytes
  bool write;
  std::uint64_t value;
};

// What each kind of step costs in virtual time. Defaults are plausible for a PCH platform.
struct MachineCosts {
  Picoseconds portAccess = 1 * kPicosecondsPerMicrosecond;  // legacy I/O cycle
  Picoseconds mmioAccess = 200'000;                          // 200 ns
  Picoseconds serviceCall = 300'000;                         // firmware service entry
  // PAUSE costs no virtual time: the real image executes it natively, unseen by the
  // machine, and both builds must time a spin loop alike (a spin loop advances time
  // through the port or MMIO reads it makes).
  Picoseconds pause = 0;
  Picoseconds tscRead = 10'000;
  Picoseconds instruction = 1'000;                           // anything else the model counts
};

// Windows in which the processor takes no interrupts, as system management interrupts make
// them on a server: the processor is away for the window's length, and 8254 edges that come
// meanwhile merge in the 8259's request register (all but one of them are lost).
struct InterruptionWindow {
  Picoseconds start = 0;   // virtual time from power-on
  Picoseconds length = 0;
};

struct InterruptionPlan {
  enum class Kind { kNone, kFixed, kRandom, kList };
  Kind kind = Kind::kNone;
  // kFixed: a window of `length` every `period`, the first at `first`.
  // kRandom: windows of `length` whose starts are `period` apart on average, drawn from
  // `seed` (the same seed gives the same windows), none before `first`.
  Picoseconds length = 0;
  Picoseconds period = 0;
  Picoseconds first = 0;
  std::uint64_t seed = 0;
  // kList: these windows, sorted by start, disjoint.
  std::vector<InterruptionWindow> windows;
};

struct MachineConfig {
  std::uint64_t tscHz = 3'000'000'000ULL;
  std::uint64_t ecamBase = 0x80000000ULL;  // 256 MiB window, bus 0..255 of segment 0
  MachineCosts costs{};
  MemoryMapConfig memory{};                // the physical memory map (MemoryMap.h)
  // The ACPI PM timer's width: 24 bits, or 32 for a chipset with the extended timer
  // (FADT TMR_VAL_EXT); software that wants 24-bit arithmetic masks its readings.
  unsigned pmTimerBits = 24;
  InterruptionPlan interruptions{};        // none by default
};

class Machine {
 public:
  explicit Machine(const MachineConfig& config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine that Platform/Host routes to: the most recently constructed live one.
  static Machine* Current();

  const MachineConfig& config() const;
  Picoseconds Now() const { return now_; }  // inline: every gated call and tick reads it

  // ---- processor-side accesses (Platform/Host and the image trap) --------------------
  std::uint32_t IoRead(std::uint16_t port, unsigned width);
  void IoWrite(std::uint16_t port, unsigned width, std::uint32_t value);
  // Through the memory map (MemoryMap.h): the ECAM window, memory the firmware granted,
  // or a region that makes the access a platform fault.
  std::uint64_t MmioRead(std::uint64_t address, unsigned width);
  void MmioWrite(std::uint64_t address, unsigned width, std::uint64_t value);
  std::uint64_t ReadTsc();
  void Pause();
  void DisableInterrupts();
  // Only sets the flag (an STI): a pending interrupt is taken at the next Spend() or
  // IdleUntil(); Spend(0) takes it without moving the clock.
  void EnableInterrupts();
  bool InterruptsEnabled() const;
  void Breakpoint();  // counted; a test may install a hook
  std::uint64_t BreakpointCount() const;
  void SetBreakpointHook(std::function<void()> hook);

  // ---- time and interrupts ------------------------------------------------------------
  // Advance the clock by `cost`, then deliver every interrupt that is due while the
  // interrupt flag is set (at an instruction boundary: after the access that spent it).
  void Spend(Picoseconds cost);
  // Halt with interrupts enabled until the next interrupt is delivered or `deadline`.
  // Returns true if an interrupt was delivered.
  bool IdleUntil(Picoseconds deadline);
  // The CPU Architectural Protocol model dispatches vectors; it is called with the interrupt
  // flag clear and the flag is restored afterwards (the IRET).
  void SetInterruptSink(std::function<void(std::uint8_t vector)> sink);
  // While blocked, Spend() only advances the clock; due interrupts wait for the next
  // unblocked Spend(). The image trap blocks delivery while it emulates an instruction in
  // its signal handler, so driver code is never entered from inside a signal handler.
  void SetInterruptDeliveryBlocked(bool blocked);
  std::uint64_t InterruptsDelivered() const;
  std::uint64_t InterruptsLost() const;  // PIT edges that found IRQ0 still requested
  // PIT edges that arrived while IRQ0 was masked at the 8259: the timer off on purpose.
  std::uint64_t Irq0EdgesWhileMasked() const;
  // The lost edges that arrived with IRQ0 unmasked: ticks that were wanted and missed.
  std::uint64_t TicksLost() const;
  // Vectors acknowledged while no sink was set (nobody took them).
  std::uint64_t SpuriousInterrupts() const;

  // ---- interruption windows (MachineConfig::interruptions) ------------------------------
  // A window is taken when the clock reaches its start: at that instant if the processor
  // idles, else at the first instruction boundary after it (the access in progress ends
  // first). Whatever runs is then held for the window's length: the clock moves on, no
  // interrupt is taken, the 8254's edges merge in the 8259's request register, and the
  // request left is taken at the boundary after the window if the interrupt flag allows.
  // The constructor throws std::invalid_argument for a plan CheckInterruptionPlan refuses.
  std::uint64_t InterruptionWindowsTaken() const;
  Picoseconds InterruptionTimeTaken() const;  // the windows' lengths, summed
  // The first kKeptInterruptionWindows windows taken, with the start they really had.
  static constexpr std::size_t kKeptInterruptionWindows = 1 << 16;
  const std::vector<InterruptionWindow>& InterruptionWindowsKept() const;
  // Test-only (the oracles' bite): a wrong machine that takes the interrupt at every 8254
  // edge inside a window, as if the processor never left. Nothing in the programs sets it.
  void SetDeliverInsideWindowsForTest(bool wrong);

  // ---- memory map ---------------------------------------------------------------------
  const std::vector<MemoryRegion>& MemoryMap() const;
  const MemoryRegion* RegionAt(std::uint64_t address) const;  // nullptr: a hole
  // The firmware layer says which ranges it has handed out (pool, pages, tables, the
  // image): accesses inside them are the driver's own. `owner` is a static label.
  void GrantMemory(std::uint64_t base, std::uint64_t size, const char* owner);
  void RevokeMemory(std::uint64_t base, std::uint64_t size);
  // The grant holding all of [address, address + size), or nullptr.
  const char* GrantOwner(std::uint64_t address, std::uint64_t size = 1) const;

  // ---- platform faults (PlatformFault.h) ------------------------------------------------
  // Records a fault: the first of its kind is kept and passed to the process's observer,
  // repeats are counted. The source is the image instruction the trap is emulating, else
  // the host code calling (its return addresses, captured here).
  void ReportFault(FaultRule rule, std::string what, std::uint64_t address = 0, unsigned width = 0,
                   AccessDirection direction = AccessDirection::kNone);
  const std::vector<PlatformFault>& Faults() const;
  std::uint64_t FaultCount() const;  // occurrences, repeats included
  void ClearFaults();
  // Text added to each new fault ("last firmware call ..."); set by the firmware layer,
  // which must reset it (empty function) before it goes.
  void SetFaultContext(std::function<std::string()> context);
  // The image trap names the instruction it is emulating; `image` must outlive the call
  // to ClearImageSource (the machine copies it when it records).
  void SetImageSource(const char* image, std::uint64_t offset);
  void ClearImageSource();

  // ---- devices (their headers: Machine/Devices.h) ---------------------------------------
  Pit8254& pit();
  Pic8259Pair& pic();
  AcpiPmTimer& pmTimer();
  PciConfigSpace& pci();
  Uart16550& com1();
  Port81& port81();

  // ---- logs for tests and reports -------------------------------------------------------
  void SetPortLogging(bool on);
  const std::vector<PortAccess>& PortLog() const;
  void SetMmioLogging(bool on);
  const std::vector<MmioAccess>& MmioLog() const;
  // Empties both logs and restarts both access counts.
  void ClearLogs();
  std::uint64_t PortAccessCount() const;
  std::uint64_t MmioAccessCount() const;

 private:
  struct Impl;
  Picoseconds now_ = 0;  // the virtual clock; Impl advances it (declared first: Impl refers to it)
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
