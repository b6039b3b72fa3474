// The register access trace on the captured COM1 output, byte for byte. Built with
// PcdRegisterTraceEnable TRUE and the CSR test hooks.
#include "RegisterTestSupport.h"

namespace regtest {
namespace {

// Runs register accesses on an emulated machine and compares the text they send to COM1. A test
// sets the control byte at port 0x81, makes accesses to PMC or CSR records and reads the captured
// output. Bits 4 to 7 of that byte select get-address, modify, write and read lines, bit 3 adds
// the decoded address, and lines appear with 101 in the low three bits. CSR tests share global
// hooks, which have to be cleared before the next test; this one maps an offset's low byte into
// the PMC page at 0xC00. The last tests check the order of hardware write, boot script entry and
// trace line.
UINTN EFIAPI MapCsr(REGISTER_ADDRESS* address) { return kPmcBase + 0xC00 + (address->Csr.Offset & 0xFF); }

class RegisterTrace : public RegisterTest {
 protected:
  void SetUp() override { Start(); }
  // The hook is a global that outlives the emulator, so a mapping left set would change the
  // addresses CSR records resolve to in later tests.
  void TearDown() override { gCsrAddressMapHook = nullptr; }
  void Control(std::uint8_t value) { machine().port81().Set(value); }
  std::string Serial() { return emu().SerialOutput(); }
  void ClearSerial() { machine().com1().ClearOutput(); }

  // Resolve, read, write and modify of one PMC register: every kind of line.
  void AllFour() {
    // The register is preset to 0x12345678, so the read line has a known value. The modify then
    // works on the written 0x12345600: and-ed with 0xFFFF00FF it is 0x12340000, and or-ed with
    // 0xA00 it is 0x12340A00.
    REGISTER_ADDRESS address = PmcRecord(0x64, RegisterWidth32);
    pci().Write(0, 31, 2, 0x64, 4, 0x12345678);
    ResolveRegisterAddress(&address);
    UINT32 value = 0;
    RegisterRead(&address, &value);
    value = 0x12345600;
    RegisterWrite(&address, &value);
    UINT32 andMask = 0xFFFF00FF, orMask = 0xA00;
    RegisterModify(&address, &andMask, &orMask);
  }
};

// The trailing space belongs to the decoded part; the read and write lines add their own space
// before the bracket, which is why two spaces remain there when this part is left out.
constexpr const char* kPmcDecoded = "Seg:0  Bus:0  Dev:1F  Func:2  Offset:64 ";

// Six lines come from four calls, because a modify traces its inner read and write before its own
// line. The inner address lookups of the read, write and modify add no get-address line.
std::string AllFourLines(bool decoded) {
  std::string a = decoded ? kPmcDecoded : "";
  return "[ZEKT TRACE] GetAddr DWord " + a + "Physical Address: 0x800FA064 \r\n" +
         "[ZEKT TRACE] Read DWord " + a + " (0x800FA064)  Value: 12345678 \r\n" +
         "[ZEKT TRACE] Write DWord " + a + " (0x800FA064)  Value: 12345600 \r\n" +
         "[ZEKT TRACE] Read DWord " + a + " (0x800FA064)  Value: 12345600 \r\n" +
         "[ZEKT TRACE] Write DWord " + a + " (0x800FA064)  Value: 12340A00 \r\n" +
         "[ZEKT TRACE] Modify DWord " + a + "AndMask: FFFF00FF  OrMask: A00 \r\n";
}

TEST_F(RegisterTrace, WorkedLines) {
  REGISTER_ADDRESS function = PmcRecord(0, RegisterWidth32);
  // 0x5D sets the get-address, write and decode bits; only a lookup is made, so a single line
  // results.
  Control(0x5D);
  EXPECT_EQ(ResolveRegisterAddress(&function), 0x800FA000u);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] GetAddr DWord Seg:0  Bus:0  Dev:1F  Func:2  Offset:0 Physical Address: 0x800FA000 \r\n");

