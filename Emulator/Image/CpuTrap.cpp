// The CPU trap: signal handlers that emulate the image's privileged instructions and its
// ECAM accesses against the machine model. See CpuTrap.h for what is emulated and why.
#include "Image/CpuTrap.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Image/ImageLoader.h"
#include "Machine/Machine.h"

namespace vemu {

namespace {

constexpr std::uint64_t kEcamWindowSize = 256ULL << 20;  // buses 0..255 of segment 0
constexpr std::uint64_t kEcamBus0Size = 1ULL << 20;
constexpr std::size_t kMaxRegions = 16;
constexpr std::size_t kMaxRflagsReads = 64;
constexpr std::size_t kAltStackSize = 1024 * 1024;
constexpr std::uint8_t kHlt = 0xF4;
constexpr std::uint64_t kFlagIf = 0x200;
constexpr std::uint64_t kFlagRf = 0x10000;
constexpr std::uint64_t kFlagVm = 0x20000;
// How long the last words of a crashed run may take before the process exits anyway.
constexpr unsigned kLastWordsSeconds = 2;
// Bytes of stack above the fault searched for the nearest address inside the image.
constexpr std::size_t kStackScanBytes = 4096;

struct Region {
  std::uint64_t begin;
  std::uint64_t size;
  char name[64];
};

// A call into the image that must return in time.
struct Watchdog {
  volatile bool armed = false;
  std::uint64_t virtualStart = 0;
  std::uint64_t virtualDeadline = 0;
  std::uint64_t awayAtStart = 0;  // the machine's interruption time when armed
  std::chrono::steady_clock::time_point wallStart;
  // The limit is on the processor time of the thread running the image, not on wall time: a
  // loaded machine (a sanitizer build beside other jobs) must not make a slow entry a hang.
  std::chrono::milliseconds cpuLimit{0};
  clockid_t cpuClock{};
  bool haveCpuClock = false;
  double cpuStart = 0;
  char what[64] = {};
  pthread_t target{};  // the thread running the image
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

constexpr int kWallBackstop = 30;

constexpr int kSignals[] = {SIGSEGV, SIGTRAP, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Everything the handler touches lives here, set up before any guest code runs, so the
// handler never allocates (until a crash, when only the report is left to make).
struct TrapState {
  Machine* machine = nullptr;
  Region regions[kMaxRegions] = {};
  std::size_t regionCount = 0;
  std::uint64_t rflagsReads[kMaxRflagsReads] = {};
  std::size_t rflagsReadCount = 0;
  CpuTrap::Counts counts;
  std::uint64_t ecamBase = 0;
  std::uint64_t ecamMapped = 0;
  struct sigaction previous[kSignalCount] = {};
  stack_t previousAltStack = {};
  void* altStack = nullptr;
  bool tscWasFaulting = false;
  volatile bool claimAll = false;
  CpuTrap::LastCallFunction lastCall = nullptr;
  void* lastCallContext = nullptr;
  std::uint64_t instructionsEmulated = 0;
  Watchdog watchdog;
};

TrapState* gTrap = nullptr;
volatile CpuTrap::InstructionHook gInstructionHook = nullptr;
void* volatile gInstructionHookContext = nullptr;
volatile sig_atomic_t gDying = 0;

std::function<void(const std::string&)>& LastWords() {
  static std::function<void(const std::string&)> words;
  return words;
}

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

bool IsRflagsRead(std::uint64_t address) {
  for (std::size_t i = 0; i < gTrap->rflagsReadCount; ++i) {
    if (gTrap->rflagsReads[i] == address) return true;
  }
  return false;
}

// Port I/O, cli/sti, rdtsc and the listed RFLAGS reads at `code`: true when emulated.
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
    case kHlt: {
      // pushfq as the processor would run it with the machine's interrupt flag: RF and VM
      // read as 0 in the pushed image, the arithmetic flags are the guest's own.
      if (i != 0 || !IsRflagsRead(reinterpret_cast<std::uint64_t>(code))) return false;
      std::uint64_t flags = static_cast<std::uint64_t>(g[REG_EFL]) & ~(kFlagIf | kFlagRf | kFlagVm);
      if (machine.InterruptsEnabled()) flags |= kFlagIf;
      g[REG_RSP] -= 8;
      *reinterpret_cast<std::uint64_t*>(g[REG_RSP]) = flags;
      gTrap->counts.rflagsReads++;
      finish(1);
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

// A bounded text buffer for reports made inside the signal handler.
class ReportText {
 public:
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length_ >= sizeof text_ - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
    va_end(args);
    if (n > 0) length_ = std::min(sizeof text_ - 1, length_ + static_cast<std::size_t>(n));
  }
  const char* c_str() const { return text_; }
  std::size_t size() const { return length_; }

 private:
  char text_[1024] = {};
  std::size_t length_ = 0;
};

// "Vantrel.efi+0x1A2B", a host object and symbol, or "nothing mapped".
void DescribeAddress(ReportText& text, std::uint64_t address) {
  if (const Region* region = GuestRegion(address)) {
    text.Add("%s+0x%llx", region->name, static_cast<unsigned long long>(address - region->begin));
    return;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr) {
    const char* name = std::strrchr(info.dli_fname, '/');
    text.Add("%s+0x%llx", name ? name + 1 : info.dli_fname,
             static_cast<unsigned long long>(address - reinterpret_cast<std::uint64_t>(info.dli_fbase)));
    if (info.dli_sname != nullptr) text.Add(" (%s)", info.dli_sname);
    return;
  }
  text.Add("nothing mapped");
}

// Whether a call instruction ends just before `address` in a guest region: call rel32
// (E8), or call r/m64 (FF /2) in its register, disp8, SIB and disp32 forms.
bool AfterACall(std::uint64_t address) {
  const Region* region = GuestRegion(address);
  if (region == nullptr) return false;
  const std::uint64_t before = address - region->begin;  // bytes of the region behind it
  const auto* code = reinterpret_cast<const std::uint8_t*>(address);
  if (before >= 5 && code[-5] == 0xE8) return true;
  for (int k : {2, 3, 4, 6, 7}) {
    if (before >= static_cast<std::uint64_t>(k) && code[-k] == 0xFF && ((code[1 - k] >> 3) & 7) == 2) return true;
  }
  return false;
}

// The first word on the stack above `rsp` that is a return address into a guest region:
// the image's frame nearest to the fault, when host code was called from it. (Saved
// registers may hold other guest addresses; only one behind a call instruction counts.)
std::uint64_t NearestGuestAddressOnStack(std::uint64_t rsp) {
  std::uint64_t words[kStackScanBytes / 8];
  iovec local{words, sizeof words};
  iovec remote{reinterpret_cast<void*>(rsp & ~7ULL), sizeof words};
  // Read through the kernel: the stack may end anywhere above the fault.
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  for (ssize_t i = 0; got > 0 && i < got / 8; ++i) {
    if (AfterACall(words[i])) return words[i];
  }
  return 0;
}

// Once per process: a fault while a report is being made ends the process at once.
void BeginReport() {
  static volatile sig_atomic_t reporting = 0;
  if (reporting || gDying) {
    static const char kAgain[] = "vantrel-emu: the image crashed (a second fault while reporting the first)\n";
    ssize_t ignored = write(STDERR_FILENO, kAgain, sizeof kAgain - 1);
    (void)ignored;
    _exit(kImageCrashExitCode);
  }
  reporting = 1;
}

void AddLastCall(ReportText& text) {
  const char* call = gTrap->lastCall != nullptr ? gTrap->lastCall(gTrap->lastCallContext) : nullptr;
  text.Add("; last firmware call: %s\n", call != nullptr && call[0] != '\0' ? call : "none");
}

void LastWordsTimeout(int) { _exit(kImageCrashExitCode); }

// Whether a debugger is attached (TracerPid in /proc/self/status is not 0).
bool Traced() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  }
  std::fclose(status);
  return tracer != 0;
}

// Prints the report, gives the tool its last words, and ends the process.
[[noreturn]] void Die(const ReportText& text) {
  if (gDying) _exit(kImageCrashExitCode);  // a fault while dying: nothing more to say
  gDying = 1;
  ssize_t ignored = write(STDERR_FILENO, text.c_str(), text.size());
  (void)ignored;
  if (LastWords()) {
    struct sigaction timeout {};
    timeout.sa_handler = LastWordsTimeout;
    sigemptyset(&timeout.sa_mask);
    sigaction(SIGALRM, &timeout, nullptr);
    alarm(kLastWordsSeconds);
    LastWords()(std::string(text.c_str(), text.size()));
  }
  _exit(kImageCrashExitCode);
}

void AddInstruction(ReportText& text, const greg_t* g, const Region& region) {
  const std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);
  text.Add("in %s at offset 0x%llx (rip 0x%llx)", region.name, static_cast<unsigned long long>(rip - region.begin),
           static_cast<unsigned long long>(rip));
}

void AddBytes(ReportText& text, const greg_t* g, const Region& region) {
  const std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);
  text.Add(", instruction bytes:");
  const std::size_t count = GuestBytes(region, rip);
  for (std::size_t i = 0; i < count; ++i) text.Add(" %02x", reinterpret_cast<const std::uint8_t*>(rip)[i]);
}

