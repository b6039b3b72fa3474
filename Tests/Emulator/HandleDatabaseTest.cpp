// The handle and protocol database through the boot services table.
#include "CoreFixture.h"

namespace vemu::test {
namespace {

// Drives the handle and protocol database through installing, looking up, notifying, listing and
// uninstalling, mostly by way of the boot services table; core() serves to publish without a
// logged call and to check the pool balance. These variables only provide distinct addresses, so
// the tests compare interface pointers and never read the values. Tests that need notifications
// register an event whose callback writes into a NotifyProbe on the test's stack. A registration
// then behaves like a queue: later installations wait in it, and lookups that pass it take them
// out one at a time, oldest first.
int ifaceA1, ifaceA2, ifaceB, ifaceC;

// Handed to CreateEvent as the context, so it has to stay alive for as long as the event can be
// signalled. The first member has no default: NotifyProbe{bs} sets it and leaves the other two at
// their initial values.
struct NotifyProbe {
  EFI_BOOT_SERVICES* bs;
  int notifications = 0;
  EFI_STATUS otherProtocolStatus = EFI_SUCCESS;  // what LocateProtocol(B) saw inside
};

// Makes a nested service call from inside the notification, which records whether B was already in
// the database when the event fired. The count adds up over all runs, while the status is that of
// the latest run only.
VOID EFIAPI CountAndLookForB(EFI_EVENT, VOID* context) {
  auto* probe = static_cast<NotifyProbe*>(context);
  ++probe->notifications;
  void* found = nullptr;
  probe->otherProtocolStatus = probe->bs->LocateProtocol(&kGuidB, nullptr, &found);
}

TEST_F(CoreTest, InstallCreatesAHandleAndLookupsFindTheInterface) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Below4G(handle));
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA1);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA1);
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidB, &found), EFI_UNSUPPORTED);
  // The pointer still held &ifaceA1 from the lookup before, so null here means that the failed
  // HandleProtocol cleared it.
  EXPECT_EQ(found, nullptr);
  // Absence has two statuses: EFI_UNSUPPORTED when a valid handle lacks the protocol,
  // EFI_NOT_FOUND when no handle has it.
  EXPECT_EQ(bs->LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);
  // The same protocol twice on one handle is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA2), EFI_INVALID_PARAMETER);
  // A second handle with the same protocol: LocateProtocol keeps the first installed.
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA2), EFI_SUCCESS);
  EXPECT_NE(second, handle);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA1);
  EXPECT_EQ(CallsOf("gBS->LocateProtocol").back().detail, GuidName(kGuidA));
}

