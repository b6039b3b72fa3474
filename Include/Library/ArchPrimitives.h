// The few things that differ between the two builds. Platform/Firmware implements them with
// x86-64 instructions; Platform/Host routes them into the emulator's machine model. Nothing
// above Platform/ calls these directly: it uses the library classes built on them.
#pragma once
#include <Uefi/UefiBaseType.h>

UINT8 ArchIoRead8(UINT16 Port);
UINT16 ArchIoRead16(UINT16 Port);
UINT32 ArchIoRead32(UINT16 Port);
VOID ArchIoWrite8(UINT16 Port, UINT8 Value);
VOID ArchIoWrite16(UINT16 Port, UINT16 Value);
VOID ArchIoWrite32(UINT16 Port, UINT32 Value);

// One access each, with a compiler and memory fence on both sides.
UINT8 ArchMmioRead8(UINTN Address);
UINT16 ArchMmioRead16(UINTN Address);
UINT32 ArchMmioRead32(UINTN Address);
UINT64 ArchMmioRead64(UINTN Address);
VOID ArchMmioWrite8(UINTN Address, UINT8 Value);
VOID ArchMmioWrite16(UINTN Address, UINT16 Value);
VOID ArchMmioWrite32(UINTN Address, UINT32 Value);
VOID ArchMmioWrite64(UINTN Address, UINT64 Value);

UINT64 ArchReadTsc(VOID);
VOID ArchPause(VOID);
VOID ArchDisableInterrupts(VOID);
VOID ArchEnableInterrupts(VOID);
BOOLEAN ArchGetInterruptState(VOID);
VOID ArchBreakpoint(VOID);

// Loads from ordinary memory the driver does not own: the assertion module locator's scan
// and the image headers it reads. The image build is a plain load; the host build reads
// through the kernel, so unmapped memory reads as 0 instead of faulting, and a test may
// stand in for the memory and see every address read (Platform/Host/MemoryReadHook.h).
UINT8 ArchReadMemory8(UINTN Address);
UINT16 ArchReadMemory16(UINTN Address);
