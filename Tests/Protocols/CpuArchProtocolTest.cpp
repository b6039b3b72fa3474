// The CPU Architectural protocol: handler registration rules, dispatch of a delivered
// vector with a saved context, spurious vectors, the interrupt flag, timer 0.
#include <cstring>

#include "Protocols/ProtocolTestSupport.h"
#include "StrictBench.h"

namespace {

using protocoltest::PlatformFixture;

// What Recorder saw on its latest call. It is a namespace-level object because the handler is a
// plain function that gets only the vector and the context. The defaults are ones a delivery has
// to change: -1 is not a valid vector, and interruptsOn starts true so that only a handler that
// ran with interrupts off can clear it.
struct Seen {
  int calls = 0;
  EFI_EXCEPTION_TYPE type = -1;
  // Recorder copies exactly this many bytes, so a context passed to it must be at least this long.
  // The last field read back, SS at 720, ends at byte 728.
  std::uint8_t context[856] = {};
  bool interruptsOn = true;
};
Seen gSeen;

// Copies the context instead of keeping its pointer, so the test can read it after the handler has
// returned. The interrupt flag has to be sampled here, since the return from the handler changes
// it again.
VOID EFIAPI Recorder(CONST EFI_EXCEPTION_TYPE InterruptType, CONST EFI_SYSTEM_CONTEXT SystemContext) {
  ++gSeen.calls;
  gSeen.type = InterruptType;
  if (SystemContext.Raw != nullptr) std::memcpy(gSeen.context, SystemContext.Raw, sizeof(gSeen.context));
  gSeen.interruptsOn = vemu::Machine::Current()->InterruptsEnabled();
}

// Only its address matters: it lets a test tell which of two registrations a vector holds.
VOID EFIAPI Other(CONST EFI_EXCEPTION_TYPE, CONST EFI_SYSTEM_CONTEXT) {}

struct CpuArchTest : PlatformFixture {
  EFI_CPU_ARCH_PROTOCOL* cpu = nullptr;
  EFI_LEGACY_8259_PROTOCOL* pic8259 = nullptr;
  void SetUp() override {
    // gSeen outlives a single test, so calls counted by an earlier one would otherwise show up
    // here.
    gSeen = Seen{};
    cpu = platform().CpuArch();
    pic8259 = platform().Legacy8259();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // pointers unchecked.
    ASSERT_NE(cpu, nullptr);
    ASSERT_NE(pic8259, nullptr);
  }
  // IRQ `irq` unmasked, one edge, a short stretch of time with interrupts on.
  void DeliverIrq(unsigned irq) {
    // FALSE asks for edge triggering, which matches the single pulse below. IRQ n arrives as
    // vector 0x68 + n: IRQ0 as 0x68, IRQ1 as 0x69.
    pic8259->EnableIrq(pic8259, static_cast<EFI_8259_IRQ>(irq), FALSE);
    pic().PulseIrq(irq);
    emu.machine().EnableInterrupts();
    emu.machine().Spend(1000);
  }
};

TEST_F(CpuArchTest, RegisterAndUnregisterFollowTheRules) {
  struct Step {
    EFI_EXCEPTION_TYPE vector;
    EFI_CPU_INTERRUPT_HANDLER handler;
    EFI_STATUS expected;
  };
  // The rows run in order against one handler table, so each status depends on the rows before it.
  // Vector 0x68 goes from empty to Recorder, to empty, to Other. The last row has 0x68 in its low
  // 32 bits: a vector cut to 32 bits would find that slot taken and give EFI_ALREADY_STARTED
  // instead.
  const Step steps[] = {
      {0x68, nullptr, EFI_INVALID_PARAMETER},    // removing what is not there
      {0x68, Recorder, EFI_SUCCESS},
      {0x68, Other, EFI_ALREADY_STARTED},        // replacing needs a removal first
      {0x68, Recorder, EFI_ALREADY_STARTED},
      {0x69, Other, EFI_SUCCESS},                // another vector is independent
      {0x68, nullptr, EFI_SUCCESS},
      {0x68, nullptr, EFI_INVALID_PARAMETER},
      {0x68, Other, EFI_SUCCESS},
      {0, Recorder, EFI_SUCCESS},                // exception vectors and the top one count
      {255, Recorder, EFI_SUCCESS},
      {256, Recorder, EFI_INVALID_PARAMETER},    // out of range
      {-1, Recorder, EFI_INVALID_PARAMETER},
      {0x100000068LL, Recorder, EFI_INVALID_PARAMETER},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, step.vector, step.handler), step.expected)
        << "vector " << step.vector;
  }
  EXPECT_EQ(platform().InterruptHandler(0x68), &Other);
  EXPECT_EQ(platform().InterruptHandler(0x69), &Other);
  EXPECT_EQ(platform().InterruptHandler(0x6A), nullptr);
  // Refused calls are counted too, so the count equals the number of rows.
  EXPECT_EQ(emu.core().CallCount("Cpu->RegisterInterruptHandler"), std::size(steps));
}