TEST_F(CoreTest, UninstallRemovesOnlyTheMatchingInterface) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &ifaceA1, &kGuidB, &ifaceB, nullptr), EFI_SUCCESS);
  // The GUID is on this handle, but with ifaceA1. Both GUID and interface must match before
  // anything is removed.
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, &ifaceA2), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, &ifaceA1), EFI_SUCCESS);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  // The last protocol gone, the handle is gone.
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidB, &ifaceB), EFI_SUCCESS);
  // While B remained, a lookup of the missing A gave EFI_UNSUPPORTED. Now the handle value itself
  // is no longer valid, hence the different status.
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidB, &found), EFI_INVALID_PARAMETER);
  int notAHandle;
  EXPECT_EQ(bs->HandleProtocol(&notAHandle, &kGuidB, &found), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &ifaceA1, nullptr), EFI_SUCCESS);
  // A GUID already on the handle: EFI_ALREADY_STARTED and B is not installed either.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidB, &ifaceB, &kGuidA, &ifaceA2, nullptr),
            EFI_ALREADY_STARTED);
  void* found = nullptr;
  // B stood first in the list and had no conflict of its own, so its absence shows that the clash
  // on A kept the whole list out.
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA1);
  // A GUID twice in one list on a new handle: nothing installed, no handle made.
  EFI_HANDLE fresh = nullptr;
  // The single install answers a duplicate with EFI_INVALID_PARAMETER; the list form uses
  // EFI_ALREADY_STARTED, even when the clash is between two entries of the list itself.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, &kGuidC, &ifaceC, &kGuidC, &ifaceC, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(bs->LocateProtocol(&kGuidC, nullptr, &found), EFI_NOT_FOUND);
  // An unknown handle is refused.
  int notAHandle;
  EFI_HANDLE bogus = &notAHandle;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&bogus, &kGuidC, &ifaceC, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, InstallMultipleNotifiesOnlyWhenTheWholeListIsIn) {
  NotifyProbe probe{bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAndLookForB, &probe, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  // A is listed before B on purpose. If each protocol were announced as it went in, the callback
  // would run before B existed and leave EFI_NOT_FOUND in the probe. The event is registered for A
  // alone, so one notification is expected.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &ifaceA1, &kGuidB, &ifaceB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(probe.notifications, 1);
  EXPECT_EQ(probe.otherProtocolStatus, EFI_SUCCESS);  // B was there when A's notification ran
}

TEST_F(CoreTest, UninstallMultipleIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &ifaceA1, &kGuidB, &ifaceB, nullptr), EFI_SUCCESS);
  // A's pair is right and only B's interface is wrong, yet A must survive, as the next lookup
  // shows. The status also differs from the single uninstall, which reports a wrong interface as
  // EFI_NOT_FOUND.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &ifaceA1, &kGuidB, &ifaceC, nullptr),
            EFI_INVALID_PARAMETER);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &ifaceA1, &kGuidB, &ifaceB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(CoreTest, RegistrationReportsEachLaterInstallationOnce) {
  NotifyProbe probe{bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAndLookForB, &probe, &event), EFI_SUCCESS);
  // Installed before the registration: not reported through it.
  EFI_HANDLE early = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&early, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);
  void* found = nullptr;
  // Passing the registration limits the search to what it still has to report; with nullptr in its
  // place this lookup would find ifaceA1.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(probe.notifications, 0);

  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA2), EFI_SUCCESS);
  EXPECT_EQ(probe.notifications, 1);  // TPL_CALLBACK notification runs at once from TPL_APPLICATION
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(probe.notifications, 2);
  // Two installations are waiting by now. Each successful lookup takes out the oldest, giving
  // ifaceA2, then ifaceC, then EFI_NOT_FOUND. The callbacks took none out, because they look for B
  // and pass no registration.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA2);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceC);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
  // Another protocol does not signal the event.
  EFI_HANDLE h3 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h3, &kGuidB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_SUCCESS);
  EXPECT_EQ(probe.notifications, 2);
  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EFI_HANDLE h4 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h4, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  EXPECT_EQ(probe.notifications, 2);
  // kGuidA is on four handles at this point (early, h1, h2, h4), but the ended registration
  // reports none of them.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
}

TEST_F(CoreTest, RegisterProtocolNotifyRefusesBadArguments) {
  void* registration = nullptr;
  int notAnEvent;
  EXPECT_EQ(bs->RegisterProtocolNotify(&kGuidA, &notAnEvent, &registration), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->RegisterProtocolNotify(nullptr, &notAnEvent, &registration), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, LocateHandleAndBufferListHandlesByProtocol) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA2), EFI_SUCCESS);
  UINTN size = 0;
  // The usual two-step query: a size of 0 fails but writes back the bytes needed, and the same
  // variable then goes into the second call with a buffer of that size.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE list[2] = {};
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, list), EFI_SUCCESS);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  // Offers room for two handles, so that the failure can only come from the missing protocol and
  // not from a short buffer.
  size = sizeof list;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidC, nullptr, &size, list), EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(Below4G(buffer));
  EXPECT_EQ(buffer[1], h2);
  EXPECT_EQ(core().PoolBytesOutstanding(), 2 * sizeof(EFI_HANDLE));  // the caller's to free
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(core().PoolBytesOutstanding(), 0u);
}

TEST_F(CoreTest, ProtocolsPerHandleListsGuidsInInstallationOrder) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidB, &ifaceB, &kGuidA, &ifaceA1, nullptr), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(handle, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(guids[0], &kGuidB, 16), 0);
  EXPECT_EQ(std::memcmp(guids[1], &kGuidA, 16), 0);
  EXPECT_TRUE(Below4G(guids[0]));
  // One call frees the array of pointers; the GUIDs they point to are not the caller's to free.
  bs->FreePool(guids);
}

