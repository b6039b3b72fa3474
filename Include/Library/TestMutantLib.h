// Deliberately wrong driver behaviour, for the tests that show an oracle bites. Only the
// host build has mutants: its driver library is compiled with VANTREL_TEST_MUTANTS, and a
// test switches one on at run time (Platform/Host/TestMutant.h). In Vantrel.efi every
// TEST_MUTANT(...) is the constant FALSE, so neither a mutant nor the hook is in the image.
//
//   if (!TEST_MUTANT(TestMutantUnguardedSetTimerPeriod)) {
//     InterruptState = SaveAndDisableInterrupts();   // the guard the mutant drops
//   }
#pragma once
#include <Uefi/UefiBaseType.h>

typedef enum {
  // SetTimerPeriod reprograms the 8254 and records the period with interrupts as the caller
  // had them: a tick between the two may run a notification that sets a period of its own.
  TestMutantUnguardedSetTimerPeriod,
  // SetTimerPeriod leaves interrupts off instead of giving the caller's state back.
  TestMutantSetTimerPeriodLeavesInterruptsOff,
  // A soft tick reports the nominal period instead of the time measured.
  TestMutantSoftTickReportsPeriod,
  // The tick handler never sends the end of interrupt.
  TestMutantTickWithoutEoi,
  // Initialisation unmasks IRQ0 before its handler is hooked.
  TestMutantUnmaskBeforeHook,
  // SetTimerPeriod runs a period too long for the counter at count 0 but records the period
  // asked for, not the one in effect.
  TestMutantRecordsLongPeriodAsked,
  // The boot script's SMM instance takes its copy of the record at the SMM ready-to-lock
  // without marking it as in SMM, so its entries after the lock take the DXE instance's path.
  TestMutantSmmCopyOutsideSmm,
  // The DXE ready-to-lock notification saves the table into its lock boxes without closing
  // it: no terminate entry, the header's table length left 0.
  TestMutantReadyToLockLeavesTableOpen,
  TestMutantCount
} TEST_MUTANT;

#ifndef VANTREL_TEST_MUTANTS
#define VANTREL_TEST_MUTANTS 0
#endif

#if VANTREL_TEST_MUTANTS
// Read in place: a hook on the tick path costs a load and a branch, not a call.
extern BOOLEAN gTestMutantActive[TestMutantCount];
#define TEST_MUTANT(Mutant) (gTestMutantActive[(Mutant)] != FALSE)
#else
#define TEST_MUTANT(Mutant) FALSE
#endif
