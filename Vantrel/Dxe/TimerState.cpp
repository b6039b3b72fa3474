// The driver's state and the protocol instance it installs. Everything is constant-
// initialised: nothing runs before the entry, which fills the state explicitly.
#include "Timer.h"

EFI_TIMER_ARCH_PROTOCOL mTimerProtocol = {
  TimerDriverRegisterHandler,
  TimerDriverSetTimerPeriod,
  TimerDriverGetTimerPeriod,
  TimerDriverGenerateSoftInterrupt,
};

EFI_HANDLE mTimerHandle = nullptr;
EFI_TIMER_NOTIFY mNotifyFunction = nullptr;
UINT64 mTimerPeriod = 0;
EFI_CPU_ARCH_PROTOCOL *mCpuArch = nullptr;
EFI_LEGACY_8259_PROTOCOL *mLegacy8259 = nullptr;
UINT16 mPchPmioBase = 0;
UINT64 mLastPmCount = 0;
BOOLEAN mTimerInterruptHooked = FALSE;
