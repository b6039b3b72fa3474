/*
 * Converts between EFI status values and their names with linear searches over two tables. One
 * table holds statuses with print text, the other PI statuses that have a symbol alone. Values
 * missing from the tables come out as hexadecimal. Parsing accepts numbers, symbols and print
 * texts by reducing names to a common spelling before comparing them.
 */
#include "Protocols/StatusNames.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vemu {

namespace {

// One row per status. symbol or text may be null when that form does not exist, so a null must be
// ruled out before either becomes a std::string.
struct StatusEntry {
  EFI_STATUS status;
  const char* symbol;
  const char* text;
};

// Every row here needs a non-null text, because EfiStatusText returns it unchecked; symbol may be
// null.
constexpr StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", "Success"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "Load Error"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", "Invalid Parameter"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "Buffer Too Small"},
    {EFI_NOT_READY, "EFI_NOT_READY", "Not Ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "Device Error"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED", "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED", "Volume Corrupt"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL", "Volume Full"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA", "No Media"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED", "Media changed"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", "Not Found"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED", "Access Denied"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE", "No Response"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING", "No mapping"},
    {EFI_TIMEOUT, "EFI_TIMEOUT", "Time out"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED", "Not started"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED", "Already started"},
    {EFI_ABORTED, "EFI_ABORTED", "Aborted"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR", "ICMP Error"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR", "TFTP Error"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", "Protocol Error"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION", "Incompatible Version"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION", "Security Violation"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR", "CRC Error"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA", "End of Media"},
    // Unassigned codes that the print convention still names.
    {ENCODE_ERROR(29), nullptr, "Reserved (29)"},
    {ENCODE_ERROR(30), nullptr, "Reserved (30)"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE", "End of File"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE", "Invalid Language"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA", "Compromised Data"},
    {ENCODE_ERROR(34), "EFI_IP_ADDRESS_CONFLICT", "IP Address Conflict"},
    {ENCODE_ERROR(35), "EFI_HTTP_ERROR", "HTTP Error"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH", "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE", "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE", "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL", "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA", "Warning Stale Data"},
    {ENCODE_WARNING(6), "EFI_WARN_FILE_SYSTEM", "Warning File System"},
    {ENCODE_WARNING(7), "EFI_WARN_RESET_REQUIRED", "Warning Reset Required"},
};

// PI statuses have names but no "%r" text.
constexpr StatusEntry kPiStatuses[] = {
    {EFI_REQUEST_UNLOAD_IMAGE, "EFI_REQUEST_UNLOAD_IMAGE", nullptr},
    {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET", nullptr},
};

std::string Hex(EFI_STATUS status) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%llX", static_cast<unsigned long long>(status));
  return buffer;
}

// Upper case with every non-alphanumeric character dropped: "Not Found" == "NOT_FOUND".
std::string Squash(const std::string& text) {
  // The unsigned char casts matter: passing a negative char to isalnum or toupper is undefined
  // behaviour.
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

}  // namespace

std::string EfiStatusText(EFI_STATUS status) {
  for (const auto& entry : kStatuses) {
    if (entry.status == status) return entry.text;
  }
  // PI statuses have no text, so they end here too, printed as upper-case hex digits without a 0x
  // prefix.
  return Hex(status);
}

std::string EfiStatusSymbol(EFI_STATUS status) {
  for (const auto& entry : kStatuses) {
    // A row without a symbol is passed over, so the reserved code 29 falls through to hex:
    // 0x800000000000001D where EFI_STATUS is 64 bits wide. The prefix lets ParseEfiStatus read the
    // result back.
    if (entry.status == status && entry.symbol != nullptr) return entry.symbol;
  }
  for (const auto& entry : kPiStatuses) {
    if (entry.status == status) return entry.symbol;
  }
  return "0x" + Hex(status);
}

std::optional<EFI_STATUS> ParseEfiStatus(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // A leading digit selects the numeric form. Signs and leading spaces do not, so "-1" is looked
  // up as a name and not found.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an old value has to be cleared before it can
    // signal overflow.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Trailing
    // characters, as in "14x", make the whole text invalid.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<EFI_STATUS>(value);
  }
  std::string want = Squash(text);
  // Makes the prefix optional: "Not Found", "not_found" and "EFI_NOT_FOUND" all become
  // EFINOTFOUND. Text with no letters or digits becomes a bare EFI, which matches no row.
  if (want.rfind("EFI", 0) != 0) want = "EFI" + want;
  // Symbol and text are both tried because they can differ after squashing: EFI_WARN_STALE_DATA
  // gives EFIWARNSTALEDATA, but its text gives EFIWARNINGSTALEDATA. Texts carry no EFI prefix, so
  // it is added before comparing.
  auto matches = [&](const StatusEntry& entry) {
    if (entry.symbol != nullptr && Squash(entry.symbol) == want) return true;
    return entry.text != nullptr && "EFI" + Squash(entry.text) == want;
  };
  for (const auto& entry : kStatuses) {
    if (matches(entry)) return entry.status;
  }
  for (const auto& entry : kPiStatuses) {
    if (matches(entry)) return entry.status;
  }
  return std::nullopt;
}

}  // namespace vemu
