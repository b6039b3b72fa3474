// PCI configuration mechanism 1. Each access is one configuration cycle: the address to
// 0xCF8 and the data at 0xCFC, with interrupts off between the two so no handler can move
// 0xCF8 in the middle.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

#define PCI_CONFIGURATION_ADDRESS_PORT 0xCF8
#define PCI_CONFIGURATION_DATA_PORT 0xCFC
#define PCI_CF8_ENABLE 0x80000000u

// Bus, device and function in bits 27:12, a register 0x00-0xFF in bits 7:0; nothing else.
#define PCI_CF8_ADDRESS_VALID(Address) (((Address) & ~(UINTN)0x0FFFF0FF) == 0)

static UINT32 PciCf8ConfigAddress(UINTN Address) {
  return PCI_CF8_ENABLE | (UINT32)((Address >> 4) & 0x00FFFF00) | (UINT32)(Address & 0xFC);
}

UINT8 EFIAPI PciCf8Read8(UINTN Address) {
  ASSERT(PCI_CF8_ADDRESS_VALID(Address));
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  UINT8 Value = IoRead8(PCI_CONFIGURATION_DATA_PORT + (UINT16)(Address & 3));
  SetInterruptState(InterruptState);
  return Value;
}

UINT16 EFIAPI PciCf8Read16(UINTN Address) {
  ASSERT(PCI_CF8_ADDRESS_VALID(Address) && (Address & 1) == 0);
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  UINT16 Value = IoRead16(PCI_CONFIGURATION_DATA_PORT + (UINT16)(Address & 2));
  SetInterruptState(InterruptState);
  return Value;
}

UINT16 EFIAPI PciCf8Write16(UINTN Address, UINT16 Value) {
  ASSERT(PCI_CF8_ADDRESS_VALID(Address) && (Address & 1) == 0);
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  IoWrite16(PCI_CONFIGURATION_DATA_PORT + (UINT16)(Address & 2), Value);
  SetInterruptState(InterruptState);
  return Value;
}

// Read, OR and write back within one interrupts-off section, 0xCF8 written once.
UINT8 EFIAPI PciCf8Or8(UINTN Address, UINT8 OrData) {
  ASSERT(PCI_CF8_ADDRESS_VALID(Address));
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  UINTN DataPort = PCI_CONFIGURATION_DATA_PORT + (UINT16)(Address & 3);
  UINT8 Value = (UINT8)(IoRead8(DataPort) | OrData);
  IoWrite8(DataPort, Value);
  SetInterruptState(InterruptState);
  return Value;
}
