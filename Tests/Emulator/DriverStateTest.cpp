// The host-linked driver is one module per process: a platform built after another one meets
// its globals as they were at load (Platform/Host/DriverState.h), as each test of a program
// run whole does (Tests/FreshModule.cpp). Checked on bytes, for a global of every library the
// driver carries, after a boot that changed each of them.
#include <Library/DebugLevelLib.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>

#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"
#include "Platform/Host/DriverState.h"
#include "Timer/TimerTestSupport.h"

namespace {

struct Global {
  const char* name;
  void* address;
  std::size_t size;
};

#define GLOBAL(g) Global{#g, static_cast<void*>(&g), sizeof(g)}

// What a normal boot changes, library by library.
const Global kGlobals[] = {
    GLOBAL(mTimerHandle),       GLOBAL(mTimerPeriod),         GLOBAL(mCpuArch),
    GLOBAL(mLegacy8259),        GLOBAL(mPchPmioBase),         GLOBAL(mLastPmCount),
    GLOBAL(mCurrentDebugLevel), GLOBAL(mDebugLevelSettled),   GLOBAL(mLevelSystemTable),
    GLOBAL(mExitBootServicesEvent), GLOBAL(mPiPcd),           GLOBAL(mHobList),
    GLOBAL(mS3BootScriptTablePtr),  GLOBAL(mEventDxeSmmReadyToLock),
    GLOBAL(gImageHandle),       GLOBAL(gST),                  GLOBAL(gBS),
    GLOBAL(gRT),
};

std::vector<std::vector<unsigned char>> Snapshot() {
  std::vector<std::vector<unsigned char>> bytes;
  for (const auto& global : kGlobals) {
    const auto* p = static_cast<const unsigned char*>(global.address);
    bytes.emplace_back(p, p + global.size);
  }
  return bytes;
}

EFI_TIMER_ARCH_PROTOCOL LoadedProtocol() { return mTimerProtocol; }

TEST(DriverState, ANewPlatformMeetsTheDriverAsLoaded) {
  const auto loaded = Snapshot();
  const EFI_TIMER_ARCH_PROTOCOL protocol = LoadedProtocol();
  ASSERT_NE(protocol.RegisterHandler, nullptr);
  {
    vemu::Emulator emu;
    ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
    const auto booted = Snapshot();
    for (std::size_t i = 0; i < std::size(kGlobals); ++i)
      EXPECT_NE(booted[i], loaded[i]) << kGlobals[i].name << " is not changed by a boot: it shows nothing here";
    // A constant-initialised global that is not zero comes back with its bytes, not zeroed.
    mTimerProtocol.RegisterHandler = nullptr;
    mTimerProtocol.GetTimerPeriod = nullptr;
  }
  vemu::Emulator next;
  const auto fresh = Snapshot();
  for (std::size_t i = 0; i < std::size(kGlobals); ++i) EXPECT_EQ(fresh[i], loaded[i]) << kGlobals[i].name;
  EXPECT_EQ(std::memcmp(&mTimerProtocol, &protocol, sizeof protocol), 0);
  EXPECT_EQ(next.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(next.TimerProtocol(), &mTimerProtocol);
}

TEST(DriverState, AResetWithoutAPlatformPutsTheLoadedBytesBack) {
  const auto loaded = Snapshot();
  ASSERT_GT(vemu::DriverStateBytes(), sizeof(mTimerProtocol));
  mTimerPeriod = 12345;
  mCurrentDebugLevel = 0xFFFFFFFF;
  mPiPcd = reinterpret_cast<EFI_PCD_PROTOCOL*>(0x1000);
  mTimerProtocol.SetTimerPeriod = nullptr;
  vemu::ResetDriverState();
  EXPECT_EQ(Snapshot(), loaded);
  EXPECT_EQ(mTimerProtocol.SetTimerPeriod, &TimerDriverSetTimerPeriod);
}

}  // namespace