TEST_F(CpuArchTest, DeliveredVectorReachesItsHandlerWithASavedContext) {
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x68, Recorder), EFI_SUCCESS);
  DeliverIrq(0);
  ASSERT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.type, 0x68);
  EXPECT_FALSE(gSeen.interruptsOn);               // the handler runs with interrupts off
  EXPECT_TRUE(emu.machine().InterruptsEnabled());  // and the return restores them
  // EFI_SYSTEM_CONTEXT_X64: RFLAGS at byte 616 with IF set, CS at 712, SS at 720.
  std::uint64_t rflags, cs, ss;
  std::memcpy(&rflags, gSeen.context + 616, 8);
  std::memcpy(&cs, gSeen.context + 712, 8);
  std::memcpy(&ss, gSeen.context + 720, 8);
  // 0x202 is bit 9, the interrupt flag, plus bit 1, which always reads as one on x86. The flag is
  // set here although the handler saw it clear, so the context holds the state from before the
  // entry.
  EXPECT_EQ(rflags, 0x202u);
  EXPECT_EQ(cs, 0x38u);
  EXPECT_EQ(ss, 0x30u);
  EXPECT_EQ(platform().SpuriousInterrupts(), 0u);
}

TEST_F(CpuArchTest, VectorWithoutHandlerIsLoggedAsSpuriousAndIsAPlatformFault) {
  // Both expected faults are declared before the first delivery, each by rule and vector.
  strict::ExpectPlatformFault(vemu::FaultRule::kUnhandledInterrupt, 0x69, "delivers IRQ1 with no handler on purpose");
  strict::ExpectPlatformFault(vemu::FaultRule::kUnhandledInterrupt, 0x68, "and IRQ0 after its handler is removed");
  DeliverIrq(1);
  EXPECT_EQ(platform().SpuriousInterrupts(0x69), 1u);
  EXPECT_EQ(LogLinesWith("Spurious interrupt: vector 0x69 has no handler"), 1u);
  // A removed handler leaves its vector spurious again.
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x68, Recorder), EFI_SUCCESS);
  ASSERT_EQ(cpu->RegisterInterruptHandler(cpu, 0x68, nullptr), EFI_SUCCESS);
  DeliverIrq(0);
  EXPECT_EQ(gSeen.calls, 0);
  EXPECT_EQ(platform().SpuriousInterrupts(0x68), 1u);
  // Without an argument the count covers all vectors: one for 0x69 plus one for 0x68.
  EXPECT_EQ(platform().SpuriousInterrupts(), 2u);
}

