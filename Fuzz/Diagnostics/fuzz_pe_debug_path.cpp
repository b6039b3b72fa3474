// The debug-path lookup reads the headers of an image it found by scanning memory: any DOS,
// PE32, PE32+ or TE header, or none. Invariant: every byte it reads lies within the image as
// the image's own size fields give it (SizeOfImage from the base; for a TE image, which has
// no such field, the reach of its sections from header + 40 - StrippedSize), except the
// header fields it must read to learn that size (the DOS header, and at the NT header offset
// when that is within the first page: the signatures, the optional magic and SizeOfImage, or
// the TE header and its section table); when it reads any of those outside the image, it
// returns NULL. A path it returns lies in the image with its NUL; the module name taken from
// it is read no further than that NUL, fits its buffer and ends in ".efi".
// The image is served byte by byte through the memory-read hook: the input, then zeros, at an
// address nothing else uses; every address read is recorded. No field is adjusted first.
// Input: the image's first bytes.
#include <Library/AssertModuleLocator.h>
#include <Library/PeCoffGetEntryPointLib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>


#include "Platform/Host/MemoryReadHook.h"

namespace {

constexpr std::uint64_t kBase = 0x100000000ULL;  // 4 GiB: the hook answers every read there
constexpr std::size_t kMaxInput = 1 << 17;
constexpr std::uint64_t kHeaderOffsetLimit = 0x1000;

const std::uint8_t* gInput = nullptr;
std::size_t gInputSize = 0;

std::uint8_t Byte(std::uint64_t offset) { return offset < gInputSize ? gInput[offset] : 0; }
std::uint32_t Le(std::uint64_t offset, unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(Byte(offset + i)) << (8 * i);
  return v;
}

// Each read is judged as it is made (a directory may name millions of entries): by the
// lookup against the image and its probes, by the name (the reads after the lookup's own)
// against the path.
bool Allowed(std::uint64_t offset);
std::uint64_t gReads = 0;

std::optional<std::uint16_t> Serve(std::uint64_t address, unsigned width) {
  std::uint16_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint64_t offset = address + i - kBase;
    if (address + i < kBase || !Allowed(offset)) std::abort();
    ++gReads;
    value = static_cast<std::uint16_t>(value | Byte(offset) << (8 * i));
  }
  return value;
}

struct Span {
  std::uint64_t begin, end;
  bool Holds(std::uint64_t offset) const { return offset >= begin && offset < end; }
};

// The image's extent and the header fields read to find it, worked out here on their own.
struct Layout {
  std::uint64_t size = 0;  // bytes from the base the image's size fields cover
  std::vector<Span> probes;
};

Layout Expected() {
  Layout layout;
  layout.probes.push_back({0, 2});
  std::uint64_t header = 0;
  if (Le(0, 2) == 0x5A4D) {
    layout.probes.push_back({0x3C, 0x40});
    header = Le(0x3C, 4);
    if (header > kHeaderOffsetLimit) return layout;
  }
  layout.probes.push_back({header, header + 2});
  if (Le(header, 2) == 0x5A56) {
    const std::uint32_t sections = Byte(header + 4);
    layout.probes.push_back({header + 4, header + 40 + 40ULL * sections});
    std::int64_t reach = 0;
    for (std::uint32_t i = 0; i < sections; ++i) {
      const std::uint64_t s = header + 40 + 40ULL * i;
      const std::int64_t end = std::int64_t(Le(s + 12, 4)) + std::max(Le(s + 8, 4), Le(s + 16, 4));
      reach = std::max(reach, end);
    }
    const std::int64_t size = std::int64_t(header) + 40 - std::int64_t(Le(header + 6, 2)) + reach;
    layout.size = size > 0 ? std::uint64_t(size) : 0;
  } else {
    layout.probes.push_back({header + 24, header + 26});
    layout.probes.push_back({header + 80, header + 84});
    layout.size = Le(header + 80, 4);
  }
  return layout;
}

Layout gLayout;
bool gOutside = false;             // the lookup read a probe outside the image
std::uint64_t gNameFrom = ~0ULL;   // reads from this count on are the name's
std::uint64_t gPathAt = 0, gNul = 0;

bool Allowed(std::uint64_t offset) {
  if (gReads >= gNameFrom) return offset >= gPathAt && offset <= gNul;
  if (offset < gLayout.size) return true;
  for (const auto& span : gLayout.probes) {
    if (span.Holds(offset)) {
      gOutside = true;
      return true;
    }
  }
  return false;  // read neither in the image nor to find its size
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  gInput = data;
  gInputSize = size;
  gLayout = Expected();
  gOutside = false;
  gNameFrom = ~0ULL;
  gReads = 0;
  vemu::SetMemoryReadHook(Serve);

  void* path = PeCoffLoaderGetPdbPointer(reinterpret_cast<void*>(kBase));
  const std::uint64_t lookupReads = gReads;
  if (path != nullptr) {
    if (gOutside) std::abort();  // a path from a header that reaches outside the image
    gPathAt = reinterpret_cast<std::uintptr_t>(path) - kBase;
    if (reinterpret_cast<std::uintptr_t>(path) < kBase || gPathAt >= gLayout.size) std::abort();  // a path outside it
    gNul = gPathAt;
    while (Byte(gNul) != 0) ++gNul;
    if (gNul >= gLayout.size) std::abort();  // its NUL outside it
  } else {
    gPathAt = 1;
    gNul = 0;  // no read of a name at all
  }

  // The name is taken after the same lookup: what it reads beyond that is the path.
  gReads = 0;
  gNameFrom = lookupReads;
  char name[256 + 16];
  std::memset(name, 'G', sizeof name);
  const EFI_STATUS status = GetModuleNameFromPdb(reinterpret_cast<void*>(kBase), name, 256);
  vemu::SetMemoryReadHook({});
  for (std::size_t i = 256; i < sizeof name; ++i)
    if (name[i] != 'G') std::abort();  // written past the buffer
  if (path == nullptr && status != EFI_NOT_FOUND) std::abort();
  if (status == EFI_SUCCESS) {
    const char* end = static_cast<const char*>(std::memchr(name, '\0', 256));
    if (end == nullptr || end - name < 4 || std::memcmp(end - 4, ".efi", 4) != 0) std::abort();
  }
  return 0;
}
