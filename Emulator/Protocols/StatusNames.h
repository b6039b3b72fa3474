// EFI_STATUS values as people read them: the "%r" text of the firmware print convention
// ("Not Found"), the symbolic name (EFI_NOT_FOUND), and the reverse lookup that the
// command line uses for --fail.
#pragma once

#include <Uefi/Uefi.h>

#include <optional>
#include <string>

namespace vemu {

// "%r" text; a status without one prints as bare upper-case hexadecimal.
std::string EfiStatusText(EFI_STATUS status);
// "EFI_NOT_FOUND"; a status without a name gives its hexadecimal form with "0x".
std::string EfiStatusSymbol(EFI_STATUS status);
// Accepts "EFI_NOT_FOUND", "NOT_FOUND", "not_found", "Not Found", "NotFound" or a number
// ("0x800000000000000E", decimal). nullopt when nothing matches.
std::optional<EFI_STATUS> ParseEfiStatus(const std::string& text);

}  // namespace vemu
