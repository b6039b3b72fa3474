// Faults that lie like firmware does: a failure planned with poisoned outputs fills every
// output parameter of the failing call with kPoisonByte, exactly as wide as the services
// table says, and leaves everything else alone; a plain failure touches nothing.
#include <Guids.h>
#include <LockBoxMessage.h>

#include "CoreFixture.h"
#include "Protocols/PlatformProtocols.h"
#include "Protocols/SmmPlatform.h"

namespace vemu::test {
namespace {

constexpr std::uint8_t kFill = 0x11;  // what the caller left in its outputs
constexpr std::size_t kGuard = 8;     // bytes around each output that must stay as they were

// An output area with guard bytes on both sides.
struct Area {
  explicit Area(std::size_t size) : bytes(kGuard + size + kGuard, kFill), size(size) {}
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(bytes.data() + kGuard);
  }
  template <typename T>
  void Set(T value) {
    std::memcpy(bytes.data() + kGuard, &value, sizeof value);
  }
  bool PoisonedFrom(const std::vector<std::uint8_t>& before) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool inside = i >= kGuard && i < kGuard + size;
      if (bytes[i] != (inside ? kPoisonByte : before[i])) return false;
    }
    return true;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t size;
};

struct PoisonCase {
  const char* name;
  Service service;
  std::vector<std::size_t> outputs;  // the sizes of the areas the call gets
  // What the caller puts into its IN OUT parameters first (sizes, a request).
  std::function<void(std::vector<Area>&)> prepare;
  // Calls the member once with the areas as its outputs.
  std::function<EFI_STATUS(EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>&)> call;
};

void PrintTo(const PoisonCase& c, std::ostream* out) { *out << c.name; }

class PoisonedOutputs : public CoreTest, public ::testing::WithParamInterface<PoisonCase> {
 protected:
  void SetUp() override {
    Profile profile;
    profile.smmView = true;
    Boot(profile);
  }
};

TEST_P(PoisonedOutputs, FillEveryOutputAndNothingElse) {
  const PoisonCase& c = GetParam();
  ASSERT_EQ(c.outputs.size(), Describe(c.service).outputs.size()) << "the case names every output of the row";
  for (Outputs outputs : {Outputs::Kept, Outputs::Poisoned}) {
    emu->faults().Clear();
    emu->faults().Fail(c.service, 0, EFI_DEVICE_ERROR, outputs);
    std::vector<Area> areas;
    for (std::size_t size : c.outputs) areas.emplace_back(size);
    if (c.prepare) c.prepare(areas);
    std::vector<std::vector<std::uint8_t>> before;
    for (const Area& area : areas) before.push_back(area.bytes);
    const std::uint64_t at = core().CallTotal();
    EXPECT_EQ(c.call(bs, rt, areas), EFI_DEVICE_ERROR);
    const ServiceCall call = core().Calls()[at];
    EXPECT_EQ(call.id, c.service);
    EXPECT_TRUE(call.injected);
    EXPECT_EQ(call.poisoned, outputs == Outputs::Poisoned);
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const std::string output(Describe(c.service).outputs[i].name);
      if (outputs == Outputs::Poisoned) {
        EXPECT_TRUE(areas[i].PoisonedFrom(before[i])) << output;
      } else {
        EXPECT_EQ(areas[i].bytes, before[i]) << output;
      }
    }
  }
}

const EFI_GUID kLockBoxGuid = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;

