// Deliberately wrong driver pieces for fuzz_timer_hardware's bite tests, one per invariant
// family: the PM base, the soft tick's reading of the mask, the reports.
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

#include "Fuzz/Timer/TimerFuzz.h"

namespace {

// Trusts whatever GetMask left in the mask when it failed.
EFI_STATUS EFIAPI SoftInterruptTrustsFailedMask(EFI_TIMER_ARCH_PROTOCOL*) {
  UINT16 Mask = 0;
  mLegacy8259->GetMask(mLegacy8259, nullptr, nullptr, &Mask, nullptr);
  if ((Mask & 1) == 0 && mNotifyFunction != nullptr) {
    EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    mNotifyFunction(MeasureElapsedTime());
    gBS->RestoreTPL(Tpl);
  }
  return EFI_SUCCESS;
}

// A soft tick that reports the nominal period instead of measuring.
EFI_STATUS EFIAPI NominalSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  UINT16 Mask = 0xFFFF;
  if (!EFI_ERROR(mLegacy8259->GetMask(mLegacy8259, nullptr, nullptr, &Mask, nullptr)) && (Mask & 1) == 0 &&
      mNotifyFunction != nullptr) {
    EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    mNotifyFunction(mTimerPeriod);
    gBS->RestoreTPL(Tpl);
  }
  return EFI_SUCCESS;
}

}  // namespace

bool SelectMutant(const char* name) {
  using timerfuzz::gMutateProtocol;
  if (std::strcmp(name, "pm-base-keeps-low-bits") == 0) {
    // The base register taken whole: reads land one port above the counter.
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL&) { mPchPmioBase |= 1; };
  } else if (std::strcmp(name, "soft-tick-trusts-failed-mask") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.GenerateSoftInterrupt = SoftInterruptTrustsFailedMask; };
  } else if (std::strcmp(name, "nominal-soft-tick") == 0) {
    gMutateProtocol = [](EFI_TIMER_ARCH_PROTOCOL& p) { p.GenerateSoftInterrupt = NominalSoftInterrupt; };
  } else {
    return false;
  }
  return true;
}
