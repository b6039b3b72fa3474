// The CPU trap: signal handlers that emulate the image's privileged instructions and its
// ECAM accesses against the machine model. See CpuTrap.h for what is emulated and why.
#include "Image/CpuTrap.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "Image/ImageLoader.h"
#include "Machine/Machine.h"

namespace vemu {

namespace {

constexpr std::uint64_t kEcamWindowSize = 256ULL << 20;  // buses 0..255 of segment 0
constexpr std::uint64_t kEcamBus0Size = 1ULL << 20;
constexpr std::size_t kMaxRegions = 16;
constexpr std::size_t kAltStackSize = 1024 * 1024;

struct Region {
  std::uint64_t begin;
  std::uint64_t size;
  char name[64];
};

// Everything the handler touches lives here, set up before any guest code runs, so the
// handler never allocates.
struct TrapState {
  Machine* machine = nullptr;
  Region regions[kMaxRegions] = {};
  std::size_t regionCount = 0;
  CpuTrap::Counts counts;
  std::uint64_t ecamBase = 0;
  std::uint64_t ecamMapped = 0;
  struct sigaction previous[4] = {};
  stack_t previousAltStack = {};
  void* altStack = nullptr;
  bool tscWasFaulting = false;
};

TrapState* gTrap = nullptr;
constexpr int kSignals[4] = {SIGSEGV, SIGTRAP, SIGBUS, SIGILL};

const int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

const Region* GuestRegion(std::uint64_t address) {
  for (std::size_t i = 0; i < gTrap->regionCount; ++i) {
    const Region& region = gTrap->regions[i];
    if (address >= region.begin && address - region.begin < region.size) {
      return &region;
    }
  }
  return nullptr;
}

// Bytes available for decoding at `address` within its guest region (at most 15).
std::size_t GuestBytes(const Region& region, std::uint64_t address) {
  std::uint64_t left = region.begin + region.size - address;
  return left < 15 ? static_cast<std::size_t>(left) : 15;
}

volatile sig_atomic_t gEmulating = 0;

class DeliveryBlocked {
 public:
  DeliveryBlocked() {
    gEmulating = 1;
    gTrap->machine->SetInterruptDeliveryBlocked(true);
  }
  ~DeliveryBlocked() {
    gTrap->machine->SetInterruptDeliveryBlocked(false);
    gEmulating = 0;
  }
};

// While an instruction of the image is emulated, a platform fault it causes names it: the
// region and the instruction's offset there.
class ImageSource {
 public:
  ImageSource(const Region& region, std::uint64_t rip) {
    gTrap->machine->SetImageSource(region.name, rip - region.begin);
  }
  ~ImageSource() { gTrap->machine->ClearImageSource(); }
};

// Writes a loaded value into a register as the processor would: 8 and 16 bits merge into
// the low part, 32 bits zero-extend, 64 bits replace.
void WriteRegister(greg_t* g, unsigned reg, bool highByte, unsigned width, std::uint64_t value) {
  auto& slot = reinterpret_cast<std::uint64_t&>(g[kGreg[reg & 15]]);
  switch (width) {
    case 1:
      if (highByte) {
        slot = (slot & ~0xFF00ULL) | ((value & 0xFF) << 8);
      } else {
        slot = (slot & ~0xFFULL) | (value & 0xFF);
      }
      break;
    case 2:
      slot = (slot & ~0xFFFFULL) | (value & 0xFFFF);
      break;
    case 4:
      slot = value & 0xFFFFFFFFULL;
      break;
    default:
      slot = value;
      break;
  }
}

std::uint64_t ReadRegister(const greg_t* g, unsigned reg, bool highByte, unsigned width) {
  std::uint64_t value = static_cast<std::uint64_t>(g[kGreg[reg & 15]]);
  if (highByte) {
    return (value >> 8) & 0xFF;
  }
  return width >= 8 ? value : value & ((1ULL << (width * 8)) - 1);
}

std::uint64_t RealTsc(std::uint32_t* aux, bool withAux) {
  // The counter faults for this thread while the trap is armed; lift that for one read.
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  std::uint32_t low, high, processor = 0;
  if (withAux) {
    __asm__ __volatile__("rdtscp" : "=a"(low), "=d"(high), "=c"(processor));
  } else {
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  }
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  if (aux) {
    *aux = processor;
  }
  return (std::uint64_t(high) << 32) | low;
}

// Port I/O, cli/sti and rdtsc at `rip`: true when emulated.
bool EmulatePrivileged(greg_t* g, const std::uint8_t* code, std::size_t available) {
  std::size_t i = 0;
  bool operand16 = false;
  while (i < available && (code[i] == 0x66 || (code[i] & 0xF0) == 0x40)) {
    operand16 = operand16 || code[i] == 0x66;
    ++i;
  }
  if (i >= available) {
    return false;
  }
  std::uint8_t opcode = code[i];
  Machine& machine = *gTrap->machine;
  auto finish = [&](std::size_t length) { g[REG_RIP] += static_cast<greg_t>(length); };
  unsigned width = (opcode & 1) == 0 ? 1 : (operand16 ? 2 : 4);
  switch (opcode) {
    case 0xE4: case 0xE5: case 0xEC: case 0xED: {  // in
      bool immediate = opcode < 0xE8;
      if (immediate && i + 1 >= available) {
        return false;
      }
      std::uint16_t port = immediate ? code[i + 1] : static_cast<std::uint16_t>(g[REG_RDX]);
      DeliveryBlocked blocked;
      std::uint32_t value = machine.IoRead(port, width);
      WriteRegister(g, 0, false, width, value);
      gTrap->counts.portReads++;
      finish(i + (immediate ? 2 : 1));
      return true;
    }
    case 0xE6: case 0xE7: case 0xEE: case 0xEF: {  // out
      bool immediate = opcode < 0xE8;
      if (immediate && i + 1 >= available) {
        return false;
      }
      std::uint16_t port = immediate ? code[i + 1] : static_cast<std::uint16_t>(g[REG_RDX]);
      std::uint32_t value = static_cast<std::uint32_t>(ReadRegister(g, 0, false, width));
      DeliveryBlocked blocked;
      machine.IoWrite(port, width, value);
      gTrap->counts.portWrites++;
      finish(i + (immediate ? 2 : 1));
      return true;
    }
    case 0xFA: {
      DeliveryBlocked blocked;
      machine.DisableInterrupts();
      gTrap->counts.interruptFlagChanges++;
      finish(i + 1);
      return true;
    }
    case 0xFB: {
      DeliveryBlocked blocked;
      machine.EnableInterrupts();
      gTrap->counts.interruptFlagChanges++;
      finish(i + 1);
      return true;
    }
    case 0x0F:
      if (i + 1 < available && code[i + 1] == 0x31) {
        DeliveryBlocked blocked;
        std::uint64_t tsc = machine.ReadTsc();
        WriteRegister(g, 0, false, 4, tsc & 0xFFFFFFFFULL);
        WriteRegister(g, 2, false, 4, tsc >> 32);
        gTrap->counts.tscReads++;
        finish(i + 2);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool EmulateMmio(greg_t* g, const std::uint8_t* code, std::size_t available, std::uint64_t address) {
  MovInstruction mov;
  if (!DecodeMov(code, available, &mov)) {
    return false;
  }
  Machine& machine = *gTrap->machine;
  DeliveryBlocked blocked;
  switch (mov.kind) {
    case MovInstruction::Kind::kLoad:
    case MovInstruction::Kind::kLoadZeroExtend: {
      std::uint64_t value = machine.MmioRead(address, mov.memoryWidth);
      WriteRegister(g, mov.reg, mov.highByte, mov.registerWidth, value);
      gTrap->counts.mmioReads++;
      break;
    }
    case MovInstruction::Kind::kStoreRegister:
      machine.MmioWrite(address, mov.memoryWidth, ReadRegister(g, mov.reg, mov.highByte, mov.memoryWidth));
      gTrap->counts.mmioWrites++;
      break;
    case MovInstruction::Kind::kStoreImmediate:
      machine.MmioWrite(address, mov.memoryWidth, mov.immediate);
      gTrap->counts.mmioWrites++;
      break;
  }
  g[REG_RIP] += mov.length;
  return true;
}

[[noreturn]] void ReportCrash(int sig, const siginfo_t* info, const greg_t* g, const Region& region) {
  std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "vantrel-emu: the image crashed: signal %d (%s) in %s at offset 0x%llx "
                        "(rip 0x%llx), fault address 0x%llx, instruction bytes:",
                        sig, strsignal(sig), region.name, static_cast<unsigned long long>(rip - region.begin),
                        static_cast<unsigned long long>(rip),
                        static_cast<unsigned long long>(reinterpret_cast<std::uint64_t>(info->si_addr)));
  std::size_t count = GuestBytes(region, rip);
  for (std::size_t i = 0; i < count && n > 0 && n < static_cast<int>(sizeof text) - 4; ++i) {
    n += std::snprintf(text + n, sizeof text - n, " %02x", reinterpret_cast<const std::uint8_t*>(rip)[i]);
  }
  if (n > 0 && n < static_cast<int>(sizeof text) - 1) {
    text[n++] = '\n';
  }
  if (n > 0) {
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<std::size_t>(n));
    (void)ignored;
  }
  _exit(kImageCrashExitCode);
}

void Forward(int sig, siginfo_t* info, void* context) {
  // A host fault is the host's to report, usually on its way down; a sanitizer's report
  // starts a symbolizer process, which inherits the faulting rdtsc and would die of it.
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  for (int i = 0; i < 4; ++i) {
    if (kSignals[i] != sig) {
      continue;
    }
    struct sigaction& previous = gTrap->previous[i];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
      return;
    }
  }
  // The default action: restore it and let the instruction fault again.
  signal(sig, SIG_DFL);
}

void Handler(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);

