// The image checker reads any file, as image or as object, within its bounds.
#include <cstddef>
#include <cstdint>

#include "PeImageCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemu::imagecheck::CheckImage({data, size});
  vemu::imagecheck::CheckObject({data, size}, "fuzz.obj");
  return 0;
}
