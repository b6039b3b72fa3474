// The timer driver's own entry: find the CPU and 8259 protocols and the PM timer, hook IRQ0,
// start the 8254 at 1 ms, seed the measurement and publish the protocol, in that order.
//
// The order carries three guarantees: IRQ0 is masked before its handler is registered and
// unmasked only after; the reference is seeded after the 8254 runs and before the protocol is
// visible, so the first report after the DXE core registers its tick function measures from a
// current reference; and the protocol is published last, when every service works.
#include <Guids.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/TestMutantLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Timer.h"

EFI_STATUS EFIAPI TimerDriverInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;
  UINT32 TimerVector = 0;

  DEBUG((DEBUG_INFO, "TimerDriverInitialize() Start\n"));

  mNotifyFunction = nullptr;
  mCpuArch = nullptr;
  mLegacy8259 = nullptr;
  mTimerInterruptHooked = FALSE;

  // Only worth a lookup when the finding can be reported.
  if (DebugAssertEnabled()) {
    VOID *Existing = nullptr;
    Status = gBS->LocateProtocol(&gEfiTimerArchProtocolGuid, nullptr, &Existing);
    if (!EFI_ERROR(Status)) {
      DebugAssert(__FILE__, __LINE__, "&gEfiTimerArchProtocolGuid already installed in database");
    }
  }

  // A failed lookup may leave anything in the output; the pointers are kept NULL then, so no
  // later step calls through them and RegisterHandler answers EFI_UNSUPPORTED.
  Status = gBS->LocateProtocol(&gEfiCpuArchProtocolGuid, nullptr, (VOID **)&mCpuArch);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    mCpuArch = nullptr;
  }

  Status = gBS->LocateProtocol(&gEfiLegacy8259ProtocolGuid, nullptr, (VOID **)&mLegacy8259);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    mLegacy8259 = nullptr;
  }

  // Left untouched on failure, so 0 says no PM timer; the measurement then reads no port.
  PchAcpiBaseGet(&mPchPmioBase);
  ASSERT(mPchPmioBase != 0);

  // Off, exactly as SetTimerPeriod (0) does it: IRQ0 masked before its handler is changed.
  TimerDriverSetTimerPeriod(&mTimerProtocol, 0);

  Status = EFI_NOT_FOUND;
  if (mLegacy8259 != nullptr) {
    Status = mLegacy8259->GetVector(mLegacy8259, Efi8259Irq0, (UINT8 *)&TimerVector);
    ASSERT_EFI_ERROR(Status);
  }

  // Without a vector the handler would land on vector 0, the divide error; without the CPU
  // protocol there is nothing to hook it with.
  BOOLEAN HookAttempted = FALSE;
  if (TEST_MUTANT(TestMutantUnmaskBeforeHook) && mLegacy8259 != nullptr) {
    mLegacy8259->EnableIrq(mLegacy8259, Efi8259Irq0, FALSE);
  }
  if (!EFI_ERROR(Status) && mCpuArch != nullptr) {
    HookAttempted = TRUE;
    Status = mCpuArch->RegisterInterruptHandler(mCpuArch, (EFI_EXCEPTION_TYPE)TimerVector, TimerTickHandler);
    ASSERT_EFI_ERROR(Status);
    mTimerInterruptHooked = EFI_ERROR(Status) ? FALSE : TRUE;
  }

  // An IRQ0 with no handler would never be acknowledged and would hold off every
  // lower-priority interrupt, so IRQ0 is unmasked only once the handler is hooked. A refused
  // hook still starts the 8254 at the default period (IRQ0 stays masked: SetTimerPeriod
  // knows); when no hook could even be tried the timer stays off (period 0).
  if (HookAttempted) {
    Status = TimerDriverSetTimerPeriod(&mTimerProtocol, DEFAULT_TIMER_TICK_DURATION);
    ASSERT_EFI_ERROR(Status);
  }

  if (mPchPmioBase != 0) {
    mLastPmCount = (UINT64)(IoRead32((UINTN)mPchPmioBase + PM_TIMER_OFFSET) & PM_TIMER_COUNT_MASK);
  }

  Status = gBS->InstallMultipleProtocolInterfaces(&mTimerHandle, &gEfiTimerArchProtocolGuid, &mTimerProtocol, nullptr);
  ASSERT_EFI_ERROR(Status);

  if (EFI_ERROR(Status)) {
    // The start-up ends in an error and the firmware may unload the image: no tick may
    // reach a handler that is no longer there. Masked first, then unhooked.
    TimerDriverSetTimerPeriod(&mTimerProtocol, 0);
    if (mTimerInterruptHooked) {
      mCpuArch->RegisterInterruptHandler(mCpuArch, (EFI_EXCEPTION_TYPE)TimerVector, nullptr);
      mTimerInterruptHooked = FALSE;
    }
  }

  DEBUG((DEBUG_INFO, "TimerDriverInitialize() End\n"));
  return Status;
}
