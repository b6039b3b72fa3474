// The built Vantrel.efi as bytes, with the header offsets tests need to corrupt it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ImageRunnable.h"
#include "PeCoff/PeFormat.h"

namespace imagetest {

inline std::vector<std::uint8_t> ReadImageFile() {
  std::ifstream in(VANTREL_IMAGE_FILE, std::ios::binary);
  if (!in) {
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Offsets of the headers within an image file.
struct Offsets {
  std::size_t fileHeader = 0;  // IMAGE_FILE_HEADER
  std::size_t optional = 0;    // IMAGE_OPTIONAL_HEADER64
  std::size_t sections = 0;    // first IMAGE_SECTION_HEADER
  std::size_t Directory(unsigned index) const {
    return optional + offsetof(pecoff::OptionalHeader64, DataDirectory) + 8 * index;
  }
  std::size_t Section(unsigned index) const { return sections + 40 * index; }
};

inline Offsets Locate(const std::vector<std::uint8_t>& image) {
  Offsets offsets;
  std::uint32_t lfanew;
  std::memcpy(&lfanew, image.data() + 0x3C, 4);
  offsets.fileHeader = lfanew + 4;
  offsets.optional = offsets.fileHeader + 20;
  std::uint16_t optionalSize;
  std::memcpy(&optionalSize, image.data() + offsets.fileHeader + 16, 2);
  offsets.sections = offsets.optional + optionalSize;
  return offsets;
}

template <typename T>
T Get(const std::vector<std::uint8_t>& image, std::size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

template <typename T>
void Put(std::vector<std::uint8_t>& image, std::size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

// Index of the section with this name, or -1.
inline int FindSection(const std::vector<std::uint8_t>& image, const char* name) {
  Offsets at = Locate(image);
  std::uint16_t count = Get<std::uint16_t>(image, at.fileHeader + 2);
  for (unsigned i = 0; i < count; ++i) {
    if (std::strncmp(reinterpret_cast<const char*>(image.data() + at.Section(i)), name, 8) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The file offset of an RVA through the section table, or 0 when no section's raw data
// holds it.
inline std::size_t FileOffsetOf(const std::vector<std::uint8_t>& image, std::uint32_t rva) {
  Offsets at = Locate(image);
  std::uint16_t count = Get<std::uint16_t>(image, at.fileHeader + 2);
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t start = Get<std::uint32_t>(image, at.Section(i) + 12);
    std::uint32_t raw = Get<std::uint32_t>(image, at.Section(i) + 16);
    if (rva >= start && rva - start < raw) return Get<std::uint32_t>(image, at.Section(i) + 20) + (rva - start);
  }
  return 0;
}

// The file offset of the first base relocation block (its page RVA, then its size, then
// the 16-bit entries).
inline std::size_t RelocBlockOffset(const std::vector<std::uint8_t>& image) {
  return FileOffsetOf(image, Get<std::uint32_t>(image, Locate(image).Directory(5)));
}

// The RVA of a symbol of the image from its link map (C++ names match by their undecorated
// name), or 0 when the linker dropped it.
inline std::uint32_t SymbolRva(const std::string& name) {
  std::ifstream map(VANTREL_IMAGE_MAP);
  std::string line;
  std::uint64_t preferred = 0;
  while (std::getline(map, line)) {
    auto at = line.find("Preferred load address is ");
    if (at != std::string::npos) {
      preferred = std::stoull(line.substr(at + 26), nullptr, 16);
      continue;
    }
    std::istringstream fields(line);
    std::string address, symbol, rvaBase;
    if (fields >> address >> symbol >> rvaBase && (symbol == name || symbol.rfind("?" + name + "@@", 0) == 0)) {
      return static_cast<std::uint32_t>(std::stoull(rvaBase, nullptr, 16) - preferred);
    }
  }
  return 0;
}

// The build makes the image whenever it can (VANTREL_IMAGE_REQUIRED); only a build
// configured without it skips.
#if VANTREL_IMAGE_REQUIRED
#define REQUIRE_IMAGE_BYTES(bytes) ASSERT_FALSE((bytes).empty()) << "no image at " VANTREL_IMAGE_FILE
#else
#define REQUIRE_IMAGE_BYTES(bytes)                             \
  do {                                                         \
    if ((bytes).empty()) {                                     \
      GTEST_SKIP() << "no image built at " VANTREL_IMAGE_FILE; \
    }                                                          \
  } while (0)
#endif

}  // namespace imagetest
