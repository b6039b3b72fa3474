// vantrel-perf trapfloor --image PATH: what a tick of the real image costs against the
// floor of running it in-process, measured on the same machine in the same run. The floor
// is one signal round trip of the CPU trap, a bare trapped `in` in a loop: the least a tick
// can cost, since each tick reads the PM timer with one trapped `in`. Prints JSON:
//
//   {"mode":"trapfloor","driver":"image",
//    "wall":{"floor_ns_per_trap":..., "image_ns_per_tick":..., "tick_over_floor":...,
//            "goal_tick_over_floor":1.5, "floor_runs_ns":[...], "tick_runs_ns":[...]},
//    "virtual":{"ticks":..., "traps_per_tick":{"port_reads":...,"port_writes":...,...}}}
//
// Each figure is the fastest of `repeat` runs (other load only ever slows a run down); the
// floor is measured before and after the image's runs.
#pragma once

#include <cstdint>
#include <string>

namespace perf {

int TrapFloor(const std::string& image, std::uint64_t repeat);

}  // namespace perf
