// EFI_TIMER_ARCH_PROTOCOL.SetTimerPeriod and GetTimerPeriod.
#include <Library/BaseLib.h>

#include "Timer.h"

// The period the counter gives with a count of 1, the shortest it runs (8.38 units, rounded).
#define TIMER_SHORTEST_PERIOD \
  ((TIMER_MEGA_UNITS + TIMER_COUNTS_PER_MEGA_UNITS / 2) / TIMER_COUNTS_PER_MEGA_UNITS)
// The period the counter gives with a count of 0 (65536 input clocks), rounded.
#define TIMER_LONGEST_PERIOD \
  ((65536ULL * TIMER_MEGA_UNITS + TIMER_COUNTS_PER_MEGA_UNITS / 2) / TIMER_COUNTS_PER_MEGA_UNITS)

static_assert(TIMER_SHORTEST_PERIOD == 8, "count 1 runs at 8 units");
static_assert(TIMER_LONGEST_PERIOD == 549255, "count 0 runs at 549255 units");
// Asking again for a recorded clamped period keeps the counter where it is.
static_assert((TIMER_LONGEST_PERIOD * TIMER_COUNTS_PER_MEGA_UNITS + TIMER_MEGA_UNITS / 2) / TIMER_MEGA_UNITS > TIMER_MAX_COUNT,
              "the longest period is itself too long for a 16-bit count");
static_assert((TIMER_SHORTEST_PERIOD * TIMER_COUNTS_PER_MEGA_UNITS + TIMER_MEGA_UNITS / 2) / TIMER_MEGA_UNITS == 1,
              "the shortest period gives count 1");

EFI_STATUS EFIAPI TimerDriverSetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 TimerPeriod) {
  if (TimerPeriod == 0) {
    // Off: IRQ0 masked, the 8254 left as it is.
    if (mLegacy8259 != nullptr) {
      mLegacy8259->DisableIrq(mLegacy8259, Efi8259Irq0);
    }
    mTimerPeriod = 0;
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
  // (1 to 4 units, which would round to count 0, the longest period) at count 1.
  UINT64 Recorded = TimerPeriod;
  if (Count > TIMER_MAX_COUNT) {
    Count = 0;
    Recorded = TIMER_LONGEST_PERIOD;
  } else if (Count == 0) {
    Count = 1;
    Recorded = TIMER_SHORTEST_PERIOD;
  }

  ProgramPitCount((UINT16)Count);

  // On every non-zero call, whether or not IRQ0 was already enabled.
  if (mLegacy8259 != nullptr) {
    mLegacy8259->EnableIrq(mLegacy8259, Efi8259Irq0, FALSE);
  }
  mTimerPeriod = Recorded;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerDriverGetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 *TimerPeriod) {
  if (TimerPeriod == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *TimerPeriod = mTimerPeriod;
  return EFI_SUCCESS;
}
