// EFI_TIMER_ARCH_PROTOCOL.RegisterHandler.
#include "Timer.h"

EFI_STATUS EFIAPI TimerDriverRegisterHandler(EFI_TIMER_ARCH_PROTOCOL *This, EFI_TIMER_NOTIFY NotifyFunction) {
  // The parameter tests come before the test of the driver's own readiness.
  if (NotifyFunction == nullptr && mNotifyFunction == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (NotifyFunction != nullptr && mNotifyFunction != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // Without a hooked handler no tick will come: the DXE core must not wait for one.
  if (mCpuArch == nullptr || mLegacy8259 == nullptr || !mTimerInterruptHooked) {
    return EFI_UNSUPPORTED;
  }
  mNotifyFunction = NotifyFunction;
  return EFI_SUCCESS;
}
