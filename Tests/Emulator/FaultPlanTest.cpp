// Planned faults: the n-th call or every call of a service fails with the planned status,
// without doing the work, and the call log says which calls were injected.
#include "CoreFixture.h"

namespace vemu::test {
namespace {

// Checks planned faults at two levels. A bare FaultPlan is asked what it holds for a given call
// number; then plans set through emu->faults() meet real calls made through the boot and runtime
// service tables. The second kind of test compares the returned status, the caller's outputs and
// the call log, since a fault has to show up correctly in each. The variable below only lends its
// address as an interface pointer; nothing here reads its value.
int iface;

TEST(FaultPlanRules, NthAndEveryCall) {
  FaultPlan plan;
  EXPECT_TRUE(plan.Fail("gBS->LocateProtocol", 2, EFI_NOT_FOUND));
  // Call number 0 plans the fault for every call, which the loop below samples with calls 1 to 4.
  // The plan above names no output mode and gets Outputs::Kept.
  plan.Fail(Service::RtGetVariable, 0, EFI_DEVICE_ERROR, Outputs::Poisoned);
  EXPECT_FALSE(plan.OnCall(Service::BsLocateProtocol, 1));
  ASSERT_TRUE(plan.OnCall(Service::BsLocateProtocol, 2));
  // Asking about call 2 again gives the same fault: OnCall answers from the number passed in and
  // uses nothing up.
  EXPECT_EQ(plan.OnCall(Service::BsLocateProtocol, 2)->status, EFI_NOT_FOUND);
  EXPECT_EQ(plan.OnCall(Service::BsLocateProtocol, 2)->outputs, Outputs::Kept);
  EXPECT_FALSE(plan.OnCall(Service::BsLocateProtocol, 3));
  for (unsigned n = 1; n < 5; ++n) {
    ASSERT_TRUE(plan.OnCall(Service::RtGetVariable, n));
    EXPECT_EQ(plan.OnCall(Service::RtGetVariable, n)->status, EFI_DEVICE_ERROR);
    EXPECT_EQ(plan.OnCall(Service::RtGetVariable, n)->outputs, Outputs::Poisoned);
  }
  EXPECT_FALSE(plan.OnCall(Service::RtSetVariable, 1));
  EXPECT_FALSE(plan.Planned(Service::RtSetVariable));
  plan.Clear();
  EXPECT_FALSE(plan.OnCall(Service::RtGetVariable, 1));
  EXPECT_FALSE(plan.Planned(Service::RtGetVariable));
}

TEST(FaultPlanRules, AnUnknownServiceNamePlansNothing) {
  FaultPlan plan;
  EXPECT_FALSE(plan.Fail("gBS->LocatProtocol", 1, EFI_NOT_FOUND));
  // The table prefix is part of the name, so the bare member name matches no service.
  EXPECT_FALSE(plan.Fail("LocateProtocol", 1, EFI_NOT_FOUND));
  for (const ServiceInfo& info : kServiceTable) EXPECT_FALSE(plan.Planned(info.id)) << info.name;
}

TEST_F(CoreTest, NthCallFailsAndIsMarkedInjected) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core().InstallProtocol(&handle, kGuidA, &iface), EFI_SUCCESS);
  emu->faults().Fail("gBS->LocateProtocol", 2, EFI_NOT_FOUND);
  void* found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  found = &handle;  // an injected failure leaves the output alone: the work is not done
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, &handle);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  const auto calls = CallsOf("gBS->LocateProtocol");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].injected);
  EXPECT_TRUE(calls[1].injected);
  EXPECT_EQ(calls[1].status, EFI_NOT_FOUND);
  // The detail is recorded for an injected call too, so the log still tells which GUID was asked
  // for.
  EXPECT_EQ(calls[1].detail, GuidName(kGuidA));
  EXPECT_FALSE(calls[2].injected);
  EXPECT_EQ(calls[2].status, EFI_SUCCESS);
  EXPECT_LT(calls[0].time, calls[1].time);
  // Injected calls are counted as well: two that did the work and one that did not make 3.
  EXPECT_EQ(core().CallCount("gBS->LocateProtocol"), 3u);
}

TEST_F(CoreTest, EveryCallFailsWithoutSideEffects) {
  emu->faults().Fail("gBS->AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  emu->faults().Fail("gBS->InstallMultipleProtocolInterfaces", 0, EFI_DEVICE_ERROR);
  for (int i = 0; i < 3; ++i) {
    void* buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &iface, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(core().FindProtocol(kGuidA), nullptr);
  for (const auto& call : CallsOf("gBS->AllocatePool")) {
    EXPECT_TRUE(call.injected);
    EXPECT_EQ(call.status, EFI_OUT_OF_RESOURCES);
  }
  // The loop above would also pass on an empty log; this count rules that out.
  EXPECT_EQ(CallsOf("gBS->AllocatePool").size(), 3u);
}

TEST_F(CoreTest, ServicesThatCannotFailGoAheadAndSaySo) {
  // RestoreTPL returns nothing and RaiseTPL returns the old level, so neither has a status to
  // carry the planned error.
  emu->faults().Fail("gBS->RestoreTPL", 0, EFI_DEVICE_ERROR);
  emu->faults().Fail("gBS->RaiseTPL", 0, EFI_DEVICE_ERROR);
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(core().CurrentTpl(), TPL_HIGH_LEVEL);
  bs->RestoreTPL(old);
  EXPECT_EQ(core().CurrentTpl(), TPL_APPLICATION);
  EXPECT_FALSE(CallsOf("gBS->RestoreTPL").at(0).injected);
  EXPECT_TRUE(LogHas("FaultPlan: gBS->RestoreTPL cannot fail"));
}

TEST_F(CoreTest, RuntimeServicesAreGatedToo) {
  emu->faults().Fail("gRT->GetVariable", 1, EFI_DEVICE_ERROR);
  CHAR16 name[] = u"X";
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(name, &kGuidA, nullptr, &size, nullptr), EFI_DEVICE_ERROR);
  // The fault was for call 1 only. This call does the real lookup, and its status differs from the
  // planned one because no such variable exists.
  EXPECT_EQ(rt->GetVariable(name, &kGuidA, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(CallsOf("gRT->GetVariable").at(0).injected);
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

TEST_F(CoreTest, CallTotalCountsEveryCall) {
  const std::uint64_t before = core().CallTotal();
  // RaiseTPL runs first and hands its old level to RestoreTPL, so each pass makes two calls: 5 * 2
  // = 10.
  for (int i = 0; i < 5; ++i) bs->RestoreTPL(bs->RaiseTPL(TPL_NOTIFY));
  EXPECT_EQ(core().CallTotal() - before, 10u);
  EXPECT_EQ(core().CallCount("gBS->RaiseTPL"), 5u);
}

}  // namespace
}  // namespace vemu::test