[[noreturn]] void ReportCrash(int sig, const siginfo_t* info, const greg_t* g, const Region* region) {
  BeginReport();
  const std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  ReportText text;
  text.Add("vantrel-emu: the image crashed: signal %d (%s) ", sig, strsignal(sig));
  if (region != nullptr) {
    AddInstruction(text, g, *region);
    text.Add(", fault address 0x%llx", static_cast<unsigned long long>(address));
    AddBytes(text, g, *region);
  } else {
    // Outside every guest region: a jump out of the image, or host code it called.
    if (sig == SIGSEGV && address == rip) {
      text.Add("outside the image: a jump to 0x%llx, where no code is (", static_cast<unsigned long long>(rip));
    } else {
      text.Add("outside the image at rip 0x%llx (", static_cast<unsigned long long>(rip));
    }
    DescribeAddress(text, rip);
    text.Add("), fault address 0x%llx", static_cast<unsigned long long>(address));
    const std::uint64_t caller = NearestGuestAddressOnStack(static_cast<std::uint64_t>(g[REG_RSP]));
    if (caller != 0) {
      text.Add(", nearest image address on the stack ");
      DescribeAddress(text, caller);
    }
  }
  AddLastCall(text);
  Die(text);
}

// Seconds of processor time a thread's clock shows; 0 if it cannot be read.
double ClockSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void ReportWatchdog(const greg_t* g, const char* limit) {
  BeginReport();
  Watchdog& dog = gTrap->watchdog;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - dog.wallStart).count();
  const double cpu = dog.haveCpuClock ? ClockSeconds(dog.cpuClock) - dog.cpuStart : wall;
  const double virtualSeconds = static_cast<double>(gTrap->machine->Now() - dog.virtualStart) / 1e12;
  const double awaySeconds =
      static_cast<double>(gTrap->machine->InterruptionTimeTaken() - dog.awayAtStart) / 1e12;
  ReportText text;
  text.Add("vantrel-emu: %s did not return within %s (%.6f s of virtual time, %.3f s of processor time, "
           "%.3f s of wall time); stopped ",
           dog.what, limit, virtualSeconds, cpu, wall);
  if (awaySeconds > 0) text.Add("(%.6f s of it in interruption windows, not counted) ", awaySeconds);
  const std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);
  if (const Region* region = GuestRegion(rip)) {
    AddInstruction(text, g, *region);
  } else {
    text.Add("at rip 0x%llx (", static_cast<unsigned long long>(rip));
    DescribeAddress(text, rip);
    text.Add(")");
  }
  AddLastCall(text);
  Die(text);
}

