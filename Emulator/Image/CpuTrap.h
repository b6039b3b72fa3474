// The CPU trap that lets the real image run in this process against a vemu::Machine.
//
// What user mode cannot do faults, and a signal handler emulates it when the faulting
// instruction lies in a guest region (the loaded image, or a test's code buffer):
//   in/out          imm8 and DX forms, 8/16/32 bits (0x66 for 16)   -> Machine::IoRead/IoWrite
//   cli / sti                                                        -> the machine's IF
//   pushfq          at the image's listed RFLAGS reads, which the loader turned into hlt
//                   (AddRflagsRead): pushes RFLAGS with IF from the machine, not the host's
//   rdtsc           made to fault with PR_SET_TSC/PR_TSC_SIGSEGV     -> Machine::ReadTsc
//   mov to/from the ECAM window (mapped inaccessible at the ECAM base) -> Machine::MmioRead/Write
//                   forms 88/89/8A/8B, 0F B6/B7, C6/C7 with ModRM/SIB/disp, 0x66 and REX
//   the same movs to any address nothing maps (legacy megabyte, holes, above 4 GiB)
//                   -> Machine::MmioRead/Write, whose memory map makes them platform faults
// A platform fault an emulated instruction causes names the region and its offset.
//   int3            SIGTRAP                                          -> Machine::Breakpoint
// While it emulates, the handler blocks the machine's interrupt delivery, so driver code is
// never entered from inside a signal handler; due interrupts reach the image at its next
// service call or in the idle loop, in normal context.
//
// rdtsc outside the guest regions (the C library's clock, the emulator itself) is answered
// with the real counter. Any other fault inside a guest region is a crash of the image: the
// handler prints the region, the offset, the fault address, the instruction bytes and the
// last firmware call to stderr and the process exits with kImageCrashExitCode. Faults in
// host code go to the handler that was installed before (or the default action), as
// without the trap, unless the image owns every fault (ClaimAllFaults, which ImageSession
// sets): then a jump out of the image, a fault in host code the image called with a bad
// argument, a division by zero or an abort are reported the same way, with the host address
// and the nearest image address on the stack. A watchdog (ArmWatchdog) stops a call into
// the image that runs past a virtual-time or a processor-time limit, with the same report.
//
// Limits: one trap per process, on the thread that created it (PR_SET_TSC is per thread);
// a pushfq the image does not list reads the host's IF (user mode cannot fault on it);
// string port instructions (ins/outs), MMIO by anything but the mov forms above, and hlt
// anywhere but a listed RFLAGS read are crashes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vemu {

class Machine;

class CpuTrap {
 public:
  struct Counts {
    std::uint64_t portReads = 0;
    std::uint64_t portWrites = 0;
    std::uint64_t mmioReads = 0;
    std::uint64_t mmioWrites = 0;
    std::uint64_t tscReads = 0;      // guest rdtsc
    std::uint64_t hostTscReads = 0;  // rdtsc of host code while the trap is armed
    std::uint64_t interruptFlagChanges = 0;
    std::uint64_t rflagsReads = 0;  // listed pushfq sites answered with the machine's IF
    std::uint64_t breakpoints = 0;
  };

  // Installs the handlers, makes rdtsc fault and maps the ECAM window inaccessible (when
  // the address range is free: see ecamMapped; guest accesses there reach whatever else
  // lives at those addresses otherwise). A second trap in the process is a programming error: the
  // process aborts with a message.
  explicit CpuTrap(Machine& machine);
  ~CpuTrap();  // restores the handlers, rdtsc and unmaps the window
  CpuTrap(const CpuTrap&) = delete;
  CpuTrap& operator=(const CpuTrap&) = delete;

  // Code in [begin, begin + size) is emulated when it faults; `name` is used in crash
  // reports. Up to 16 regions.
  void AddGuestRegion(std::uint64_t begin, std::uint64_t size, std::string name);
  // The instruction at `address`, inside a guest region, is a pushfq that the loader turned
  // into hlt. Up to 64 sites.
  void AddRflagsRead(std::uint64_t address);

