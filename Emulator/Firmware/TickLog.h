// What the DXE core's tick function received: exact streaming statistics of every tick,
// the first tick ever, and a window of the latest TickLog::kWindow ticks. Ticks have
// absolute sequence numbers (0 for the first), so size() marks work as for the call log:
//
//   const std::uint64_t before = emu.Ticks().size();
//   emu.Run(5 * kPicosecondsPerSecond / 1000);
//   for (std::uint64_t i = before; i < emu.Ticks().size(); ++i) use(emu.Ticks()[i]);
//   const TickStatistics& s = emu.Ticks().Statistics();   // whatever the run's length
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Firmware/BoundedLog.h"
#include "Machine/Machine.h"

namespace vemu {

struct TickRecord {
  Picoseconds trueTime = 0;   // machine time at the call
  std::uint64_t reported = 0;  // the Time argument, 100 ns units
};

// The figures of every tick since the core started. The first report covers the time since
// the driver seeded its reference, so the figures that measure timekeeping count from the
// first tick on: from the first tick to the last, the reports after the first must add up to
// the time that passed.
struct TickStatistics {
  std::uint64_t count = 0;
  std::uint64_t reportedTotal = 0;       // every tick, 100 ns units
  std::uint64_t reportedAfterFirst = 0;  // the ticks after the first
  std::uint64_t smallestAfterFirst = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t largestAfterFirst = 0;
  TickRecord first{};
  TickRecord last{};
};

// The error of a sum of reports (100 ns units) against the true time they should add up
// to, in ppm. One formula for the report and the benchmark, so their figures agree exactly.
inline double TickErrorPpm(long double reportedUnits, Picoseconds truePs) {
  if (truePs == 0) return 0;
  const long double trueUnits = static_cast<long double>(truePs) / 100'000.0L;
  return static_cast<double>((reportedUnits - trueUnits) / trueUnits * 1e6L);
}

class TickLog {
 public:
  static constexpr std::size_t kWindow = 1 << 16;

  TickLog() : log_(1, kWindow) {}

  void Add(Picoseconds trueTime, std::uint64_t reported) {
    const TickRecord tick{trueTime, reported};
    log_.AppendSlot() = tick;
    TickStatistics& s = statistics_;
    if (s.count == 0) {
      s.first = tick;
    } else {
      s.reportedAfterFirst += reported;
      s.smallestAfterFirst = std::min(s.smallestAfterFirst, reported);
      s.largestAfterFirst = std::max(s.largestAfterFirst, reported);
    }
    ++s.count;
    s.reportedTotal += reported;
    s.last = tick;
  }

  std::uint64_t size() const { return log_.size(); }
  bool empty() const { return log_.empty(); }
  std::uint64_t dropped() const { return log_.dropped(); }
  bool Kept(std::uint64_t sequence) const { return log_.Kept(sequence); }
  std::uint64_t FirstKept() const { return log_.FirstKept(); }
  std::uint64_t NextKept(std::uint64_t sequence) const { return log_.NextKept(sequence); }
  // A tick no longer in the window ends the process with a message (the first one is
  // always kept).
  const TickRecord& operator[](std::uint64_t sequence) const { return log_.at(sequence); }
  const TickRecord& at(std::uint64_t sequence) const { return log_.at(sequence); }
  const TickRecord& front() const { return log_.front(); }
  const TickRecord& back() const { return log_.back(); }
  // The first tick and the window, in order.
  BoundedLog<TickRecord>::const_iterator begin() const { return log_.begin(); }
  BoundedLog<TickRecord>::const_iterator end() const { return log_.end(); }

  const TickStatistics& Statistics() const { return statistics_; }

 private:
  BoundedLog<TickRecord> log_;
  TickStatistics statistics_;
};

}  // namespace vemu
