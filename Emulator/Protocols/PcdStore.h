// The platform's PCD database behind the PI PCD protocol: tokens keyed by (token space
// GUID, token number). Every token owns a buffer at a stable address (pages from the
// supplied allocator, below 4 GiB in the emulator), so GetPtr hands out memory that stays
// put for the whole boot and that the driver may change in place, as a real PCD database
// allows for pointer tokens.
//
//   PcdStore store(allocateLowPages);
//   store.DefineBuffer(gMmcfg, 17, 256, {});           // 256 zero bytes
//   store.DefineValue(gMdeModulePkg, 0x30000, 8, 0);   // a UINT64
//   store.SetValue(gMdeModulePkg, 0x30000, 8, 0x7F000000);
#pragma once

#include <Uefi/Uefi.h>
#include <Uefi/Protocol/PiPcd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vemu {

class PcdStore {
 public:
  using PageAllocator = std::function<void*(std::size_t pages)>;
  enum class Kind { Value, Boolean, Pointer };

  struct Token {
    Kind kind = Kind::Value;
    std::size_t size = 0;     // current size (values: 1, 2, 4 or 8)
    std::size_t maxSize = 0;  // capacity of the buffer
    std::uint8_t* data = nullptr;
  };

  // Without an allocator the store takes its buffers from the heap (unit tests).
  explicit PcdStore(PageAllocator allocator = {});
  ~PcdStore();
  PcdStore(const PcdStore&) = delete;
  PcdStore& operator=(const PcdStore&) = delete;

  void DefineValue(const EFI_GUID& space, UINTN number, std::size_t size, std::uint64_t value);
  void DefineBoolean(const EFI_GUID& space, UINTN number, bool value);
  void DefineBuffer(const EFI_GUID& space, UINTN number, std::size_t maxSize,
                    std::span<const std::uint8_t> contents);

  Token* Find(const EFI_GUID& space, UINTN number);
  const Token* Find(const EFI_GUID& space, UINTN number) const;

  // The value zero-extended from the token's first min(size, 8) bytes; nullopt if unknown.
  std::optional<std::uint64_t> GetValue(const EFI_GUID& space, UINTN number) const;
  // EFI_NOT_FOUND (unknown token), EFI_INVALID_PARAMETER (pointer token or another size).
  EFI_STATUS SetValue(const EFI_GUID& space, UINTN number, std::size_t size, std::uint64_t value);
  EFI_STATUS SetBoolean(const EFI_GUID& space, UINTN number, bool value);
  // *size in: bytes to set; when more than the capacity, *size out = capacity and
  // EFI_INVALID_PARAMETER.
  EFI_STATUS SetBuffer(const EFI_GUID& space, UINTN number, std::size_t* size, const void* buffer);

  // Enumeration in (space, number) order, as GetNextToken/GetNextTokenSpace walk it.
  // Token number 0 asks for the first; the result 0 means past the last.
  std::optional<UINTN> NextToken(const EFI_GUID& space, UINTN number) const;
  // nullptr asks for the first space; the result nullptr means past the last. The pointers
  // stay valid for the store's life. nullopt when `space` is not a known token space.
  std::optional<const EFI_GUID*> NextTokenSpace(const EFI_GUID* space) const;

  // Set callbacks (CallbackOnSet): called after every successful Set of the token.
  using Callback = EFI_PCD_PROTOCOL_CALLBACK;
  EFI_STATUS AddCallback(const EFI_GUID& space, UINTN number, Callback callback);
  EFI_STATUS RemoveCallback(const EFI_GUID& space, UINTN number, Callback callback);

 private:
  struct Key {
    EFI_GUID space;
    UINTN number;
    bool operator<(const Key& other) const;
  };
  Token& Define(const EFI_GUID& space, UINTN number, Kind kind, std::size_t capacity);
  void Notify(const Key& key, Token& token);

  PageAllocator allocator_;
  std::vector<std::unique_ptr<std::uint8_t[]>> ownBuffers_;
  std::map<Key, Token> tokens_;
  std::map<Key, std::vector<Callback>> callbacks_;
};

}  // namespace vemu
