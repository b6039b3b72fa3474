// Base library: 64-bit arithmetic helpers, ASCII strings and the processor helpers built on
// the backend primitives.
#include <Library/ArchPrimitives.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

// Supplies bounded shifts, a wrapping multiply, string helpers and thin wrappers over the Arch
// primitives, and keeps no state of its own. Where an ASSERT lets execution go on, a shift by 64
// or more still yields 0, a case C++ leaves undefined. SaveAndDisableInterrupts and
// SetInterruptState form a pair around code that must not be interrupted.
UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count) {
  ASSERT(Count < 64);
  return Count < 64 ? Operand >> Count : 0;
}

UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count) {
  ASSERT(Count < 64);
  return Count < 64 ? Operand << Count : 0;
}

UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINTN EFIAPI AsciiStrLen(CONST CHAR8 *String) {
  ASSERT(String != NULL);
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  return AsciiStrLen(String) + 1;
}

// A source that does not fit leaves an empty string, not a truncated one: with DestMax 4, "abc"
// fits, while "abcd" fails at Index 3.
RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN Index = 0;
  while (Source[Index] != '\0') {
    if (Index + 1 >= DestMax) {
      Destination[0] = '\0';
      return RETURN_BUFFER_TOO_SMALL;
    }
    Destination[Index] = Source[Index];
    Index++;
  }
  Destination[Index] = '\0';
  return RETURN_SUCCESS;
}

UINT64 EFIAPI AsmReadTsc(VOID) { return ArchReadTsc(); }
VOID EFIAPI CpuPause(VOID) { ArchPause(); }
VOID EFIAPI DisableInterrupts(VOID) { ArchDisableInterrupts(); }
VOID EFIAPI EnableInterrupts(VOID) { ArchEnableInterrupts(); }
BOOLEAN EFIAPI GetInterruptState(VOID) { return ArchGetInterruptState(); }

BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID) {
  // Sampled before disabling; afterwards it would read as disabled, whatever the caller had.
  BOOLEAN InterruptState = GetInterruptState();
  DisableInterrupts();
  return InterruptState;
}

BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}