// The emulation of one instruction left the machine past the watchdog's virtual deadline.
void CheckVirtualDeadline(const greg_t* g) {
  const Watchdog& dog = gTrap->watchdog;
  // Time the processor spent away in interruption windows is not the image's: a platform's
  // long windows during the entry do not make it a hang.
  if (dog.armed && gTrap->machine->Now() - (gTrap->machine->InterruptionTimeTaken() - dog.awayAtStart) >
                       dog.virtualDeadline) {
    ReportWatchdog(g, "its virtual-time limit");
  }
}

void Forward(int sig, siginfo_t* info, void* context) {
  // A host fault is the host's to report, usually on its way down; a sanitizer's report
  // starts a symbolizer process, which inherits the faulting rdtsc and would die of it.
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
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
    if (previous.sa_handler == SIG_IGN) {
      return;
    }
  }
  // The default action: restore it and let the instruction fault again; a signal that no
  // instruction raised is raised again.
  signal(sig, SIG_DFL);
  if (sig == SIGABRT || sig == SIGALRM) raise(sig);
}

bool EmulateHostTsc(greg_t* g) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(g[REG_RIP]);
  if (code[0] == 0x0F && code[1] == 0x31) {
    std::uint64_t tsc = RealTsc(nullptr, false);
    WriteRegister(g, 0, false, 4, tsc & 0xFFFFFFFFULL);
    WriteRegister(g, 2, false, 4, tsc >> 32);
    gTrap->counts.hostTscReads++;
    g[REG_RIP] += 2;
    return true;
  }
  if (code[0] == 0x0F && code[1] == 0x01 && code[2] == 0xF9) {
    std::uint32_t aux = 0;
    std::uint64_t tsc = RealTsc(&aux, true);
    WriteRegister(g, 0, false, 4, tsc & 0xFFFFFFFFULL);
    WriteRegister(g, 2, false, 4, tsc >> 32);
    WriteRegister(g, 1, false, 4, aux);
    gTrap->counts.hostTscReads++;
    g[REG_RIP] += 3;
    return true;
  }
  return false;
}

