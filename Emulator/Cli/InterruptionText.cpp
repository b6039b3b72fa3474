/*
 * Turns the text of an interruption plan into an InterruptionPlan and back. Parsing cuts the text
 * at its first colon into a kind and a rest, splits the rest into fields, reads each one and
 * passes the finished plan to CheckInterruptionPlan before handing it over. Errors travel up as
 * strings, an empty one meaning success. Writing must stay in step with parsing, field by field,
 * or a printed plan no longer reads back.
 */
#include "Cli/InterruptionText.h"

#include <cctype>
#include <optional>
#include <vector>

#include "Cli/NumberText.h"
#include "Cli/TimeText.h"
#include "Machine/InterruptionSchedule.h"

namespace vemu::cli {

namespace {

// Keeps empty pieces: a::b gives three with an empty middle, and an empty text gives one empty
// piece. A stray separator is therefore not silently swallowed.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// One time of the plan, or the reason it is not one.
std::string Time(const std::string& text, const char* what, Picoseconds* out) {
  const auto t = ParseTimeText(text);
  if (!t) return std::string(what) + " '" + text + "' is not a time (e.g. 21ms, 0.5s, 250us; at most 10 days)";
  *out = *t;
  return "";
}

}  // namespace

// Fills a local plan and copies it out at the very end, so on an error the caller's plan is
// unchanged.
std::string ParseInterruptionPlan(const std::string& text, InterruptionPlan* plan) {
  InterruptionPlan p;
  const std::size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  std::string why;
  if (kind == "none" && colon == std::string::npos) {
    // no windows
  } else if (kind == "fixed" || kind == "random") {
    const bool fixed = kind == "fixed";
    const std::vector<std::string> f = colon == std::string::npos ? std::vector<std::string>{} : Split(rest, ':');
    const std::size_t needed = fixed ? 2 : 3;
    // Two or three fields for fixed, three or four for random; the optional last one is FIRST, at
    // index needed.
    if (f.size() < needed || f.size() > needed + 1) {
      return fixed ? "expected fixed:LENGTH:PERIOD[:FIRST], e.g. fixed:21ms:100ms"
                   : "expected random:LENGTH:MEAN-PERIOD:SEED[:FIRST], e.g. random:21ms:100ms:7";
    }
    p.kind = fixed ? InterruptionPlan::Kind::kFixed : InterruptionPlan::Kind::kRandom;
    if (!(why = Time(f[0], "LENGTH", &p.length)).empty()) return why;
    if (!(why = Time(f[1], fixed ? "PERIOD" : "MEAN-PERIOD", &p.period)).empty()) return why;
    if (!fixed) {
      const auto seed = ParseUnsignedText(f[2]);
      if (!seed) return "SEED '" + f[2] + "' is not a whole number";
      p.seed = *seed;
    }
    // A periodic source first fires one period after it is armed at power-on.
    p.first = fixed ? p.period : 0;
    // For fixed:21ms:100ms the first window stays at 100 ms; adding :5ms moves it to 5 ms.
    if (f.size() == needed + 1 && !(why = Time(f[needed], "FIRST", &p.first)).empty()) return why;
  } else if (kind == "at") {
    p.kind = InterruptionPlan::Kind::kList;
    if (rest.empty()) return "expected at:START+LENGTH[,START+LENGTH]..., e.g. at:100ms+21ms,300ms+5ms";
    for (const std::string& item : Split(rest, ',')) {
      const std::size_t plus = item.find('+');
      // Exactly one plus is allowed, so 100ms+21ms splits cleanly while 1ms+2ms+3ms is refused as
      // a whole.
      if (plus == std::string::npos || item.find('+', plus + 1) != std::string::npos) {
        return "window '" + item + "' is not START+LENGTH (e.g. 100ms+21ms)";
      }
      InterruptionWindow w;
      if (!(why = Time(item.substr(0, plus), "START", &w.start)).empty()) return why;
      if (!(why = Time(item.substr(plus + 1), "LENGTH", &w.length)).empty()) return why;
      p.windows.push_back(w);
    }
  } else {
    return "unknown kind '" + kind + "' (none, fixed:..., random:... or at:...)";
  }
  if (std::string check = CheckInterruptionPlan(p); !check.empty()) return check;
  *plan = p;
  return "";
}

// FIRST is written even when it equals the default, so fixed:21ms:100ms comes back with a third
// field holding the 100 ms.
std::string InterruptionPlanText(const InterruptionPlan& plan) {
  switch (plan.kind) {
    case InterruptionPlan::Kind::kNone:
      return "none";
    case InterruptionPlan::Kind::kFixed:
      return "fixed:" + TimeText(plan.length) + ":" + TimeText(plan.period) + ":" + TimeText(plan.first);
    case InterruptionPlan::Kind::kRandom:
      return "random:" + TimeText(plan.length) + ":" + TimeText(plan.period) + ":" + std::to_string(plan.seed) + ":" +
             TimeText(plan.first);
    case InterruptionPlan::Kind::kList: {
      std::string text = "at:";
      for (std::size_t i = 0; i < plan.windows.size(); ++i) {
        text += (i ? "," : "") + TimeText(plan.windows[i].start) + "+" + TimeText(plan.windows[i].length);
      }
      return text;
    }
  }
  // A kind without a case above gives text that the parser refuses as an unknown kind.
  return "?";
}

}  // namespace vemu::cli
