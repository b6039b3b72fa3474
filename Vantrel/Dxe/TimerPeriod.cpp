// EFI_TIMER_ARCH_PROTOCOL.SetTimerPeriod and GetTimerPeriod.
#include <Library/BaseLib.h>
#include <Library/TestMutantLib.h>

#include "Timer.h"

// The period the counter gives with its smallest mode-3 count, the shortest it runs (16.76
// units, rounded).
#define TIMER_SHORTEST_PERIOD \
  ((TIMER_MIN_COUNT * TIMER_MEGA_UNITS + TIMER_COUNTS_PER_MEGA_UNITS / 2) / TIMER_COUNTS_PER_MEGA_UNITS)
// The period the counter gives with a count of 0 (65536 input clocks), rounded.
#define TIMER_LONGEST_PERIOD \
  ((65536ULL * TIMER_MEGA_UNITS + TIMER_COUNTS_PER_MEGA_UNITS / 2) / TIMER_COUNTS_PER_MEGA_UNITS)

static_assert(TIMER_SHORTEST_PERIOD == 17, "count 2 runs at 17 units");
static_assert(TIMER_LONGEST_PERIOD == 549255, "count 0 runs at 549255 units");
// Asking again for a recorded clamped period keeps the counter where it is.
static_assert((TIMER_LONGEST_PERIOD * TIMER_COUNTS_PER_MEGA_UNITS + TIMER_MEGA_UNITS / 2) / TIMER_MEGA_UNITS > TIMER_MAX_COUNT,
              "the longest period is itself too long for a 16-bit count");
static_assert((TIMER_SHORTEST_PERIOD * TIMER_COUNTS_PER_MEGA_UNITS + TIMER_MEGA_UNITS / 2) / TIMER_MEGA_UNITS == TIMER_MIN_COUNT,
              "the shortest period gives the smallest count");

EFI_STATUS EFIAPI TimerDriverSetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 TimerPeriod) {
  // The 8254 takes its count in three writes, and the record must name what the counter
  // runs. A tick may run an event notification that sets a period itself; with interrupts
  // off it waits until this call is complete. The TPL is left as it is.
  const BOOLEAN Guarded = !TEST_MUTANT(TestMutantUnguardedSetTimerPeriod);
  BOOLEAN InterruptState = Guarded ? SaveAndDisableInterrupts() : FALSE;

  if (TimerPeriod == 0) {
    // Off: IRQ0 masked, the 8254 left as it is.
    if (mLegacy8259 != nullptr) {
      mLegacy8259->DisableIrq(mLegacy8259, Efi8259Irq0);
    }
    mTimerPeriod = 0;
    if (Guarded) {
      SetInterruptState(InterruptState);
    }
    return EFI_SUCCESS;
  }

  // The count rounded to nearest, halves up. Any period above 549250 gives a count above
  // 65535, so the product is formed only where it cannot overflow.
  UINT64 Count = TIMER_MAX_COUNT + 1;
  if (TimerPeriod <= TIMER_MAX_PERIOD_IN_RANGE) {
    Count = (MultU64x32(TimerPeriod, TIMER_COUNTS_PER_MEGA_UNITS) + TIMER_MEGA_UNITS / 2) / TIMER_MEGA_UNITS;
  }

  // A period the counter cannot run is recorded as the period it does run, so that
  // GetTimerPeriod tells what is in effect: too long runs at count 0 (65536 clocks), too short
  // (1 to 12 units, which round to count 1, no square wave, or to 0, the longest period) at
  // count 2, the smallest count of mode 3.
  UINT64 Recorded = TimerPeriod;
  if (Count > TIMER_MAX_COUNT) {
    Count = 0;
    Recorded = TIMER_LONGEST_PERIOD;
  } else if (Count < TIMER_MIN_COUNT) {
    Count = TIMER_MIN_COUNT;
    Recorded = TIMER_SHORTEST_PERIOD;
  }

  ProgramPitCount((UINT16)Count);

  // On every non-zero call, whether or not IRQ0 was already enabled; but never while no tick
  // handler is hooked: nobody would acknowledge the interrupt, and an IRQ0 left in service
  // holds off every lower-priority one.
  if (mLegacy8259 != nullptr && mTimerInterruptHooked) {
    mLegacy8259->EnableIrq(mLegacy8259, Efi8259Irq0, FALSE);
  }
  mTimerPeriod = Recorded;
  if (Guarded && !TEST_MUTANT(TestMutantSetTimerPeriodLeavesInterruptsOff)) {
    SetInterruptState(InterruptState);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerDriverGetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 *TimerPeriod) {
  if (TimerPeriod == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *TimerPeriod = mTimerPeriod;
  return EFI_SUCCESS;
}
