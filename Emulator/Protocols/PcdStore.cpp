/*
 * Keeps PCD values in a map sorted by token space and number, each entry pointing to a buffer
 * allocated apart from the map. A token has to be defined before it can be set or given a
 * callback. A setter finds the token, checks its kind and size, writes the buffer in place and
 * then calls Notify, so callbacks see the new value. Enumeration keeps no cursor: it finds its
 * place again from the caller's last result.
 */
#include "Protocols/PcdStore.h"

#include <algorithm>
#include <cstring>

namespace vemu {

namespace {

// Orders by raw bytes, not by field values: on a little-endian host a first field of 0x100 (bytes
// 00 01) sorts before 1 (bytes 01 00). Any fixed order serves, as long as equal GUIDs stay
// together.
int CompareGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)); }

}  // namespace

bool PcdStore::Key::operator<(const Key& other) const {
  const int order = CompareGuid(space, other.space);
  if (order != 0) return order < 0;
  return number < other.number;
}

PcdStore::PcdStore(PageAllocator allocator) : allocator_(std::move(allocator)) {}
PcdStore::~PcdStore() = default;

PcdStore::Token& PcdStore::Define(const EFI_GUID& space, UINTN number, Kind kind,
                                  std::size_t capacity) {
  // Rounds up to whole 4 KiB pages, at least one: 0 and 256 bytes take one page, 4097 take two.
  const std::size_t pages = std::max<std::size_t>(1, (capacity + 4095) / 4096);
  std::uint8_t* data = nullptr;
  if (allocator_) data = static_cast<std::uint8_t*>(allocator_(pages));
  // Also reached when the allocator returns null, so a token always gets a buffer, though then
  // from the heap.
  if (data == nullptr) {
    ownBuffers_.push_back(std::make_unique<std::uint8_t[]>(pages * 4096));
    data = ownBuffers_.back().get();
  }
  std::memset(data, 0, pages * 4096);
  Token& token = tokens_[Key{space, number}];
  token.kind = kind;
  token.maxSize = capacity;
  token.size = capacity;
  token.data = data;
  return token;
}

void PcdStore::DefineValue(const EFI_GUID& space, UINTN number, std::size_t size,
                           std::uint64_t value) {
  Token& token = Define(space, number, Kind::Value, size);
  // A size below 8 keeps the low bytes of the value on a little-endian host; above 8, the rest
  // stays zero from Define.
  std::memcpy(token.data, &value, std::min<std::size_t>(size, 8));
}

void PcdStore::DefineBoolean(const EFI_GUID& space, UINTN number, bool value) {
  Token& token = Define(space, number, Kind::Boolean, 1);
  token.data[0] = value ? 1 : 0;
}

void PcdStore::DefineBuffer(const EFI_GUID& space, UINTN number, std::size_t maxSize,
                            std::span<const std::uint8_t> contents) {
  Token& token = Define(space, number, Kind::Pointer, maxSize);
  // Shorter contents leave zeros behind them, and the token's size is still maxSize.
  std::memcpy(token.data, contents.data(), std::min(maxSize, contents.size()));
}

PcdStore::Token* PcdStore::Find(const EFI_GUID& space, UINTN number) {
  auto it = tokens_.find(Key{space, number});
  return it == tokens_.end() ? nullptr : &it->second;
}

