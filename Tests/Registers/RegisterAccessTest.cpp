// The register access layer on the emulated PCI configuration space: translation, dispatch,
// run validation, runs and single reads at every width code.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

// Each test starts on a freshly started default platform and works on configuration space of
// function 0:31:2. FillPattern and Pattern belong together: the first stores a value derived from
// each offset, the second recomputes it for comparison, so both must use the same formula.
class RegisterAccess : public RegisterTest {
 protected:
  void SetUp() override { Start(); }
  // Fills 0:31:2 offsets 0x80-0xBF with a recognisable pattern.
  void FillPattern() {
    // XOR with a constant gives each offset its own byte (0x80 holds 0xDA, 0x81 holds 0xDB), so
    // data read from a wrong offset in the range shows up.
    for (unsigned offset = 0x80; offset < 0xC0; ++offset) pci().Write(0, 31, 2, offset, 1, offset ^ 0x5A);
  }
  std::uint8_t Pattern(unsigned offset) { return static_cast<std::uint8_t>(offset ^ 0x5A); }
};

TEST_F(RegisterAccess, ResolvesPmcThroughBuiltInTable) {
  REGISTER_ADDRESS function = PmcRecord(0, RegisterWidth32);
  REGISTER_ADDRESS base = PmcRecord(0x40, RegisterWidth32);
  // Device 31 adds 31 << 15 = 0xF8000 and function 2 adds 2 << 12 = 0x2000. On the 0x80000000
  // window this gives 0x800FA000, and the register offset 0x40 is added last.
  EXPECT_EQ(ResolveRegisterAddress(&function), 0x800FA000u);
  EXPECT_EQ(ResolveRegisterAddress(&base), 0x800FA040u);
}

TEST_F(RegisterAccess, ReservedBitsNameTheSameRegister) {
  REGISTER_ADDRESS plain = PmcRecord(0x40, RegisterWidth16);
  REGISTER_ADDRESS noisy = plain;
  // Set bits in the reserved fields must not reach the computed address or the width, or the two
  // records would read differently.
  noisy.Pcie.Reserved = 0xF;
  noisy.Reserved1 = 1;
  noisy.Reserved2 = 0x3FFFF;
  EXPECT_EQ(ResolveRegisterAddress(&noisy), ResolveRegisterAddress(&plain));
  UINT16 a = 0, b = 0;
  EXPECT_EQ(RegisterRead(&plain, &a), EFI_SUCCESS);
  EXPECT_EQ(RegisterRead(&noisy, &b), EFI_SUCCESS);
  // The raw register value, with the low bit that PchAcpiBaseGet would clear still set.
  EXPECT_EQ(a, 0x0501);
  EXPECT_EQ(b, a);
}

TEST_F(RegisterAccess, RunRecordResolvesToFirstElement) {
  REGISTER_ADDRESS run = PmcRecord(0x80, RegisterWidth32, RegisterTypePcieBlock);
  // The count plays no part in resolution: the result is the address of the first element,
  // whatever the length of the run.
  run.PcieBlock.Count = 100;
  EXPECT_EQ(ResolveRegisterAddress(&run), 0x800FA080u);
}

TEST_F(RegisterAccess, CsrRecordResolvesToZero) {
  REGISTER_ADDRESS csr = CsrRecord(0, 3, 1, 2, 0x100, RegisterWidth32);
  // 0 is the resolver's answer for "no memory address", the same value that an invalid type or a
  // null record gives below.
  EXPECT_EQ(ResolveRegisterAddress(&csr), 0u);
}

