// EFI_TIMER_ARCH_PROTOCOL.GenerateSoftInterrupt.
#include <Library/DebugLib.h>
#include <Library/TestMutantLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Timer.h"

EFI_STATUS EFIAPI TimerDriverGenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *This) {
  DEBUG((DEBUG_INFO, "TimerDriverGenerateSoftInterrupt() Start\n"));

  // Only the protected-mode mask is asked for. Starting from "all masked" means a failed
  // GetMask (or no 8259 protocol at all) delivers nothing: without knowing that IRQ0 is
  // enabled, a tick could reach the DXE core while its timer is meant to be off.
  UINT16 Mask = 0xFFFF;
  if (mLegacy8259 != nullptr) {
    EFI_STATUS Status = mLegacy8259->GetMask(mLegacy8259, nullptr, nullptr, &Mask, nullptr);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
      Mask = 0xFFFF;
    }
  }

  if ((Mask & 0x0001) == 0) {
    // The same measurement path as a hardware tick, so the two never interleave and the
    // times reported add up; no EOI, the 8254 untouched.
    EFI_TPL OriginalTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    if (mNotifyFunction != nullptr) {
      mNotifyFunction(TEST_MUTANT(TestMutantSoftTickReportsPeriod) ? mTimerPeriod : MeasureElapsedTime());
    }
    gBS->RestoreTPL(OriginalTpl);
  }

  DEBUG((DEBUG_INFO, "TimerDriverGenerateSoftInterrupt() End\n"));
  return EFI_SUCCESS;
}