// What the handler just emulated at `code` (its bytes before emulation): the hook's view.
CpuTrap::TrappedInstruction Describe(const std::uint8_t* code, std::size_t available, const greg_t* g,
                                     bool privileged, std::uint64_t address, const Region& region, std::uint64_t rip) {
  using Kind = CpuTrap::TrappedInstruction::Kind;
  CpuTrap::TrappedInstruction insn{Kind::kMmio, gTrap->instructionsEmulated, address, rip - region.begin};
  if (!privileged) return insn;
  std::size_t i = 0;
  while (i < available && (code[i] == 0x66 || (code[i] & 0xF0) == 0x40)) ++i;
  const std::uint8_t opcode = i < available ? code[i] : 0;
  const bool immediate = opcode < 0xE8;
  const std::uint64_t port = immediate && i + 1 < available ? code[i + 1] : static_cast<std::uint16_t>(g[REG_RDX]);
  insn.operand = 0;
  switch (opcode) {
    case 0xE4: case 0xE5: case 0xEC: case 0xED: insn.kind = Kind::kIn; insn.operand = port; break;
    case 0xE6: case 0xE7: case 0xEE: case 0xEF: insn.kind = Kind::kOut; insn.operand = port; break;
    case 0xFA: insn.kind = Kind::kCli; break;
    case 0xFB: insn.kind = Kind::kSti; break;
    case kHlt: insn.kind = Kind::kPushf; break;
    default: insn.kind = Kind::kRdtsc; break;
  }
  return insn;
}

}  // namespace
}  // namespace vemu

