// The variable store behind GetVariable and SetVariable: UTF-16 name and vendor GUID to
// attributes and bytes. With profile.variableServices off, the service is not there yet and
// every call says so.
#include <cstring>

#include "Firmware/CoreInternal.h"

namespace vemu {

namespace {
// Names longer than this are refused rather than read on without end.
constexpr std::size_t kMaxNameUnits = 1024;

// Appends to `out`, so callers pass an empty string. The terminator must lie within the first
// kMaxNameUnits units: 1023 characters plus the zero pass, 1024 characters fail. `name` must not
// be null; the callers check that first.
bool ReadName(const CHAR16* name, std::u16string* out) {
  for (std::size_t i = 0; i < kMaxNameUnits; ++i) {
    if (name[i] == 0) return true;
    out->push_back(name[i]);
  }
  return false;
}

// For log text only: each UTF-16 unit from 0x80 up becomes one '?', so different names can look
// the same here.
std::string Narrow(const std::u16string& name) {
  std::string text;
  for (char16_t c : name) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return text;
}
}  // namespace

EFI_STATUS DxeCore::Impl::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                      void* data) {
  if (!profile.variableServices) return EFI_NOT_AVAILABLE_YET;
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // Only logged: the call still goes on and returns its normal result.
  if (tpl > TPL_CALLBACK) Log(Printf("ERROR: GetVariable called at TPL %llu (above TPL_CALLBACK)", (unsigned long long)tpl));
  std::u16string key;
  if (!ReadName(name, &key) || key.empty()) return EFI_INVALID_PARAMETER;
  auto it = variables.find({key, GuidKey(*guid)});
  if (it == variables.end()) return EFI_NOT_FOUND;
  const Variable& v = it->second;
  // Sizes are in bytes. With 4 bytes stored and *size 2, *size becomes 4 and neither `data` nor
  // `attributes` is written.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested after the size, so a caller may pass null `data` with *size 0 to learn how much a
  // non-empty value needs.
  if (data == nullptr && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                      const void* data) {
  if (!profile.variableServices) return EFI_NOT_AVAILABLE_YET;
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key;
  if (!ReadName(name, &key) || key.empty()) return EFI_INVALID_PARAMETER;
  const auto id = std::make_pair(key, GuidKey(*guid));
  // Either zero is enough: attributes of 0 delete the variable even when data is supplied.
  if (size == 0 || attributes == 0) {
    // Deleting.
    if (variables.erase(id) == 0) return EFI_NOT_FOUND;
    Log("SetVariable: deleted " + Narrow(key));
    return EFI_SUCCESS;
  }
  // Exactly 1 MiB is still accepted. Deletions have already returned above.
  if (size > (1u << 20)) return EFI_OUT_OF_RESOURCES;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  variables[id] = Variable{attributes, std::vector<std::uint8_t>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

// Walks the store in its own key order, holding no state between calls: the caller's name and GUID
// are the position. If that variable has been deleted meanwhile, the next call gets
// EFI_INVALID_PARAMETER.
EFI_STATUS DxeCore::Impl::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  if (!profile.variableServices) return EFI_NOT_AVAILABLE_YET;
  if (size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The first name when `name` is empty, else the one after (name, guid).
  std::u16string current;
  const std::size_t limit = std::min<std::size_t>(*size / sizeof(CHAR16), kMaxNameUnits);
  std::size_t i = 0;
  for (; i < limit && name[i] != 0; ++i) current.push_back(name[i]);
  if (i == limit && !current.empty()) return EFI_INVALID_PARAMETER;  // not terminated within *size
  auto it = variables.begin();
  if (!current.empty()) {
    it = variables.find({current, GuidKey(*guid)});
    if (it == variables.end()) return EFI_INVALID_PARAMETER;
    ++it;
  }
  if (it == variables.end()) return EFI_NOT_FOUND;
  // In bytes, terminator included: a 4-character name needs (4 + 1) * 2 = 10.
  const UINTN needed = (it->first.first.size() + 1) * sizeof(CHAR16);
  // `name` and `guid` stay untouched here, so the caller can retry from the same position with a
  // larger buffer.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.first.c_str(), needed);
  *guid = it->first.second.Guid();
  *size = needed;
  return EFI_SUCCESS;
}

// The host's direct way in: it skips the service's checks, so it works with variableServices off,
// and empty data or zero attributes are stored rather than deleting.
void DxeCore::SetVariable(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                          std::vector<std::uint8_t> data) {
  impl_->variables[{name, GuidKey(guid)}] = Impl::Variable{attributes, std::move(data)};
}

}  // namespace vemu