  if (sig == SIGTRAP) {
    // int3 leaves RIP behind the breakpoint byte.
    const Region* region = GuestRegion(rip - 1);
    if (region && info->si_code == SI_KERNEL && *reinterpret_cast<const std::uint8_t*>(rip - 1) == 0xCC) {
      DeliveryBlocked blocked;
      gTrap->machine->Breakpoint();
      gTrap->counts.breakpoints++;
      return;
    }
    Forward(sig, info, context);
    return;
  }

  const Region* region = GuestRegion(rip);
  if (region) {
    if (sig == SIGSEGV) {
      const auto* code = reinterpret_cast<const std::uint8_t*>(rip);
      std::size_t available = GuestBytes(*region, rip);
      std::uint64_t address = reinterpret_cast<std::uint64_t>(info->si_addr);
      ImageSource source(*region, rip);
      if (info->si_code == SI_KERNEL && EmulatePrivileged(g, code, available)) {
        return;
      }
      if (info->si_code != SI_KERNEL && address >= gTrap->ecamBase && address - gTrap->ecamBase < kEcamWindowSize &&
          EmulateMmio(g, code, available, address)) {
        return;
      }
      // An address that nothing maps in this process (the first 64 KiB and the rest of the
      // legacy megabyte, a hole below 4 GiB, anything above it) is a physical access that
      // the machine's memory map answers, as it does for the host-linked driver: a platform
      // fault with this instruction as its source, not a crash. A fault on a mapped page (a
      // protection violation) stays a crash.
      if (info->si_code == SEGV_MAPERR && EmulateMmio(g, code, available, address)) {
        return;
      }
    }
    ReportCrash(sig, info, g, *region);
  }

