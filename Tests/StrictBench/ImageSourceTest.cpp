// The real image's stray accesses reach the memory map through the CPU trap: the first
// 64 KiB, the legacy megabyte and addresses above 4 GiB become platform faults (not
// crashes) that name the image and the offset of the instruction. Shown on hand-assembled
// guest code, as the trap sees the image's.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "Image/CpuTrap.h"
#include "Machine/Machine.h"
#include "StrictBench.h"

namespace vemu {
namespace {

using GuestFunction = std::uint64_t (*)(std::uint64_t rdi, std::uint64_t rsi);

class GuestPage {
 public:
  GuestPage(CpuTrap& trap, const std::vector<std::uint8_t>& bytes) {
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(page_, 0xCC, 4096);
    std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(page_));
    mprotect(page_, 4096, PROT_READ | PROT_EXEC);
    trap.AddGuestRegion(reinterpret_cast<std::uint64_t>(page_), 4096, "Vantrel.efi");
  }
  ~GuestPage() { munmap(page_, 4096); }
  std::uint64_t operator()(std::uint64_t rdi = 0, std::uint64_t rsi = 0) const {
    return reinterpret_cast<GuestFunction>(page_)(rdi, rsi);
  }

 private:
  void* page_;
};

struct StrayCase {
  const char* name;
  std::vector<std::uint8_t> code;
  std::uint64_t rdi;
  std::uint64_t address;
  AccessDirection direction;
  unsigned width;
  std::uint64_t offset;  // of the faulting instruction
  const char* region;    // a piece of the fault text
};

const StrayCase kStrays[] = {
    // movzx eax, word [rdi]: the PMC's vendor ID read with no ECAM base
    {"BiosShadowRead", {0x0F, 0xB7, 0x07, 0xC3}, 0xFA000, 0xFA000, AccessDirection::kRead, 2, 0, "BIOS shadow"},
    // nop; nop; mov eax, [0]: a NULL pointer followed
    {"NullRead", {0x90, 0x90, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0xC3}, 0, 0, AccessDirection::kRead, 4, 2,
     "real-mode interrupt vector table"},
    // mov [rdi], esi: a write far above the RAM
    {"HighWrite", {0x89, 0x37, 0xC3}, 0x700000000000ull, 0x700000000000ull, AccessDirection::kWrite, 4, 0,
     "nothing decodes it"},
};

class ImageStray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(ImageStray, IsAPlatformFaultNamingTheInstruction) {
  const StrayCase& c = GetParam();
  strict::ExpectPlatformFault(FaultRule::kMemory, c.address, "the guest code's stray access is the case");
  Machine machine;
  CpuTrap trap(machine);
  GuestPage guest(trap, c.code);
  const std::uint64_t value = guest(c.rdi, 0x12345678);
  ASSERT_EQ(machine.Faults().size(), 1u);
  const PlatformFault& fault = machine.Faults()[0];
  EXPECT_EQ(fault.address, c.address);
  EXPECT_EQ(fault.direction, c.direction);
  EXPECT_EQ(fault.width, c.width);
  EXPECT_EQ(fault.source.kind, AccessSource::Kind::kImage);
  EXPECT_EQ(fault.source.image, "Vantrel.efi");
  EXPECT_EQ(fault.source.offset, c.offset);
  EXPECT_NE(fault.what.find(c.region), std::string::npos) << fault.what;
  char where[64];
  std::snprintf(where, sizeof where, "made by the instruction at Vantrel.efi offset 0x%llx",
                static_cast<unsigned long long>(c.offset));
  EXPECT_NE(Describe(fault).find(where), std::string::npos) << Describe(fault);
  if (c.direction == AccessDirection::kRead) EXPECT_EQ(value & 0xFFFF, machine.MmioRead(c.address, 2) & 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Trap, ImageStray, ::testing::ValuesIn(kStrays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemu
