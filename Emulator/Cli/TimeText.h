// Virtual times as a user writes them: a decimal number and a unit, "21ms", "0.5 s",
// "250us", "10ns", "7ps". Parsed exactly into picoseconds (no binary fractions), and
// written back in the largest unit that shows the value exactly, so text -> time -> text
// gives the same time.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "Machine/Machine.h"

namespace vemu::cli {

struct TimeUnit {
  const char* name;
  Picoseconds picoseconds;
};

inline constexpr TimeUnit kTimeUnits[] = {
    {"s", kPicosecondsPerSecond}, {"ms", 1'000'000'000ULL}, {"us", 1'000'000ULL}, {"ns", 1'000ULL}, {"ps", 1ULL}};

// Largest accepted time: 10 days keeps sums of times far from overflow.
inline constexpr Picoseconds kMaxTimeText = 864000ULL * kPicosecondsPerSecond;

// nullopt for anything but digits, at most one '.', optional spaces, and one of the units;
// also for a fraction finer than a picosecond and for more than kMaxTimeText.
inline std::optional<Picoseconds> ParseTimeText(const std::string& text) {
  std::size_t i = 0;
  std::string whole, fraction;
  bool dot = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      (dot ? fraction : whole) += c;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::string unit = text.substr(i);
  for (const TimeUnit& u : kTimeUnits) {
    if (unit != u.name) continue;
    // Digits beyond what a picosecond resolves must all be zero.
    std::size_t places = 0;
    for (Picoseconds p = u.picoseconds; p > 1; p /= 10) ++places;
    while (fraction.size() > places && fraction.back() == '0') fraction.pop_back();
    if (fraction.size() > places) return std::nullopt;
    while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
    if (whole.size() > 18) return std::nullopt;
    const std::uint64_t units = whole.empty() ? 0 : std::stoull(whole);
    if (units > kMaxTimeText / u.picoseconds) return std::nullopt;
    Picoseconds scale = u.picoseconds;
    Picoseconds part = 0;
    for (char c : fraction) {
      scale /= 10;
      part += static_cast<Picoseconds>(c - '0') * scale;
    }
    const Picoseconds total = units * u.picoseconds + part;
    if (total > kMaxTimeText) return std::nullopt;
    return total;
  }
  return std::nullopt;
}

// "21ms", "1500us", "0s": an integer count of the largest unit that divides the time.
inline std::string TimeText(Picoseconds t) {
  for (const TimeUnit& u : kTimeUnits) {
    if (t % u.picoseconds == 0) return std::to_string(t / u.picoseconds) + u.name;
  }
  return std::to_string(t) + "ps";
}

}  // namespace vemu::cli