  REGISTER_ADDRESS base = PmcRecord(0x40, RegisterWidth32);
  UINT32 value = 0;
  ClearSerial();
  Control(0x8D);
  EXPECT_EQ(RegisterRead(&base, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x501u);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] Read DWord Seg:0  Bus:0  Dev:1F  Func:2  Offset:40  (0x800FA040)  Value: 501 \r\n");

  ClearSerial();
  // 0x85 is 0x8D without bit 3: the same read is traced, but the Seg to Offset part disappears.
  Control(0x85);
  EXPECT_EQ(RegisterRead(&base, &value), EFI_SUCCESS);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] Read DWord  (0x800FA040)  Value: 501 \r\n");

  REGISTER_ADDRESS scratch = PmcRecord(0x64, RegisterWidth32);
  UINT32 andMask = 0xFFFF00FF, orMask = 0xA00;
  ClearSerial();
  // With only the modify bit set, the read and write inside the modify stay silent.
  Control(0x25);
  EXPECT_EQ(RegisterModify(&scratch, &andMask, &orMask), EFI_SUCCESS);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] Modify DWord AndMask: FFFF00FF  OrMask: A00 \r\n");
}

TEST_F(RegisterTrace, ControlBytesThatPrintNothing) {
  // All values but the last two have operation bits set but low bits other than 101, or are zero
  // altogether. 0x0D and 0x05 have the right low bits but select no operation.
  for (std::uint8_t control : {0x00, 0xFF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF6, 0xF7, 0xFC, 0xFE, 0x0D, 0x05}) {
    ClearSerial();
    Control(control);
    AllFour();
    EXPECT_EQ(Serial(), "") << std::hex << unsigned(control);
  }
}

TEST_F(RegisterTrace, OperationBitsSelectLines) {
  Control(0x15);
  AllFour();
  EXPECT_EQ(Serial(), "[ZEKT TRACE] GetAddr DWord Physical Address: 0x800FA064 \r\n");

  ClearSerial();
  // 0xF5 selects all four operations without the decoded address; 0xFD below adds it through bit
  // 3.
  Control(0xF5);
  AllFour();
  EXPECT_EQ(Serial(), AllFourLines(false));

  ClearSerial();
  Control(0xFD);
  AllFour();
  EXPECT_EQ(Serial(), AllFourLines(true));
}

// The control byte is read afresh on every line.
TEST_F(RegisterTrace, ControlIsReadPerLine) {
  // The read in the middle runs with tracing off, so exactly two of the three reads must leave a
  // line. Names shorter than DWord are padded, which accounts for the extra space after Word.
  REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth16);
  UINT16 value = 0;
  Control(0x85);
  RegisterRead(&address, &value);
  Control(0x00);
  RegisterRead(&address, &value);
  Control(0x85);
  RegisterRead(&address, &value);
  std::string line = "[ZEKT TRACE] Read Word   (0x800FA040)  Value: 501 \r\n";
  EXPECT_EQ(Serial(), line + line);
}

