// The CPU trap on hand-assembled code: every port encoding, rdtsc, cli/sti, int3 and the
// ECAM mov forms reach the machine model; anything else faulting in guest code is reported
// as a crash of the image. The last tests check that the image's own primitives compile
// to the forms the trap decodes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <algorithm>
#include <iterator>
#include <ostream>

#include "Image/CpuTrap.h"
#include "Image/ImageLoader.h"
#include "ImageBytes.h"
#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"

namespace {

using vemu::CpuTrap;
using vemu::Machine;
using vemu::MovInstruction;

using GuestFunction = std::uint64_t (*)(std::uint64_t rdi, std::uint64_t rsi);

// A page of guest code; the trap emulates what faults in it.
class GuestCode {
 public:
  GuestCode(CpuTrap& trap, std::initializer_list<std::uint8_t> bytes) {
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(page_, 0xCC, 4096);
    std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(page_));
    mprotect(page_, 4096, PROT_READ | PROT_EXEC);
    trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page_), 4096, "guest");
  }
  ~GuestCode() { munmap(page_, 4096); }
  std::uint64_t operator()(std::uint64_t rdi = 0, std::uint64_t rsi = 0) const {
    return reinterpret_cast<GuestFunction>(page_)(rdi, rsi);
  }
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(page_); }

 private:
  void* page_;
};

// A machine whose ECAM window this process can map: the default one, or under
// AddressSanitizer (whose shadow holds 0x80000000) the moved one.
vemu::MachineConfig FreeEcamConfig() {
  vemu::MachineConfig config;
  if (std::uint64_t base = imagerun::EcamBase()) config.ecamBase = base;
  return config;
}

class Trap : public ::testing::Test {
 protected:
  Machine machine{FreeEcamConfig()};
  CpuTrap trap{machine};
  void SetUp() override {
    machine.SetPortLogging(true);
    machine.SetMmioLogging(true);
  }
};

struct PortCase {
  const char* name;
  std::vector<std::uint8_t> instruction;
  bool write;
  unsigned width;
  int immediatePort;  // -1: the port is in DX
};

const PortCase kPortCases[] = {
    {"InAlImm8", {0xE4, 0x71}, false, 1, 0x71},
    {"InAxImm8", {0x66, 0xE5, 0x72}, false, 2, 0x72},
    {"InEaxImm8", {0xE5, 0x74}, false, 4, 0x74},
    {"InAlDx", {0xEC}, false, 1, -1},
    {"InAxDx", {0x66, 0xED}, false, 2, -1},
    {"InEaxDx", {0xED}, false, 4, -1},
    {"OutImm8Al", {0xE6, 0x80}, true, 1, 0x80},
    {"OutImm8Ax", {0x66, 0xE7, 0x82}, true, 2, 0x82},
    {"OutImm8Eax", {0xE7, 0x84}, true, 4, 0x84},
    {"OutDxAl", {0xEE}, true, 1, -1},
    {"OutDxAx", {0x66, 0xEF}, true, 2, -1},
    {"OutDxEax", {0xEF}, true, 4, -1},
    {"InEaxDxWithRex", {0x48, 0xED}, false, 4, -1},  // REX is ignored by in/out
};

class TrapPorts : public Trap, public ::testing::WithParamInterface<PortCase> {};

