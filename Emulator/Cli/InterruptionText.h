// Interruption plans as the command line writes them (--smi), and back:
//
//   none                               no windows (replaces a platform's plan)
//   fixed:LENGTH:PERIOD[:FIRST]        a window of LENGTH every PERIOD, the first at FIRST
//                                      (default: one PERIOD after power-on)
//   random:LENGTH:MEAN:SEED[:FIRST]    windows of LENGTH, starts MEAN apart on average
//                                      (InterruptionSchedule.h says how they are drawn)
//   at:START+LENGTH[,START+LENGTH]...  these windows, sorted and disjoint
//
// Times as TimeText.h reads them ("21ms", "0.5s"); SEED a whole number (0x... allowed).
#pragma once

#include <string>

#include "Machine/Machine.h"

namespace vemu::cli {

// "" and the plan, or a one-line reason (naming the piece that is wrong).
std::string ParseInterruptionPlan(const std::string& text, InterruptionPlan* plan);

// The plan in the syntax above: parsing it gives the same plan.
std::string InterruptionPlanText(const InterruptionPlan& plan);

}  // namespace vemu::cli
