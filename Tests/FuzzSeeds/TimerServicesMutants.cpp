// Deliberately wrong timer services for fuzz_timer_services' bite tests, one per invariant
// family. Each replaces a member of the installed protocol; the driver itself is untouched.
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

#include "Fuzz/Timer/TimerFuzz.h"
#include "Platform/Host/TestMutant.h"

namespace {

// SetTimerPeriod without its interrupt guard: a tick that sets a period itself can land
// between programming the 8254 and recording the period.
EFI_STATUS EFIAPI UnguardedSetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 TimerPeriod) {
  if (TimerPeriod == 0) {
    mLegacy8259->DisableIrq(mLegacy8259, Efi8259Irq0);
    mTimerPeriod = 0;
    return EFI_SUCCESS;
  }
  UINT64 Count = TimerPeriod <= TIMER_MAX_PERIOD_IN_RANGE ? (TimerPeriod * 119318 + 500000) / 1000000 : 65536;
  UINT64 Recorded = TimerPeriod;
  if (Count > TIMER_MAX_COUNT) {
    Count = 0;
    Recorded = 549255;
  } else if (Count < TIMER_MIN_COUNT) {
    Count = TIMER_MIN_COUNT;
    Recorded = 17;
  }
  ProgramPitCount((UINT16)Count);
  mLegacy8259->EnableIrq(mLegacy8259, Efi8259Irq0, FALSE);
  mTimerPeriod = Recorded;
  return EFI_SUCCESS;
}

// Records the period asked for even when the counter cannot run it.
EFI_STATUS EFIAPI RequestedPeriodRecorded(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod) {
  const EFI_STATUS status = TimerDriverSetTimerPeriod(This, TimerPeriod);
  mTimerPeriod = TimerPeriod;
  return status;
}

// A soft tick that reports the nominal period instead of measuring.
EFI_STATUS EFIAPI NominalSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  UINT16 Mask = 0xFFFF;
  mLegacy8259->GetMask(mLegacy8259, nullptr, nullptr, &Mask, nullptr);
  if ((Mask & 1) == 0 && mNotifyFunction != nullptr) {
    EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    mNotifyFunction(mTimerPeriod);
    gBS->RestoreTPL(Tpl);
  }
  return EFI_SUCCESS;
}

// A soft tick that sends an end of interrupt, as a hardware tick does.
EFI_STATUS EFIAPI SoftInterruptSendsEoi(EFI_TIMER_ARCH_PROTOCOL* This) {
  mLegacy8259->EndOfInterrupt(mLegacy8259, Efi8259Irq0);
  return TimerDriverGenerateSoftInterrupt(This);
}

// A soft tick that leaves the TPL raised.
EFI_STATUS EFIAPI SoftInterruptKeepsTpl(EFI_TIMER_ARCH_PROTOCOL* This) {
  const EFI_STATUS status = TimerDriverGenerateSoftInterrupt(This);
  gBS->RaiseTPL(TPL_NOTIFY);
  return status;
}

}  // namespace

bool SelectMutant(const char* name) {
  using timerfuzz::gMutateProtocol;
  if (std::strcmp(name, "unguarded-set-period") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.SetTimerPeriod = UnguardedSetTimerPeriod; };
  } else if (std::strcmp(name, "requested-period-recorded") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.SetTimerPeriod = RequestedPeriodRecorded; };
  } else if (std::strcmp(name, "nominal-soft-tick") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.GenerateSoftInterrupt = NominalSoftInterrupt; };
  } else if (std::strcmp(name, "soft-tick-sends-eoi") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.GenerateSoftInterrupt = SoftInterruptSendsEoi; };
  } else if (std::strcmp(name, "tick-without-eoi") == 0) {
    // The driver's own tick handler, switched to skip its acknowledgement.
    vemu::SetTestMutant(TestMutantTickWithoutEoi, true);
  } else if (std::strcmp(name, "soft-tick-keeps-tpl") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.GenerateSoftInterrupt = SoftInterruptKeepsTpl; };
  } else {
    return false;
  }
  return true;
}
