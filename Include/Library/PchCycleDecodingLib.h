// Chipset cycle decoding: where the power-management I/O block is.
#pragma once
#include <Uefi/Uefi.h>

// On EFI_SUCCESS *AcpiBase holds the power-management I/O base with its two low bits clear;
// on failure it is left untouched.
EFI_STATUS PchAcpiBaseGet(UINT16 *AcpiBase);
