// The freestanding support linked into the image, run from the loaded image itself: the
// stack probe keeps every register the caller's arguments live in, leaves RSP alone and
// touches each page of the new frame down to its lowest byte.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "Image/ImageLoader.h"
#include "ImageBytes.h"

namespace {

// Calls `probe` on `stackTop` with RAX = `size` and known values in RCX, RDX, R8, R9; stores
// RAX, RCX, RDX, R8, R9 and RSP as they came back.
extern "C" void CallProbeOnStack(void* probe, std::uint64_t size, void* stackTop, std::uint64_t* out);
__asm__(
    ".text\n"
    ".globl CallProbeOnStack\n"
    "CallProbeOnStack:\n"
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  movq %rsp, %rbp\n"
    "  movq %rcx, %rbx\n"
    "  movq %rdx, %rsp\n"
    "  movq %rsi, %rax\n"
    "  movq $0x1111, %rcx\n"
    "  movq $0x2222, %rdx\n"
    "  movq $0x3333, %r8\n"
    "  movq $0x4444, %r9\n"
    "  callq *%rdi\n"
    "  movq %rax, 0(%rbx)\n"
    "  movq %rcx, 8(%rbx)\n"
    "  movq %rdx, 16(%rbx)\n"
    "  movq %r8, 24(%rbx)\n"
    "  movq %r9, 32(%rbx)\n"
    "  movq %rsp, 40(%rbx)\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  retq\n");

constexpr std::size_t kPage = 4096;
constexpr std::size_t kGuardPages = 4;
constexpr std::size_t kStackPages = 12;

class StackProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = imagetest::ReadImageFile();
    REQUIRE_IMAGE_BYTES(bytes_);
    std::uint32_t rva = imagetest::SymbolRva("__chkstk");
    if (rva == 0) GTEST_SKIP() << "nothing in the image needs the stack probe";
    std::string error;
    image_ = vemu::LoadImageBytes(bytes_, &error);
    ASSERT_NE(image_, nullptr) << error;
    probe_ = reinterpret_cast<void*>(image_->base() + rva);
    // A stack with guard pages below it, as firmware sets one up.
    region_ = static_cast<std::uint8_t*>(mmap(nullptr, (kGuardPages + kStackPages) * kPage, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(region_, kGuardPages * kPage, PROT_NONE);
    top_ = region_ + (kGuardPages + kStackPages) * kPage;
  }
  void TearDown() override {
    if (region_) munmap(region_, (kGuardPages + kStackPages) * kPage);
  }
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<vemu::LoadedImage> image_;
  void* probe_ = nullptr;
  std::uint8_t* region_ = nullptr;
  std::uint8_t* top_ = nullptr;
};

TEST_F(StackProbe, KeepsArgumentRegistersRaxAndRsp) {
  for (std::uint64_t size : {std::uint64_t{0x10}, std::uint64_t{0xFF8}, std::uint64_t{0x1000}, std::uint64_t{0x1008},
                             std::uint64_t{0x2800}, std::uint64_t{kStackPages * kPage}}) {
    std::uint64_t out[6] = {};
    CallProbeOnStack(probe_, size, top_, out);
    EXPECT_EQ(out[0], size);
    EXPECT_EQ(out[1], 0x1111u);
    EXPECT_EQ(out[2], 0x2222u);
    EXPECT_EQ(out[3], 0x3333u);
    EXPECT_EQ(out[4], 0x4444u);
    EXPECT_EQ(out[5], reinterpret_cast<std::uint64_t>(top_)) << "size 0x" << std::hex << size;
  }
}

TEST_F(StackProbe, ReachesTheGuardPageOfAFrameOneByteTooLarge) {
  // The whole stack fits; one byte more reaches the guard page, and the probe must touch it
  // (firmware grows or stops the stack there) rather than let the frame jump over it.
  std::uint64_t out[6] = {};
  CallProbeOnStack(probe_, kStackPages * kPage, top_, out);
  EXPECT_DEATH(CallProbeOnStack(probe_, kStackPages * kPage + 1, top_, out), "");
  EXPECT_DEATH(CallProbeOnStack(probe_, (kStackPages + 3) * kPage, top_, out), "");
}

extern "C" void* FirmwareMemcpy(void*, const void*, std::size_t);
extern "C" void* FirmwareMemset(void*, int, std::size_t);
extern "C" void* FirmwareMemmove(void*, const void*, std::size_t);
extern "C" int FirmwareMemcmp(const void*, const void*, std::size_t);

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(FirmwareMemory, MemmoveOverlapsBothWaysAsTheCLibrary) {
  for (std::size_t length : {0u, 1u, 2u, 7u, 16u, 33u, 100u}) {
    for (std::ptrdiff_t shift : {-17, -3, -1, 0, 1, 3, 17}) {
      auto ours = Pattern(256);
      auto theirs = ours;
      std::size_t from = 100;
      void* result = FirmwareMemmove(ours.data() + from + shift, ours.data() + from, length);
      std::memmove(theirs.data() + from + shift, theirs.data() + from, length);
      EXPECT_EQ(result, ours.data() + from + shift);
      EXPECT_EQ(ours, theirs) << "length " << length << " shift " << shift;
    }
  }
}

TEST(FirmwareMemory, MemcpyMemsetMemcmp) {
  auto source = Pattern(300);
  std::vector<std::uint8_t> destination(300, 0xEE);
  EXPECT_EQ(FirmwareMemcpy(destination.data() + 1, source.data(), 299), destination.data() + 1);
  EXPECT_EQ(0, std::memcmp(destination.data() + 1, source.data(), 299));
  EXPECT_EQ(destination[0], 0xEE);

  std::vector<std::uint8_t> buffer(40, 1);
  EXPECT_EQ(FirmwareMemset(buffer.data() + 5, 0x1AB, 30), buffer.data() + 5);  // the value's low byte
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i >= 5 && i < 35 ? 0xAB : 1) << i;

  const std::uint8_t a[] = {1, 2, 0x80, 4};
  const std::uint8_t b[] = {1, 2, 0x7F, 4};
  EXPECT_GT(FirmwareMemcmp(a, b, 4), 0);  // bytes compare unsigned
  EXPECT_LT(FirmwareMemcmp(b, a, 4), 0);
  EXPECT_EQ(FirmwareMemcmp(a, b, 2), 0);
  EXPECT_EQ(FirmwareMemcmp(a, b, 0), 0);
}

}  // namespace