TEST_F(RegisterAccess, TypeAboveTwoCallsNoHandler) {
  machine().SetMmioLogging(true);
  // 3 is the first type past the valid ones; 0x80 and 0xFF also have the top bit of a byte set,
  // which would matter if the type were ever compared as a signed value.
  for (unsigned type : {3u, 0x80u, 0xFFu}) {
    REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32, type);
    UINT32 value = 0xCAFEF00D;
    EXPECT_EQ(ResolveRegisterAddress(&address), 0u) << type;
    EXPECT_EQ(RegisterRead(&address, &value), EFI_INVALID_PARAMETER) << type;
    EXPECT_EQ(RegisterWrite(&address, &value), EFI_INVALID_PARAMETER) << type;
    // The same variable serves as data and as both masks, so the check after the calls covers all
    // of them.
    EXPECT_EQ(RegisterModify(&address, &value, &value), EFI_INVALID_PARAMETER) << type;
    EXPECT_EQ(value, 0xCAFEF00Du);
  }
  EXPECT_TRUE(Mmio().empty());
  EXPECT_EQ(ResolveRegisterAddress(nullptr), 0u);
  EXPECT_EQ(RegisterRead(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RegisterAccess, CheckBlockAccessCases) {
  alignas(8) std::uint8_t buffer[64] = {};
  // The last byte address of the 64-bit space; the rows near it test the end of the range without
  // wrapping.
  constexpr UINT64 kTop = ~0ULL;
  struct Case {
    const char* what;
    UINT32 width;
    UINT64 address;
    UINTN count;
    void* buffer;
    EFI_STATUS expected;
  };
  // A null buffer or a width code above 11 is EFI_INVALID_PARAMETER; misalignment or a run past
  // the top is EFI_UNSUPPORTED. Two dwords at kTop - 7 end exactly on kTop and pass, while at kTop
  // - 3 the second would wrap. FIFO widths stay on one address, so even 0xFFFF elements fit at the
  // last dword, but fill widths advance and are bounded like plain runs. The buffer must be
  // aligned to the element size, and a count of 0 lifts the range limit but not the alignment
  // rule.
  const Case cases[] = {
      {"NULL buffer", RegisterWidth32, 0x1000, 1, nullptr, EFI_INVALID_PARAMETER},
      {"NULL buffer before width", 12, 0x1000, 1, nullptr, EFI_INVALID_PARAMETER},
      {"width 12", 12, 0x1000, 1, buffer, EFI_INVALID_PARAMETER},
      {"width 15", 15, 0x1000, 1, buffer, EFI_INVALID_PARAMETER},
      {"width 11 passes", RegisterWidthFill64, 0x1000, 4, buffer, EFI_SUCCESS},
      {"32-bit start 2 off", RegisterWidth32, 0x1002, 1, buffer, EFI_UNSUPPORTED},
      {"16-bit start odd", RegisterWidth16, 0x1001, 1, buffer, EFI_UNSUPPORTED},
      {"64-bit fill start 4 off", RegisterWidthFill64, 0x1004, 1, buffer, EFI_UNSUPPORTED},
      {"8-bit any start", RegisterWidth8, 0x1003, 3, buffer + 1, EFI_SUCCESS},
      {"last dword", RegisterWidth32, kTop - 3, 1, buffer, EFI_SUCCESS},
      {"two dwords at last dword", RegisterWidth32, kTop - 3, 2, buffer, EFI_UNSUPPORTED},
      {"two dwords ending at top", RegisterWidth32, kTop - 7, 2, buffer, EFI_SUCCESS},
      {"last byte", RegisterWidth8, kTop, 1, buffer, EFI_SUCCESS},
      {"two bytes past top", RegisterWidth8, kTop, 2, buffer, EFI_UNSUPPORTED},
      {"fill past top", RegisterWidthFill32, kTop - 3, 2, buffer, EFI_UNSUPPORTED},
      {"FIFO at last dword, long", RegisterWidthFifo32, kTop - 3, 0xFFFF, buffer, EFI_SUCCESS},
      {"FIFO at last qword, long", RegisterWidthFifo64, kTop - 7, 1000, buffer, EFI_SUCCESS},
      {"FIFO misaligned", RegisterWidthFifo32, kTop - 1, 1, buffer, EFI_UNSUPPORTED},
      {"64-bit buffer odd", RegisterWidth64, 0x1000, 1, buffer + 1, EFI_UNSUPPORTED},
      {"64-bit buffer 4 off", RegisterWidth64, 0x1000, 1, buffer + 4, EFI_UNSUPPORTED},
      {"32-bit buffer 2 off", RegisterWidth32, 0x1000, 1, buffer + 2, EFI_UNSUPPORTED},
      {"16-bit buffer 2 off", RegisterWidth16, 0x1000, 1, buffer + 2, EFI_SUCCESS},
      {"count 0", RegisterWidth32, 0x1000, 0, buffer, EFI_SUCCESS},
      {"count 0 at top", RegisterWidth32, kTop - 3, 0, buffer, EFI_SUCCESS},
      {"count 0 misaligned start", RegisterWidth32, 0x1001, 0, buffer, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBlockAccess(c.width, c.address, c.count, c.buffer), c.expected) << c.what;
  }
}

TEST_F(RegisterAccess, RunReadOfCountZeroAccessesNothing) {
  REGISTER_ADDRESS run = PmcRecord(0x80, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 0;
  alignas(8) std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&run, buffer), EFI_SUCCESS);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_EQ(Bytes(buffer, 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(RegisterAccess, RejectedRunReadsNothing) {
  // Four 64-bit elements starting at buffer + 1 would end at byte 33, so even a run wrongly let
  // through stays inside these 40 bytes.
  alignas(8) std::uint8_t buffer[40] = {};
  struct Case {
    const char* what;
    unsigned offset;
    unsigned width;
    std::uint8_t* buffer;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"width 12", 0x80, 12, buffer, EFI_INVALID_PARAMETER},
      {"32-bit at 2 above a multiple of 4", 0x82, RegisterWidth32, buffer, EFI_UNSUPPORTED},
      {"64-bit into an odd buffer", 0x80, RegisterWidth64, buffer + 1, EFI_UNSUPPORTED},
      {"NULL buffer", 0x80, RegisterWidth32, nullptr, EFI_INVALID_PARAMETER},
  };
  // No pattern byte is zero, as 0x5A is not among the filled offsets, so any stray read would show
  // in the zeroed buffer.
  FillPattern();
  machine().SetMmioLogging(true);
  for (const auto& c : cases) {
    REGISTER_ADDRESS run = PmcRecord(c.offset, c.width, RegisterTypePcieBlock);
    run.PcieBlock.Count = 4;
    EXPECT_EQ(RegisterRead(&run, c.buffer), c.expected) << c.what;
  }
  EXPECT_TRUE(Mmio().empty());
  EXPECT_EQ(Bytes(buffer, sizeof(buffer)), std::vector<std::uint8_t>(sizeof(buffer), 0));
}

TEST_F(RegisterAccess, PlainRunReadsConsecutiveRegisters) {
  FillPattern();
  REGISTER_ADDRESS run = PmcRecord(0x80, RegisterWidth16, RegisterTypePcieBlock);
  run.PcieBlock.Count = 5;
  alignas(8) std::uint8_t buffer[12] = {};
  EXPECT_EQ(RegisterRead(&run, buffer), EFI_SUCCESS);
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], Pattern(0x80 + i)) << i;
  // Five 16-bit elements fill bytes 0 to 9; byte 10 must stay untouched.
  EXPECT_EQ(buffer[10], 0);
}

