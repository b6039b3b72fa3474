#include "Machine/InterruptionSchedule.h"

namespace vemu {

namespace {

// Ten days, as the command line's times: starts and lengths below it keep every sum of a
// few of them far from overflow.
constexpr Picoseconds kMaxPlanTime = 864000ULL * kPicosecondsPerSecond;
constexpr Picoseconds kMinPlanPeriod = 10 * kPicosecondsPerMicrosecond;

std::uint64_t Draw(std::uint64_t& state, std::uint64_t highest) {
  const std::uint64_t v = InterruptionSchedule::SplitMix64(state);
  if (highest == ~0ULL) return v;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(v) * (highest + 1)) >> 64);
}

}  // namespace

std::string CheckInterruptionPlan(const InterruptionPlan& plan) {
  using Kind = InterruptionPlan::Kind;
  switch (plan.kind) {
    case Kind::kNone:
      return "";
    case Kind::kFixed:
    case Kind::kRandom: {
      const char* name = plan.kind == Kind::kFixed ? "fixed" : "random";
      const char* period = plan.kind == Kind::kFixed ? "the period" : "the mean period";
      if (plan.length == 0) return std::string(name) + " interruptions: the window length must be above 0";
      if (plan.period > kMaxPlanTime || plan.first > kMaxPlanTime || plan.length > kMaxPlanTime) {
        return std::string(name) + " interruptions: times are limited to 10 days";
      }
      // Each window costs the model a step of its own: under 10us apart they would outnumber the
      // instructions run and a virtual second would take wall-clock hours.
      if (plan.period < kMinPlanPeriod) {
        return std::string(name) + " interruptions: " + period + " must be at least 10us";
      }
      // Beyond half, the driver's tick handler itself spans windows one after another and a run
      // goes far past its duration before it can stop: no platform the driver can run on.
      if (plan.length > plan.period / 2) {
        return std::string(name) + " interruptions: the window length must be at most half " + period +
               " (the processor must be there at least half of the time)";
      }
      if (!plan.windows.empty()) return std::string(name) + " interruptions take no list of windows";
      return "";
    }
    case Kind::kList: {
      if (plan.windows.empty()) return "listed interruptions: the list has no window";
      for (std::size_t i = 0; i < plan.windows.size(); ++i) {
        const InterruptionWindow& w = plan.windows[i];
        const std::string which = "window " + std::to_string(i + 1);
        if (w.length == 0) return "listed interruptions: " + which + " has length 0 (it must be above 0)";
        if (w.start > kMaxPlanTime || w.length > kMaxPlanTime) {
          return "listed interruptions: " + which + ": times are limited to 10 days";
        }
        if (i > 0) {
          const InterruptionWindow& before = plan.windows[i - 1];
          if (w.start < before.start) {
            return "listed interruptions: " + which + " starts before window " + std::to_string(i) +
                   " (the list must be sorted by start)";
          }
          if (w.start < before.start + before.length) {
            return "listed interruptions: " + which + " starts before window " + std::to_string(i) +
                   " ends (windows must not overlap)";
          }
        }
      }
      return "";
    }
  }
  return "unknown kind of interruption plan";
}

std::uint64_t InterruptionSchedule::SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

InterruptionSchedule::InterruptionSchedule(const InterruptionPlan& plan) : plan_(plan), state_(plan.seed) {}

std::optional<InterruptionWindow> InterruptionSchedule::Next() {
  using Kind = InterruptionPlan::Kind;
  switch (plan_.kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kList:
      if (index_ >= plan_.windows.size()) return std::nullopt;
      return plan_.windows[index_++];
    case Kind::kFixed: {
      const InterruptionWindow w{started_ ? nextStart_ : plan_.first, plan_.length};
      started_ = true;
      nextStart_ = w.start + plan_.period;
      return w;
    }
    case Kind::kRandom: {
      const Picoseconds spread = 2 * (plan_.period - plan_.length);
      const Picoseconds start = started_ ? nextStart_ + Draw(state_, spread) : plan_.first + Draw(state_, spread);
      started_ = true;
      // The next start is at least one length on: windows stay disjoint.
      nextStart_ = start + plan_.length;
      return InterruptionWindow{start, plan_.length};
    }
  }
  return std::nullopt;
}

}  // namespace vemu
