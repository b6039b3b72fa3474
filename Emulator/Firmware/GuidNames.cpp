// Names of the GUIDs a boot log shows, the registry text of any other, and %r texts.
#include <Guids.h>

#include <cstring>

#include "Firmware/CoreInternal.h"
#include "Firmware/DxeCore.h"

namespace vemu {

// The structure is 4 + 2 + 2 + 8 bytes with no padding, so comparing raw memory gives the same
// answer as comparing field by field.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace {
struct KnownGuid {
  EFI_GUID guid;
  const char* name;
};
// Searched from the top by GuidName. The text is what the log shows and need not equal the macro's
// name: EDKII_SMM_LEGACY_BOOT_PROTOCOL_GUID appears as SMM_LEGACY_BOOT_PROTOCOL.
const KnownGuid kKnown[] = {
    {EFI_TIMER_ARCH_PROTOCOL_GUID, "EFI_TIMER_ARCH_PROTOCOL"},
    {EFI_CPU_ARCH_PROTOCOL_GUID, "EFI_CPU_ARCH_PROTOCOL"},
    {EFI_LEGACY_8259_PROTOCOL_GUID, "EFI_LEGACY_8259_PROTOCOL"},
    {EFI_PCD_PROTOCOL_GUID, "EFI_PCD_PROTOCOL"},
    {EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID, "EFI_STATUS_CODE_DATA_TYPE_DEBUG"},
    {EFI_STATUS_CODE_SPECIFIC_DATA_GUID, "EFI_STATUS_CODE_SPECIFIC_DATA"},
    {EFI_DEBUG_MASK_PROTOCOL_GUID, "EFI_DEBUG_MASK_PROTOCOL"},
    {EFI_HOB_LIST_GUID, "EFI_HOB_LIST"},
    {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"},
    {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "EFI_SMM_COMMUNICATION_PROTOCOL"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, "SMM_EXIT_BOOT_SERVICES_PROTOCOL"},
    {EDKII_SMM_LEGACY_BOOT_PROTOCOL_GUID, "SMM_LEGACY_BOOT_PROTOCOL"},
    {EFI_SMM_LOCK_BOX_COMMUNICATION_GUID, "SMM_LOCK_BOX_COMMUNICATION"},
    {TSC_FREQUENCY_TABLE_GUID, "TSC_FREQUENCY_TABLE"},
    {DEBUG_MESSAGE_CONFIG_GUID, "DEBUG_MESSAGE_CONFIG"},
    {VANTREL_FILE_GUID, "Vantrel"},
    {MMCFG_TOKEN_SPACE_GUID, "MMCFG_TOKEN_SPACE"},
    {MDE_MODULE_PKG_TOKEN_SPACE_GUID, "BOOT_SCRIPT_TOKEN_SPACE"},
    {BOOT_SCRIPT_DATA_LOCK_BOX_GUID, "BOOT_SCRIPT_DATA_LOCK_BOX"},
    {BOOT_SCRIPT_HEADER_LOCK_BOX_GUID, "BOOT_SCRIPT_HEADER_LOCK_BOX"},
    {BOOT_SCRIPT_BOOT_TIME_LOCK_BOX_GUID, "BOOT_SCRIPT_BOOT_TIME_LOCK_BOX"},
    {BOOT_SCRIPT_PRIVATE_LOCK_BOX_GUID, "BOOT_SCRIPT_PRIVATE_LOCK_BOX"},
};
}  // namespace

// The first three fields print as numbers and Data4 byte by byte, with a dash after its second
// byte. {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}} gives
// 13FA7698-C831-49C7-87EA-8F43FCC25196.
std::string GuidText(const EFI_GUID& g) {
  return Printf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Falls back to the registry text, so an unlisted GUID still gets a usable name.
std::string GuidName(const EFI_GUID& guid) {
  for (const auto& known : kKnown)
    if (known.guid == guid) return known.name;
  return GuidText(guid);
}

// The top bit selects the table and the remaining bits are the index: 0x800000000000000E is error
// 14, "Not Found", while plain 2 is "Warning Delete Failure".
std::string StatusText(EFI_STATUS status) {
  // The position is the error code, so entries cannot be dropped or reordered. The two reserved
  // texts hold places 29 and 30 and keep "End of File" at 31.
  static const char* const kErrors[] = {
      "Success",          "Load Error",         "Invalid Parameter",    "Unsupported",       "Bad Buffer Size",
      "Buffer Too Small", "Not Ready",          "Device Error",         "Write Protected",   "Out of Resources",
      "Volume Corrupt",   "Volume Full",        "No Media",             "Media changed",     "Not Found",
      "Access Denied",    "No Response",        "No mapping",           "Time out",          "Not started",
      "Already started",  "Aborted",            "ICMP Error",           "TFTP Error",        "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",        "End of Media",      "Reserved (29)",
      "Reserved (30)",    "End of File",        "Invalid Language",     "Compromised Data",  "IP Address Conflict",
      "HTTP Error"};
  static const char* const kWarnings[] = {"Success",
                                          "Warning Unknown Glyph",
                                          "Warning Delete Failure",
                                          "Warning Write Failure",
                                          "Warning Buffer Too Small",
                                          "Warning Stale Data",
                                          "Warning File System",
                                          "Warning Reset Required"};
  if (status & MAX_BIT) {
    const std::uint64_t code = status & ~MAX_BIT;
    // The top bit alone is not success, so code 0 is refused here and prints as hex, like codes
    // past the table: error 36 becomes 8000000000000024.
    if (code != 0 && code < std::size(kErrors)) return kErrors[code];
  } else if (status < std::size(kWarnings)) {
    return kWarnings[status];
  }
  return Printf("%llX", static_cast<unsigned long long>(status));
}

}  // namespace vemu
