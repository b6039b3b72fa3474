// How a fuzz target reports a broken invariant: "invariant broken: <what>" with two values
// on stderr, then abort, so that a replay expected to fail (Tests/FuzzSeeds bite tests) can
// tell which check fired.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

[[noreturn]] inline void Broken(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "invariant broken: %s (0x%llx, 0x%llx)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

}  // namespace fuzzcheck
