// The dynamic PCDs this platform's database defines, by token space and number, with the
// names the driver's sources give them. Reports and call details print the name beside the
// number, so a reader sees PcdS3BootScriptTablePrivateDataPtr, not only 0x30000.
//
//   if (const PcdTokenInfo* info = FindPcdToken(space, 0x30000)) puts(info->name);
#pragma once

#include <Guids.h>
#include <Uefi/Uefi.h>

#include <string>

namespace vemu {

struct PcdTokenInfo {
  EFI_GUID space;
  UINTN token;
  const char* name;
  const char* meaning;  // one line, for reports
};

inline constexpr PcdTokenInfo kPlatformPcdTokens[] = {
    {MMCFG_TOKEN_SPACE_GUID, 17, "PcdMmcfgTable", "the MMCFG table: the ECAM window of each PCI segment"},
    {MDE_MODULE_PKG_TOKEN_SPACE_GUID, 0x30000, "PcdS3BootScriptTablePrivateDataPtr",
     "the boot script's private record, shared by every module"},
    {MDE_MODULE_PKG_TOKEN_SPACE_GUID, 0x30001, "PcdS3BootScriptTablePrivateSmmDataPtr",
     "the boot script's private record in SMRAM"},
};

// nullptr for a token the platform does not define.
const PcdTokenInfo* FindPcdToken(const EFI_GUID& space, UINTN token);

// "PcdMmcfgTable (MMCFG_TOKEN_SPACE token 0x11)"; an unknown token without the name.
std::string PcdTokenText(const EFI_GUID& space, UINTN token);

}  // namespace vemu
