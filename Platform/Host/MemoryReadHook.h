// Host build only: lets a test stand in for the memory behind ArchReadMemory8 and
// ArchReadMemory16, so that scans over low addresses the host cannot map (down to address
// 16) can be exercised and every address read, with its width, can be seen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace vemu {

// Returns the value of the `width` bytes (1 or 2) at the address, or nullopt to read the
// process's real memory (through the kernel: unmapped memory reads as 0). An empty function
// removes the hook.
using MemoryReadHook = std::function<std::optional<std::uint16_t>(std::uint64_t address, unsigned width)>;
void SetMemoryReadHook(MemoryReadHook hook);

}  // namespace vemu