TEST_F(RegisterTrace, ExcludedRegisterOnSocketZeroOnly) {
  gCsrAddressMapHook = MapCsr;
  pci().Write(0, 31, 2, 0xC10, 4, 0xC5C5);
  Control(0xFD);
  UINT32 value = 0;
  // The excluded register is socket 0, box type 19, function block 2, offset 0x210. Control 0xFD
  // would print every kind of line, so the empty output comes from the exclusion alone.
  REGISTER_ADDRESS excluded = CsrRecord(0, 19, 0, 2, 0x210, RegisterWidth32);
  EXPECT_EQ(RegisterRead(&excluded, &value), EFI_SUCCESS);
  // The top four bits of the offset do not count in the match: 0xF210 is treated as 0x210.
  REGISTER_ADDRESS excludedHighBits = CsrRecord(0, 19, 0, 2, 0xF210, RegisterWidth32);
  EXPECT_EQ(RegisterRead(&excludedHighBits, &value), EFI_SUCCESS);
  EXPECT_EQ(Serial(), "");

  // The same register on another socket is traced. MapCsr ignores the socket, so it reads the
  // 0xC5C5 stored at 0xC00 + 0x10.
  REGISTER_ADDRESS socket1 = CsrRecord(1, 19, 0, 2, 0x210, RegisterWidth32);
  EXPECT_EQ(RegisterRead(&socket1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xC5C5u);
  EXPECT_EQ(Serial(),
            "[ZEKT TRACE] Read DWord  Socket:1  BoxInst:0  SYSTEM  FuncBlk:2  offset:210  (0x800FAC10)  Value: C5C5 \r\n");
}

TEST_F(RegisterTrace, CsrBoxTypeNames) {
  gCsrAddressMapHook = MapCsr;
  pci().Write(0, 31, 2, 0xC04, 1, 0x3C);
  Control(0x8D);
  UINT8 value = 0;
  // Offset 0x1004 is printed as 4, since the trace drops the top four bits. Box type 0 has a name.
  REGISTER_ADDRESS named = CsrRecord(2, 0, 5, 0x1A, 0x1004, RegisterWidth8);
  RegisterRead(&named, &value);
  // Type 20 has no name, and the line leaves the name out altogether instead of printing a
  // placeholder.
  REGISTER_ADDRESS unnamed = CsrRecord(2, 20, 5, 0x1A, 0x004, RegisterWidth8);
  RegisterRead(&unnamed, &value);
  EXPECT_EQ(Serial(),
            "[ZEKT TRACE] Read Byte   Socket:2  BoxInst:5  CACHE  FuncBlk:1A  offset:4  (0x800FAC04)  Value: 3C \r\n"
            "[ZEKT TRACE] Read Byte   Socket:2  BoxInst:5  FuncBlk:1A  offset:4  (0x800FAC04)  Value: 3C \r\n");
  // Checks every name the table holds, so that a new box type cannot be added with a null or empty
  // entry.
  for (unsigned box = 0; box < REGISTER_TRACE_BOX_TYPES; ++box) {
    ASSERT_NE(mTraceBoxTypeName[box], nullptr) << box;
    EXPECT_GT(std::strlen(mTraceBoxTypeName[box]), 0u) << box;
  }
}

TEST_F(RegisterTrace, RunRecordPrintsNoAddressPart) {
  // The 8-byte value is stored low half first, giving element 0 the value 1 at 0x80 and element 1
  // the value 2 at 0x84.
  pci().Write(0, 31, 2, 0x80, 8, 0x0000000200000001ULL);
  REGISTER_ADDRESS run = PmcRecord(0x80, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 2;
  alignas(8) UINT32 values[2] = {};
  // 0x9D has the decode bit set, yet a run record prints no Seg to Offset part. The read gives one
  // line per element, each with the address of that element.
  Control(0x9D);
  EXPECT_EQ(ResolveRegisterAddress(&run), 0x800FA080u);
  EXPECT_EQ(RegisterRead(&run, values), EFI_SUCCESS);
  EXPECT_EQ(Serial(),
            "[ZEKT TRACE] GetAddr DWord Physical Address: 0x800FA080 \r\n"
            "[ZEKT TRACE] Read DWord  (0x800FA080)  Value: 1 \r\n"
            "[ZEKT TRACE] Read DWord  (0x800FA084)  Value: 2 \r\n");
}

TEST_F(RegisterTrace, ByteFifoAndFillRunsPrintOneValuePerElement) {
  // The four bytes differ, so the output tells which address each element was read from: 11 three
  // times for the FIFO run, then 11, 22, 33 for the fill run.
  pci().Write(0, 31, 2, 0x90, 4, 0x44332211);
  Control(0xC5);
  std::uint8_t buffer[3] = {};
  REGISTER_ADDRESS fifo = PmcRecord(0x90, RegisterWidthFifo8, RegisterTypePcieBlock);
  fifo.PcieBlock.Count = 3;
  EXPECT_EQ(RegisterRead(&fifo, buffer), EFI_SUCCESS);
  REGISTER_ADDRESS fill = PmcRecord(0x90, RegisterWidthFill8, RegisterTypePcieBlock);
  fill.PcieBlock.Count = 3;
  EXPECT_EQ(RegisterRead(&fill, buffer), EFI_SUCCESS);
  std::uint8_t values[3] = {0xA1, 0xA2, 0xA3};
  // Only the offset changes through the Pcie view; the count of 3 and the FIFO width stay, so the
  // three buffer bytes all go to 0x98.
  fifo.Pcie.Offset = 0x98;
  EXPECT_EQ(RegisterWrite(&fifo, values), EFI_SUCCESS);
  EXPECT_EQ(Serial(),
            "[ZEKT TRACE] Read Byte   (0x800FA090)  Value: 11 \r\n"
            "[ZEKT TRACE] Read Byte   (0x800FA090)  Value: 11 \r\n"
            "[ZEKT TRACE] Read Byte   (0x800FA090)  Value: 11 \r\n"
            "[ZEKT TRACE] Read Byte   (0x800FA090)  Value: 11 \r\n"
            "[ZEKT TRACE] Read Byte   (0x800FA091)  Value: 22 \r\n"
            "[ZEKT TRACE] Read Byte   (0x800FA092)  Value: 33 \r\n"
            "[ZEKT TRACE] Write Byte   (0x800FA098)  Value: A1 \r\n"
            "[ZEKT TRACE] Write Byte   (0x800FA098)  Value: A2 \r\n"
            "[ZEKT TRACE] Write Byte   (0x800FA098)  Value: A3 \r\n");
}

TEST_F(RegisterTrace, QwordValuesPrintSixtyFourBits) {
  // The leading zero digit is not printed, so the 64-bit value appears with 15 digits.
  pci().Write(0, 31, 2, 0xB0, 8, 0x0123456789ABCDEFULL);
  Control(0x85);
  alignas(8) UINT64 value = 0;
  REGISTER_ADDRESS address = PmcRecord(0xB0, RegisterWidth64);
  EXPECT_EQ(RegisterRead(&address, &value), EFI_SUCCESS);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] Read QWord  (0x800FA0B0)  Value: 123456789ABCDEF \r\n");
}

// An absent mask is shown as the merge applies it: and-mask all ones, or-mask 0; an 8-byte
// mask shows its low 32 bits.
TEST_F(RegisterTrace, ModifyWithAbsentMasks) {
  Control(0x25);
  REGISTER_ADDRESS dword = PmcRecord(0x64, RegisterWidth32);
  REGISTER_ADDRESS byte = PmcRecord(0x64, RegisterWidth8);
  REGISTER_ADDRESS qword = PmcRecord(0xB8, RegisterWidth64);
  // The upper half is all ones so that a line showing more than the low 32 bits would differ from
  // the expected 10.
  UINT64 wide = 0xFFFFFFFF00000010ULL;
  EXPECT_EQ(RegisterModify(&dword, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RegisterModify(&byte, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RegisterModify(&qword, nullptr, &wide), EFI_SUCCESS);
  EXPECT_EQ(Serial(),
            "[ZEKT TRACE] Modify DWord AndMask: FFFFFFFF  OrMask: 0 \r\n"
            "[ZEKT TRACE] Modify Byte  AndMask: FF  OrMask: 0 \r\n"
            "[ZEKT TRACE] Modify QWord AndMask: FFFFFFFF  OrMask: 10 \r\n");
  // A modify refused for its width prints nothing.
  ClearSerial();
  // Modify accepts the plain widths tried above but refuses a FIFO code, and does so before any
  // line is printed.
  REGISTER_ADDRESS fifo = PmcRecord(0x64, RegisterWidthFifo32);
  EXPECT_EQ(RegisterModify(&fifo, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Serial(), "");
}

TEST_F(RegisterTrace, LongPieceIsCutTo511) {
  std::string longText(600, 'A');
  // The return value is the number of characters sent after the cut, not the 600 asked for.
  EXPECT_EQ(TracePrint("%a", longText.c_str()), 511u);
  EXPECT_EQ(Serial(), std::string(511, 'A'));
  // A null buffer yields 0 even though the length says 5.
  EXPECT_EQ(TraceSerialWrite(nullptr, 5), 0u);
}

TEST_F(RegisterTrace, WaitsForTransmitterBeforeEachByte) {
  // The slowed transmitter makes the wait matter: the full text must still arrive, and the count
  // of bytes written while busy must stay 0.
  machine().com1().SetTransmitterSlow(3);
  Control(0x15);
  REGISTER_ADDRESS function = PmcRecord(0, RegisterWidth32);
  ResolveRegisterAddress(&function);
  EXPECT_EQ(Serial(), "[ZEKT TRACE] GetAddr DWord Physical Address: 0x800FA000 \r\n");
  EXPECT_EQ(machine().com1().BytesWrittenWhileBusy(), 0u);
}

}  // namespace
}  // namespace regtest

namespace regtest {
namespace {

// The driver's own start-up finds the PMC through the layer: its get-address line is the
// first worked line, on the platform's COM1.
TEST(RegisterTraceBoot, DriverStartUpTracesThePmcLookup) {
  vemu::Profile profile;
  // The control byte goes into the profile because the lookup happens during the driver's
  // start-up, before the test could set it otherwise. The line is searched for within the output,
  // as start-up may print other text.
  profile.port81 = 0x5D;
  vemu::Emulator emu(profile);
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_NE(emu.SerialOutput().find(
                "[ZEKT TRACE] GetAddr DWord Seg:0  Bus:0  Dev:1F  Func:2  Offset:0 Physical Address: 0x800FA000 \r\n"),
            std::string::npos)
      << emu.SerialOutput();
}

}  // namespace
}  // namespace regtest

namespace regtest {
namespace {

// The excluded register is one register: a record that differs from it in any one of
// Socket, BoxType, FuncBlk or Offset (one step either way) is traced.
TEST_F(RegisterTrace, ExcludedRegisterDiffersFromEachNeighbour) {
  gCsrAddressMapHook = MapCsr;
  Control(0x85);
  struct Neighbour {
    const char* field;
    unsigned socket, boxType, funcBlk, offset;
  };
  // Socket is varied in one direction only, since 0 has no lower neighbour. A byte width is used
  // below so that the odd offsets 0x20F and 0x211 are aligned accesses.
  const Neighbour neighbours[] = {
      {"Socket", 1, 19, 2, 0x210},  {"BoxType", 0, 18, 2, 0x210}, {"BoxType", 0, 20, 2, 0x210},
      {"FuncBlk", 0, 19, 1, 0x210}, {"FuncBlk", 0, 19, 3, 0x210}, {"Offset", 0, 19, 2, 0x20F},
      {"Offset", 0, 19, 2, 0x211},
  };
  for (const auto& n : neighbours) {
    SCOPED_TRACE(std::string(n.field) + " " + std::to_string(n.socket) + "/" + std::to_string(n.boxType) + "/" +
                 std::to_string(n.funcBlk) + "/" + std::to_string(n.offset));
    ClearSerial();
    UINT8 value = 0;
    REGISTER_ADDRESS csr = CsrRecord(n.socket, n.boxType, 0, n.funcBlk, n.offset, RegisterWidth8);
    EXPECT_EQ(RegisterRead(&csr, &value), EFI_SUCCESS);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // a read line.
    EXPECT_EQ(Serial().rfind("[ZEKT TRACE] Read Byte ", 0), 0u) << Serial();
  }
  ClearSerial();
  UINT8 value = 0;
  // The counter-check under the same hook and control byte: the exact combination is silent, so
  // the lines above are due to the one changed field.
  REGISTER_ADDRESS excluded = CsrRecord(0, 19, 0, 2, 0x210, RegisterWidth8);
  EXPECT_EQ(RegisterRead(&excluded, &value), EFI_SUCCESS);
  EXPECT_EQ(Serial(), "");
}

// A record type past the table's last column calls no handler and so prints nothing; 3 is
// the first such type.
TEST_F(RegisterTrace, TypeThreeRecordPrintsNothing) {
  Control(0xFD);
  machine().SetMmioLogging(true);
  // The handler table has three columns, so 3 is the first type out of range, and 0xFF is the
  // largest the 8-bit field holds. A lookup reports this as address 0, the other entries as
  // EFI_INVALID_PARAMETER.
  for (unsigned type : {3u, 4u, 0xFFu}) {
    REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32, type);
    UINT32 value = 0;
    EXPECT_EQ(ResolveRegisterAddress(&address), 0u) << type;
    EXPECT_EQ(RegisterRead(&address, &value), EFI_INVALID_PARAMETER) << type;
    EXPECT_EQ(RegisterWrite(&address, &value), EFI_INVALID_PARAMETER) << type;
    EXPECT_EQ(RegisterModify(&address, &value, &value), EFI_INVALID_PARAMETER) << type;
  }
  EXPECT_EQ(Serial(), "");
  EXPECT_TRUE(Mmio().empty());
}

// Copies four bytes whatever width the record has, so the caller's buffer must hold a UINT32. The
// record and the other arguments are ignored.
EFI_STATUS EFIAPI OverrideReads(REGISTER_ADDRESS*, UINTN, VOID* buffer, VOID*) {
  const UINT32 value = 0xBEEF;
  std::memcpy(buffer, &value, sizeof value);
  return EFI_SUCCESS;
}

// A CSR read that the platform's override carried out is traced all the same, with the
// address the map gave (none here) and the value the override delivered.
TEST_F(RegisterTrace, CsrReadDoneByTheOverrideStillTraces) {
  gCsrAccessOverrideHook = OverrideReads;
  Control(0x85);
  machine().SetMmioLogging(true);
  UINT32 value = 0;
  REGISTER_ADDRESS csr = CsrRecord(1, 4, 0, 2, 0x10, RegisterWidth32);
  EXPECT_EQ(RegisterRead(&csr, &value), EFI_SUCCESS);
  // Cleared here because TearDown resets only the address map hook. The checks before it are
  // non-fatal, so this line is reached even when one of them fails.
  gCsrAccessOverrideHook = nullptr;
  EXPECT_EQ(value, 0xBEEFu);
  EXPECT_TRUE(Mmio().empty());
  EXPECT_EQ(Serial(), "[ZEKT TRACE] Read DWord  (0x0)  Value: BEEF \r\n");
}

// A segment without a window: the entries refuse and print no line of their own.
TEST_F(RegisterTrace, AccessWithoutAWindowPrintsNoLine) {
  Control(0xE5);  // read, write and modify lines
  machine().SetMmioLogging(true);
  for (unsigned type : {RegisterTypePcie, RegisterTypePcieBlock}) {
    REGISTER_ADDRESS address = PmcRecord(0x40, RegisterWidth32, type);
    address.Pcie.Seg = 1;  // base 0 in the built-in table
    // A run needs at least one element for there to be an access to refuse; a run of 0 elements
    // does no access in any case.
    address.PcieBlock.Count = type == RegisterTypePcieBlock ? 1 : 0;
    UINT32 value = 0;
    EXPECT_TRUE(EFI_ERROR(RegisterRead(&address, &value)));
    EXPECT_TRUE(EFI_ERROR(RegisterWrite(&address, &value)));
    EXPECT_TRUE(EFI_ERROR(RegisterModify(&address, &value, &value)));
  }
  EXPECT_EQ(Serial(), "");
  EXPECT_TRUE(Mmio().empty());
}

// Inside every write: the hardware write, then the boot script entry, then the trace line.
// The first entry creates the table, so its page allocation marks when the entry was made.
struct WriteOrderCase {
  const char* name;
  // A function rather than a stored record, so each case builds its record when the test runs.
  REGISTER_ADDRESS (*record)();
  // Found by GoogleTest through argument lookup; without it, a failing case would be shown as raw
  // bytes instead of its name.
  friend void PrintTo(const WriteOrderCase& c, std::ostream* os) { *os << c.name; }
};

const WriteOrderCase kWriteOrderCases[] = {
    {"PcieWrite", [] { return PmcRecord(0x60, RegisterWidth32); }},
    {"PcieBlockWrite",
     [] {
       // Two elements, so that the order is also checked from one element to the next.
       REGISTER_ADDRESS run = PmcRecord(0x60, RegisterWidth32, RegisterTypePcieBlock);
       run.PcieBlock.Count = 2;
       return run;
     }},
    {"CsrWrite", [] { return CsrRecord(1, 4, 0, 2, 0x60, RegisterWidth32); }},
};

class RegisterWriteOrder : public RegisterTest, public ::testing::WithParamInterface<WriteOrderCase> {
 protected:
  void TearDown() override { gCsrAddressMapHook = nullptr; }
};

TEST_P(RegisterWriteOrder, HardwareThenBootScriptThenTrace) {
  StartWithBootScript();
  gCsrAddressMapHook = MapCsr;
  machine().port81().Set(0x45);  // write lines
  machine().SetMmioLogging(true);
  machine().SetPortLogging(true);
  // Remembers how many service calls start-up made, so that an earlier page allocation is not
  // taken for the one that creates the script table.
  const std::size_t calls = emu().Calls().size();
  REGISTER_ADDRESS address = GetParam().record();
  address.S3Record = 1;
  alignas(8) UINT32 values[2] = {0x11111111, 0x22222222};
  ASSERT_EQ(RegisterWrite(&address, values), EFI_SUCCESS);

  std::vector<vemu::Picoseconds> writes;
  for (const auto& a : Mmio()) {
    if (a.write) writes.push_back(a.time);
  }
  // Each trace line reads the control byte at port 0x81, so the time of that read stands for the
  // time of the line.
  std::vector<vemu::Picoseconds> traces;
  for (const auto& a : machine().PortLog()) {
    if (!a.write && a.port == 0x81) traces.push_back(a.time);
  }
  // Finds the first page allocation after the write began; npos means no table was created, and
  // the next check stops the test before it is used as an index.
  const std::size_t allocation = [&] {
    for (std::size_t i = calls; i < emu().Calls().size(); ++i)
      if (emu().Calls()[i].service == "gBS->AllocatePages") return i;
    return std::string::npos;
  }();
  ASSERT_NE(allocation, std::string::npos);
  const vemu::Picoseconds entry = emu().Calls()[allocation].time;
  ASSERT_FALSE(writes.empty());
  // Equal counts mean one trace line per hardware write, and they keep the indexing below in
  // range.
  ASSERT_EQ(traces.size(), writes.size());
  EXPECT_LT(writes[0], entry);
  EXPECT_LT(entry, traces[0]);
  // Only the first element has a timed script entry. For the rest, the previous line must precede
  // the write, and the write its own line, which shows that elements are finished one by one and
  // not in batches.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_LT(traces[i - 1], writes[i]) << "element " << i;
    EXPECT_LT(writes[i], traces[i]) << "element " << i;
  }
  // One script entry per element, so the two-element run has to leave two.
  EXPECT_EQ(BootScriptEntries().size(), writes.size());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(EachWriteHandler, RegisterWriteOrder, ::testing::ValuesIn(kWriteOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

class RegisterTraceWithBootScript : public RegisterTest {
 protected:
  void SetUp() override { StartWithBootScript(); }
};

// A flagged run of no elements validates and then writes, records and prints nothing.
TEST_F(RegisterTraceWithBootScript, FlaggedRunWriteOfCountZeroWritesAndRecordsNothing) {
  // Write lines are switched on and the record is flagged for the script, so only the count of 0
  // can explain that nothing is printed or recorded.
  machine().port81().Set(0x45);
  machine().SetMmioLogging(true);
  REGISTER_ADDRESS run = PmcRecord(0x60, RegisterWidth32, RegisterTypePcieBlock);
  run.PcieBlock.Count = 0;
  run.S3Record = 1;
  UINT32 value = 0x5A5A5A5A;
  EXPECT_EQ(RegisterWrite(&run, &value), EFI_SUCCESS);
  EXPECT_TRUE(Mmio().empty());
  // BootScriptEntries also returns an empty list when no table exists yet, so this holds whether
  // or not one was created.
  EXPECT_TRUE(BootScriptEntries().empty());
  EXPECT_EQ(emu().SerialOutput(), "");
}

}  // namespace
}  // namespace regtest
