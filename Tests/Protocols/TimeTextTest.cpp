/*
 * Checks that time text parses to an exact picosecond count or to nothing at all, and that text
 * written from a count parses back to the same count.
 */
#include "Cli/TimeText.h"

#include <gtest/gtest.h>

namespace {

using vemu::cli::ParseTimeText;
using vemu::cli::TimeText;

// 864000 s is 8.64e17 ps, and one second more would still fit in 64 bits, so that refusal marks a
// set limit, not an overflow.
TEST(TimeText, ParsesExactlyAndRefusesWhatItCannotHold) {
  struct Case {
    const char* text;
    std::optional<vemu::Picoseconds> time;
  } cases[] = {
      {"21ms", 21'000'000'000ULL},   {"0.5 s", 500'000'000'000ULL}, {"250us", 250'000'000ULL},
      {"1.5ns", 1'500ULL},           {"7ps", 7ULL},                 {"0s", 0ULL},
      {".25ms", 250'000'000ULL},     {"1.0000000000000s", 1'000'000'000'000ULL},
      {"864000s", 864000ULL * 1'000'000'000'000ULL},
      {"864001s", std::nullopt},     {"0.5ps", std::nullopt},       {"21", std::nullopt},
      {"ms", std::nullopt},          {"-1ms", std::nullopt},        {"1.2.3ms", std::nullopt},
      {"1 m s", std::nullopt},       {"1min", std::nullopt},        {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeText(c.text), c.time) << c.text;
}

// 1,500,000,000 ps is 1.5 ms, not a whole number of milliseconds, so it is written as 1500us.
TEST(TimeText, WritesTheLargestExactUnitSoTextRoundTrips) {
  EXPECT_EQ(TimeText(21'000'000'000ULL), "21ms");
  EXPECT_EQ(TimeText(1'500'000'000ULL), "1500us");
  EXPECT_EQ(TimeText(0), "0s");
  EXPECT_EQ(TimeText(7), "7ps");
  for (vemu::Picoseconds t : {1ULL, 999ULL, 1'000ULL, 123'456'789ULL, 3'000'000'000'000ULL})
    EXPECT_EQ(ParseTimeText(TimeText(t)), t);
}

}  // namespace