TEST_F(RegisterAccess, FifoRunReadsOneRegisterIntoConsecutiveSlots) {
  pci().Write(0, 31, 2, 0x90, 4, 0x11223344);
  REGISTER_ADDRESS run = PmcRecord(0x90, RegisterWidthFifo32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 4;
  // The fifth slot is a guard and must still be 0 after four elements.
  alignas(8) UINT32 slots[5] = {};
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&run, slots), EFI_SUCCESS);
  auto log = Mmio();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& access : log) {
    EXPECT_EQ(access.address, kPmcBase + 0x90);
    EXPECT_EQ(access.width, 4);
    EXPECT_FALSE(access.write);
  }
  EXPECT_EQ(std::vector<UINT32>(slots, slots + 5), (std::vector<UINT32>{0x11223344, 0x11223344, 0x11223344, 0x11223344, 0}));
}

TEST_F(RegisterAccess, FillRunReadsConsecutiveRegistersIntoOneSlot) {
  // Each register gets a different value, so the slot shows which read came last.
  for (unsigned i = 0; i < 4; ++i) pci().Write(0, 31, 2, 0xA0 + 4 * i, 4, 0xA0000000u + i);
  REGISTER_ADDRESS run = PmcRecord(0xA0, RegisterWidthFill32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 4;
  alignas(8) UINT32 slots[2] = {0, 0xDEADBEEF};
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&run, slots), EFI_SUCCESS);
  auto log = Mmio();
  ASSERT_EQ(log.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(log[i].address, kPmcBase + 0xA0 + 4 * i);
  // The four reads overwrite the same slot in address order, so the value from 0xAC remains. The
  // neighbouring slot proves that the buffer pointer did not advance.
  EXPECT_EQ(slots[0], 0xA0000003u);
  EXPECT_EQ(slots[1], 0xDEADBEEFu);
}

