// Reads of driver memory that cannot fault. Debug records carry raw addresses (strings,
// GUIDs) that the listener follows; a wrong address must show up as text in the log, never
// as a crash of the emulator. Every read here goes through the kernel, page by page:
// process_vm_readv on ourselves, which answers EFAULT for unmapped memory, or a pipe where
// a sandbox refuses that call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vemu {

class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  // Copies up to `length` bytes from `address`; returns how many could be read (a prefix).
  virtual std::size_t Read(std::uint64_t address, void* buffer, std::size_t length) const = 0;

  bool ReadExact(std::uint64_t address, void* buffer, std::size_t length) const {
    return Read(address, buffer, length) == length;
  }
  // NUL-terminated strings, at most `maxUnits` code units. nullopt when the first unit
  // cannot be read; a string that runs into unreadable memory or the cap ends there.
  std::optional<std::string> ReadAscii(std::uint64_t address, std::size_t maxUnits) const;
  std::optional<std::u16string> ReadUcs2(std::uint64_t address, std::size_t maxUnits) const;
};

// The emulator's own address space (host-linked driver and loaded image alike).
class ProcessMemoryReader final : public MemoryReader {
 public:
  std::size_t Read(std::uint64_t address, void* buffer, std::size_t length) const override;
  static const ProcessMemoryReader& Instance();
  // Take the pipe path from now on (chosen by itself where process_vm_readv is refused;
  // tests force it to cover that path).
  static void UsePipeFallback();
};

}  // namespace vemu
