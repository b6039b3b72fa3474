// Saving, disabling and restoring the interrupt flag as every critical section of the driver
// does (SaveAndDisableInterrupts, then SetInterruptState with what it returned), with
// interrupts on and off and inside the tick handler, in both builds: the host-linked
// library, and the image's own code, whose one read of RFLAGS (a pushfq, listed in its
// .rflags section) the trap answers with the machine's flag. Without that trap the image
// would read the host's flag, which is always set, and turn interrupts on wherever a
// critical section ends inside the tick handler; the last tests show that happening.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Image/CpuTrap.h"
#include "Image/ImageLoader.h"
#include "ImageBytes.h"
#include "ImageRunnable.h"

namespace {

using SaveFunction = BOOLEAN(EFIAPI*)(VOID);
using SetFunction = BOOLEAN(EFIAPI*)(BOOLEAN);
using ReadFunction = BOOLEAN(__attribute__((ms_abi))*)(VOID);  // the image's ArchGetInterruptState

constexpr vemu::Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;

// One build's critical-section primitives.
struct Critical {
  SaveFunction save = nullptr;
  SetFunction set = nullptr;
};

Critical HostCritical() { return {&SaveAndDisableInterrupts, &SetInterruptState}; }

Critical ImageCritical(std::uint64_t base) {
  const std::uint32_t save = imagetest::SymbolRva("SaveAndDisableInterrupts");
  const std::uint32_t set = imagetest::SymbolRva("SetInterruptState");
  if (save == 0 || set == 0) return {};
  return {reinterpret_cast<SaveFunction>(base + save), reinterpret_cast<SetFunction>(base + set)};
}

enum class Build { kHost, kImage, kImageUntrapped };

std::string BuildName(Build build) {
  switch (build) {
    case Build::kHost: return "Host";
    case Build::kImage: return "Image";
    case Build::kImageUntrapped: return "ImageUntrapped";
  }
  return "";
}

// A booted platform of one build, with its critical-section primitives.
class Booted {
 public:
  // `boot`: start the host-linked driver too (its library needs only the machine).
  explicit Booted(Build build, bool boot = true) : emu_(ImageProfile()) {
    if (build == Build::kHost) {
      status_ = boot ? emu_.BootLinkedDriver() : EFI_SUCCESS;
      critical_ = HostCritical();
      return;
    }
    vemu::LoadOptions options;
    options.trapRflagsReads = build == Build::kImage;
    status_ = emu_.BootImage(VANTREL_IMAGE_FILE, options);
    if (emu_.imageSession() != nullptr) critical_ = ImageCritical(emu_.imageSession()->image().base());
  }
  EFI_STATUS status() const { return status_; }
  vemu::Emulator& emu() { return emu_; }
  const Critical& critical() const { return critical_; }

 private:
  vemu::Emulator emu_;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  Critical critical_;
};

class InterruptState : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (GetParam() != Build::kHost) REQUIRE_IMAGE();
  }
};

// What a critical section saw, in normal context, with interrupts first on and then off.
TEST_P(InterruptState, SaveDisableRestoreKeepsTheFlagItFound) {
  Booted booted(GetParam(), false);
  ASSERT_EQ(booted.status(), EFI_SUCCESS);
  const Critical& c = booted.critical();
  ASSERT_NE(c.save, nullptr);
  vemu::Machine& machine = booted.emu().machine();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
    if (on) machine.EnableInterrupts(); else machine.DisableInterrupts();
    const BOOLEAN saved = c.save();
    EXPECT_FALSE(machine.InterruptsEnabled());  // disabled inside
    c.set(saved);
    if (GetParam() == Build::kImageUntrapped) {
      // The host's flag, always set: the restore turns interrupts on whatever they were.
      EXPECT_TRUE(saved);
      EXPECT_TRUE(machine.InterruptsEnabled());
    } else {
      EXPECT_EQ(saved, on ? TRUE : FALSE);
      EXPECT_EQ(machine.InterruptsEnabled(), on);
    }
  }
  machine.EnableInterrupts();
}

// The tick handler runs with interrupts off at TPL_HIGH_LEVEL; a critical section in the
// tick function it calls must leave them off.
struct TickObservation {
  bool offBefore = false;
  bool offAfter = false;
  BOOLEAN saved = TRUE;
};
std::vector<TickObservation> gObserved;
const Critical* gCritical = nullptr;
vemu::Machine* gMachine = nullptr;

VOID EFIAPI CriticalSectionInTick(UINT64) {
  TickObservation seen;
  seen.offBefore = !gMachine->InterruptsEnabled();
  seen.saved = gCritical->save();
  gCritical->set(seen.saved);
  seen.offAfter = !gMachine->InterruptsEnabled();
  gObserved.push_back(seen);
}

