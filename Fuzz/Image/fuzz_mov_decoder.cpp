// The trap's instruction decoder reads only the bytes it is given and reports a length
// within them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Image/CpuTrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> exact(data, data + size);  // ASan sees a read past the end
  vemu::MovInstruction mov;
  if (vemu::DecodeMov(exact.data(), exact.size(), &mov)) {
    if (mov.length == 0 || mov.length > size || mov.reg > 15) std::abort();
    if (mov.memoryWidth != 1 && mov.memoryWidth != 2 && mov.memoryWidth != 4 && mov.memoryWidth != 8) std::abort();
  }
  return 0;
}
