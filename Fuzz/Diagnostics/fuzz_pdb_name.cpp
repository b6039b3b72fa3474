// Debug paths come from images the module did not build: any path, any buffer size, must
// give a name or an error without writing outside the buffer.
// Input: byte 0 the buffer size (0-255), the rest the path.
#include <Library/AssertModuleLocator.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A PE32+ image with a DOS header whose RSDS entry carries `path`.
std::vector<std::uint8_t> ImageWithPath(const std::string& path) {
  std::vector<std::uint8_t> image(0x400 + path.size() + 1 + 16, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&image[at], &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&image[at], &v, 4); };
  put16(0, 0x5A4D);
  put32(0x3C, 0x80);
  put32(0x80, 0x00004550);
  put16(0x98, 0x20B);
  put32(0x98 + 56, std::uint32_t(image.size()));
  put32(0x98 + 108, 16);
  put32(0x98 + 112 + 48, 0x200);
  put32(0x98 + 112 + 52, 28);
  put32(0x200 + 12, 2);
  put32(0x200 + 20, 0x300);
  put32(0x300, 0x53445352);
  std::memcpy(&image[0x318], path.c_str(), path.size() + 1);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t bufferSize = data[0];
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  path = path.substr(0, path.find('\0'));
  auto image = ImageWithPath(path);
  std::vector<char> buffer(bufferSize + 32, 'G');
  EFI_STATUS status = GetModuleNameFromPdb(image.data(), buffer.data(), bufferSize);
  for (std::size_t i = bufferSize; i < buffer.size(); ++i)
    if (buffer[i] != 'G') std::abort();  // written past the buffer
  if (status == EFI_SUCCESS) {
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', bufferSize));
    if (end == nullptr || end - buffer.data() < 4 || std::memcmp(end - 4, ".efi", 4) != 0) std::abort();
  }
  return 0;
}
