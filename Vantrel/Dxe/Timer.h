// The timer driver: the state it keeps, the four services of the Timer Architectural
// Protocol it produces, the IRQ0 tick handler with its elapsed-time measurement, and its
// initialisation. Declared here so the entry and the tests reach the same definitions.
//
// The tick is channel 0 of the 8254 on IRQ0 (masked, unmasked and acknowledged through the
// Legacy 8259 Protocol). The time handed to the DXE core is measured on the ACPI PM timer, a
// free-running 24-bit counter at 3.579545 MHz at mPchPmioBase + 8, so late, lost or soft
// ticks still add up to the time that really passed.
#pragma once
#include <Uefi/Uefi.h>

// ---- 8254 ------------------------------------------------------------------------------
#define TIMER_CONTROL_PORT 0x43
#define TIMER0_COUNT_PORT 0x40
// Channel 0, low byte then high byte, mode 3 (square wave), binary count.
#define TIMER0_CONTROL_WORD 0x36
// The counter's 1.19318 MHz input clock, as counts per 10^6 units of 100 ns.
#define TIMER_COUNTS_PER_MEGA_UNITS 119318
#define TIMER_MEGA_UNITS 1000000
// Largest count the 16-bit counter takes; a count of 0 divides by 65536.
#define TIMER_MAX_COUNT 65535
// Smallest count of mode 3: a count of 1 gives no square wave.
#define TIMER_MIN_COUNT 2
// Every period above this gives a count above TIMER_MAX_COUNT.
#define TIMER_MAX_PERIOD_IN_RANGE 549250ULL
// 1 ms, count 1193 (0x04A9).
#define DEFAULT_TIMER_TICK_DURATION 10000

// ---- ACPI PM timer -----------------------------------------------------------------------
#define PM_TIMER_OFFSET 8
#define PM_TIMER_SPAN 0x1000000ULL
// Only the low 24 bits count; a chipset with the extended timer fills bits 24-31 too.
#define PM_TIMER_COUNT_MASK 0xFFFFFFu
// 2^24 * 10^7 / 3579545, rounded: 100 ns units per PM tick with 24 fraction bits.
#define PM_TIMER_UNITS_PER_TICK_FIXED 46869689u
#define PM_TIMER_FRACTION_BITS 24
#define PM_TIMER_ROUND_UP 0xFFFFFFULL

// ---- Driver state (all zero or NULL at load) ------------------------------------------------
extern EFI_TIMER_ARCH_PROTOCOL mTimerProtocol;
extern EFI_HANDLE mTimerHandle;
extern EFI_TIMER_NOTIFY mNotifyFunction;
extern UINT64 mTimerPeriod;
extern EFI_CPU_ARCH_PROTOCOL *mCpuArch;
extern EFI_LEGACY_8259_PROTOCOL *mLegacy8259;
extern UINT16 mPchPmioBase;
extern UINT64 mLastPmCount;
// TRUE once the tick handler is on IRQ0's vector. Until then IRQ0 is never unmasked and
// RegisterHandler answers EFI_UNSUPPORTED: no tick would come.
extern BOOLEAN mTimerInterruptHooked;

// ---- Timer Architectural Protocol services (any TPL; This is not examined) ----------------------

// NULL with none registered: EFI_INVALID_PARAMETER; a function while one is registered:
// EFI_ALREADY_STARTED; the CPU or 8259 protocol not located, or no tick handler hooked on
// IRQ0: EFI_UNSUPPORTED. Otherwise stores NotifyFunction (NULL removes it).
EFI_STATUS EFIAPI TimerDriverRegisterHandler(EFI_TIMER_ARCH_PROTOCOL *This, EFI_TIMER_NOTIFY NotifyFunction);

// 0 masks IRQ0 and leaves the 8254 alone. Otherwise programs the rounded count (10000 -> 1193)
// and unmasks IRQ0 edge-triggered (unless no tick handler is hooked: IRQ0 then stays
// masked). A period too long for the counter, or too short to give a count of 2 (1 to 12
// units), programs the nearest period the counter can run and records that one (549255 or
// 17). Runs with interrupts off and gives the caller's interrupt state back; the TPL is not
// raised. Always EFI_SUCCESS.
EFI_STATUS EFIAPI TimerDriverSetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 TimerPeriod);

// The period last recorded; EFI_INVALID_PARAMETER for a NULL pointer.
EFI_STATUS EFIAPI TimerDriverGetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 *TimerPeriod);

// When IRQ0 is unmasked, delivers a tick now at TPL_HIGH_LEVEL with the measured time; no EOI,
// the 8254 untouched. Always EFI_SUCCESS.
EFI_STATUS EFIAPI TimerDriverGenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *This);

// ---- Internals --------------------------------------------------------------------------

// Control word, then the low and the high byte of Count.
VOID ProgramPitCount(UINT16 Count);

// IRQ0: TPL_HIGH_LEVEL, EOI, then the tick function (if any) with the measured time.
VOID EFIAPI TimerTickHandler(CONST EFI_EXCEPTION_TYPE InterruptType, CONST EFI_SYSTEM_CONTEXT SystemContext);

// Time since the previous report in 100 ns units, rounded up; moves the reference unless the
// result is 0. Only the low 24 bits of a reading count (an extended 32-bit timer's upper
// byte is dropped). Called at TPL_HIGH_LEVEL only. Example: reference 0xFFFF00, reading
// 0x000100 gives 512 ticks and 1431.
UINT64 MeasureElapsedTime(VOID);

// The driver's own entry, called by ModuleEntryPoint after the library start-up list. Its
// status is the status of installing the timer protocol.
EFI_STATUS EFIAPI TimerDriverInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
