// The IRQ0 handler and the elapsed-time measurement on the ACPI PM timer.
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/TestMutantLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Timer.h"

UINT64 MeasureElapsedTime(VOID) {
  // No power-management block was found: there is no counter to read (the port at base + 8
  // would be the DMA controller's), so the nominal period is the best report there is.
  if (mPchPmioBase == 0) {
    return mTimerPeriod;
  }

  UINT64 Now = (UINT64)(IoRead32((UINTN)mPchPmioBase + PM_TIMER_OFFSET) & PM_TIMER_COUNT_MASK);
  UINT64 Adjusted = Now;
  if (Now < mLastPmCount) {
    // One wrap of the 24-bit counter; a longer gap cannot be seen.
    Adjusted = Now + PM_TIMER_SPAN;
  }
  UINT64 Ticks = Adjusted - mLastPmCount;

  // Ticks * (100 ns units per tick, 24 fraction bits), rounded up to a whole unit; the
  // product stays below 2^50 for any Ticks below 2^24.
  UINT64 Time = RShiftU64(MultU64x32(Ticks, PM_TIMER_UNITS_PER_TICK_FIXED) + PM_TIMER_ROUND_UP, PM_TIMER_FRACTION_BITS);

  // A zero report keeps the reference, so no fraction of a tick is ever dropped.
  if (Time != 0) {
    mLastPmCount = Now;
  }
  return Time;
}

VOID EFIAPI TimerTickHandler(CONST EFI_EXCEPTION_TYPE InterruptType, CONST EFI_SYSTEM_CONTEXT SystemContext) {
  EFI_TPL OriginalTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);

  // Acknowledge first, so the next tick can be requested while the DXE core works.
  if (mLegacy8259 != nullptr && !TEST_MUTANT(TestMutantTickWithoutEoi)) {
    mLegacy8259->EndOfInterrupt(mLegacy8259, Efi8259Irq0);
  }

  if (mNotifyFunction != nullptr) {
    mNotifyFunction(MeasureElapsedTime());
  }

  gBS->RestoreTPL(OriginalTpl);
}
