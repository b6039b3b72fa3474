// PCH cycle decoding: where the power management controller's I/O block lies, and where a
// PCI function's enhanced configuration space lies on segment 0.
#pragma once
#include <Uefi/UefiBaseType.h>

// Reads the power-management I/O base from the PMC (bus 0, device 31, function 2, register
// 0x40), bits 0 and 1 cleared. On failure *AcpiBase is left as it was:
//   EFI_INVALID_PARAMETER  AcpiBase is NULL
//   EFI_UNSUPPORTED        segment 0 has no ECAM window (PciFunctionBase gives 0: nothing is
//                          read), or no function answers at 0:31:2 (vendor ID reads 0xFFFF)
// Called once by the timer driver's initialisation, at the caller's TPL.
EFI_STATUS EFIAPI PchAcpiBaseGet(UINT16 *AcpiBase);

// Physical address of offset 0 of the function's configuration space on segment 0, or 0 when
// segment 0 has no ECAM window. Only the low 8 bits of Bus, 5 of Device and 3 of Function
// are used:
//   PciFunctionBase (0, 31, 2) == 0x800FA000 with the built-in MMCFG table.
UINTN EFIAPI PciFunctionBase(UINT32 Bus, UINT32 Device, UINT32 Function);
