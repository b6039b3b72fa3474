// The test main of every GoogleTest program: gtest's own, plus the strict bench's listener
// (StrictBench.h). The listener fails a test on any platform fault it did not expect, and
// on any expected fault that did not happen.
#include <gtest/gtest.h>

#include <mutex>

#include "StrictBench.h"

namespace strict {
namespace {

struct Expectation {
  vemu::FaultRule rule;
  std::optional<std::uint64_t> address;
  std::string why;
  bool met = false;
};

struct Ledger {
  std::mutex lock;
  bool inTest = false;
  std::vector<vemu::PlatformFault> faults;
  std::vector<Expectation> expected;
};

Ledger& TheLedger() {
  static Ledger ledger;
  return ledger;
}

std::string Name(const Expectation& e) {
  std::string text = vemu::FaultRuleName(e.rule);
  if (e.address) {
    char address[32];
    std::snprintf(address, sizeof address, " at 0x%llX", static_cast<unsigned long long>(*e.address));
    text += address;
  }
  return text;
}

class StrictBenchListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    Ledger& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    ledger.faults.clear();
    ledger.expected.clear();
    ledger.inTest = true;
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    Ledger& ledger = TheLedger();
    std::vector<vemu::PlatformFault> faults;
    std::vector<Expectation> expected;
    {
      std::lock_guard guard(ledger.lock);
      ledger.inTest = false;
      faults.swap(ledger.faults);
      expected.swap(ledger.expected);
    }
    if (info.result() != nullptr && info.result()->Skipped()) return;
    for (const auto& fault : faults) {
      bool wanted = false;
      for (auto& e : expected) {
        if (e.rule == fault.rule && (!e.address || *e.address == fault.address)) {
          e.met = true;
          wanted = true;
        }
      }
      if (!wanted) ADD_FAILURE() << "unexpected platform fault:\n" << vemu::Describe(fault);
    }
    for (const auto& e : expected) {
      if (!e.met) ADD_FAILURE() << "expected platform fault " << Name(e) << " did not happen (" << e.why << ")";
    }
  }
};

void Expect(vemu::FaultRule rule, std::optional<std::uint64_t> address, std::string why) {
  Ledger& ledger = TheLedger();
  std::lock_guard guard(ledger.lock);
  ledger.expected.push_back(Expectation{rule, address, std::move(why)});
}

}  // namespace

void ExpectPlatformFault(vemu::FaultRule rule, std::string why) { Expect(rule, std::nullopt, std::move(why)); }

void ExpectPlatformFault(vemu::FaultRule rule, std::uint64_t address, std::string why) {
  Expect(rule, address, std::move(why));
}

const std::vector<vemu::PlatformFault>& RecordedFaults() { return TheLedger().faults; }

}  // namespace strict

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Appended after the default printer: OnTestEnd runs in reverse order, so the failures
  // added here are part of the result the printer reports.
  ::testing::UnitTest::GetInstance()->listeners().Append(new strict::StrictBenchListener);
  vemu::SetPlatformFaultObserver([](const vemu::PlatformFault& fault) {
    strict::Ledger& ledger = strict::TheLedger();
    std::lock_guard guard(ledger.lock);
    if (ledger.inTest) ledger.faults.push_back(fault);
  });
  return RUN_ALL_TESTS();
}