  // Host code: only its rdtsc/rdtscp is ours to answer.
  if (sig == SIGSEGV && info->si_code == SI_KERNEL) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(rip);
    if (code[0] == 0x0F && code[1] == 0x31) {
      std::uint64_t tsc = RealTsc(nullptr, false);
      WriteRegister(g, 0, false, 4, tsc & 0xFFFFFFFFULL);
      WriteRegister(g, 2, false, 4, tsc >> 32);
      gTrap->counts.hostTscReads++;
      g[REG_RIP] += 2;
      return;
    }
    if (code[0] == 0x0F && code[1] == 0x01 && code[2] == 0xF9) {
      std::uint32_t aux = 0;
      std::uint64_t tsc = RealTsc(&aux, true);
      WriteRegister(g, 0, false, 4, tsc & 0xFFFFFFFFULL);
      WriteRegister(g, 2, false, 4, tsc >> 32);
      WriteRegister(g, 1, false, 4, aux);
      gTrap->counts.hostTscReads++;
      g[REG_RIP] += 3;
      return;
    }
  }
  Forward(sig, info, context);
}

}  // namespace

bool DecodeMov(const std::uint8_t* bytes, std::size_t available, MovInstruction* out) {
  std::size_t i = 0;
  bool operand16 = false;
  unsigned rex = 0;
  // Legacy prefixes first (operand size, address size, segment), then at most one REX.
  while (i < available) {
    std::uint8_t b = bytes[i];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65) {
      // no effect on what the trap needs: the fault address is the effective address
    } else {
      break;
    }
    ++i;
  }
  if (i < available && (bytes[i] & 0xF0) == 0x40) {
    rex = bytes[i++];
  }
  if (i >= available) {
    return false;
  }
  bool rexW = rex & 8;
  bool rexR = rex & 4;
  unsigned operandWidth = rexW ? 8 : (operand16 ? 2 : 4);
  MovInstruction mov;
  std::uint8_t opcode = bytes[i++];
  unsigned immediateBytes = 0;
  switch (opcode) {
    case 0x88: mov.kind = MovInstruction::Kind::kStoreRegister; mov.memoryWidth = 1; break;
    case 0x89: mov.kind = MovInstruction::Kind::kStoreRegister; mov.memoryWidth = operandWidth; break;
    case 0x8A: mov.kind = MovInstruction::Kind::kLoad; mov.memoryWidth = 1; mov.registerWidth = 1; break;
    case 0x8B:
      mov.kind = MovInstruction::Kind::kLoad;
      mov.memoryWidth = operandWidth;
      mov.registerWidth = operandWidth;
      break;
    case 0xC6: mov.kind = MovInstruction::Kind::kStoreImmediate; mov.memoryWidth = 1; immediateBytes = 1; break;
    case 0xC7:
      mov.kind = MovInstruction::Kind::kStoreImmediate;
      mov.memoryWidth = operandWidth;
      immediateBytes = operandWidth == 2 ? 2 : 4;
      break;
    case 0x0F: {
      if (i >= available) {
        return false;
      }
      std::uint8_t second = bytes[i++];
      if (second != 0xB6 && second != 0xB7) {
        return false;
      }
      mov.kind = MovInstruction::Kind::kLoadZeroExtend;
      mov.memoryWidth = second == 0xB6 ? 1 : 2;
      mov.registerWidth = operandWidth;
      break;
    }
    default:
      return false;
  }
  if (i >= available) {
    return false;
  }
  std::uint8_t modrm = bytes[i++];
  unsigned mod = modrm >> 6;
  unsigned reg = (modrm >> 3) & 7;
  unsigned rm = modrm & 7;
  if (mod == 3) {
    return false;  // register operand: no memory access to emulate
  }
  if ((opcode == 0xC6 || opcode == 0xC7) && reg != 0) {
    return false;
  }
  unsigned displacement = 0;
  if (rm == 4) {
    if (i >= available) {
      return false;
    }
    std::uint8_t sib = bytes[i++];
    if (mod == 0 && (sib & 7) == 5) {
      displacement = 4;
    }
  } else if (mod == 0 && rm == 5) {
    displacement = 4;  // RIP-relative
  }
  if (mod == 1) {
    displacement = 1;
  } else if (mod == 2) {
    displacement = 4;
  }
  i += displacement;
  if (i + immediateBytes > available) {
    return false;
  }
  std::uint64_t immediate = 0;
  for (unsigned k = 0; k < immediateBytes; ++k) {
    immediate |= std::uint64_t(bytes[i + k]) << (8 * k);
  }
  if (immediateBytes == 4 && mov.memoryWidth == 8 && (immediate & 0x80000000ULL)) {
    immediate |= 0xFFFFFFFF00000000ULL;  // imm32 sign-extends into a 64-bit store
  }
  i += immediateBytes;
  mov.immediate = immediate;
  mov.reg = reg + (rexR ? 8 : 0);
  mov.highByte = rex == 0 && (mov.memoryWidth == 1 && mov.kind != MovInstruction::Kind::kLoadZeroExtend &&
                              mov.kind != MovInstruction::Kind::kStoreImmediate) &&
                 reg >= 4;
  if (mov.highByte) {
    mov.reg = reg - 4;
  }
  mov.length = static_cast<unsigned>(i);
  *out = mov;
  return true;
}