TEST_P(TrapPorts, ReachTheMachineWithPortWidthAndValue) {
  const PortCase& c = GetParam();
  std::vector<std::uint8_t> code = {0x48, 0x89, 0xF8, 0x48, 0x89, 0xF2};  // mov rax,rdi; mov rdx,rsi
  code.insert(code.end(), c.instruction.begin(), c.instruction.end());
  code.push_back(0xC3);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  mprotect(page, 4096, PROT_READ | PROT_EXEC);
  trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");

  const std::uint64_t rax = 0xA5A5A5A5'12345678ULL;
  const std::uint16_t dxPort = 0x0CFC & 0xFFF0;  // 0xCF0: an unclaimed port, so the read is the bus default
  std::uint64_t result = reinterpret_cast<GuestFunction>(page)(rax, 0xFFFF0000u | dxPort);
  munmap(page, 4096);

  ASSERT_EQ(machine.PortLog().size(), 1u);
  const auto& access = machine.PortLog()[0];
  EXPECT_EQ(access.port, c.immediatePort >= 0 ? c.immediatePort : dxPort);
  EXPECT_EQ(access.width, c.width);
  EXPECT_EQ(access.write, c.write);
  std::uint64_t mask = c.width == 4 ? 0xFFFFFFFFULL : (1ULL << (8 * c.width)) - 1;
  if (c.write) {
    EXPECT_EQ(access.value, rax & mask);
    EXPECT_EQ(result, rax);  // out leaves RAX alone
  } else if (c.width == 4) {
    EXPECT_EQ(result, access.value);  // a 32-bit result clears RAX's upper half
  } else {
    EXPECT_EQ(result, (rax & ~mask) | access.value);  // 8 and 16 bits merge into AL/AX
  }
  auto counts = trap.counts();
  EXPECT_EQ(c.write ? counts.portWrites : counts.portReads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Encodings, TrapPorts, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trap, PortReadsSeeTheDevice) {
  // Program the 8254's channel 0 and latch it back: values come from the device model.
  GuestCode code(trap, {0xB0, 0x36, 0xE6, 0x43,   // mov al,0x36; out 0x43,al
                        0xB0, 0xA9, 0xE6, 0x40,   // mov al,0xA9; out 0x40,al
                        0xB0, 0x04, 0xE6, 0x40,   // mov al,0x04; out 0x40,al
                        0xB0, 0x00, 0xE6, 0x43,   // latch channel 0
                        0x31, 0xC0, 0xE4, 0x40,   // xor eax,eax; in al,0x40
                        0x86, 0xC4, 0xE4, 0x40,   // xchg al,ah; in al,0x40
                        0x86, 0xC4, 0xC3});       // xchg al,ah; ret -> count in AX
  std::uint64_t count = code() & 0xFFFF;
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, 0x04A9u);
  EXPECT_EQ(trap.counts().portWrites, 4u);
  EXPECT_EQ(trap.counts().portReads, 2u);
}