// The boundary after an emulated instruction, in normal context: the handler made the guest
// "call" here, its next instruction's address pushed as the return address. Everything the
// interrupted code may hold is kept: the flags, the registers System V lets a callee change,
// and the x87/SSE state (Microsoft x64 callers of the image keep XMM6-15 across the call).
extern "C" void VemuTrapDeliverInterrupts();
extern "C" void VemuTrapInterruptTrampoline();
asm(R"(
  .text
  .p2align 4
  .type VemuTrapInterruptTrampoline, @function
VemuTrapInterruptTrampoline:
  .cfi_startproc
  pushfq
  .cfi_adjust_cfa_offset 8
  pushq %rax
  .cfi_adjust_cfa_offset 8
  pushq %rcx
  .cfi_adjust_cfa_offset 8
  pushq %rdx
  .cfi_adjust_cfa_offset 8
  pushq %rsi
  .cfi_adjust_cfa_offset 8
  pushq %rdi
  .cfi_adjust_cfa_offset 8
  pushq %r8
  .cfi_adjust_cfa_offset 8
  pushq %r9
  .cfi_adjust_cfa_offset 8
  pushq %r10
  .cfi_adjust_cfa_offset 8
  pushq %r11
  .cfi_adjust_cfa_offset 8
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbp, -96
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  subq $512, %rsp
  andq $-64, %rsp
  fxsave64 (%rsp)
  cld
  call VemuTrapDeliverInterrupts
  fxrstor64 (%rsp)
  movq %rbp, %rsp
  .cfi_def_cfa_register %rsp
  popq %rbp
  .cfi_adjust_cfa_offset -8
  popq %r11
  .cfi_adjust_cfa_offset -8
  popq %r10
  .cfi_adjust_cfa_offset -8
  popq %r9
  .cfi_adjust_cfa_offset -8
  popq %r8
  .cfi_adjust_cfa_offset -8
  popq %rdi
  .cfi_adjust_cfa_offset -8
  popq %rsi
  .cfi_adjust_cfa_offset -8
  popq %rdx
  .cfi_adjust_cfa_offset -8
  popq %rcx
  .cfi_adjust_cfa_offset -8
  popq %rax
  .cfi_adjust_cfa_offset -8
  popfq
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size VemuTrapInterruptTrampoline, .-VemuTrapInterruptTrampoline
)");

extern "C" void VemuTrapDeliverInterrupts() {
  if (vemu::gTrap != nullptr) vemu::gTrap->machine->Spend(0);
}

