// Speed of boot script recording on the emulator. Boot-time appends should cost a copy of
// the entry and, every 8 KiB, one growth; runtime appends in SMM add the terminate entry and
// one lock-box update of entry + 3 bytes, never an allocation of table pages. Each
// iteration records a batch of 32-bit writes into a fresh table (or fresh runtime room).
#include <benchmark/benchmark.h>

#include <cstring>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"

#include <Guids.h>
#include <Library/UefiBootServicesTableLib.h>
#include <VantrelBuildConfig.h>

namespace {

constexpr int kBatch = 1000;  // 23 KiB of entries: fits the first table, no growth

// One platform per process, since the driver's globals are the module's as in firmware: the
// SMM view with a shared record in place, so the driver is an SMM instance. Before the lock
// it records on the boot-time path like any DXE instance; the runtime benchmark runs last.
vemu::Emulator& Platform() {
  // Never destroyed: it must outlive everything the process tears down at exit.
  static vemu::Emulator* emu = nullptr;
  if (emu == nullptr) {
    vemu::Profile profile;
    profile.smmView = true;
    emu = new vemu::Emulator(profile);
    {
      auto* shared = emu->core().AllocateLowPages(1);
      std::memset(shared, 0, 4096);
      auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(emu->core().FindProtocol(EFI_GUID(EFI_PCD_PROTOCOL_GUID)));
      EFI_GUID space = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
      pcd->Set64(&space, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(shared));
    }
    emu->BootLinkedDriver();
  }
  return *emu;
}

// Drops the table, so the next entry creates a new one.
void FreshTable() {
  S3_BOOT_SCRIPT_PRIVATE* record = mS3BootScriptTablePtr;
  if (record->TableBase != 0) gBS->FreePages(record->TableBase, record->TablePages);
  record->TableBase = 0;
  record->TableLength = 0;
  record->TablePages = 0;
}

void BootTimeAppend(benchmark::State& state) {
  Platform();
  std::uint32_t value = 0x12345678;
  for (auto _ : state) {
    state.PauseTiming();
    FreshTable();
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(S3BootScriptSaveMemWrite(2, 0xFED00000 + 4 * i, 1, &value));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BootTimeAppend);

// Appends that grow the table: 10 000 entries, 230 KB, about 28 growths.
void BootTimeAppendWithGrowth(benchmark::State& state) {
  Platform();
  std::uint32_t value = 0x12345678;
  for (auto _ : state) {
    state.PauseTiming();
    FreshTable();
    state.ResumeTiming();
    for (int i = 0; i < 10 * kBatch; ++i) {
      benchmark::DoNotOptimize(S3BootScriptSaveMemWrite(2, 0xFED00000, 1, &value));
    }
  }
  state.SetItemsProcessed(state.iterations() * 10 * kBatch);
}
BENCHMARK(BootTimeAppendWithGrowth);

// Runtime appends in SMM after the lock: each is mirrored into the data lock box through
// SMM communication. The runtime room is reset between batches.
void SmmRuntimeAppend(benchmark::State& state) {
  vemu::Emulator& emu = Platform();
  std::uint32_t value = 0x12345678;
  // The lock happens once per process; the benchmark function itself runs several times.
  static std::uint32_t locked = 0;
  if (locked == 0) {
    FreshTable();  // an 8-page table: 32 KiB of runtime room
    S3BootScriptSaveMemWrite(2, 0xFED00000, 1, &value);
    emu.InstallDxeSmmReadyToLock();
    emu.InstallSmmReadyToLock();
    locked = mS3BootScriptTablePtr->TableLength;
  }
  RETURN_STATUS failed = RETURN_SUCCESS;
  for (auto _ : state) {
    state.PauseTiming();
    mS3BootScriptTablePtr->TableLength = locked;
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      failed |= S3BootScriptSaveMemWrite(2, 0xFED00000 + 4 * i, 1, &value);
    }
  }
  if (failed != RETURN_SUCCESS) state.SkipWithError("a runtime entry was refused");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SmmRuntimeAppend);

}  // namespace
