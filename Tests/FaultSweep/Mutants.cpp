// The mutants of vantrel-sweep-mutants. The driver's own sources stay as they are: this
// program is linked with --wrap for the functions below (their mangled names), so that the
// driver's references to them from its other files reach these wrappers, which pass to the
// real function unless their mutant is selected.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Mutants.h"
#include "Vantrel/Dxe/Timer.h"

namespace sweep {

namespace {

enum class Selected {
  None,
  EoiOnlyOnFirstTick,
  RegisterWithoutHook,
  NotifyEventKept,
  NotifyAssertsTwice,
  MaskAsserted,
  LeakInRun,
};
Selected gSelected = Selected::None;

struct Row {
  Mutant mutant;
  Selected selected;
};
constexpr Row kRows[] = {
    {{"eoi-only-on-first-tick", "the tick handler sends the end of interrupt only on the first tick"},
     Selected::EoiOnlyOnFirstTick},
    {{"register-without-hook", "RegisterHandler takes the tick function whether or not the handler is hooked"},
     Selected::RegisterWithoutHook},
    {{"notify-event-kept", "a protocol notification whose registration failed keeps its event open"},
     Selected::NotifyEventKept},
    {{"notify-asserts-twice", "a failed notification registration is asserted twice"}, Selected::NotifyAssertsTwice},
    {{"mask-asserted", "turning the timer off asserts the status of DisableIrq"}, Selected::MaskAsserted},
    {{"leak-in-run", "the DXE core's RegisterHandler call loses a block of host memory (for LeakSanitizer)"},
     Selected::LeakInRun},
};
constexpr Mutant kMutants[] = {kRows[0].mutant, kRows[1].mutant, kRows[2].mutant,
                               kRows[3].mutant, kRows[4].mutant, kRows[5].mutant};
static_assert(std::size(kMutants) == std::size(kRows));

}  // namespace

std::span<const Mutant> Mutants() { return kMutants; }

bool SelectMutant(std::string_view name) {
  for (const Row& row : kRows) {
    if (name == row.mutant.name) {
      gSelected = row.selected;
      return true;
    }
  }
  return false;
}

bool Selected_(Selected which) { return gSelected == which; }

}  // namespace sweep

using sweep::Selected;
using sweep::Selected_;

// Mangled names, as the link's --wrap options name them (Tests/FaultSweep/CMakeLists.txt).
#define TICK _Z16TimerTickHandlerl18EFI_SYSTEM_CONTEXT
#define REGISTER _Z26TimerDriverRegisterHandlerP24_EFI_TIMER_ARCH_PROTOCOLPU6ms_abiFvmE
#define SET_PERIOD _Z25TimerDriverSetTimerPeriodP24_EFI_TIMER_ARCH_PROTOCOLm
#define NOTIFY_EVENT _Z28EfiCreateProtocolNotifyEventP8EFI_GUIDmPU6ms_abiFvPvS1_ES1_PS1_
#define JOIN2(a, b) a##b
#define JOIN(a, b) JOIN2(a, b)
#define REAL(name) JOIN(__real_, name)
#define WRAP(name) JOIN(__wrap_, name)

extern "C" {
VOID EFIAPI REAL(TICK)(CONST EFI_EXCEPTION_TYPE, CONST EFI_SYSTEM_CONTEXT);
EFI_STATUS EFIAPI REAL(REGISTER)(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY);
EFI_STATUS EFIAPI REAL(SET_PERIOD)(EFI_TIMER_ARCH_PROTOCOL*, UINT64);
EFI_EVENT EFIAPI REAL(NOTIFY_EVENT)(EFI_GUID*, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, VOID**);

VOID EFIAPI WRAP(TICK)(CONST EFI_EXCEPTION_TYPE InterruptType, CONST EFI_SYSTEM_CONTEXT SystemContext) {
  if (!Selected_(Selected::EoiOnlyOnFirstTick)) return REAL(TICK)(InterruptType, SystemContext);
  // The driver's handler with the acknowledgement sent once: each run is a process of its
  // own, so once a run.
  static bool acknowledged = false;
  EFI_TPL OriginalTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  if (mLegacy8259 != nullptr && !acknowledged) {
    mLegacy8259->EndOfInterrupt(mLegacy8259, Efi8259Irq0);
    acknowledged = true;
  }
  if (mNotifyFunction != nullptr) mNotifyFunction(MeasureElapsedTime());
  gBS->RestoreTPL(OriginalTpl);
}

EFI_STATUS EFIAPI WRAP(REGISTER)(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY NotifyFunction) {
  if (Selected_(Selected::LeakInRun)) {
    // Lost on purpose: the run's process must end so that LeakSanitizer finds it.
    volatile char* lost = new char[64];
    lost[0] = 1;
    lost = nullptr;
  }
  if (!Selected_(Selected::RegisterWithoutHook)) return REAL(REGISTER)(This, NotifyFunction);
  // Only the protocols are asked for, as if a refused hook did not matter.
  if (NotifyFunction == nullptr && mNotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && mNotifyFunction != nullptr) return EFI_ALREADY_STARTED;
  if (mCpuArch == nullptr || mLegacy8259 == nullptr) return EFI_UNSUPPORTED;
  mNotifyFunction = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WRAP(SET_PERIOD)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod) {
  if (!Selected_(Selected::MaskAsserted) || TimerPeriod != 0 || mLegacy8259 == nullptr)
    return REAL(SET_PERIOD)(This, TimerPeriod);
  // Off, as the driver turns it off, but with the mask's status asserted.
  EFI_STATUS Status = mLegacy8259->DisableIrq(mLegacy8259, Efi8259Irq0);
  ASSERT_EFI_ERROR(Status);
  mTimerPeriod = 0;
  return EFI_SUCCESS;
}

EFI_EVENT EFIAPI WRAP(NOTIFY_EVENT)(EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, VOID** Registration) {
  if (!Selected_(Selected::NotifyEventKept) && !Selected_(Selected::NotifyAssertsTwice))
    return REAL(NOTIFY_EVENT)(ProtocolGuid, NotifyTpl, NotifyFunction, NotifyContext, Registration);
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Event == nullptr) return nullptr;
  Status = gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    if (Selected_(Selected::NotifyAssertsTwice)) {
      ASSERT_EFI_ERROR(Status);
      gBS->CloseEvent(Event);
    }
    return nullptr;
  }
  Status = gBS->SignalEvent(Event);
  ASSERT_EFI_ERROR(Status);
  return Event;
}
}
