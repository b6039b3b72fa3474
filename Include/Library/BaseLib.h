/*
 * Declares the 64-bit arithmetic, ASCII string, TSC and interrupt-flag helpers, plus the assertion
 * stops, for code above the Arch primitives.
 */
#pragma once
#include <Uefi/UefiBaseType.h>

UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);

UINTN EFIAPI AsciiStrLen(CONST CHAR8 *String);
UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String);  // length + 1 for the NUL
RETURN_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);

UINT64 EFIAPI AsmReadTsc(VOID);
VOID EFIAPI CpuPause(VOID);
VOID EFIAPI DisableInterrupts(VOID);
VOID EFIAPI EnableInterrupts(VOID);
BOOLEAN EFIAPI GetInterruptState(VOID);
// Returns the previous interrupt state; handing that to SetInterruptState afterwards lets guarded
// sections nest without enabling interrupts early.
BOOLEAN EFIAPI SaveAndDisableInterrupts(VOID);
BOOLEAN EFIAPI SetInterruptState(BOOLEAN InterruptState);

// The assertion stops (Library/PeiDxeDebugLibReportStatusCode).
VOID EFIAPI CpuBreakpoint(VOID);
VOID EFIAPI CpuDeadLoop(VOID);
