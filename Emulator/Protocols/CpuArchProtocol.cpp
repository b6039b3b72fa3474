// CPU Architectural Protocol of the simulated platform: interrupt handler registration and
// dispatch of the vectors the machine delivers, the interrupt flag, the TSC as timer 0.
#include <cstdio>
#include <cstring>

#include <Guids.h>

#include "Protocols/PlatformProtocolsInternal.h"

namespace vemu {

namespace {

constexpr EFI_GUID kCpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
// Spurious vectors are logged this many times each, then only counted.
constexpr std::uint64_t kSpuriousLogLimit = 8;
// Femtoseconds per second, for GetTimerValue's period.
constexpr std::uint64_t kFemtosecondsPerSecond = 1'000'000'000'000'000ULL;

std::string HandlerDetail(std::uint64_t vector, bool remove) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "vector 0x%llX%s", static_cast<unsigned long long>(vector),
                remove ? ", remove" : "");
  return buffer;
}

EFI_STATUS EFIAPI CpuFlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                    UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType) {
  auto call = DxeCore::Current().Enter<Service::CpuFlushDataCache>();
  if (call.Injected()) return call.Fail();
  // The model has no caches; every flush type is accepted as the processor would.
  if (FlushType > EfiCpuFlushTypeInvalidate) return call.Return(EFI_UNSUPPORTED);
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuEnableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  auto call = DxeCore::Current().Enter<Service::CpuEnableInterrupt>();
  if (call.Injected()) return call.Fail();
  ActivePlatform()->machine.EnableInterrupts();
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuDisableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  auto call = DxeCore::Current().Enter<Service::CpuDisableInterrupt>();
  if (call.Injected()) return call.Fail();
  ActivePlatform()->machine.DisableInterrupts();
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuGetInterruptState(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State) {
  auto call = DxeCore::Current().Enter<Service::CpuGetInterruptState>();
  if (call.Injected()) return call.Fail(State);
  if (State == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  *State = ActivePlatform()->machine.InterruptsEnabled() ? TRUE : FALSE;
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuInit(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType) {
  auto call = DxeCore::Current().Enter<Service::CpuInit>();
  if (call.Injected()) return call.Fail();
  // An INIT would reset the boot processor under the emulator's feet.
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI CpuRegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL* This,
                                              EFI_EXCEPTION_TYPE InterruptType,
                                              EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  auto call = DxeCore::Current().Enter<Service::CpuRegisterInterruptHandler>();
  call.Keep<HandlerDetail>(static_cast<std::uint64_t>(InterruptType), InterruptHandler == nullptr);
  if (call.Injected()) return call.Fail();
  auto* platform = ActivePlatform();
  if (InterruptType < 0 || InterruptType > 255) return call.Return(EFI_INVALID_PARAMETER);
  auto& slot = platform->handlers[static_cast<std::size_t>(InterruptType)];
  if (InterruptHandler != nullptr && slot != nullptr) return call.Return(EFI_ALREADY_STARTED);
  if (InterruptHandler == nullptr && slot == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  slot = InterruptHandler;
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuGetTimerValue(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex,
                                   UINT64* TimerValue, UINT64* TimerPeriod) {
  auto call = DxeCore::Current().Enter<Service::CpuGetTimerValue>();
  if (call.Injected()) return call.Fail(TimerValue, TimerPeriod);
  if (TimerValue == nullptr || TimerIndex != 0) return call.Return(EFI_INVALID_PARAMETER);
  auto* platform = ActivePlatform();
  *TimerValue = platform->machine.ReadTsc();
  if (TimerPeriod != nullptr) {
    const std::uint64_t hz = platform->machine.config().tscHz;
    *TimerPeriod = hz == 0 ? 0 : kFemtosecondsPerSecond / hz;
  }
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI CpuSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This,
                                         EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                         UINT64 Attributes) {
  auto call = DxeCore::Current().Enter<Service::CpuSetMemoryAttributes>();
  if (call.Injected()) return call.Fail();
  // No page tables in the model: attributes are accepted and have no effect.
  if (Length == 0) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(EFI_SUCCESS);
}

}  // namespace

void PlatformProtocols::Impl::InstallCpuArch() {
  contexts = static_cast<SavedContextX64*>(core.AllocateLowPool(kContextDepth * sizeof(SavedContextX64)));
  cpu = NewTable<EFI_CPU_ARCH_PROTOCOL>();
  if (cpu == nullptr || contexts == nullptr) {
    core.Log("CPU Arch: out of firmware memory; protocol not installed");
    cpu = nullptr;
    return;
  }
  std::memset(contexts, 0, kContextDepth * sizeof(SavedContextX64));
  cpu->FlushDataCache = CpuFlushDataCache;
  cpu->EnableInterrupt = CpuEnableInterrupt;
  cpu->DisableInterrupt = CpuDisableInterrupt;
  cpu->GetInterruptState = CpuGetInterruptState;
  cpu->Init = CpuInit;
  cpu->RegisterInterruptHandler = CpuRegisterInterruptHandler;
  cpu->GetTimerValue = CpuGetTimerValue;
  cpu->SetMemoryAttributes = CpuSetMemoryAttributes;
  cpu->NumberOfTimers = 1;
  cpu->DmaBufferAlignment = 4;
  core.InstallProtocol(&cpuHandle, kCpuArchGuid, cpu);
}

void PlatformProtocols::Impl::Dispatch(std::uint8_t vector) {
  const EFI_CPU_INTERRUPT_HANDLER handler = cpu != nullptr ? handlers[vector] : nullptr;
  if (handler == nullptr) {
    ++spurious[vector];
    ++spuriousTotal;
    if (spurious[vector] <= kSpuriousLogLimit) {
      char line[96];
      std::snprintf(line, sizeof(line), "Spurious interrupt: vector 0x%02X has no handler%s",
                    vector, spurious[vector] == kSpuriousLogLimit ? " (further ones counted only)" : "");
      core.Log(line);
    }
    // On hardware an empty IDT slot is an exception, and the interrupt is never
    // acknowledged: whatever unmasked it without hooking it is broken.
    char what[160];
    std::snprintf(what, sizeof what, "vector 0x%02X was delivered but %s", vector,
                  cpu != nullptr ? "no handler is registered for it (Cpu->RegisterInterruptHandler)"
                                 : "the platform has no CPU Architectural Protocol to dispatch it");
    machine.ReportFault(FaultRule::kUnhandledInterrupt, what, vector);
    return;
  }
  // What the protocol's entry stub would have pushed: the processor's state at the
  // interrupted instruction boundary (interrupts were on, or nothing would arrive). The
  // registers the model knows are written afresh; the others hold what the last handler at
  // this depth left, as registers of interrupted code hold whatever they hold.
  SavedContextX64* context = &contexts[dispatchDepth < kContextDepth ? dispatchDepth : kContextDepth - 1];
  context->Rflags = 0x202;
  context->Cs = 0x38;
  context->Ss = context->Ds = context->Es = context->Fs = context->Gs = 0x30;
  context->Cr0 = 0x80010033;
  context->Cr4 = 0x668;
  EFI_SYSTEM_CONTEXT systemContext;
  systemContext.Raw = context;
  ++dispatchDepth;
  handler(static_cast<EFI_EXCEPTION_TYPE>(vector), systemContext);
  core.LeaveGuestCode();
  --dispatchDepth;
}

}  // namespace vemu