namespace vemu {
namespace {

// Asks the hook about an instruction just emulated; on its word, returns through the
// trampoline so due interrupts are taken at this boundary.
void AfterEmulated(greg_t* g, const CpuTrap::TrappedInstruction& insn) {
  ++gTrap->instructionsEmulated;
  const CpuTrap::InstructionHook hook = gInstructionHook;
  if (hook == nullptr || !hook(gInstructionHookContext, insn)) return;
  // The image is built without a red zone: nothing lives below its stack pointer.
  g[REG_RSP] -= 8;
  *reinterpret_cast<std::uint64_t*>(g[REG_RSP]) = static_cast<std::uint64_t>(g[REG_RIP]);
  g[REG_RIP] = reinterpret_cast<greg_t>(&VemuTrapInterruptTrampoline);
}

void Handler(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  std::uint64_t rip = static_cast<std::uint64_t>(g[REG_RIP]);

  if (sig == SIGALRM) {
    // The watchdog thread's kick: the call it guards is still running.
    if (gTrap->watchdog.armed && info->si_code == SI_TKILL && info->si_pid == getpid()) {
      ReportWatchdog(g, "its processor-time limit");
    }
    Forward(sig, info, context);
    return;
  }

  if (sig == SIGTRAP) {
    // int3 leaves RIP behind the breakpoint byte.
    const Region* region = GuestRegion(rip - 1);
    if (region && info->si_code == SI_KERNEL && *reinterpret_cast<const std::uint8_t*>(rip - 1) == 0xCC) {
      DeliveryBlocked blocked;
      gTrap->machine->Breakpoint();
      gTrap->counts.breakpoints++;
      CheckVirtualDeadline(g);
      return;
    }
    // Any other trap in guest code (the trap flag its own popfq set, int1, int 3 in its
    // two-byte form) is a crash of the image; RIP may already stand past its last byte.
    const Region* guest = GuestRegion(rip);
    if (guest == nullptr) guest = region;
    if (guest != nullptr) ReportCrash(sig, info, g, guest);
    if (gTrap->claimAll) ReportCrash(sig, info, g, nullptr);
    Forward(sig, info, context);
    return;
  }

  const Region* region = sig == SIGABRT ? nullptr : GuestRegion(rip);
  if (region) {
    if (sig == SIGSEGV) {
      const auto* code = reinterpret_cast<const std::uint8_t*>(rip);
      std::size_t available = GuestBytes(*region, rip);
      std::uint64_t address = reinterpret_cast<std::uint64_t>(info->si_addr);
      ImageSource source(*region, rip);
      bool emulated = false;
      const bool privileged = info->si_code == SI_KERNEL;
      const CpuTrap::TrappedInstruction insn = Describe(code, available, g, privileged, address, *region, rip);
      if (privileged) {
        emulated = EmulatePrivileged(g, code, available);
      } else if (address >= gTrap->ecamBase && address - gTrap->ecamBase < kEcamWindowSize) {
        emulated = EmulateMmio(g, code, available, address);
      } else if (info->si_code == SEGV_MAPERR) {
        // An address that nothing maps in this process (the first 64 KiB and the rest of the
        // legacy megabyte, a hole below 4 GiB, anything above it) is a physical access that
        // the machine's memory map answers, as it does for the host-linked driver: a platform
        // fault with this instruction as its source, not a crash. A fault on a mapped page (a
        // protection violation) stays a crash.
        emulated = EmulateMmio(g, code, available, address);
      }
      if (emulated) {
        CheckVirtualDeadline(g);
        AfterEmulated(g, insn);
        return;
      }
    }
    ReportCrash(sig, info, g, region);
  }

  // Host code: only its rdtsc/rdtscp is ours to answer, unless the image owns every fault.
  if (sig == SIGSEGV && info->si_code == SI_KERNEL && GuestRegion(rip) == nullptr) {
    if (EmulateHostTsc(g)) return;
  }
  if (gTrap->claimAll) {
    ReportCrash(sig, info, g, nullptr);  // a second fault while dying ends the process at once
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
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], &action, &state->previous[i]);
  }
  int tsc = 0;
  prctl(PR_GET_TSC, &tsc, 0, 0, 0);
  state->tscWasFaulting = tsc == PR_TSC_SIGSEGV;
  prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
}