// A single read has the four widths 0-3; any other code is refused, with nothing read.
TEST_F(RegisterAccess, SingleReadWidths) {
  FillPattern();
  struct Case {
    unsigned width;
    unsigned bytes;  // 0: refused
  };
  std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 4}, {3, 8}};
  // The FIFO and fill codes 4 to 11 are valid for runs only, so a single read refuses them just
  // like 12 to 15.
  for (unsigned width = 4; width < 16; ++width) cases.push_back({width, 0});
  for (const auto& c : cases) {
    REGISTER_ADDRESS address = PmcRecord(0x88, c.width);
    alignas(8) std::uint8_t buffer[16];
    // The pattern bytes at 0x88 to 0x8F lie between 0xD0 and 0xD7, so 0xCC can only mean a byte
    // that was not written.
    std::memset(buffer, 0xCC, sizeof(buffer));
    // The log is emptied for each width because the size checks below count only this read.
    machine().ClearLogs();
    machine().SetMmioLogging(true);
    EXPECT_EQ(RegisterRead(&address, buffer), c.bytes != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << c.width;
    machine().SetMmioLogging(false);
    auto log = Mmio();
    ASSERT_EQ(log.size(), c.bytes != 0 ? 1u : 0u) << c.width;
    if (c.bytes != 0) {
      EXPECT_EQ(log[0].width, c.bytes) << c.width;
      EXPECT_EQ(log[0].address, kPmcBase + 0x88) << c.width;
    }
    for (unsigned i = 0; i < 16; ++i) {
      EXPECT_EQ(buffer[i], i < c.bytes ? Pattern(0x88 + i) : 0xCC) << "width " << c.width << " byte " << i;
    }
  }
}

// Below the handlers, one access at the code's width: every code from 3 to 15 is 64-bit.
TEST_F(RegisterAccess, MmioByWidthTakesEveryCodeFromThreeAs64Bit) {
  FillPattern();
  for (unsigned width = 0; width < 16; ++width) {
    // Codes 0, 1 and 2 give 1, 2 and 4 bytes; from 3 on the access is 8 bytes wide.
    const unsigned bytes = width < 3 ? 1u << width : 8u;
    alignas(8) std::uint8_t buffer[8];
    std::memset(buffer, 0xCC, sizeof(buffer));
    machine().ClearLogs();
    machine().SetMmioLogging(true);
    // Codes 12 to 15 succeed here although CheckBlockAccess rejects them, so callers have to
    // validate the width before coming down to this level. Both offsets are multiples of 8, which
    // keeps the widest access aligned.
    EXPECT_EQ(MmioReadByWidth(width, kPmcBase + 0x88, buffer), EFI_SUCCESS);
    EXPECT_EQ(MmioWriteByWidth(width, kPmcBase + 0xA0, buffer), EFI_SUCCESS);
    machine().SetMmioLogging(false);
    auto log = Mmio();
    ASSERT_EQ(log.size(), 2u) << width;
    EXPECT_EQ(log[0].width, bytes) << width;
    EXPECT_EQ(log[1].width, bytes) << width;
    EXPECT_TRUE(log[1].write);
  }
}

TEST_F(RegisterAccess, SingleReadWithNullBufferReadsNothing) {
  REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32);
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&address, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Mmio().empty());
}

// Built without the trace (the setting of this build), the layer never looks at port 0x81
// and never drives the UART.
TEST_F(RegisterAccess, UntracedBuildTouchesNoTracePorts) {
  if (PcdRegisterTraceEnable) GTEST_SKIP() << "this tree is built with the register trace";
  // This control byte asks for every trace line, so silence must come from the build setting and
  // not from the port.
  machine().port81().Set(0xFD);
  machine().SetPortLogging(true);
  REGISTER_ADDRESS address = PmcRecord(0x64, RegisterWidth32);
  UINT32 value = 0, mask = 0xFF;
  // The results are ignored on purpose: the calls are there only to run each entry point once
  // under port logging.
  ResolveRegisterAddress(&address);
  RegisterRead(&address, &value);
  RegisterWrite(&address, &value);
  RegisterModify(&address, &mask, &mask);
  // Other ports may appear in the log; only the control port and the eight UART ports from 0x3F8
  // to 0x3FF are ruled out.
  for (const auto& access : machine().PortLog()) {
    EXPECT_NE(access.port, 0x81) << "control byte read";
    EXPECT_FALSE(access.port >= 0x3F8 && access.port <= 0x3FF) << "UART port " << std::hex << access.port;
  }
  EXPECT_EQ(emu().SerialOutput(), "");
}

// This system has no CSR address map and no platform override: a CSR read has nothing to
// read from and says so, without touching memory.
TEST_F(RegisterAccess, CsrReadWithoutAddressMapAccessesNothing) {
  REGISTER_ADDRESS csr = CsrRecord(0, 3, 0, 1, 0x80, RegisterWidth32);
  UINT32 value = 0x12345678;
  machine().SetMmioLogging(true);
  EXPECT_EQ(RegisterRead(&csr, &value), EFI_UNSUPPORTED);
  // The caller's variable keeps its value when the read fails.
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_TRUE(Mmio().empty());
  REGISTER_ADDRESS probe{};
  // Called directly with an empty record, the override hook gives the same status as the read
  // above.
  EXPECT_EQ(CsrAccessOverride(&probe, 0, &value, nullptr), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace regtest
