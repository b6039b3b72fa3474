// TSC calibration: the time-stamp counter's rate, measured once per boot against the ACPI PM
// timer and shared through the configuration table, so a module that finds it published
// measures nothing.
#include <Guids.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/TscTimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <VantrelBuildConfig.h>

// LPC bridge (0:31:0): ACPI I/O base and its decode enable; PMC (0:31:2): the PM I/O base.
#define R_LPC_ACPI_BASE PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x40)
#define R_LPC_ACPI_CONTROL PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x44)
#define B_LPC_ACPI_DECODE_ENABLE 0x80
#define R_PMC_PM_BASE PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40)
#define B_PM_BASE_ADDRESS_MASK 0xFFFC
#define R_ACPI_PM1_TIMER 8

// 3580 PM ticks (a little over 1 ms): the loop waits until Start + 3579 - Now goes negative in
// 24 bits, which survives a wrap of the counter.
#define PM_TIMER_WINDOW_TICKS 3579u
#define PM_TIMER_SIGN_BIT 0x00800000u
#define TSC_WINDOWS_PER_SECOND 1000u

// A counter that reads the same across this many reads in a row is not running (a read takes
// far longer than one 279 ns PM tick); the measurement then gives up instead of spinning
// forever.
#define PM_TIMER_STALLED_READS 0x10000u

static_assert(R_LPC_ACPI_CONTROL == 0xF8044 && R_LPC_ACPI_BASE == 0xF8040 && R_PMC_PM_BASE == 0xFA040,
              "encoded configuration addresses");

UINT64 MeasureTscFrequency(VOID) {
  if ((PciCf8Read8(R_LPC_ACPI_CONTROL) & B_LPC_ACPI_DECODE_ENABLE) == 0) {
    // The base goes in before decoding is switched on, so no decode window opens at 0.
    PciCf8Write16(R_LPC_ACPI_BASE, PcdAcpiIoBaseDefault);
    PciCf8Or8(R_LPC_ACPI_CONTROL, B_LPC_ACPI_DECODE_ENABLE);
  }

  UINTN TimerPort = (UINTN)(PciCf8Read16(R_PMC_PM_BASE) & B_PM_BASE_ADDRESS_MASK) + R_ACPI_PM1_TIMER;

  // The counter first, the TSC second: both ends of the window are read in the same order.
  UINT32 Start = IoRead32(TimerPort);
  UINT64 Tsc0 = AsmReadTsc();

  UINT32 Previous = Start;
  UINT32 Unchanged = 0;
  for (;;) {
    UINT32 Now = IoRead32(TimerPort);
    if (((Start + PM_TIMER_WINDOW_TICKS - Now) & PM_TIMER_SIGN_BIT) != 0) {
      break;
    }
    if (Now == Previous) {
      if (++Unchanged >= PM_TIMER_STALLED_READS) {
        return 0;
      }
    } else {
      Unchanged = 0;
      Previous = Now;
    }
    CpuPause();
  }

  UINT64 Tsc1 = AsmReadTsc();
  return MultU64x32(Tsc1 - Tsc0, TSC_WINDOWS_PER_SECOND);
}

EFI_STATUS EFIAPI TscTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 *TscFrequency = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gTscFrequencyTableGuid, (VOID **)&TscFrequency);
  if (Status == EFI_SUCCESS) {
    ASSERT(TscFrequency != NULL);
    return EFI_SUCCESS;
  }

  TscFrequency = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&TscFrequency);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || TscFrequency == nullptr) {
    // Nothing to measure into; later readers find no entry and measure for themselves.
    return EFI_SUCCESS;
  }

  UINT64 Frequency = MeasureTscFrequency();
  if (Frequency == 0) {
    // No running PM timer: publishing 0 would hand every reader a divide by zero.
    gBS->FreePool(TscFrequency);
    return EFI_SUCCESS;
  }
  *TscFrequency = Frequency;
  // The status is not asserted; but a cell the table did not take is referred to by nothing
  // and would be lost for the rest of the boot.
  if (EFI_ERROR(gBS->InstallConfigurationTable(&gTscFrequencyTableGuid, TscFrequency))) {
    gBS->FreePool(TscFrequency);
  }
  return EFI_SUCCESS;
}