TEST_F(CoreTest, OpenAndCloseProtocolAreLookups) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  void* found = nullptr;
  EXPECT_EQ(bs->OpenProtocol(handle, &kGuidA, &found, handle, nullptr, 0x02), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA1);
  // No interface output is passed, and the missing protocol is still reported with the status
  // HandleProtocol would give. CloseProtocol below reports the same absence as EFI_NOT_FOUND.
  EXPECT_EQ(bs->OpenProtocol(handle, &kGuidB, nullptr, handle, nullptr, 0x04), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->CloseProtocol(handle, &kGuidA, handle, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(handle, &kGuidB, handle, nullptr), EFI_NOT_FOUND);
}

TEST_F(CoreTest, ProducersPublishWithoutTheGate) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core().InstallProtocol(&handle, kGuidC, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(core().FindProtocol(kGuidC), &ifaceC);
  EXPECT_EQ(core().Protocols(kGuidC).size(), 1u);
  // The empty log shows that publishing through core() does not count as a service call, so it
  // leaves the call numbers of the code under test alone.
  EXPECT_TRUE(CallsOf("gBS->InstallProtocolInterface").empty());
  EXPECT_EQ(core().UninstallProtocol(handle, kGuidC, &ifaceC), EFI_SUCCESS);
  EXPECT_EQ(core().FindProtocol(kGuidC), nullptr);
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

TEST_F(CoreTest, ReinstallSwapsTheInterfaceAndNotifiesAgain) {
  NotifyProbe probe{bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAndLookForB, &probe, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  EXPECT_EQ(bs->ReinstallProtocolInterface(handle, &kGuidA, &ifaceB, &ifaceA2), EFI_NOT_FOUND);
  ASSERT_EQ(bs->ReinstallProtocolInterface(handle, &kGuidA, &ifaceA1, &ifaceA2), EFI_SUCCESS);
  // One notification comes from the install and one from the successful reinstall. The refused
  // reinstall, which named ifaceB as the old interface, added none.
  EXPECT_EQ(probe.notifications, 2);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA2);
  // The registration reports the new interface only: the old one is gone.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ifaceA2);
  // There were two notifications but only one report: the waiting entry for ifaceA1 went away when
  // the interface was swapped.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
}

TEST_F(CoreTest, LocateHandleByRegistrationReportsOneNewHandlePerCall) {
  NotifyProbe probe{bs};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAndLookForB, &probe, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidC, event, &registration), EFI_SUCCESS);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidC, EFI_NATIVE_INTERFACE, &ifaceC), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidC, EFI_NATIVE_INTERFACE, &ifaceA1), EFI_SUCCESS);
  EFI_HANDLE found[4] = {};
  UINTN size = 0;
  // Two handles are waiting, but the size asked for is that of one, since each call reports a
  // single handle. The failed call must not use up h1, which the next call still has to return.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  // The size goes in as the room available, four handles here, and comes out as the bytes written,
  // one handle. It therefore has to be set again before each call.
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h1);
  size = sizeof found;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h2);
  size = sizeof found;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, found), EFI_NOT_FOUND);
  int bogus;
  // A registration with nothing left gives EFI_NOT_FOUND; a pointer that RegisterProtocolNotify
  // never returned is an invalid argument instead.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, &bogus, &size, found), EFI_INVALID_PARAMETER);
  // Every handle of the platform, ours among them.
  size = 0;
  // The total is not known here, so the first call learns the size in bytes and the vector gets
  // size / sizeof(EFI_HANDLE) entries, for example 3 for 24 bytes with 8-byte handles. Installing
  // a handle between the two calls would make the buffer too small. The checks search for h1 and
  // h2 rather than expect an exact count or position.
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_HANDLE> all(size / sizeof(EFI_HANDLE));
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, all.data()), EFI_SUCCESS);
  EXPECT_NE(std::find(all.begin(), all.end(), h1), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), h2), all.end());
}

}  // namespace
}  // namespace vemu::test
