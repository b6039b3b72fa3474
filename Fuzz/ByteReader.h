// The fuzz input read as a program: little-endian fields taken in order, zeros once the
// input runs out, so every input is a whole program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzinput {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool More() const { return at < size; }
  std::uint64_t Take(unsigned bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes && at < size; ++i) value |= std::uint64_t{data[at++]} << (8 * i);
    return value;
  }
};

}  // namespace fuzzinput