TEST_F(Trap, RdtscReadsTheVirtualCounter) {
  // rdtsc; shl rdx,32; or rax,rdx; ret
  GuestCode code(trap, {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3});
  machine.Spend(1'000'000'000);  // 1 ms: 3,000,000 ticks at 3 GHz
  std::uint64_t before = machine.ReadTsc();
  std::uint64_t value = code();
  std::uint64_t after = machine.ReadTsc();
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
  EXPECT_GE(value, 3'000'000u);
  EXPECT_LT(value, 1ULL << 40);  // virtual, not the host's counter
  EXPECT_EQ(trap.counts().tscReads, 1u);
}

TEST_F(Trap, HostCodeStillReadsTheRealCounter) {
  std::uint64_t first = __builtin_ia32_rdtsc();
  auto clock = std::chrono::steady_clock::now();
  std::uint64_t second = __builtin_ia32_rdtsc();
  EXPECT_GT(second, first);
  EXPECT_GT(clock.time_since_epoch().count(), 0);
  EXPECT_GE(trap.counts().hostTscReads, 2u);
  EXPECT_EQ(trap.counts().tscReads, 0u);
  int mode = 0;
  prctl(PR_GET_TSC, &mode, 0, 0, 0);
  EXPECT_EQ(mode, PR_TSC_SIGSEGV);
}

TEST(TrapLifetime, RestoresTheCounterAndTheWindow) {
  Machine machine(FreeEcamConfig());
  {
    CpuTrap trap(machine);
    EXPECT_TRUE(trap.ecamMapped());
    EXPECT_EQ(trap.ecamBase(), machine.config().ecamBase);
    EXPECT_DEATH(CpuTrap second(machine), "already armed");
  }
  int mode = 0;
  prctl(PR_GET_TSC, &mode, 0, 0, 0);
  EXPECT_EQ(mode, PR_TSC_ENABLE);
  // The window is free again: a second trap maps it anew.
  CpuTrap again(machine);
  EXPECT_TRUE(again.ecamMapped());
}

TEST_F(Trap, CliStiDriveTheMachinesInterruptFlag) {
  GuestCode cli(trap, {0xFA, 0xC3});
  GuestCode sti(trap, {0xFB, 0xC3});
  sti();
  EXPECT_TRUE(machine.InterruptsEnabled());
  cli();
  EXPECT_FALSE(machine.InterruptsEnabled());
  sti();
  EXPECT_TRUE(machine.InterruptsEnabled());
  EXPECT_EQ(trap.counts().interruptFlagChanges, 3u);
}

TEST_F(Trap, InterruptsDueDuringEmulationWaitForNormalContext) {
  // IRQ0 unmasked at vector 0x68; the sink plays the CPU Arch dispatch.
  machine.pic().SetVectorBases(0x68, 0x70);
  machine.pic().SetMask(0xFFFE);
  int delivered = 0;
  int insideHandler = 0;
  machine.SetInterruptSink([&](std::uint8_t vector) {
    EXPECT_EQ(vector, 0x68);
    insideHandler += CpuTrap::Emulating() ? 1 : 0;
    ++delivered;
    machine.pic().EndOfInterrupt(0);
  });
  // Program channel 0 for a ~10 us period, enable interrupts, then 100 port reads (1 us each).
  std::vector<std::uint8_t> code = {0xB0, 0x36, 0xE6, 0x43, 0xB0, 0x0C, 0xE6, 0x40, 0x31, 0xC0, 0xE6, 0x40, 0xFB};
  for (int i = 0; i < 100; ++i) code.insert(code.end(), {0xE4, 0x61});
  code.push_back(0xC3);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  mprotect(page, 4096, PROT_READ | PROT_EXEC);
  trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");
  reinterpret_cast<GuestFunction>(page)(0, 0);
  munmap(page, 4096);
  EXPECT_EQ(delivered, 0);  // the guest made no service call: nothing was entered yet
  EXPECT_FALSE(CpuTrap::Emulating());
  machine.Spend(1);  // the next step in normal context delivers what is due
  EXPECT_GE(delivered, 1);
  EXPECT_EQ(insideHandler, 0);
}

// The instruction hook: an interrupt raised at an emulated instruction is taken at the
// boundary right after it, in normal context, with the guest's registers as they were; with
// the interrupt flag clear it waits.
struct HookedTrap : Trap {
  struct Seen {
    Machine* machine = nullptr;
    std::uint64_t injectAt = 0;
    std::vector<CpuTrap::TrappedInstruction> instructions;
  } seen;
  static bool Hook(void* context, const CpuTrap::TrappedInstruction& insn) {
    auto& s = *static_cast<Seen*>(context);
    s.instructions.push_back(insn);
    if (insn.index != s.injectAt) return false;
    s.machine->pic().PulseIrq(0);
    return true;
  }
  int delivered = 0;
  std::size_t portsAtDelivery = 0;
  void SetUp() override {
    Trap::SetUp();
    machine.pic().SetVectorBases(0x68, 0x70);
    machine.pic().SetMask(0xFFFE);
    machine.SetInterruptSink([this](std::uint8_t vector) {
      EXPECT_FALSE(CpuTrap::Emulating());
      ++delivered;
      portsAtDelivery = machine.PortLog().size();
      machine.pic().EndOfInterrupt(0);
    });
    seen.machine = &machine;
    CpuTrap::SetInstructionHook(&HookedTrap::Hook, &seen);
  }
  void TearDown() override { CpuTrap::SetInstructionHook(nullptr, nullptr); }
};

TEST_F(HookedTrap, InterruptRaisedAtAnInstructionIsTakenRightAfterIt) {
  // sti; mov rax, rdi; out 0x80, al (x3); add rax, rsi; ret -- rax and rsi live across the
  // interrupt taken after the second out.
  GuestCode code(trap, {0xFB, 0x48, 0x89, 0xF8, 0xE6, 0x80, 0xE6, 0x80, 0xE6, 0x80, 0x48, 0x01, 0xF0, 0xC3});
  seen.injectAt = 2;
  const std::uint64_t result = code(0x1111222233334444ULL, 0x0101010101010101ULL);
  EXPECT_EQ(result, 0x1111222233334444ULL + 0x0101010101010101ULL);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(portsAtDelivery, 2u);  // after the second out, before the third
  ASSERT_EQ(seen.instructions.size(), 4u);
  EXPECT_EQ(seen.instructions[0].kind, CpuTrap::TrappedInstruction::Kind::kSti);
  EXPECT_EQ(seen.instructions[2].kind, CpuTrap::TrappedInstruction::Kind::kOut);
  EXPECT_EQ(seen.instructions[2].operand, 0x80u);
  EXPECT_EQ(seen.instructions[2].offset, 6u);
}

TEST_F(HookedTrap, WithTheInterruptFlagClearTheInterruptWaits) {
  GuestCode code(trap, {0xFA, 0xE6, 0x80, 0xE6, 0x80, 0xC3});  // cli; out 0x80, al (x2); ret
  seen.injectAt = 1;
  code();
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(machine.pic().IrqRequested(0));
  machine.EnableInterrupts();
  machine.Spend(0);
  EXPECT_EQ(delivered, 1);
}

TEST_F(Trap, Int3IsAMachineBreakpoint) {
  int hooked = 0;
  machine.SetBreakpointHook([&] { ++hooked; });
  GuestCode code(trap, {0xCC, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});  // int3; mov eax,42; ret
  EXPECT_EQ(code(), 42u);
  EXPECT_EQ(machine.BreakpointCount(), 1u);
  EXPECT_EQ(hooked, 1);
}

struct MmioCase {
  const char* name;
  std::vector<std::uint8_t> instruction;  // address in RDI, data in RSI (stores)
  bool write;
  unsigned width;
  std::uint64_t offset;  // from RDI
};

const MmioCase kMmioCases[] = {
    {"Load8", {0x8A, 0x07}, false, 1, 0},
    {"Load16", {0x66, 0x8B, 0x07}, false, 2, 0},
    {"Load32", {0x8B, 0x07}, false, 4, 0},
    {"Load64", {0x48, 0x8B, 0x07}, false, 8, 0},
    {"LoadZx8", {0x0F, 0xB6, 0x07}, false, 1, 0},
    {"LoadZx16", {0x0F, 0xB7, 0x07}, false, 2, 0},
    {"Load32Disp8", {0x8B, 0x47, 0x40}, false, 4, 0x40},
    {"Load32Disp32", {0x8B, 0x87, 0x00, 0x01, 0x00, 0x00}, false, 4, 0x100},
    {"Load32Sib", {0x8B, 0x04, 0x0F}, false, 4, 0},  // mov eax,[rdi+rcx]; rcx = 0
    {"Load32IntoR9", {0x44, 0x8B, 0x0F, 0x4C, 0x89, 0xC8}, false, 4, 0},  // mov r9d,[rdi]; mov rax,r9
    {"Store8", {0x40, 0x88, 0x37}, true, 1, 0},
    {"Store16", {0x66, 0x89, 0x37}, true, 2, 0},
    {"Store32", {0x89, 0x37}, true, 4, 0},
    {"Store64", {0x48, 0x89, 0x37}, true, 8, 0},
    {"Store32Disp8", {0x89, 0x77, 0x08}, true, 4, 8},
};

class TrapMmio : public Trap, public ::testing::WithParamInterface<MmioCase> {};

TEST_P(TrapMmio, EcamWindowAccessesReachTheMachine) {
  ASSERT_TRUE(trap.ecamMapped());
  const MmioCase& c = GetParam();
  // xor ecx,ecx; mov rax,0x5A5A5A5A5A5A5A5A; <instruction>; ret
  std::vector<std::uint8_t> code = {0x31, 0xC9, 0x48, 0xB8, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  code.insert(code.end(), c.instruction.begin(), c.instruction.end());
  code.push_back(0xC3);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memcpy(page, code.data(), code.size());
  mprotect(page, 4096, PROT_READ | PROT_EXEC);
  trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");

  const std::uint64_t address = machine.config().ecamBase + 0xFA000;  // bus 0, device 31, function 2
  const std::uint64_t data = 0x1122334455667788ULL;
  std::uint64_t result = reinterpret_cast<GuestFunction>(page)(address, data);
  munmap(page, 4096);

  ASSERT_EQ(machine.MmioLog().size(), 1u);
  const auto& access = machine.MmioLog()[0];
  EXPECT_EQ(access.address, address + c.offset);
  EXPECT_EQ(access.width, c.width);
  EXPECT_EQ(access.write, c.write);
  std::uint64_t mask = c.width == 8 ? ~0ULL : (1ULL << (8 * c.width)) - 1;
  if (c.write) {
    EXPECT_EQ(access.value, data & mask);
  } else if (c.instruction[0] == 0x0F || c.width >= 4) {
    EXPECT_EQ(result, access.value);  // zero-extending loads and 32/64-bit loads replace RAX
  } else {
    EXPECT_EQ(result, (0x5A5A5A5A5A5A5A5AULL & ~mask) | access.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, TrapMmio, ::testing::ValuesIn(kMmioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trap, EcamStoreThenLoadRoundTripsThroughConfigSpace) {
  ASSERT_TRUE(trap.ecamMapped());
  // mov [rdi+0x40],si; movzx eax,word [rdi+0x40]; ret  -- the PM base register
  GuestCode code(trap, {0x66, 0x89, 0x77, 0x40, 0x0F, 0xB7, 0x47, 0x40, 0xC3});
  const std::uint64_t pmc = machine.config().ecamBase + 0xFA000;
  std::uint64_t value = code(pmc, 0x1801);
  ASSERT_EQ(machine.MmioLog().size(), 2u);
  EXPECT_EQ(value, machine.MmioLog()[1].value);
  EXPECT_EQ(machine.MmioRead(pmc + 0x40, 2), value);
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool ok;
  unsigned length;
  unsigned width;
  unsigned reg;
  bool highByte;
};

const DecodeCase kDecodeCases[] = {
    {"MovzxByte", {0x0F, 0xB6, 0x01}, true, 3, 1, 0, false},
    {"MovzxWord", {0x0F, 0xB7, 0x01}, true, 3, 2, 0, false},
    {"Load32", {0x8B, 0x01}, true, 2, 4, 0, false},
    {"Load64", {0x48, 0x8B, 0x01}, true, 3, 8, 0, false},
    {"StoreDl", {0x88, 0x11}, true, 2, 1, 2, false},
    {"StoreDh", {0x88, 0x31}, true, 2, 1, 2, true},
    {"StoreSil", {0x40, 0x88, 0x31}, true, 3, 1, 6, false},
    {"StoreDx", {0x66, 0x89, 0x11}, true, 3, 2, 2, false},
    {"StoreR10", {0x4C, 0x89, 0x11}, true, 3, 8, 10, false},
    {"SibDisp32NoBase", {0x8B, 0x04, 0x25, 0x00, 0x00, 0x0A, 0x80}, true, 7, 4, 0, false},
    {"RipRelative", {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, true, 6, 4, 0, false},
    {"SibDisp8", {0x8B, 0x44, 0x24, 0x08}, true, 4, 4, 0, false},
    {"ImmByte", {0xC6, 0x01, 0x5A}, true, 3, 1, 0, false},
    {"ImmWord", {0x66, 0xC7, 0x01, 0x34, 0x12}, true, 5, 2, 0, false},
    {"ImmQword", {0x48, 0xC7, 0x41, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}, true, 8, 8, 0, false},
    {"SegmentPrefix", {0x65, 0x8B, 0x01}, true, 3, 4, 0, false},
    {"RegisterForm", {0x8B, 0xC1}, false, 0, 0, 0, false},
    {"Truncated", {0x8B, 0x84}, false, 0, 0, 0, false},
    {"TruncatedImmediate", {0xC7, 0x01, 0x00, 0x00}, false, 0, 0, 0, false},
    {"NotAMov", {0x01, 0x01}, false, 0, 0, 0, false},
    {"ImmWithNonZeroReg", {0xC7, 0x09, 0, 0, 0, 0}, false, 0, 0, 0, false},
    {"Empty", {}, false, 0, 0, 0, false},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, LengthWidthAndRegister) {
  const DecodeCase& c = GetParam();
  MovInstruction mov;
  ASSERT_EQ(vemu::DecodeMov(c.bytes.data(), c.bytes.size(), &mov), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(mov.length, c.length);
  EXPECT_EQ(mov.memoryWidth, c.width);
  EXPECT_EQ(mov.reg, c.reg);
  EXPECT_EQ(mov.highByte, c.highByte);
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeImmediate, Imm32SignExtendsIntoAQwordStore) {
  MovInstruction mov;
  const std::uint8_t bytes[] = {0x48, 0xC7, 0x01, 0xFE, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(vemu::DecodeMov(bytes, sizeof bytes, &mov));
  EXPECT_EQ(mov.immediate, 0xFFFFFFFFFFFFFFFEULL);
}

// Faults the trap does not emulate end the process with the crash report. (A load from an
// unmapped address, even 0, is emulated: the memory map makes it a platform fault.)
struct CrashCase {
  const char* name;
  std::vector<std::uint8_t> code;
  const char* pattern;
};

const CrashCase kCrashCases[] = {
    {"Ud2", {0x90, 0x0F, 0x0B, 0xC3}, "signal 4 .* in guest at offset 0x1 .*instruction bytes: 0f 0b c3"},
    {"Hlt", {0xF4, 0xC3}, "signal 11 .*offset 0x0 .*instruction bytes: f4 c3"},
    {"InsString", {0x6C, 0xC3}, "instruction bytes: 6c c3"},
    {"EcamByRepMovs", {0x48, 0x89, 0xFE, 0xB9, 0x04, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x3C, 0x24, 0xF3, 0xA4, 0xC3},
     "offset 0xc .*instruction bytes: f3 a4"},
    // xor ecx,ecx; mov eax,1; xor edx,edx; div ecx
    {"DivideByZero", {0x31, 0xC9, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xD2, 0xF7, 0xF1, 0xC3},
     "signal 8 .*in guest at offset 0x9 .*instruction bytes: f7 f1 c3 .*; last firmware call: none"},
    // A hlt that is not a listed RFLAGS read.
    {"UnlistedHlt", {0x90, 0xF4, 0xC3}, "signal 11 .*offset 0x1 .*instruction bytes: f4 c3"},
    // Traps that are no one-byte int3: the machine's breakpoint is 0xCC alone.
    // pushfq; or qword [rsp],0x100; popfq; nop; ret -- the trap flag set by the image's own popfq
    {"TrapFlagFromPopfq", {0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90, 0xC3},
     "signal 5 .*in guest at offset 0x"},
    {"Int3Imm8", {0xCD, 0x03, 0xC3}, "signal 5 .*in guest at offset 0x2 .*instruction bytes: c3"},
    {"Int1", {0xF1, 0xC3}, "signal 5 .*in guest at offset 0x1 .*instruction bytes: c3"},
};

class TrapCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TrapCrash, IsReportedWithOffsetAndBytesAndExitsNonZero) {
  const CrashCase& c = GetParam();
  EXPECT_EXIT(
      {
        Machine machine(FreeEcamConfig());
        CpuTrap trap(machine);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memcpy(page, c.code.data(), c.code.size());
        mprotect(page, 4096, PROT_READ | PROT_EXEC);
        trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");
        reinterpret_cast<GuestFunction>(page)(machine.config().ecamBase + 0xFA000, 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, TrapCrash, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the image owns every fault (an image session is loaded), what goes wrong outside it
// is reported the same way: where, the nearest image address on the stack, the last
// firmware call; exit status kImageCrashExitCode, never the bare signal.
const char* PretendLastCall(void*) { return "gBS->LocateProtocol"; }

__attribute__((noinline)) void HostStoreToNowhere() { *reinterpret_cast<volatile int*>(0x8) = 1; }
__attribute__((noinline)) void HostAbort() { std::abort(); }
__attribute__((noinline)) void HostDebugTrap() { __builtin_debugtrap(); }

// push rbx; call rsi; pop rbx; ret -- calls the host function in RSI from guest code.
const std::vector<std::uint8_t> kCallRsi = {0x53, 0xFF, 0xD6, 0x5B, 0xC3};

struct ClaimCase {
  const char* name;
  std::vector<std::uint8_t> code;
  void (*host)();  // passed in RSI
  const char* pattern;
};

const ClaimCase kClaimCases[] = {
    {"HostFaultOnTheImagesBehalf", kCallRsi, HostStoreToNowhere,
     "signal 11 .*outside the image at rip 0x[0-9a-f]+ \\(CpuTrapTest\\+0x[0-9a-f]+.*fault address 0x8, nearest image "
     "address on the stack guest\\+0x3; last firmware call: gBS->LocateProtocol"},
    {"HostAbortOnTheImagesBehalf", kCallRsi, HostAbort,
     "signal 6 .*outside the image .*nearest image address on the stack guest\\+0x3; last firmware call: "
     "gBS->LocateProtocol"},
    {"HostTrapOnTheImagesBehalf", kCallRsi, HostDebugTrap,
     "signal 5 .*outside the image .*nearest image address on the stack guest\\+0x3; last firmware call: "
     "gBS->LocateProtocol"},
    // mov rax,0x100000000000; call rax
    {"JumpOutOfTheImage", {0x48, 0xB8, 0, 0, 0, 0, 0, 0x10, 0, 0, 0xFF, 0xD0, 0xC3}, nullptr,
     "signal 11 .*outside the image: a jump to 0x100000000000, where no code is \\(nothing mapped\\), fault address "
     "0x100000000000, nearest image address on the stack guest\\+0xc; last firmware call: gBS->LocateProtocol"},
};

void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

class TrapClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(TrapClaim, FaultOutsideTheImageIsReportedAsTheImagesCrash) {
  const ClaimCase& c = GetParam();
  EXPECT_EXIT(
      {
        Machine machine(FreeEcamConfig());
        CpuTrap trap(machine);
        trap.ClaimAllFaults(true);
        trap.SetLastCall(PretendLastCall, nullptr);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memcpy(page, c.code.data(), c.code.size());
        mprotect(page, 4096, PROT_READ | PROT_EXEC);
        trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");
        reinterpret_cast<GuestFunction>(page)(0, reinterpret_cast<std::uint64_t>(c.host));
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, TrapClaim, ::testing::ValuesIn(kClaimCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the claim a host fault stays the host's, even when guest code called it.
TEST(TrapClaimOff, HostFaultCalledFromGuestCodeKeepsItsSignal) {
  EXPECT_EXIT(
      {
        Machine machine;
        CpuTrap trap(machine);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memcpy(page, kCallRsi.data(), kCallRsi.size());
        mprotect(page, 4096, PROT_READ | PROT_EXEC);
        trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page), 4096, "guest");
        reinterpret_cast<GuestFunction>(page)(0, reinterpret_cast<std::uint64_t>(&HostStoreToNowhere));
        std::exit(0);
      },
      [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV
                                   : WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                         WEXITSTATUS(status) != vemu::kImageCrashExitCode;
      },
      "");
}

// The report is followed by the tool's last words (a timeline it finishes), then the exit.
TEST(TrapLastWords, RunAfterTheReportBeforeTheExit) {
  const std::string path = ::testing::TempDir() + "/trap-last-words-" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        CpuTrap::SetLastWords([path](const std::string& report) {
          std::ofstream out(path);
          out << "last words after: " << report;
        });
        Machine machine;
        CpuTrap trap(machine);
        GuestCode ud2(trap, {0x0F, 0x0B});
        ud2();
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode), "signal 4");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("last words after: vantrel-emu: the image crashed: signal 4"), std::string::npos) << text;
  std::remove(path.c_str());
}

// A call into the image that never returns is stopped where it spins, by whichever limit
// it reaches first.
TEST(TrapWatchdog, ProcessorTimeStopsASpinThatMakesNoTrap) {
  EXPECT_EXIT(
      {
        Machine machine;
        CpuTrap trap(machine);
        trap.SetLastCall(PretendLastCall, nullptr);
        GuestCode spin(trap, {0x90, 0xEB, 0xFE});  // nop; jmp $
        trap.ArmWatchdog(vemu::kPicosecondsPerSecond, std::chrono::milliseconds(100), "the test's call");
        spin();
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode),
      "the test's call did not return within its processor-time limit \\(0\\.000000 s of virtual time, 0\\.[0-9]+ s of "
      "processor time, [0-9.]+ s of wall time\\); stopped in guest at offset 0x1 .*; last firmware call: "
      "gBS->LocateProtocol");
}

TEST(TrapWatchdog, VirtualTimeStopsASpinOnPortReads) {
  EXPECT_EXIT(
      {
        Machine machine;
        CpuTrap trap(machine);
        GuestCode spin(trap, {0xE4, 0x61, 0xEB, 0xFC});  // in al,0x61; jmp back
        trap.ArmWatchdog(vemu::kPicosecondsPerSecond / 1000, std::chrono::seconds(30), "the test's call");
        spin();
        std::exit(0);
      },
      ::testing::ExitedWithCode(vemu::kImageCrashExitCode),
      "the test's call did not return within its virtual-time limit \\(0\\.0010[0-9]+ s of virtual time.*stopped in "
      "guest at offset 0x2");
}

TEST(TrapWatchdog, DisarmedInTimeLetsTheCallReturn) {
  Machine machine;
  CpuTrap trap(machine);
  GuestCode reads(trap, {0xE4, 0x61, 0xE4, 0x61, 0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});  // two reads; mov eax,42
  trap.ArmWatchdog(vemu::kPicosecondsPerSecond, std::chrono::seconds(30), "the test's call");
  EXPECT_EQ(reads(), 42u);
  trap.DisarmWatchdog();
  machine.Spend(2 * vemu::kPicosecondsPerSecond);
  EXPECT_EQ(reads(), 42u);  // past the old deadline: nothing watches any more
}

// pushfq at a listed site pushes the guest's arithmetic flags with the machine's IF.
TEST_F(Trap, ListedRflagsReadPushesTheMachinesInterruptFlag) {
  // stc; <pushfq made hlt>; pop rax; ret
  GuestCode code(trap, {0xF9, 0xF4, 0x58, 0xC3});
  trap.AddRflagsRead(code.address() + 1);
  machine.DisableInterrupts();
  std::uint64_t off = code();
  machine.EnableInterrupts();
  std::uint64_t on = code();
  EXPECT_EQ(off & 0x200, 0u);
  EXPECT_EQ(on & 0x200, 0x200u);
  EXPECT_EQ(off & 1, 1u);  // CF, set by stc
  EXPECT_EQ(on & 1, 1u);
  EXPECT_EQ(off & 0x30000, 0u);  // RF and VM read as 0
  EXPECT_EQ(trap.counts().rflagsReads, 2u);
}

TEST(TrapHostFaults, AreNotTakenForTheImage) {
  // A fault in host code keeps its ordinary meaning: the process dies of the signal.
  EXPECT_EXIT(
      {
        Machine machine;
        CpuTrap trap(machine);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      [](int status) {
        // Killed by the signal, or (under a sanitizer) exited with its report; never the
        // image's crash report.
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV
                                   : WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                         WEXITSTATUS(status) != vemu::kImageCrashExitCode;
      },
      "");
}

// The image's MMIO primitives compile to the forms the trap decodes: read their code from
// the built image through the link map.
TEST(ImagePrimitives, MmioAccessesUseTheDecodedForms) {
  auto image = imagetest::ReadImageFile();
  REQUIRE_IMAGE_BYTES(image);
  std::string error;
  auto loaded = vemu::LoadImageBytes(image, &error);
  ASSERT_NE(loaded, nullptr) << error;
  struct Expect {
    const char* symbol;
    std::vector<std::uint8_t> access;
    bool write;
    unsigned width;
  };
  const Expect expected[] = {
      {"ArchMmioRead8", {0x0F, 0xB6, 0x01}, false, 1},  {"ArchMmioRead16", {0x0F, 0xB7, 0x01}, false, 2},
      {"ArchMmioRead32", {0x8B, 0x01}, false, 4},       {"ArchMmioRead64", {0x48, 0x8B, 0x01}, false, 8},
      {"ArchMmioWrite8", {0x88, 0x11}, true, 1},        {"ArchMmioWrite16", {0x66, 0x89, 0x11}, true, 2},
      {"ArchMmioWrite32", {0x89, 0x11}, true, 4},       {"ArchMmioWrite64", {0x48, 0x89, 0x11}, true, 8},
  };
  for (auto& e : expected) {
    std::uint32_t rva = imagetest::SymbolRva(e.symbol);
    if (rva == 0) continue;  // dropped by the linker: nothing calls it
    // mfence; <the access>; mfence
    const auto* code = reinterpret_cast<const std::uint8_t*>(loaded->base() + rva);
    std::vector<std::uint8_t> window(code, code + 32);
    std::vector<std::uint8_t> pattern = {0x0F, 0xAE, 0xF0};
    pattern.insert(pattern.end(), e.access.begin(), e.access.end());
    pattern.insert(pattern.end(), {0x0F, 0xAE, 0xF0});
    auto it = std::search(window.begin(), window.end(), pattern.begin(), pattern.end());
    EXPECT_NE(it, window.end()) << e.symbol;
    MovInstruction mov;
    ASSERT_TRUE(vemu::DecodeMov(e.access.data(), e.access.size(), &mov)) << e.symbol;
    EXPECT_EQ(mov.memoryWidth, e.width) << e.symbol;
    EXPECT_EQ(mov.length, e.access.size()) << e.symbol;
  }
}

}  // namespace
