// PI CPU Architectural Protocol; the driver uses RegisterInterruptHandler only.
#pragma once
#include <Uefi/UefiBaseType.h>

// Lays out the CPU protocol as a table of function pointers. A driver passes an exception number
// and a handler to the table, and that handler is later called with the number and the saved
// context. Members are reached by offset, so calls the driver never makes still need their slots,
// and the assertions at the end pin that layout.
#define EFI_CPU_ARCH_PROTOCOL_GUID {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}

typedef INTN EFI_EXCEPTION_TYPE;

// Opaque x64 context record; only its address travels.
typedef struct _EFI_SYSTEM_CONTEXT_X64 EFI_SYSTEM_CONTEXT_X64;
// Both members are pointers over the same 8 bytes, so Raw yields the address without knowing the
// record's layout.
typedef union {
  EFI_SYSTEM_CONTEXT_X64 *SystemContextX64;
  VOID *Raw;
} EFI_SYSTEM_CONTEXT;
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8, "passed by value in one register");

typedef enum : UINT32 { EfiCpuFlushTypeWriteBackInvalidate, EfiCpuFlushTypeWriteBack, EfiCpuFlushTypeInvalidate } EFI_CPU_FLUSH_TYPE;
typedef enum : UINT32 { EfiCpuInit } EFI_CPU_INIT_TYPE;

// Declared ahead of the struct because the function types below take a This pointer to it.
typedef struct _EFI_CPU_ARCH_PROTOCOL EFI_CPU_ARCH_PROTOCOL;

// The protocol's stub saves the context, calls the handler as a plain function and does the IRET.
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(CONST EFI_EXCEPTION_TYPE InterruptType, CONST EFI_SYSTEM_CONTEXT SystemContext);

typedef EFI_STATUS(EFIAPI *EFI_CPU_FLUSH_DATA_CACHE)(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS(EFIAPI *EFI_CPU_ENABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_DISABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_INTERRUPT_STATE)(EFI_CPU_ARCH_PROTOCOL *This, BOOLEAN *State);
typedef EFI_STATUS(EFIAPI *EFI_CPU_INIT)(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType);
typedef EFI_STATUS(EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType, EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_TIMER_VALUE)(EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex, UINT64 *TimerValue, UINT64 *TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_CPU_SET_MEMORY_ATTRIBUTES)(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);

// Order is the contract here: RegisterInterruptHandler is the sixth pointer, so it sits at 5 * 8 =
// 40. Eight pointers fill 64 bytes and the two UINT32 fields bring the size to 72.
struct _EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72, "EFI_CPU_ARCH_PROTOCOL");
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40, "RegisterInterruptHandler");
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64, "NumberOfTimers");
