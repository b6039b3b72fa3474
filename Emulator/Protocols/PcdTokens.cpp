/*
 * Turns a token space and number into display text by a linear search of the fixed platform table,
 * falling back to the GUID's name and the hex number when no row matches.
 */
#include "Protocols/PcdTokens.h"

#include <cstdio>
#include <cstring>

#include "Firmware/DxeCore.h"

namespace vemu {

const PcdTokenInfo* FindPcdToken(const EFI_GUID& space, UINTN token) {
  for (const PcdTokenInfo& info : kPlatformPcdTokens) {
    // Both parts must match, because different spaces may use the same number.
    if (info.token == token && std::memcmp(&info.space, &space, sizeof(EFI_GUID)) == 0) return &info;
  }
  return nullptr;
}

std::string PcdTokenText(const EFI_GUID& space, UINTN token) {
  char number[32];
  std::snprintf(number, sizeof(number), "0x%llX", static_cast<unsigned long long>(token));
  const std::string plain = GuidName(space) + " token " + number;
  const PcdTokenInfo* info = FindPcdToken(space, token);
  return info == nullptr ? plain : std::string(info->name) + " (" + plain + ")";
}

}  // namespace vemu