CpuTrap::CpuTrap(Machine& machine) : machine_(machine) {
  if (gTrap != nullptr) {
    std::fprintf(stderr, "vantrel-emu: a CPU trap is already armed in this process\n");
    std::abort();
  }
  auto* state = new TrapState();
  state->machine = &machine;
  state->ecamBase = machine.config().ecamBase;

  // The ECAM window: inaccessible, so every load or store there faults into the handler.
  for (std::uint64_t size : {kEcamWindowSize, kEcamBus0Size}) {
    void* p = mmap(reinterpret_cast<void*>(state->ecamBase), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<std::uint64_t>(p) == state->ecamBase) {
      state->ecamMapped = size;
      break;
    }
    if (p != MAP_FAILED) {
      munmap(p, size);
    }
  }

  if (state->ecamMapped == 0) {
    // Something else lives there (under AddressSanitizer: its shadow memory): guest ECAM
    // accesses would not fault and would read that memory instead of the config space.
    std::fprintf(stderr, "vantrel-emu: the ECAM window at 0x%llx is taken; the image's config space "
                         "accesses will not reach the machine\n",
                 static_cast<unsigned long long>(state->ecamBase));
  }

  // Run the handler on its own stack, large enough for the machine model: a guest stack
  // overflow must still be reported, and a runtime's own alternate stack (AddressSanitizer
  // keeps a small one) may be too small for an emulated access.
  sigaltstack(nullptr, &state->previousAltStack);
  state->altStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (state->altStack != MAP_FAILED) {
    stack_t stack{};
    stack.ss_sp = state->altStack;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);
  } else {
    state->altStack = nullptr;
  }

  gTrap = state;
  struct sigaction action {};
  action.sa_sigaction = Handler;
  // NODEFER: host code the handler runs (the machine model, a sanitizer's allocator) may
  // itself read the time-stamp counter, which faults while the trap is armed; that nested
  // fault must reach this handler again rather than kill the process.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 4; ++i) {
    sigaction(kSignals[i], &action, &state->previous[i]);
  }
  int tsc = 0;
  prctl(PR_GET_TSC, &tsc, 0, 0, 0);
  state->tscWasFaulting = tsc == PR_TSC_SIGSEGV;
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
}

