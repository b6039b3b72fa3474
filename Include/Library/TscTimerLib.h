// TSC calibration: start-up step 5. Publishes the time-stamp counter's rate (counts per
// second, a UINT64 in an 8-byte boot-services pool cell) in the configuration table under
// gTscFrequencyTableGuid, measuring it against the ACPI PM timer only when no earlier
// module has published it.
#pragma once
#include <Uefi/Uefi.h>

// Always EFI_SUCCESS; neither argument is used.
EFI_STATUS EFIAPI TscTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// TSC counts across the first 3580 PM timer ticks after the start, times 1000. Enables ACPI
// I/O decoding at PcdAcpiIoBaseDefault first when it is found off.
UINT64 MeasureTscFrequency(VOID);
