// Runs the explorer's runs in child processes (Tests/Support/ChildRuns.h): a crash or a hang
// of one run is that run's outcome, not the explorer's end, and each child boots a freshly
// loaded driver.
#include "ChildRuns.h"
#include "Explorer.h"

namespace explorer {

std::vector<Outcome> RunAll(const std::vector<RunSpec>& specs, unsigned jobs, unsigned timeoutSeconds) {
  const auto ended =
      childruns::RunInChildren(specs.size(), jobs, timeoutSeconds, "vantrel-explore",
                               [&](std::size_t i, int out) { childruns::WriteAll(out, RunScenario(specs[i])); });
  std::vector<Outcome> outcomes(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Outcome& outcome = outcomes[i];
    if (ended[i].how == childruns::Ended::How::kNotStarted) {
      outcome.violations.push_back("explorer: " + ended[i].failure);
      continue;
    }
    outcome = ParseOutcome(ended[i].text);
    outcome.exitCode = ended[i].ExitCode();
    outcome.childLog = ended[i].log;
    for (auto& problem : childruns::EndProblems(ended[i], outcome.finished, timeoutSeconds))
      outcome.violations.push_back(std::move(problem));
  }
  return outcomes;
}

}  // namespace explorer
