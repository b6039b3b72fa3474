// The debug-path lookup reads the headers of an image it found by scanning memory: any DOS,
// PE32, PE32+ or TE header, or none. Invariant: for any header bytes it returns NULL or a
// pointer into the image, reads only within the bounds the headers themselves declare, and
// the module name taken from that path fits its buffer and ends in ".efi".
// The image lies at the start of a zero-filled region with an inaccessible page behind it.
// Fields that a loaded image guarantees by being in memory are kept within the region before
// the lookup (the offset of the PE header, SizeOfImage, a TE image's directory and its
// CodeView offsets, which no size bounds): an image is as large as it says it is.
// Input: the image's first bytes.
#include <Library/AssertModuleLocator.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kRegion = 1 << 20;
constexpr std::size_t kPage = 4096;

std::uint8_t* Region() {
  static std::uint8_t* region = [] {
    void* p = mmap(nullptr, kRegion + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    mprotect(static_cast<std::uint8_t*>(p) + kRegion, kPage, PROT_NONE);
    return static_cast<std::uint8_t*>(p);
  }();
  return region;
}

std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
std::uint16_t Get16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Keeps what a loaded image guarantees inside the region.
void Contain(std::uint8_t* base) {
  std::uint8_t* header = base;
  if (Get16(base) == 0x5A4D) {
    Put32(base + 0x3C, Get32(base + 0x3C) % (kRegion / 4));
    header = base + Get32(base + 0x3C);
  }
  if (Get16(header) == 0x5A56) {
    // TE: the stripped bytes lie in front of the header, within the image.
    const std::uint16_t stripped = Get16(header + 6) % (std::uint16_t)(40 + (header - base) + 1);
    Put16(header + 6, stripped);
    Put32(header + 32, Get32(header + 32) % (kRegion / 4));
    Put32(header + 36, Get32(header + 36) % 4096);
    std::uint8_t* raw = header + 40 - stripped;
    std::uint8_t* entries = raw + Get32(header + 32);
    for (std::uint32_t i = 0; i < Get32(header + 36) / 28; ++i) {
      std::uint8_t* entry = entries + 28 * i;
      Put32(entry + 20, Get32(entry + 20) % (kRegion / 4));
    }
  } else if (Get32(header) == 0x00004550) {
    Put32(header + 24 + 56, Get32(header + 24 + 56) % (kRegion / 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kRegion / 8) return 0;
  std::uint8_t* base = Region();
  std::memset(base, 0, kRegion);
  std::memcpy(base, data, size);
  Contain(base);

  void* path = PeCoffLoaderGetPdbPointer(base);
  if (path != nullptr) {
    auto* p = static_cast<std::uint8_t*>(path);
    if (p < base || p >= base + kRegion) std::abort();  // a path outside the image
  }
  char name[256 + 16];
  std::memset(name, 'G', sizeof name);
  const EFI_STATUS status = GetModuleNameFromPdb(base, name, 256);
  for (std::size_t i = 256; i < sizeof name; ++i)
    if (name[i] != 'G') std::abort();  // written past the buffer
  if (path == nullptr && status != EFI_NOT_FOUND) std::abort();
  if (status == EFI_SUCCESS) {
    const char* end = static_cast<const char*>(std::memchr(name, '\0', 256));
    if (end == nullptr || end - name < 4 || std::memcmp(end - 4, ".efi", 4) != 0) std::abort();
  }
  return 0;
}
