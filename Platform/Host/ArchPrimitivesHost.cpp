// The backend primitives of the host build: every access goes to the emulator's machine.
#include <Library/ArchPrimitives.h>

#include "Machine/Machine.h"

namespace {
vemu::Machine &M() { return *vemu::Machine::Current(); }
}  // namespace

UINT8 ArchIoRead8(UINT16 Port) { return (UINT8)M().IoRead(Port, 1); }
UINT16 ArchIoRead16(UINT16 Port) { return (UINT16)M().IoRead(Port, 2); }
UINT32 ArchIoRead32(UINT16 Port) { return M().IoRead(Port, 4); }
VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { M().IoWrite(Port, 1, Value); }
VOID ArchIoWrite16(UINT16 Port, UINT16 Value) { M().IoWrite(Port, 2, Value); }
VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { M().IoWrite(Port, 4, Value); }

UINT8 ArchMmioRead8(UINTN Address) { return (UINT8)M().MmioRead(Address, 1); }
UINT16 ArchMmioRead16(UINTN Address) { return (UINT16)M().MmioRead(Address, 2); }
UINT32 ArchMmioRead32(UINTN Address) { return (UINT32)M().MmioRead(Address, 4); }
UINT64 ArchMmioRead64(UINTN Address) { return M().MmioRead(Address, 8); }
VOID ArchMmioWrite8(UINTN Address, UINT8 Value) { M().MmioWrite(Address, 1, Value); }
VOID ArchMmioWrite16(UINTN Address, UINT16 Value) { M().MmioWrite(Address, 2, Value); }
VOID ArchMmioWrite32(UINTN Address, UINT32 Value) { M().MmioWrite(Address, 4, Value); }
VOID ArchMmioWrite64(UINTN Address, UINT64 Value) { M().MmioWrite(Address, 8, Value); }

UINT64 ArchReadTsc(VOID) { return M().ReadTsc(); }
VOID ArchPause(VOID) { M().Pause(); }
VOID ArchDisableInterrupts(VOID) { M().DisableInterrupts(); }
VOID ArchEnableInterrupts(VOID) { M().EnableInterrupts(); }
BOOLEAN ArchGetInterruptState(VOID) { return M().InterruptsEnabled() ? TRUE : FALSE; }
VOID ArchBreakpoint(VOID) { M().Breakpoint(); }
