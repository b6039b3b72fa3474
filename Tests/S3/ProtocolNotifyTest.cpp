// EfiCreateProtocolNotifyEvent on the emulator's boot services: one run at once, one per
// later installation, and no event left behind when a step fails.
#include "S3/S3TestSupport.h"

#include <Library/UefiLib.h>

using namespace s3test;

namespace {

// Creates a notify event through the library and counts how often its callback runs, first with
// all services working and then with one of them made to fail. The callback reports through two
// globals, and the fixture resets the count before each test. The failure cases follow the
// helper's three steps: create the event, register it, signal it once.
EFI_GUID kWatched = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
int gRuns = 0;
VOID* gContextSeen = nullptr;

VOID EFIAPI CountRuns(EFI_EVENT, VOID* Context) {
  ++gRuns;
  gContextSeen = Context;
}

class ProtocolNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    BindFirmware(emu_);
    gRuns = 0;
  }
  // Each call installs on a new handle, so the same GUID can be installed repeatedly. The
  // interface is a member because the protocol database keeps its address after this returns.
  void InstallWatched() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kWatched, EFI_NATIVE_INTERFACE, &interface_), EFI_SUCCESS);
  }
  vemu::Emulator emu_;
  int interface_ = 0;
};

TEST_F(ProtocolNotify, RunsOnceAtOnceAndAgainForEachInstallation) {
  VOID* registration = nullptr;
  int context = 0;
  EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kWatched, TPL_CALLBACK, CountRuns, &context, &registration);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  // Nothing has been installed yet: this run comes from the helper's own signal, not from a
  // protocol.
  EXPECT_EQ(gRuns, 1);
  EXPECT_EQ(gContextSeen, &context);
  InstallWatched();
  EXPECT_EQ(gRuns, 2);
  InstallWatched();
  EXPECT_EQ(gRuns, 3);
  EXPECT_EQ(CountAssertions(emu_, "!EFI_ERROR (Status)"), 0u);
  ASSERT_EQ(gBS->CloseEvent(event), EFI_SUCCESS);
  InstallWatched();
  EXPECT_EQ(gRuns, 3);
}

struct FailCase {
  const char* service;
  bool eventReturned;
  int runs;           // runs at creation
  int runsAfterInstall;
};

class ProtocolNotifyFailure : public ProtocolNotify, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ProtocolNotifyFailure, AFailedStepIsAssertedAndLeavesNoHalfMadeEvent) {
  const FailCase c = GetParam();
  emu_.faults().Fail(c.service, NextCall(emu_, c.service), EFI_OUT_OF_RESOURCES);
  // Taken before the helper runs, so that only closes made from here on are counted.
  std::size_t closes = CountCalls(emu_, "gBS->CloseEvent");
  VOID* registration = nullptr;
  EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kWatched, TPL_CALLBACK, CountRuns, nullptr, &registration);
  EXPECT_EQ(event != nullptr, c.eventReturned);
  EXPECT_EQ(CountAssertions(emu_, "!EFI_ERROR (Status)"), 1u);
  EXPECT_EQ(gRuns, c.runs);
  InstallWatched();
  EXPECT_EQ(gRuns, c.runsAfterInstall);
  // The registration failure closes the event it made.
  bool closed = std::string(c.service) == "gBS->RegisterProtocolNotify";
  EXPECT_EQ(CountCalls(emu_, "gBS->CloseEvent"), closes + (closed ? 1 : 0));
}

// A failed signal loses only the first run. The event is already registered and is returned, so
// the later installation still runs it: 0, then 1.
INSTANTIATE_TEST_SUITE_P(EachStep, ProtocolNotifyFailure,
                         ::testing::Values(FailCase{"gBS->CreateEvent", false, 0, 0},
                                           FailCase{"gBS->RegisterProtocolNotify", false, 0, 0},
                                           FailCase{"gBS->SignalEvent", true, 0, 1}),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // arrow has to go.
                           std::string name = info.param.service + 5;  // after "gBS->"
                           return name;
                         });

}  // namespace