INSTANTIATE_TEST_SUITE_P(
    Services, PoisonedOutputs,
    ::testing::Values(
        PoisonCase{"LocateProtocol", Service::BsLocateProtocol, {8}, nullptr,
                   [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, std::vector<Area>& a) {
                     return bs->LocateProtocol(&kGuidA, nullptr, a[0].As<void*>());
                   }},
        PoisonCase{"AllocatePool", Service::BsAllocatePool, {8}, nullptr,
                   [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, std::vector<Area>& a) {
                     return bs->AllocatePool(EfiBootServicesData, 16, a[0].As<void*>());
                   }},
        PoisonCase{"AllocatePages", Service::BsAllocatePages, {8},
                   [](std::vector<Area>& a) { a[0].Set<EFI_PHYSICAL_ADDRESS>(0xFFFFFFFF); },
                   [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, std::vector<Area>& a) {
                     return bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1,
                                                a[0].As<EFI_PHYSICAL_ADDRESS>());
                   }},
        // The data buffer is as large as the size the caller passes in.
        PoisonCase{"GetVariable", Service::RtGetVariable, {4, 8, 24},
                   [](std::vector<Area>& a) { a[1].Set<UINTN>(24); },
                   [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES* rt, std::vector<Area>& a) {
                     CHAR16 name[] = u"DebugMessageConfig";
                     return rt->GetVariable(name, &kGuidA, a[0].As<UINT32>(), a[1].As<UINTN>(), a[2].As<void>());
                   }},
        PoisonCase{"GetMask", Service::Legacy8259GetMask, {2, 2, 2, 2}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* pic = PlatformProtocols::Current()->Legacy8259();
                     return pic->GetMask(pic, a[0].As<UINT16>(), a[1].As<UINT16>(), a[2].As<UINT16>(),
                                         a[3].As<UINT16>());
                   }},
        PoisonCase{"GetVector", Service::Legacy8259GetVector, {1}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* pic = PlatformProtocols::Current()->Legacy8259();
                     return pic->GetVector(pic, Efi8259Irq0, a[0].As<UINT8>());
                   }},
        PoisonCase{"GetTimerValue", Service::CpuGetTimerValue, {8, 8}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* cpu = PlatformProtocols::Current()->CpuArch();
                     return cpu->GetTimerValue(cpu, 0, a[0].As<UINT64>(), a[1].As<UINT64>());
                   }},
        PoisonCase{"InSmm", Service::SmmBase2InSmm, {1}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* base2 = SmmPlatform::Current()->SmmBase2();
                     return base2->InSmm(base2, a[0].As<BOOLEAN>());
                   }},
        PoisonCase{"GetSmstLocation", Service::SmmBase2GetSmstLocation, {8}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* base2 = SmmPlatform::Current()->SmmBase2();
                     return base2->GetSmstLocation(base2, a[0].As<EFI_SMM_SYSTEM_TABLE2*>());
                   }},
        // The reply area: the header and the message it announces (16 bytes here), within
        // the size the caller gives.
        PoisonCase{"Communicate", Service::SmmCommunicate, {SMM_COMMUNICATE_HEADER_SIZE + 16, 8},
                   [](std::vector<Area>& a) {
                     EFI_SMM_COMMUNICATE_HEADER header{};
                     header.HeaderGuid = kLockBoxGuid;
                     header.MessageLength = 16;
                     std::memcpy(a[0].As<std::uint8_t>(), &header, SMM_COMMUNICATE_HEADER_SIZE);
                     a[1].Set<UINTN>(SMM_COMMUNICATE_HEADER_SIZE + 16);
                   },
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* comm = SmmPlatform::Current()->Communication();
                     return comm->Communicate(comm, a[0].As<std::uint8_t>(), a[1].As<UINTN>());
                   }},
        PoisonCase{"SmmAllocatePool", Service::SmstAllocatePool, {8}, nullptr,
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* smst = SmmPlatform::Current()->Smst();
                     return smst->SmmAllocatePool(EfiRuntimeServicesData, 8, a[0].As<void*>());
                   }},
        PoisonCase{"SetPtr", Service::PcdSetPtr, {8}, [](std::vector<Area>& a) { a[0].Set<UINTN>(4); },
                   [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*, std::vector<Area>& a) {
                     auto* pcd = PlatformProtocols::Current()->Pcd();
                     std::uint8_t value[4] = {};
                     return pcd->SetPtr(&kGuidA, 1, a[0].As<UINTN>(), value);
                   }}),
    [](const ::testing::TestParamInfo<PoisonCase>& info) { return std::string(info.param.name); });

// A caller that ignores a failed lookup's status and keeps what it left in the output: with
// the outputs kept it holds its own NULL, with poison it holds an address that faults on any
// access (not canonical on x86-64), as it would on a firmware that leaves junk behind.
void* CarelessLookup(EFI_BOOT_SERVICES* bs) {
  void* interface = nullptr;
  bs->LocateProtocol(&kGuidA, nullptr, &interface);
  return interface;
}

bool Canonical(std::uint64_t address) {
  const std::uint64_t top = address >> 47;
  return top == 0 || top == 0x1FFFF;
}

TEST_F(CoreTest, ACarelessCallerSeesTheJunk) {
  EFI_HANDLE handle = nullptr;
  int interface = 0;
  ASSERT_EQ(core().InstallProtocol(&handle, kGuidA, &interface), EFI_SUCCESS);
  emu->faults().Fail(Service::BsLocateProtocol, 1, EFI_NOT_FOUND);
  EXPECT_EQ(CarelessLookup(bs), nullptr);
  emu->faults().Clear();
  emu->faults().Fail(Service::BsLocateProtocol, 2, EFI_NOT_FOUND, Outputs::Poisoned);
  const auto junk = reinterpret_cast<std::uintptr_t>(CarelessLookup(bs));
  EXPECT_EQ(junk, 0xAFAFAFAFAFAFAFAFull);
  EXPECT_FALSE(Canonical(junk));
  EXPECT_EQ(CarelessLookup(bs), &interface);  // the third call goes ahead
}

}  // namespace
}  // namespace vemu::test
