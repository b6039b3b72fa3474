// The backend primitives of the host build: every access goes to the emulator's machine.
// Without a live machine (a library used outside any emulated platform) the processor sees
// an empty bus: reads return all ones, writes go nowhere, time stands still.
#include <Library/ArchPrimitives.h>

#include "Machine/Machine.h"

namespace {
vemu::Machine *M() { return vemu::Machine::Current(); }

UINT32 IoRead(UINT16 Port, unsigned Width, UINT32 Ones) {
  vemu::Machine *Machine = M();
  return Machine != nullptr ? Machine->IoRead(Port, Width) : Ones;
}

VOID IoWrite(UINT16 Port, unsigned Width, UINT32 Value) {
  if (vemu::Machine *Machine = M()) Machine->IoWrite(Port, Width, Value);
}

UINT64 MmioRead(UINTN Address, unsigned Width, UINT64 Ones) {
  vemu::Machine *Machine = M();
  return Machine != nullptr ? Machine->MmioRead(Address, Width) : Ones;
}

VOID MmioWrite(UINTN Address, unsigned Width, UINT64 Value) {
  if (vemu::Machine *Machine = M()) Machine->MmioWrite(Address, Width, Value);
}
}  // namespace

UINT8 ArchIoRead8(UINT16 Port) { return (UINT8)IoRead(Port, 1, 0xFF); }
UINT16 ArchIoRead16(UINT16 Port) { return (UINT16)IoRead(Port, 2, 0xFFFF); }
UINT32 ArchIoRead32(UINT16 Port) { return IoRead(Port, 4, 0xFFFFFFFF); }
VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { IoWrite(Port, 1, Value); }
VOID ArchIoWrite16(UINT16 Port, UINT16 Value) { IoWrite(Port, 2, Value); }
VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { IoWrite(Port, 4, Value); }

UINT8 ArchMmioRead8(UINTN Address) { return (UINT8)MmioRead(Address, 1, 0xFF); }
UINT16 ArchMmioRead16(UINTN Address) { return (UINT16)MmioRead(Address, 2, 0xFFFF); }
UINT32 ArchMmioRead32(UINTN Address) { return (UINT32)MmioRead(Address, 4, 0xFFFFFFFF); }
UINT64 ArchMmioRead64(UINTN Address) { return MmioRead(Address, 8, ~0ULL); }
VOID ArchMmioWrite8(UINTN Address, UINT8 Value) { MmioWrite(Address, 1, Value); }
VOID ArchMmioWrite16(UINTN Address, UINT16 Value) { MmioWrite(Address, 2, Value); }
VOID ArchMmioWrite32(UINTN Address, UINT32 Value) { MmioWrite(Address, 4, Value); }
VOID ArchMmioWrite64(UINTN Address, UINT64 Value) { MmioWrite(Address, 8, Value); }

UINT64 ArchReadTsc(VOID) {
  vemu::Machine *Machine = M();
  return Machine != nullptr ? Machine->ReadTsc() : 0;
}
VOID ArchPause(VOID) {
  if (vemu::Machine *Machine = M()) Machine->Pause();
}
VOID ArchDisableInterrupts(VOID) {
  if (vemu::Machine *Machine = M()) Machine->DisableInterrupts();
}
// An STI lets a pending interrupt in once the next instruction is done, which here is this
// function's return: the caller's next statement must not still run with the request held.
VOID ArchEnableInterrupts(VOID) {
  vemu::Machine *Machine = M();
  if (Machine == nullptr) return;
  const bool WasEnabled = Machine->InterruptsEnabled();
  Machine->EnableInterrupts();
  if (!WasEnabled) Machine->Spend(0);
}
BOOLEAN ArchGetInterruptState(VOID) {
  vemu::Machine *Machine = M();
  return (Machine != nullptr && Machine->InterruptsEnabled()) ? TRUE : FALSE;
}
VOID ArchBreakpoint(VOID) {
  if (vemu::Machine *Machine = M()) Machine->Breakpoint();
}
