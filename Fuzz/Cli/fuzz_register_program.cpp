// Register program files come from the user (vantrel-emu --register-program). Invariant:
// for any bytes, the parser gives either one error line "fuzz.toml:LINE: KEY: message" with
// a line inside the file and no steps, or a program of 1 to 4096 steps in which every step
// is one the runner can hand to the layer: the values fit the element size of the width
// code, a write has its elements (a plain or FIFO run as many as Count), a read's expected
// elements are the buffer's, and nothing belongs to another operation.
#include <cstdint>
#include <string>
#include <string_view>

#include "Cli/RegisterProgram.h"
#include "Fuzz/Invariant.h"

using namespace vemu::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kRegisterProgramMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RegisterProgramLoad load = ParseRegisterProgram(text, "fuzz.toml");
  if (!load.error.empty()) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    const std::string prefix = "fuzz.toml:";
    if (load.error.rfind(prefix, 0) != 0) fuzzcheck::Broken("an error does not name the file");
    const std::size_t colon = load.error.find(": ", prefix.size());
    const std::string line = load.error.substr(prefix.size(), colon == std::string::npos ? 0 : colon - prefix.size());
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      fuzzcheck::Broken("an error does not name its line");
    }
    const unsigned long number = std::stoul(line);
    if (number == 0 || number > lines) fuzzcheck::Broken("an error names a line outside the file", number, lines);
    const std::size_t key = load.error.find(": ", colon + 2);
    if (key == std::string::npos || key == colon + 2) fuzzcheck::Broken("an error does not name its key");
    if (load.error.find('\n') != std::string::npos) fuzzcheck::Broken("an error is more than one line");
    if (!load.program.steps.empty()) fuzzcheck::Broken("a refused file left steps", load.program.steps.size());
    return 0;
  }
  const auto& steps = load.program.steps;
  if (steps.empty() || steps.size() > kRegisterProgramMaxSteps) fuzzcheck::Broken("a program has no or too many steps", steps.size());
  for (const RegisterStep& step : steps) {
    const REGISTER_ADDRESS& r = step.record;
    const unsigned bytes = RegisterElementBytes(r.Width);
    const std::uint64_t max = bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
    auto fits = [&](std::uint64_t v) { return v <= max; };
    for (std::uint64_t v : step.values) {
      if (!fits(v)) fuzzcheck::Broken("a value does not fit its element", v, bytes);
    }
    for (std::uint64_t v : step.expect) {
      if (!fits(v)) fuzzcheck::Broken("an expected value does not fit its element", v, bytes);
    }
    if ((step.andMask && !fits(*step.andMask)) || (step.orMask && !fits(*step.orMask))) {
      fuzzcheck::Broken("a mask does not fit its element");
    }
    const bool run = r.Type == RegisterTypePcieBlock;
    switch (step.op) {
      case RegisterOp::kWrite: {
        const std::size_t want = run && !RegisterWidthIsFill(r.Width) ? r.PcieBlock.Count : 1;
        if (step.values.size() != want) fuzzcheck::Broken("a write's elements are not its record's", step.values.size(), want);
        if (step.andMask || step.orMask || !step.expect.empty()) fuzzcheck::Broken("a write carries another operation's keys");
        break;
      }
      case RegisterOp::kModify:
        if (!step.values.empty() || !step.expect.empty()) fuzzcheck::Broken("a modify carries another operation's keys");
        break;
      case RegisterOp::kRead:
        if (!step.values.empty() || step.andMask || step.orMask) fuzzcheck::Broken("a read carries another operation's keys");
        if (!step.expect.empty() && step.expect.size() != RegisterBufferElements(r)) {
          fuzzcheck::Broken("a read expects other than its buffer holds", step.expect.size(), RegisterBufferElements(r));
        }
        break;
    }
    if (r.Type == RegisterTypePcie && r.Pcie.Count != 0) fuzzcheck::Broken("a single register's record has a Count");
  }
  return 0;
}