CpuTrap::~CpuTrap() {
  DisarmWatchdog();
  TrapState* state = gTrap;
  if (!state->tscWasFaulting) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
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

void CpuTrap::AddRflagsRead(std::uint64_t address) {
  if (gTrap->rflagsReadCount == kMaxRflagsReads) {
    std::fprintf(stderr, "vantrel-emu: more than %zu RFLAGS read sites\n", kMaxRflagsReads);
    std::abort();
  }
  gTrap->rflagsReads[gTrap->rflagsReadCount++] = address;
}

void CpuTrap::ClaimAllFaults(bool claim) { gTrap->claimAll = claim; }

void CpuTrap::SetLastCall(LastCallFunction function, void* context) {
  gTrap->lastCall = function;
  gTrap->lastCallContext = context;
}

void CpuTrap::SetLastWords(std::function<void(const std::string& report)> lastWords) {
  LastWords() = std::move(lastWords);
}

void CpuTrap::ArmWatchdog(std::uint64_t virtualLimit, std::chrono::milliseconds cpuLimit, const char* what) {
  DisarmWatchdog();
  Watchdog& dog = gTrap->watchdog;
  std::snprintf(dog.what, sizeof dog.what, "%s", what);
  dog.virtualStart = machine_.Now();
  dog.virtualDeadline = dog.virtualStart + virtualLimit;
  dog.awayAtStart = machine_.InterruptionTimeTaken();
  dog.wallStart = std::chrono::steady_clock::now();
  dog.cpuLimit = cpuLimit;
  dog.target = pthread_self();
  dog.haveCpuClock = pthread_getcpuclockid(dog.target, &dog.cpuClock) == 0;
  dog.cpuStart = dog.haveCpuClock ? ClockSeconds(dog.cpuClock) : 0;
  dog.done = false;
  dog.armed = true;
  // Under a debugger time means nothing: someone is looking at the image.
  if (Traced()) return;
  dog.thread = std::thread([&dog] {
    std::unique_lock<std::mutex> lock(dog.mutex);
    const double limit = std::chrono::duration<double>(dog.cpuLimit).count();
    // A thread that stops using the processor without returning (blocked) still ends, at
    // kWallBackstop times the limit of wall time.
    const auto backstop = dog.wallStart + kWallBackstop * dog.cpuLimit;
    const auto poll = std::min<std::chrono::milliseconds>(dog.cpuLimit, std::chrono::milliseconds(20));
    for (;;) {
      if (dog.wake.wait_for(lock, poll, [&dog] { return dog.done; })) return;
      const auto now = std::chrono::steady_clock::now();
      const double used = dog.haveCpuClock ? ClockSeconds(dog.cpuClock) - dog.cpuStart
                                           : std::chrono::duration<double>(now - dog.wallStart).count();
      if (used >= limit || now >= backstop) break;
    }
    // Still running: stop it where it is, so the report can say where (unless a report is
    // already being made: then the process ends by itself, after its last words).
    if (!gDying) pthread_kill(dog.target, SIGALRM);
    const auto grace = std::chrono::seconds(kLastWordsSeconds + 2);
    if (dog.wake.wait_for(lock, grace, [&dog] { return dog.done; })) return;
    static const char kStuck[] = "vantrel-emu: the image did not return in time and could not be stopped where it was\n";
    ssize_t ignored = write(STDERR_FILENO, kStuck, sizeof kStuck - 1);
    (void)ignored;
    _exit(kImageCrashExitCode);
  });
}

void CpuTrap::DisarmWatchdog() {
  Watchdog& dog = gTrap->watchdog;
  dog.armed = false;
  if (!dog.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(dog.mutex);
    dog.done = true;
  }
  dog.wake.notify_all();
  dog.thread.join();
}

CpuTrap::Counts CpuTrap::counts() const { return gTrap->counts; }
void CpuTrap::SetInstructionHook(InstructionHook hook, void* context) {
  gInstructionHook = nullptr;  // never a hook with another's context
  gInstructionHookContext = context;
  gInstructionHook = hook;
}

const char* CpuTrap::KindName(TrappedInstruction::Kind kind) {
  switch (kind) {
    case TrappedInstruction::Kind::kIn: return "in";
    case TrappedInstruction::Kind::kOut: return "out";
    case TrappedInstruction::Kind::kCli: return "cli";
    case TrappedInstruction::Kind::kSti: return "sti";
    case TrappedInstruction::Kind::kPushf: return "pushfq";
    case TrappedInstruction::Kind::kRdtsc: return "rdtsc";
    case TrappedInstruction::Kind::kMmio: return "mmio";
  }
  return "?";
}

bool CpuTrap::Emulating() { return gEmulating != 0; }
bool CpuTrap::ecamMapped() const { return gTrap->ecamMapped != 0; }
std::uint64_t CpuTrap::ecamBase() const { return gTrap->ecamBase; }
std::uint64_t CpuTrap::ecamSize() const { return gTrap->ecamMapped; }

}  // namespace vemu
