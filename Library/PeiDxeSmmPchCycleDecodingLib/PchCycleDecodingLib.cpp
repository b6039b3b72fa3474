// PCH cycle decoding: the power-management I/O base from the power management controller's
// configuration space, reached through the register access layer and the platform's PCI
// Express segment map. Nothing of the PMC is written.
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/RegisterAccessLib.h>
#include <RegisterAddress.h>
#include <VantrelBuildConfig.h>

#define PCI_BUS_PMC 0
#define PCI_DEVICE_PMC 31
#define PCI_FUNCTION_PMC 2
#define PCI_VENDOR_ID_OFFSET 0x00
#define R_PMC_ACPI_BASE 0x40
#define B_PMC_ACPI_BASE_BAR 0xFFFC

UINTN EFIAPI PciFunctionBase(UINT32 Bus, UINT32 Device, UINT32 Function) {
  REGISTER_ADDRESS Address = {};
  Address.Pcie.Offset = 0;
  Address.Pcie.Func = Function & 7;
  Address.Pcie.Dev = Device & 0x1F;
  Address.Pcie.Bus = Bus & 0xFF;
  Address.Pcie.Seg = 0;
  Address.Pcie.Count = 0;
  Address.Type = RegisterTypePcie;
  Address.Width = RegisterWidth32;
  Address.MmcfgOverride = 0;

  if (PcdDirectEcamAccess) {
    return (UINTN)((RegisterAddressFirstWord(&Address) & 0x0FFFFFFF) + PcdEcamBaseAddress);
  }
  return ResolveRegisterAddress(&Address);
}

EFI_STATUS EFIAPI PchAcpiBaseGet(UINT16 *AcpiBase) {
  if (AcpiBase == nullptr) {
    DEBUG((DEBUG_ERROR, "PchAcpiBaseGet Error. Invalid pointer.\n"));
    ASSERT(FALSE);
    return EFI_INVALID_PARAMETER;
  }

  UINTN PmcBase = PciFunctionBase(PCI_BUS_PMC, PCI_DEVICE_PMC, PCI_FUNCTION_PMC);
  // No ECAM window for segment 0: there is no configuration space to read (what lies at the
  // bare offset is ordinary memory, whose bytes would be taken for a PM base).
  if (PmcBase == 0) {
    ASSERT(FALSE);
    return EFI_UNSUPPORTED;
  }
  if (MmioRead16(PmcBase + PCI_VENDOR_ID_OFFSET) == 0xFFFF) {
    ASSERT(FALSE);
    return EFI_UNSUPPORTED;
  }
  *AcpiBase = (UINT16)(MmioRead16(PmcBase + R_PMC_ACPI_BASE) & B_PMC_ACPI_BASE_BAR);
  return EFI_SUCCESS;
}