TEST_F(CpuArchTest, InterruptFlagMembers) {
  // 0xAA is neither TRUE nor FALSE, so a call that left the variable alone would fail the check.
  BOOLEAN state = 0xAA;
  ASSERT_EQ(cpu->DisableInterrupt(cpu), EFI_SUCCESS);
  EXPECT_FALSE(emu.machine().InterruptsEnabled());
  ASSERT_EQ(cpu->GetInterruptState(cpu, &state), EFI_SUCCESS);
  EXPECT_EQ(state, FALSE);
  ASSERT_EQ(cpu->EnableInterrupt(cpu), EFI_SUCCESS);
  EXPECT_TRUE(emu.machine().InterruptsEnabled());
  ASSERT_EQ(cpu->GetInterruptState(cpu, &state), EFI_SUCCESS);
  EXPECT_EQ(state, TRUE);
  EXPECT_EQ(cpu->GetInterruptState(cpu, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CpuArchTest, TimerZeroIsTheTsc) {
  UINT64 value = 0, period = 0;
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &value, &period), EFI_SUCCESS);
  // 10^15 femtoseconds divided by 3 * 10^9 ticks is 333333.33, and the fraction is dropped.
  EXPECT_EQ(period, 333333u);  // femtoseconds per tick at 3 GHz
  UINT64 later = 0;
  // The period pointer is optional and may be null, while a null value pointer is refused below.
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &later, nullptr), EFI_SUCCESS);
  EXPECT_GT(later, value);
  EXPECT_EQ(cpu->GetTimerValue(cpu, 1, &value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu->GetTimerValue(cpu, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu->FlushDataCache(cpu, 0, 4096, EfiCpuFlushTypeWriteBack), EFI_SUCCESS);
  EXPECT_EQ(cpu->Init(cpu, EfiCpuInit), EFI_UNSUPPORTED);
}

TEST_F(CpuArchTest, RegistrationFailsByPlan) {
  // The planned failure hits the first call only; the same registration succeeds afterwards. It
  // must leave no handler behind, or the retry would return EFI_ALREADY_STARTED.
  emu.faults().Fail("Cpu->RegisterInterruptHandler", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, 0x68, Recorder), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform().InterruptHandler(0x68), nullptr);
  EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, 0x68, Recorder), EFI_SUCCESS);
}

TEST_F(CpuArchTest, ProtocolTableBytes) {
  std::uint8_t bytes[sizeof(EFI_CPU_ARCH_PROTOCOL)];
  std::memcpy(bytes, cpu, sizeof(bytes));
  // Eight 8-byte function pointers fill the first 64 bytes and two 32-bit counts the last 8.
  // RegisterInterruptHandler is the sixth pointer, hence offset 5 * 8 = 40.
  ASSERT_EQ(sizeof(bytes), 72u);
  std::uint64_t handler;
  std::memcpy(&handler, bytes + 40, 8);
  EXPECT_EQ(handler, reinterpret_cast<std::uintptr_t>(cpu->RegisterInterruptHandler));
  const std::uint8_t counts[8] = {1, 0, 0, 0, 4, 0, 0, 0};  // NumberOfTimers, DmaBufferAlignment
  EXPECT_EQ(std::memcmp(bytes + 64, counts, 8), 0);
}

struct NoCpuArch : PlatformFixture {
  static vemu::Profile Make() {
    vemu::Profile profile;
    profile.cpuArch = false;
    return profile;
  }
  // The profile comes from a static function because the base class is constructed before any
  // member of this one exists.
  NoCpuArch() : PlatformFixture(Make()) {}
};

TEST_F(NoCpuArch, VectorsAreSpuriousAndNothingIsInstalled) {
  strict::ExpectPlatformFault(vemu::FaultRule::kUnhandledInterrupt, 0x68, "no CPU protocol dispatches IRQ0");
  const EFI_GUID guid = EFI_CPU_ARCH_PROTOCOL_GUID;
  EXPECT_EQ(emu.core().FindProtocol(guid), nullptr);
  EXPECT_EQ(platform().CpuArch(), nullptr);
  // The interrupt controller is present without the CPU protocol, so IRQ0 can still be raised and
  // its vector finds no dispatcher.
  EFI_LEGACY_8259_PROTOCOL* p = platform().Legacy8259();
  p->EnableIrq(p, Efi8259Irq0, FALSE);
  pic().PulseIrq(0);
  emu.machine().EnableInterrupts();
  emu.machine().Spend(1000);
  EXPECT_EQ(platform().SpuriousInterrupts(0x68), 1u);
}

}  // namespace