TEST_P(InterruptState, CriticalSectionInsideTheTickHandlerLeavesInterruptsOff) {
  Booted booted(GetParam());
  ASSERT_EQ(booted.status(), EFI_SUCCESS);
  ASSERT_NE(booted.critical().save, nullptr);
  EFI_TIMER_ARCH_PROTOCOL* timer = booted.emu().TimerProtocol();
  ASSERT_NE(timer, nullptr);
  gObserved.clear();
  gCritical = &booted.critical();
  gMachine = &booted.emu().machine();
  ASSERT_EQ(timer->RegisterHandler(timer, CriticalSectionInTick), EFI_SUCCESS);
  booted.emu().Run(5 * kMs);
  ASSERT_GE(gObserved.size(), 4u);
  for (std::size_t i = 0; i < gObserved.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    EXPECT_TRUE(gObserved[i].offBefore);
    if (GetParam() == Build::kImageUntrapped) {
      EXPECT_TRUE(gObserved[i].saved);
      EXPECT_FALSE(gObserved[i].offAfter);  // turned on inside the tick handler
    } else {
      EXPECT_FALSE(gObserved[i].saved);
      EXPECT_TRUE(gObserved[i].offAfter);
    }
  }
  timer->RegisterHandler(timer, nullptr);
}

// The driver's own critical section: SetTimerPeriod, called from the tick function inside
// the tick handler (as a DXE core's timer event may), saves, disables and restores.
EFI_TIMER_ARCH_PROTOCOL* gTimer = nullptr;

VOID EFIAPI SetPeriodInTick(UINT64) {
  TickObservation seen;
  seen.offBefore = !gMachine->InterruptsEnabled();
  seen.saved = gTimer->SetTimerPeriod(gTimer, 10000) == EFI_SUCCESS;
  seen.offAfter = !gMachine->InterruptsEnabled();
  gObserved.push_back(seen);
}

TEST_P(InterruptState, SetTimerPeriodInsideTheTickHandlerLeavesInterruptsOff) {
  Booted booted(GetParam());
  ASSERT_EQ(booted.status(), EFI_SUCCESS);
  gTimer = booted.emu().TimerProtocol();
  ASSERT_NE(gTimer, nullptr);
  gObserved.clear();
  gMachine = &booted.emu().machine();
  ASSERT_EQ(gTimer->RegisterHandler(gTimer, SetPeriodInTick), EFI_SUCCESS);
  booted.emu().Run(5 * kMs);
  ASSERT_GE(gObserved.size(), 4u);
  for (std::size_t i = 0; i < gObserved.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    EXPECT_TRUE(gObserved[i].offBefore);
    EXPECT_TRUE(gObserved[i].saved);  // the call succeeded
    // Without the trap the image's restore turns interrupts on inside the tick handler.
    EXPECT_EQ(gObserved[i].offAfter, GetParam() != Build::kImageUntrapped);
  }
  gTimer->RegisterHandler(gTimer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Builds, InterruptState,
                         ::testing::Values(Build::kHost, Build::kImage, Build::kImageUntrapped),
                         [](const auto& info) { return BuildName(info.param); });

// The image reads RFLAGS only where it says: one listed site, the pushfq of
// ArchGetInterruptState, answered by the trap and counted.
TEST(InterruptStateImage, TheListedReadIsTheImagesOnlyPushfqAndIsTrapped) {
  REQUIRE_IMAGE();
  vemu::Emulator emu(ImageProfile());
  ASSERT_EQ(emu.BootImage(VANTREL_IMAGE_FILE), EFI_SUCCESS);
  vemu::ImageSession* session = emu.imageSession();
  ASSERT_NE(session, nullptr);
  const std::uint32_t read = imagetest::SymbolRva("ArchGetInterruptState");
  ASSERT_NE(read, 0u);
  ASSERT_EQ(session->image().rflagsReads(), std::vector<std::uint32_t>{read});
  // No other pushfq-then-pop in the image's code (where the compiler never puts one: only
  // inline assembly reads RFLAGS), so no read of the host's flag is left untrapped.
  const auto bytes = imagetest::ReadImageFile();
  for (const auto& section : session->image().sections()) {
    if (!section.execute) continue;
    const std::size_t raw = imagetest::FileOffsetOf(bytes, section.rva);
    for (std::uint32_t k = 0; k + 2 < std::min(section.virtualSize, section.rawSize); ++k) {
      const std::uint8_t* at = bytes.data() + raw + k;
      const bool pop = (at[1] >= 0x58 && at[1] <= 0x5F) || (at[1] == 0x41 && at[2] >= 0x58 && at[2] <= 0x5F);
      if (at[0] == 0x9C && pop) EXPECT_EQ(section.rva + k, read) << "an unlisted pushfq at RVA 0x" << std::hex << section.rva + k;
    }
  }
  auto readFlag = reinterpret_cast<ReadFunction>(session->image().base() + read);
  const auto before = session->trap().counts().rflagsReads;
  emu.machine().DisableInterrupts();
  EXPECT_FALSE(readFlag());
  emu.machine().EnableInterrupts();
  EXPECT_TRUE(readFlag());
  EXPECT_EQ(session->trap().counts().rflagsReads, before + 2);
}

}  // namespace