const PcdStore::Token* PcdStore::Find(const EFI_GUID& space, UINTN number) const {
  auto it = tokens_.find(Key{space, number});
  return it == tokens_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> PcdStore::GetValue(const EFI_GUID& space, UINTN number) const {
  const Token* token = Find(space, number);
  if (token == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, token->data, std::min<std::size_t>(token->size, 8));
  return value;
}

void PcdStore::Notify(const Key& key, Token& token) {
  auto it = callbacks_.find(key);
  if (it == callbacks_.end()) return;
  const std::vector<Callback> callbacks = it->second;  // a callback may cancel itself
  for (Callback callback : callbacks) {
    // Passes the GUID stored in the map rather than the one in the setter's temporary key, so the
    // pointer outlives the call. Data and size are read anew for each callback, so a nested set is
    // visible to the later ones.
    callback(&tokens_.find(key)->first.space, key.number, token.data, token.size);
  }
}

EFI_STATUS PcdStore::SetValue(const EFI_GUID& space, UINTN number, std::size_t size,
                              std::uint64_t value) {
  Token* token = Find(space, number);
  if (token == nullptr) return EFI_NOT_FOUND;
  if (token->kind != Kind::Value || token->maxSize != size) return EFI_INVALID_PARAMETER;
  std::memcpy(token->data, &value, size);
  Notify(Key{space, number}, *token);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::SetBoolean(const EFI_GUID& space, UINTN number, bool value) {
  Token* token = Find(space, number);
  if (token == nullptr) return EFI_NOT_FOUND;
  if (token->kind != Kind::Boolean) return EFI_INVALID_PARAMETER;
  token->data[0] = value ? 1 : 0;
  Notify(Key{space, number}, *token);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::SetBuffer(const EFI_GUID& space, UINTN number, std::size_t* size,
                               const void* buffer) {
  Token* token = Find(space, number);
  if (token == nullptr) return EFI_NOT_FOUND;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (token->kind != Kind::Pointer) return EFI_INVALID_PARAMETER;
  // Tested before the null buffer, so a caller can learn the capacity with an oversized request
  // and no data.
  if (*size > token->maxSize) {
    *size = token->maxSize;
    return EFI_INVALID_PARAMETER;
  }
  if (*size != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The source may overlap the token's own buffer, which GetPtr hands out, so memmove is needed.
  if (*size != 0) std::memmove(token->data, buffer, *size);
  // Only the current size shrinks; maxSize stays, so a later set may grow again. Size 0 empties
  // the token and still notifies.
  token->size = *size;
  Notify(Key{space, number}, *token);
  return EFI_SUCCESS;
}

std::optional<UINTN> PcdStore::NextToken(const EFI_GUID& space, UINTN number) const {
  // Number 0 sorts first within a space, so this lands on its first token. With 0x30000 and
  // 0x30001 defined, the walk from 0 gives 0x30000, 0x30001, then 0.
  auto it = tokens_.lower_bound(Key{space, 0});
  if (number != 0) {
    auto current = tokens_.find(Key{space, number});
    if (current == tokens_.end()) return std::nullopt;
    it = std::next(current);
  }
  if (it == tokens_.end() || CompareGuid(it->first.space, space) != 0) {
    if (number == 0) return std::nullopt;  // no token at all in this space
    return UINTN{0};
  }
  return it->first.number;
}

std::optional<const EFI_GUID*> PcdStore::NextTokenSpace(const EFI_GUID* space) const {
  if (space == nullptr) {
    if (tokens_.empty()) return static_cast<const EFI_GUID*>(nullptr);
    return &tokens_.begin()->first.space;
  }
  auto it = tokens_.lower_bound(Key{*space, 0});
  // lower_bound may land in the next space, so the GUID has to be compared before the walk past
  // its tokens.
  if (it == tokens_.end() || CompareGuid(it->first.space, *space) != 0) return std::nullopt;
  while (it != tokens_.end() && CompareGuid(it->first.space, *space) == 0) ++it;
  if (it == tokens_.end()) return static_cast<const EFI_GUID*>(nullptr);
  return &it->first.space;
}

EFI_STATUS PcdStore::AddCallback(const EFI_GUID& space, UINTN number, Callback callback) {
  if (callback == nullptr) return EFI_INVALID_PARAMETER;
  // Notify looks the token up again without a check, so callbacks may exist only for defined
  // tokens.
  if (Find(space, number) == nullptr) return EFI_NOT_FOUND;
  callbacks_[Key{space, number}].push_back(callback);
  return EFI_SUCCESS;
}

EFI_STATUS PcdStore::RemoveCallback(const EFI_GUID& space, UINTN number, Callback callback) {
  auto it = callbacks_.find(Key{space, number});
  if (it == callbacks_.end()) return EFI_INVALID_PARAMETER;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), callback);
  if (found == list.end()) return EFI_INVALID_PARAMETER;
  // Removes one registration; a function added twice stays registered once.
  list.erase(found);
  return EFI_SUCCESS;
}

}  // namespace vemu
