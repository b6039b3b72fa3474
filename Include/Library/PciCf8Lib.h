// PCI configuration mechanism 1 through ports 0xCF8/0xCFC. Addresses are encoded as
// bus << 20 | device << 15 | function << 12 | register. Each access is one configuration
// cycle with interrupts disabled for its duration.
#pragma once
#include <Uefi/UefiBaseType.h>

#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))

UINT8 EFIAPI PciCf8Read8(UINTN Address);
UINT16 EFIAPI PciCf8Read16(UINTN Address);
UINT16 EFIAPI PciCf8Write16(UINTN Address, UINT16 Value);
UINT8 EFIAPI PciCf8Or8(UINTN Address, UINT8 OrData);
