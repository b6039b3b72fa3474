// What must hold after every run of the explorer, whatever point the interrupt came at:
//   period   the 8254's channel 0 runs the period GetTimerPeriod reports: mode 3, binary,
//            counting, with the count that period rounds to ((P x 119318 + 500000) / 10^6,
//            65536 as count 0), and IRQ0 unmasked; a period of 0 has IRQ0 masked.
//   vector   no platform fault, above all no interrupt reaching a vector with no handler.
//   time     the reports after the first add up to the true time from the first tick to the
//            last: at least that time less one PM-timer count (3 units of 100 ns) at each
//            end, at most that plus one unit per report for the rounding up, with 10^-6 of
//            the span for the conversion constant.
//   tpl      every call ends at the TPL and with the interrupt flag it began with.
//   live     the tick keeps coming: the scenario's last stretch sees ticks.
// Each invariant is reported once per run, at the first check it fails, with how many later
// checks failed it too.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Emulator.h"

namespace explorer {

class Invariants {
 public:
  explicit Invariants(vemu::Emulator& emu) : emu_(emu) {}

  // The counter against the reported period, now.
  void CheckPeriod(const std::string& where);
  // TPL and interrupt flag after a call against what they were before it.
  void CheckTplAndFlag(const std::string& where, EFI_TPL tplBefore, bool flagBefore);
  // Platform faults, the time sum and the liveness, at the end of the run.
  void CheckEnd(std::uint64_t ticksInLastStretch);
  // A violation the scenario itself found (a re-entrant call's answer, a missed point).
  void Fail(const std::string& invariant, const std::string& text);

  std::vector<std::string> Violations() const;

 private:
  struct Found {
    std::string first;
    unsigned more = 0;
  };
  vemu::Emulator& emu_;
  std::map<std::string, Found> found_;
  std::vector<std::string> order_;
};

// The count a period rounds to, 65536 standing for a programmed 0; above 65536: no count.
std::uint64_t CountForPeriod(std::uint64_t period);

}  // namespace explorer
