// Progress lines at a pace a reader can follow: at most a few per wall-clock second, however
// fast the emulator runs, and always the last one.
//
//   ProgressPace pace;                       // 4 lines per wall second
//   while (...) { step(); if (pace.Due(done == total)) print(); }
#pragma once

#include <chrono>
#include <functional>

namespace vemu::cli {

class ProgressPace {
 public:
  using Clock = std::function<double()>;  // wall seconds, monotonic

  explicit ProgressPace(double linesPerSecond = 4, Clock clock = SteadySeconds)
      : interval_(1.0 / linesPerSecond), clock_(std::move(clock)), next_(clock_() + interval_) {}

  // True when a line is due: the final one, or the first after the interval has passed.
  bool Due(bool final) {
    const double now = clock_();
    if (!final && now < next_) return false;
    next_ = now + interval_;
    return true;
  }

  static double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  double interval_;
  Clock clock_;
  double next_;
};

}  // namespace vemu::cli
