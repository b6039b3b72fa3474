// Any file handed to the loader is loaded or refused with a reason; nothing else happens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Image/ImageLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  auto image = vemu::LoadImageBytes({data, size}, &error);
  if (!image && error.empty()) {
    std::abort();  // a refusal always says why
  }
  return 0;
}
