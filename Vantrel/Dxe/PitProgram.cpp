// 8254 channel 0 programming.
#include <Library/IoLib.h>

#include "Timer.h"

VOID ProgramPitCount(UINT16 Count) {
  // Channel 0 stops at the control word and counts with the new value once both bytes are in.
  IoWrite8(TIMER_CONTROL_PORT, TIMER0_CONTROL_WORD);
  IoWrite8(TIMER0_COUNT_PORT, (UINT8)(Count & 0xFF));
  IoWrite8(TIMER0_COUNT_PORT, (UINT8)((Count >> 8) & 0xFF));
}