  // While claimed, every fault of the process the trap does not emulate is a crash of the
  // image, wherever it happens (see above); SIGABRT is caught too.
  void ClaimAllFaults(bool claim);
  // The name of the last firmware call, for crash reports: called only on the way down, so
  // it must not allocate. nullptr: none known.
  using LastCallFunction = const char* (*)(void* context);
  void SetLastCall(LastCallFunction function, void* context);
  // Runs once a crash has been reported, before the process exits: lets a tool finish what
  // it writes (a timeline). It runs under a 2 s alarm, on a heap the fault may have left
  // inconsistent; whatever it writes must be safe to leave half done. Process-wide; set it
  // before or after the trap exists.
  static void SetLastWords(std::function<void(const std::string& report)> lastWords);

  // Stops the process with a report when the code now called into the image has not
  // returned after `virtualLimit` of machine time (checked at each trapped instruction; time
  // in the machine's interruption windows not counted) or
  // `cpuLimit` of processor time on the calling thread (checked by a watchdog thread, which
  // also gives up at 30 times that in wall time). `what` names the call in the report ("the
  // image's entry").
  void ArmWatchdog(std::uint64_t virtualLimit, std::chrono::milliseconds cpuLimit, const char* what);
  void DisarmWatchdog();

  // ---- instruction boundaries (the interrupt-timing explorer, Tests/Explorer) ------------
  // Each instruction the handler emulates for a guest region, once it is emulated: its kind,
  // its place among this trap's emulated instructions, the port or address it reached and its
  // offset in the region.
  struct TrappedInstruction {
    enum class Kind : std::uint8_t { kIn, kOut, kCli, kSti, kPushf, kRdtsc, kMmio };
    Kind kind;
    std::uint64_t index;    // 0 for the first instruction this trap emulated
    std::uint64_t operand;  // the port (in, out) or the physical address (MMIO); else 0
    std::uint64_t offset;   // in its guest region
  };
  // Called inside the signal handler, so it must neither allocate nor call into the driver.
  // Returning true makes the processor take the interrupts that are due at the boundary after
  // the instruction, as hardware takes one raised while the instruction ran: the handler
  // returns into a trampoline that runs Machine::Spend(0) in normal context (every register,
  // the flags and the vector state saved and restored) and then goes on with the next
  // instruction. The interrupt flag decides, as always: after a cli nothing is taken.
  // Process-wide, like SetLastWords: set it before the trap exists (the image's entry runs
  // as soon as it is loaded); nullptr removes it.
  using InstructionHook = bool (*)(void* context, const TrappedInstruction& instruction);
  static void SetInstructionHook(InstructionHook hook, void* context);
  static const char* KindName(TrappedInstruction::Kind kind);  // "out", "cli", "mmio", ...

  Counts counts() const;
  // True while the handler is emulating an instruction (the machine is being driven from
  // inside a signal handler); interrupt sinks may assert it is false.
  static bool Emulating();
  bool ecamMapped() const;
  std::uint64_t ecamBase() const;
  std::uint64_t ecamSize() const;  // bytes mapped inaccessible (0 when the range was taken)

 private:
  Machine& machine_;
};

// Instruction decoding shared by the handler and its tests: the length and meaning of the
// mov forms the trap emulates. Nothing is read beyond `bytes`.
struct MovInstruction {
  enum class Kind { kLoad, kLoadZeroExtend, kStoreRegister, kStoreImmediate };
  Kind kind = Kind::kLoad;
  unsigned length = 0;        // bytes of the whole instruction
  unsigned memoryWidth = 0;   // 1, 2, 4 or 8
  unsigned registerWidth = 0; // destination width of a load (movzx widens)
  unsigned reg = 0;           // register number 0..15 (ModRM.reg + REX.R)
  bool highByte = false;      // AH/CH/DH/BH (byte register 4..7 without REX)
  std::uint64_t immediate = 0;
};
bool DecodeMov(const std::uint8_t* bytes, std::size_t available, MovInstruction* out);

}  // namespace vemu
