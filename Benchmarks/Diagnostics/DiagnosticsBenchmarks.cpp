// Cost of the debug interface on the host build: a settled level query, a message that the
// level filters out, and a message packed and reported through the emulator's listener.
#include <Library/DebugLevelLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <benchmark/benchmark.h>

#include "Emulator.h"
#include "Protocols/StatusCodeListener.h"

namespace {

struct Platform {
  Platform() {
    UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
    UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
    HobLibConstructor(emu.ImageHandle(), emu.SystemTable());
    DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  }
  vemu::Emulator emu;
};

void SettledLevelQuery(benchmark::State& state) {
  Platform platform;
  for (auto _ : state) benchmark::DoNotOptimize(GetDebugPrintErrorLevel());
}
BENCHMARK(SettledLevelQuery);

void FilteredMessage(benchmark::State& state) {
  Platform platform;
  SetDebugMask(&mDebugMaskInstance, DEBUG_ERROR);
  for (auto _ : state) DEBUG((DEBUG_INFO, "filtered %d %a\n", 1, "x"));
}
BENCHMARK(FilteredMessage);

void ReportedMessage(benchmark::State& state) {
  Platform platform;
  for (auto _ : state) {
    DEBUG((DEBUG_ERROR, "Module[%a], 0x%x:0x%x\n", "Vantrel.efi", 0x40000000u, 0x1234u));
    if (platform.emu.statusCodes().Records().size() > 100000) {
      state.PauseTiming();
      platform.emu.statusCodes().Clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(ReportedMessage);

}  // namespace