CpuTrap::~CpuTrap() {
  TrapState* state = gTrap;
  if (!state->tscWasFaulting) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  }
  for (int i = 0; i < 4; ++i) {
    sigaction(kSignals[i], &state->previous[i], nullptr);
  }
  if (state->altStack) {
    if (state->previousAltStack.ss_flags & SS_DISABLE) {
      stack_t disable{};
      disable.ss_flags = SS_DISABLE;
      sigaltstack(&disable, nullptr);
    } else {
      sigaltstack(&state->previousAltStack, nullptr);
    }
    munmap(state->altStack, kAltStackSize);
  }
  if (state->ecamMapped) {
    munmap(reinterpret_cast<void*>(state->ecamBase), state->ecamMapped);
  }
  gTrap = nullptr;
  delete state;
}

void CpuTrap::AddGuestRegion(std::uint64_t begin, std::uint64_t size, std::string name) {
  if (gTrap->regionCount == kMaxRegions) {
    std::fprintf(stderr, "vantrel-emu: more than %zu guest regions\n", kMaxRegions);
    std::abort();
  }
  Region& region = gTrap->regions[gTrap->regionCount];
  region.begin = begin;
  region.size = size;
  std::snprintf(region.name, sizeof region.name, "%s", name.c_str());
  gTrap->regionCount++;
}

CpuTrap::Counts CpuTrap::counts() const { return gTrap->counts; }
bool CpuTrap::Emulating() { return gEmulating != 0; }
bool CpuTrap::ecamMapped() const { return gTrap->ecamMapped != 0; }
std::uint64_t CpuTrap::ecamBase() const { return gTrap->ecamBase; }
std::uint64_t CpuTrap::ecamSize() const { return gTrap->ecamMapped; }

}  // namespace vemu
