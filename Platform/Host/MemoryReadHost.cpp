// ArchReadMemory8/16 of the host build: the host-linked driver scans the emulator's own
// address space, where the pages below its code are usually not mapped. Reading through the
// kernel turns a fault into a value of 0 (no signature found there).
#include <Library/ArchPrimitives.h>

#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "MemoryReadHook.h"

namespace {
vemu::MemoryReadHook& Hook() {
  static vemu::MemoryReadHook hook;
  return hook;
}
}  // namespace

void vemu::SetMemoryReadHook(MemoryReadHook hook) { Hook() = std::move(hook); }

namespace {
template <typename T>
T ReadThroughKernel(UINTN Address) {
  if (Hook()) {
    if (auto value = Hook()(Address, sizeof(T))) {
      return static_cast<T>(*value);
    }
  }
  T Value = 0;
  iovec local{&Value, sizeof(Value)};
  iovec remote{reinterpret_cast<void*>(Address), sizeof(Value)};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(Value))) {
    return 0;
  }
  return Value;
}
}  // namespace

UINT8 ArchReadMemory8(UINTN Address) { return ReadThroughKernel<UINT8>(Address); }
UINT16 ArchReadMemory16(UINTN Address) { return ReadThroughKernel<UINT16>(Address); }
