// Port and memory-mapped I/O: alignment checks here, the access itself in the backend.
#include <Library/ArchPrimitives.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>

// Forwards each port or MMIO access to the Arch primitive of the same width. Accesses wider than a
// byte first assert natural alignment; if ASSERT lets execution go on, the access is still made.
// Port numbers are cut to 16 bits, while MMIO addresses pass whole. Writes return the value passed
// in, not one read back from the device.
UINT8 EFIAPI IoRead8(UINTN Port) { return ArchIoRead8((UINT16)Port); }

UINT16 EFIAPI IoRead16(UINTN Port) {
  ASSERT((Port & 1) == 0);
  return ArchIoRead16((UINT16)Port);
}

UINT32 EFIAPI IoRead32(UINTN Port) {
  // The mask is the access size minus 1: port 0x408 passes, 0x40A leaves 2 and asserts.
  ASSERT((Port & 3) == 0);
  return ArchIoRead32((UINT16)Port);
}

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  ArchIoWrite8((UINT16)Port, Value);
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  ASSERT((Port & 1) == 0);
  ArchIoWrite16((UINT16)Port, Value);
  return Value;
}

UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  ASSERT((Port & 3) == 0);
  ArchIoWrite32((UINT16)Port, Value);
  return Value;
}

UINT8 EFIAPI MmioRead8(UINTN Address) { return ArchMmioRead8(Address); }

UINT16 EFIAPI MmioRead16(UINTN Address) {
  ASSERT((Address & 1) == 0);
  return ArchMmioRead16(Address);
}

UINT32 EFIAPI MmioRead32(UINTN Address) {
  ASSERT((Address & 3) == 0);
  return ArchMmioRead32(Address);
}

UINT64 EFIAPI MmioRead64(UINTN Address) {
  // Stricter than the 32-bit form: 0x1004 passes there but leaves 4 here.
  ASSERT((Address & 7) == 0);
  return ArchMmioRead64(Address);
}

UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  ArchMmioWrite8(Address, Value);
  return Value;
}

UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) {
  ASSERT((Address & 1) == 0);
  ArchMmioWrite16(Address, Value);
  return Value;
}

UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0);
  ArchMmioWrite32(Address, Value);
  return Value;
}

UINT64 EFIAPI MmioWrite64(UINTN Address, UINT64 Value) {
  ASSERT((Address & 7) == 0);
  ArchMmioWrite64(Address, Value);
  return Value;
}
