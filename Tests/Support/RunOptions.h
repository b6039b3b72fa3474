// The command-line pieces the programs that run jobs in children (the fault sweep, the
// interrupt-timing explorer) read alike; each keeps its own messages.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace runoptions {

// A whole number in C notation (decimal, 0x hexadecimal), nothing after it.
inline std::optional<std::uint64_t> Number(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// `text` as a number from 1 to `most`.
inline std::optional<unsigned> Count(const std::optional<std::string>& text, unsigned most) {
  const auto n = text ? Number(*text) : std::nullopt;
  if (!n || *n == 0 || *n > most) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// --jobs N (1 to 256) and --timeout SECONDS (1 to 86400).
inline std::optional<unsigned> Jobs(const std::optional<std::string>& text) { return Count(text, 256); }
inline std::optional<unsigned> TimeoutSeconds(const std::optional<std::string>& text) { return Count(text, 86400); }

// Runs at a time when --jobs is not given: the processors, at most 16.
inline unsigned DefaultJobs() { return static_cast<unsigned>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 16)); }

// --ecam-base ADDRESS as vantrel-emu takes it: a multiple of 256 MiB below 4 GiB, not 0.
inline std::optional<std::uint64_t> EcamBase(const std::optional<std::string>& text) {
  const auto n = text ? Number(*text) : std::nullopt;
  if (!n || *n == 0 || *n % 0x10000000 != 0 || *n >= 0x100000000ULL) return std::nullopt;
  return n;
}

// --shard K/N with 1 <= K <= N <= `most`: {K, N}.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> Shard(const std::optional<std::string>& text,
                                                                    std::uint64_t most) {
  const std::size_t slash = text ? text->find('/') : std::string::npos;
  const auto k = slash != std::string::npos ? Number(text->substr(0, slash)) : std::nullopt;
  const auto n = slash != std::string::npos ? Number(text->substr(slash + 1)) : std::nullopt;
  if (!k || !n || *n == 0 || *n > most || *k == 0 || *k > *n) return std::nullopt;
  return std::make_pair(*k, *n);
}

}  // namespace runoptions
