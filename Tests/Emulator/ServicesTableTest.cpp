// The services table: one row per firmware service and protocol member, found by name,
// and every member of every table the platform produces passes the gate under its own row.
#include <Guids.h>

#include <set>

#include "CoreFixture.h"
#include "Firmware/Services.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SmmPlatform.h"

namespace vemu::test {
namespace {

// Checks the service table first as plain data and then against the tables the emulated platform
// hands out. Two tests walk kServiceTable, and a block of static assertions settles the output
// types at compile time. The EveryMember fixture then boots the platform, plans failures and lets
// Mismatch compare the core's call counters and log from before and after one call. The last test
// feeds a list of lambdas through Mismatch and compares the set of services it covered with
// kServiceCount, so a row without an entry shows up there.
TEST(ServicesTable, EveryRowHasItsOwnNameAndIsFoundByIt) {
  std::set<std::string_view> names;
  for (const ServiceInfo& info : kServiceTable) {
    // The second half of insert's result is false when the name is already in the set, so the
    // message names the repeated row.
    EXPECT_TRUE(names.insert(info.name).second) << info.name << " twice";
    // The next line dereferences the lookup's result, so a name that is not found has to end the
    // test here instead of merely being noted.
    ASSERT_TRUE(FindService(info.name)) << info.name;
    EXPECT_EQ(*FindService(info.name), info.id) << info.name;
    // A name joins an owner and a member with an arrow, as in "gBS->LocateProtocol"; a bare member
    // name in the table fails here.
    EXPECT_NE(info.name.find("->"), std::string_view::npos) << info.name;
  }
  // A set drops repeats, so this compares the number of different names with the constant that
  // also sizes the counter array in Mismatch.
  EXPECT_EQ(names.size(), kServiceCount);
  // Near misses must not be found: the member without its prefix, the member in lower case, a
  // well-formed name that has no row, and a real name followed by a blank. The lookup therefore
  // has to match the whole name exactly, without trimming or folding case.
  for (const char* unknown : {"", "LocateProtocol", "gBS->locateprotocol", "Gop->Blt", "gBS->LocateProtocol "})
    EXPECT_FALSE(FindService(unknown)) << '"' << unknown << '"';
}

TEST(ServicesTable, StatusesAreErrorsAndServicesThatCannotFailListNone) {
  for (const ServiceInfo& info : kServiceTable) {
    // A fresh set for each row: two services may well share a status, but one service must not
    // list it twice.
    std::set<EFI_STATUS> seen;
    for (EFI_STATUS status : info.errors) {
      // EFI_ERROR is true only for codes with the top bit set, so a success or warning code in the
      // list fails here.
      EXPECT_TRUE(EFI_ERROR(status)) << info.name;
      EXPECT_TRUE(seen.insert(status).second) << info.name << " lists a status twice";
    }
    // The rule runs one way. A service that cannot fail has no failure to inject, so neither
    // statuses nor outputs to treat on failure may be listed; a service that can fail may still
    // have no outputs, as BsFreePool below shows.
    if (info.canFail == CanFail::No) {
      EXPECT_TRUE(info.errors.empty()) << info.name;
      EXPECT_TRUE(info.outputs.empty()) << info.name;
    }
    for (const Output& output : info.outputs) EXPECT_FALSE(output.name.empty()) << info.name;
  }
}

// The build refuses a thunk whose named outputs differ from its row: in number, in width,
// or a buffer where the row has a pointer.
static_assert(gate::OutputsMatch<Service::BsLocateProtocol, void**>());
// LocateProtocol's row has one pointer output. This refusal and the next three change one thing
// each: no output, one too many, a pointer to 4 bytes where a pointer-sized value is due, and a
// buffer in place of a pointer.
static_assert(!gate::OutputsMatch<Service::BsLocateProtocol>());
static_assert(!gate::OutputsMatch<Service::BsLocateProtocol, void**, void**>());
static_assert(!gate::OutputsMatch<Service::BsLocateProtocol, UINT32*>());
static_assert(!gate::OutputsMatch<Service::BsLocateProtocol, OutBuffer>());
// Three outputs of different kinds in the order of the row: a 4-byte value, a UINTN and a buffer.
static_assert(gate::OutputsMatch<Service::RtGetVariable, UINT32*, UINTN*, OutBuffer>());
// The same three types with the first two swapped. The number agrees, so this holds only if the
// outputs are compared place by place.
static_assert(!gate::OutputsMatch<Service::RtGetVariable, UINTN*, UINT32*, OutBuffer>());
static_assert(gate::OutputsMatch<Service::Legacy8259GetMask, UINT16*, UINT16*, UINT16*, UINT16*>());
// Only the fourth output is too narrow, 1 byte instead of 2, so the comparison has to reach the
// last place.
static_assert(!gate::OutputsMatch<Service::Legacy8259GetMask, UINT16*, UINT16*, UINT16*, UINT8*>());
// A service without outputs matches an empty list.
static_assert(gate::OutputsMatch<Service::BsFreePool>());

// Each member, called once through its table: with every service that can fail planned to
// fail, no member does any work, so harmless arguments do; the others get valid ones.
class EveryMember : public CoreTest {
 protected:
  // The failures are planned after Boot has returned, so the boot itself runs without them. Rows
  // marked CanFail::No get no plan, and Mismatch relies on exactly this split when it looks at the
  // injected flag.
  void SetUp() override {
    Profile profile;
    profile.smmView = true;  // the SMM system table is handed out
    Boot(profile);
    for (const ServiceInfo& info : kServiceTable)
      if (info.canFail == CanFail::Yes) emu->faults().Fail(info.id, 0, EFI_DEVICE_ERROR);
  }
  // What is wrong with calling `call` as the member of `service`'s row, or "".
  std::string Mismatch(Service service, const std::function<void()>& call) {
    // The counters keep running from one entry of the list to the next, so only differences say
    // anything about this call. The snapshot has to be taken before call() runs.
    std::array<std::uint64_t, kServiceCount> before{};
    for (const ServiceInfo& info : kServiceTable) before[Index(info.id)] = core().CallCount(info.id);
    // This is a count and also an index: if 40 calls were made before, the log holds entries 0 to
    // 39 and the first new one is Calls()[40].
    const std::uint64_t total = core().CallTotal();
    call();
    // RaiseTPL's entry passes its result straight to RestoreTPL, which makes two calls. The
    // argument is evaluated first, so RaiseTPL is still the first new entry in the log.
    const std::uint64_t made = service == Service::BsRaiseTpl ? 2u : 1u;  // its entry restores too
    // Comes before the log is read: a member that bypasses the gate gives "made 0 calls" and
    // returns here, so Calls()[total] below is not read past the end. A member that passes the
    // gate twice is caught here too.
    if (core().CallTotal() - total != made) return "made " + std::to_string(core().CallTotal() - total) + " calls";
    // The total was right, so a difference of 0 here means that the call was counted under some
    // other service.
    if (core().CallCount(service) - before[Index(service)] != 1) return "not counted under its row";
    const ServiceCall first = core().Calls()[total];
    // The id and the logged name are compared separately, because an entry could carry the right
    // id and the wrong text.
    if (first.id != service || first.service != NameOf(service)) return "logged as " + std::string(first.service);
    // SetUp planned a failure for the services that can fail and for no others, so the flag must
    // equal canFail in both directions: set for a service that can fail, clear for one that
    // cannot.
    if (first.injected != (Describe(service).canFail == CanFail::Yes)) return "the fault plan was not asked";
    return "";
  }
};

// A member that passes the gate under another row's name is caught.
EFI_STATUS EFIAPI WrongRow(EFI_HANDLE, EFI_GUID*, VOID** Interface) {
  // The parameters are those of HandleProtocol, but the gate is entered as LocateProtocol, so it
  // is LocateProtocol's counter that rises.
  auto call = DxeCore::Current().Enter<Service::BsLocateProtocol>();
  if (call.Injected()) return call.Fail(Interface);
  return call.Return(EFI_UNSUPPORTED);
}

TEST_F(EveryMember, AMemberGatedUnderAnotherRowIsCaught) {
  // One call is made, so the check of the total passes; HandleProtocol's own counter rises by 0
  // instead of 1, which gives this message.
  EXPECT_EQ(Mismatch(Service::BsHandleProtocol, [] { WrongRow(nullptr, &kGuidA, nullptr); }),
            "not counted under its row");
  // The counterpart: the real member with the same arguments yields no complaint, so the message
  // above comes from the wrong row and not from the way of calling.
  EXPECT_EQ(Mismatch(Service::BsHandleProtocol, [&] { bs->HandleProtocol(nullptr, &kGuidA, nullptr); }), "");
}

TEST_F(EveryMember, PassesTheGateUnderItsOwnRow) {
  // The interfaces are taken from the platform objects directly. LocateProtocol is itself among
  // the services planned to fail in this fixture, so it could not deliver them.
  auto* platform = PlatformProtocols::Current();
  auto* smm = SmmPlatform::Current();
  ASSERT_NE(platform, nullptr);
  ASSERT_NE(smm, nullptr);
  EFI_CPU_ARCH_PROTOCOL* cpu = platform->CpuArch();
  EFI_LEGACY_8259_PROTOCOL* pic = platform->Legacy8259();
  EFI_PCD_PROTOCOL* pcd = platform->Pcd();
  EFI_STATUS_CODE_PROTOCOL* status = platform->StatusCode();
  EFI_SMM_BASE2_PROTOCOL* base2 = smm->SmmBase2();
  EFI_SMM_COMMUNICATION_PROTOCOL* comm = smm->Communication();
  EFI_SMM_SYSTEM_TABLE2* smst = smm->Smst();
  // The lambdas below call through these pointers, so a null one must end the test here rather
  // than crash it halfway through the list.
  ASSERT_TRUE(cpu && pic && pcd && status && base2 && comm && smst);
  // CopyMem and SetMem return nothing and have no failure to report, so they really run and need
  // real memory: CopyMem moves bytes 8 to 15 onto bytes 0 to 7, inside the 64. The lambdas hold
  // references to bytes and size, which therefore have to outlive the list.
  UINT8 bytes[64] = {};
  UINTN size = 0;
  using S = Service;
  // Building the list calls nothing; a lambda runs only inside Mismatch, between its two readings
  // of the counters. ExitBootServices can stand in the middle because its planned failure keeps it
  // from doing its work, so the entries after it still find boot services. A new row in the table
  // needs an entry here.
  const std::vector<std::pair<Service, std::function<void()>>> members = {
      {S::BsRaiseTpl, [&] { bs->RestoreTPL(bs->RaiseTPL(TPL_NOTIFY)); }},
      {S::BsAllocatePages, [&] { bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr); }},
      {S::BsFreePages, [&] { bs->FreePages(0, 1); }},
      {S::BsGetMemoryMap, [&] { bs->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {S::BsAllocatePool, [&] { bs->AllocatePool(EfiBootServicesData, 8, nullptr); }},
      {S::BsFreePool, [&] { bs->FreePool(nullptr); }},
      {S::BsCreateEvent, [&] { bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, nullptr); }},
      {S::BsSetTimer, [&] { bs->SetTimer(nullptr, TimerCancel, 0); }},
      {S::BsWaitForEvent, [&] { bs->WaitForEvent(0, nullptr, nullptr); }},
      {S::BsSignalEvent, [&] { bs->SignalEvent(nullptr); }},
      {S::BsCloseEvent, [&] { bs->CloseEvent(nullptr); }},
      {S::BsCheckEvent, [&] { bs->CheckEvent(nullptr); }},
      {S::BsInstallProtocolInterface, [&] { bs->InstallProtocolInterface(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, nullptr); }},
      {S::BsReinstallProtocolInterface, [&] { bs->ReinstallProtocolInterface(nullptr, &kGuidA, nullptr, nullptr); }},
      {S::BsUninstallProtocolInterface, [&] { bs->UninstallProtocolInterface(nullptr, &kGuidA, nullptr); }},
      {S::BsHandleProtocol, [&] { bs->HandleProtocol(nullptr, &kGuidA, nullptr); }},
      {S::BsRegisterProtocolNotify, [&] { bs->RegisterProtocolNotify(&kGuidA, nullptr, nullptr); }},
      {S::BsLocateHandle, [&] { bs->LocateHandle(AllHandles, nullptr, nullptr, nullptr, nullptr); }},
      {S::BsLocateDevicePath, [&] { bs->LocateDevicePath(&kGuidA, nullptr, nullptr); }},
      {S::BsInstallConfigurationTable, [&] { bs->InstallConfigurationTable(&kGuidA, nullptr); }},
      {S::BsLoadImage, [&] { bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr); }},
      {S::BsStartImage, [&] { bs->StartImage(nullptr, nullptr, nullptr); }},
      {S::BsExit, [&] { bs->Exit(nullptr, EFI_SUCCESS, 0, nullptr); }},
      {S::BsUnloadImage, [&] { bs->UnloadImage(nullptr); }},
      {S::BsExitBootServices, [&] { bs->ExitBootServices(nullptr, 0); }},
      {S::BsGetNextMonotonicCount, [&] { bs->GetNextMonotonicCount(nullptr); }},
      {S::BsStall, [&] { bs->Stall(1); }},
      {S::BsSetWatchdogTimer, [&] { bs->SetWatchdogTimer(0, 0, 0, nullptr); }},
      {S::BsConnectController, [&] { bs->ConnectController(nullptr, nullptr, nullptr, FALSE); }},
      {S::BsDisconnectController, [&] { bs->DisconnectController(nullptr, nullptr, nullptr); }},
      {S::BsOpenProtocol, [&] { bs->OpenProtocol(nullptr, &kGuidA, nullptr, nullptr, nullptr, 0); }},
      {S::BsCloseProtocol, [&] { bs->CloseProtocol(nullptr, &kGuidA, nullptr, nullptr); }},
      {S::BsOpenProtocolInformation, [&] { bs->OpenProtocolInformation(nullptr, &kGuidA, nullptr, nullptr); }},
      {S::BsProtocolsPerHandle, [&] { bs->ProtocolsPerHandle(nullptr, nullptr, nullptr); }},
      {S::BsLocateHandleBuffer, [&] { bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, nullptr, nullptr); }},
      {S::BsLocateProtocol, [&] { bs->LocateProtocol(&kGuidA, nullptr, nullptr); }},
      {S::BsInstallMultipleProtocolInterfaces, [&] { bs->InstallMultipleProtocolInterfaces(nullptr, nullptr); }},
      {S::BsUninstallMultipleProtocolInterfaces, [&] { bs->UninstallMultipleProtocolInterfaces(nullptr, nullptr); }},
      {S::BsCalculateCrc32, [&] { bs->CalculateCrc32(bytes, 1, nullptr); }},
      {S::BsCopyMem, [&] { bs->CopyMem(bytes, bytes + 8, 8); }},
      {S::BsSetMem, [&] { bs->SetMem(bytes, 8, 0); }},
      {S::BsCreateEventEx, [&] { bs->CreateEventEx(0, TPL_CALLBACK, nullptr, nullptr, nullptr, nullptr); }},
      {S::RtGetTime, [&] { rt->GetTime(nullptr, nullptr); }},
      {S::RtSetTime, [&] { rt->SetTime(nullptr); }},
      {S::RtGetWakeupTime, [&] { rt->GetWakeupTime(nullptr, nullptr, nullptr); }},
      {S::RtSetWakeupTime, [&] { rt->SetWakeupTime(FALSE, nullptr); }},
      {S::RtSetVirtualAddressMap, [&] { rt->SetVirtualAddressMap(0, 0, 0, nullptr); }},
      {S::RtConvertPointer, [&] { rt->ConvertPointer(0, nullptr); }},
      {S::RtGetVariable, [&] { rt->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {S::RtGetNextVariableName, [&] { rt->GetNextVariableName(nullptr, nullptr, nullptr); }},
      {S::RtSetVariable, [&] { rt->SetVariable(nullptr, nullptr, 0, 0, nullptr); }},
      {S::RtGetNextHighMonotonicCount, [&] { rt->GetNextHighMonotonicCount(nullptr); }},
      {S::RtResetSystem, [&] { rt->ResetSystem(0, EFI_SUCCESS, 0, nullptr); }},
      {S::RtUpdateCapsule, [&] { rt->UpdateCapsule(nullptr, 0, 0); }},
      {S::RtQueryCapsuleCapabilities, [&] { rt->QueryCapsuleCapabilities(nullptr, 0, nullptr, nullptr); }},
      {S::RtQueryVariableInfo, [&] { rt->QueryVariableInfo(0, nullptr, nullptr, nullptr); }},
      {S::CpuFlushDataCache, [&] { cpu->FlushDataCache(cpu, 0, 0, EfiCpuFlushTypeWriteBackInvalidate); }},
      {S::CpuEnableInterrupt, [&] { cpu->EnableInterrupt(cpu); }},
      {S::CpuDisableInterrupt, [&] { cpu->DisableInterrupt(cpu); }},
      {S::CpuGetInterruptState, [&] { cpu->GetInterruptState(cpu, nullptr); }},
      {S::CpuInit, [&] { cpu->Init(cpu, EfiCpuInit); }},
      {S::CpuRegisterInterruptHandler, [&] { cpu->RegisterInterruptHandler(cpu, 0x68, nullptr); }},
      {S::CpuGetTimerValue, [&] { cpu->GetTimerValue(cpu, 0, nullptr, nullptr); }},
      {S::CpuSetMemoryAttributes, [&] { cpu->SetMemoryAttributes(cpu, 0, 0, 0); }},
      {S::Legacy8259SetVectorBase, [&] { pic->SetVectorBase(pic, 0x68, 0x70); }},
      {S::Legacy8259GetMask, [&] { pic->GetMask(pic, nullptr, nullptr, nullptr, nullptr); }},
      {S::Legacy8259SetMask, [&] { pic->SetMask(pic, nullptr, nullptr, nullptr, nullptr); }},
      {S::Legacy8259SetMode, [&] { pic->SetMode(pic, Efi8259ProtectedMode, nullptr, nullptr); }},
      {S::Legacy8259GetVector, [&] { pic->GetVector(pic, Efi8259Irq0, nullptr); }},
      {S::Legacy8259EnableIrq, [&] { pic->EnableIrq(pic, Efi8259Irq0, FALSE); }},
      {S::Legacy8259DisableIrq, [&] { pic->DisableIrq(pic, Efi8259Irq0); }},
      {S::Legacy8259GetInterruptLine, [&] { pic->GetInterruptLine(pic, nullptr, nullptr); }},
      {S::Legacy8259EndOfInterrupt, [&] { pic->EndOfInterrupt(pic, Efi8259Irq0); }},
      {S::PcdSetSku, [&] { pcd->SetSku(0); }},
      {S::PcdGet8, [&] { pcd->Get8(&kGuidA, 1); }},
      {S::PcdGet16, [&] { pcd->Get16(&kGuidA, 1); }},
      {S::PcdGet32, [&] { pcd->Get32(&kGuidA, 1); }},
      {S::PcdGet64, [&] { pcd->Get64(&kGuidA, 1); }},
      {S::PcdGetPtr, [&] { pcd->GetPtr(&kGuidA, 1); }},
      {S::PcdGetBool, [&] { pcd->GetBool(&kGuidA, 1); }},
      {S::PcdGetSize, [&] { pcd->GetSize(&kGuidA, 1); }},
      {S::PcdSet8, [&] { pcd->Set8(&kGuidA, 1, 0); }},
      {S::PcdSet16, [&] { pcd->Set16(&kGuidA, 1, 0); }},
      {S::PcdSet32, [&] { pcd->Set32(&kGuidA, 1, 0); }},
      {S::PcdSet64, [&] { pcd->Set64(&kGuidA, 1, 0); }},
      {S::PcdSetPtr, [&] { pcd->SetPtr(&kGuidA, 1, &size, bytes); }},
      {S::PcdSetBool, [&] { pcd->SetBool(&kGuidA, 1, FALSE); }},
      {S::PcdCallbackOnSet, [&] { pcd->CallbackOnSet(&kGuidA, 1, nullptr); }},
      {S::PcdCancelCallback, [&] { pcd->CancelCallback(&kGuidA, 1, nullptr); }},
      {S::PcdGetNextToken, [&] { pcd->GetNextToken(&kGuidA, nullptr); }},
      {S::PcdGetNextTokenSpace, [&] { pcd->GetNextTokenSpace(nullptr); }},
      {S::StatusCodeReport, [&] { status->ReportStatusCode(0, 0, 0, nullptr, nullptr); }},
      {S::SmmBase2InSmm, [&] { base2->InSmm(base2, nullptr); }},
      {S::SmmBase2GetSmstLocation, [&] { base2->GetSmstLocation(base2, nullptr); }},
      {S::SmmCommunicate, [&] { comm->Communicate(comm, nullptr, nullptr); }},
      {S::SmstAllocatePool, [&] { smst->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr); }},
      {S::SmstFreePool, [&] { smst->SmmFreePool(nullptr); }},
      {S::SmstRegisterProtocolNotify, [&] { smst->SmmRegisterProtocolNotify(&kGuidA, nullptr, nullptr); }},
      {S::SmstInstallProtocolInterface, [&] { smst->SmmInstallProtocolInterface(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, nullptr); }},
      {S::SmstLocateProtocol, [&] { smst->SmmLocateProtocol(&kGuidA, nullptr, nullptr); }},
  };
  // RaiseTPL's entry also makes the RestoreTPL call; every other row is one member.
  std::set<Service> covered = {S::BsRestoreTpl};
  // All entries share the one boot from SetUp, which works because Mismatch looks at differences
  // and the planned failures leave the platform as it was.
  for (const auto& [service, call] : members) {
    // A set, so an entry listed twice counts once and cannot make up for a missing one. The
    // service is added before its check, so a member that fails the check is not reported as
    // uncovered as well.
    covered.insert(service);
    // An expectation, not an assertion, so one bad member does not hide the results of those after
    // it.
    EXPECT_EQ(Mismatch(service, call), "") << NameOf(service);
  }
  // The list above is the whole table.
  EXPECT_EQ(covered.size(), kServiceCount);
}

}  // namespace
}  // namespace vemu::test
