// The firmware-service layer the timer relies on: service-table bindings, HOB list,
// configuration-table lookup, PCD accessors and PCI CF8 configuration cycles.
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Timer/TimerTestSupport.h"

using namespace timertest;

namespace {

// Boots the linked driver on a fresh emulator in each test, then looks at what the start-up left
// in the library globals or calls the library functions directly. Those globals (gBS, gRT,
// mHobList, mPiPcd) outlive a test, so the boot has to come first to bind them to the current
// emulator. Results are judged from three records the emulator keeps: the boot log for assertion
// texts, the service-call list for lookups, and the port log for the order of 0xCF8 and data-port
// accesses.
TEST(ServiceTables, BoundFromTheEntryArguments) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, emu.ImageHandle());
  EXPECT_EQ(gST, emu.SystemTable());
  EXPECT_EQ(gBS, emu.SystemTable()->BootServices);
  EXPECT_EQ(gRT, emu.SystemTable()->RuntimeServices);
  EXPECT_EQ(CountLogLines(emu, "!= ((void *) 0)"), 0u);
}

// The runtime constructor gets a table with null service pointers, the boot constructor a null
// image handle with the real table. Both still return EFI_SUCCESS: a null pointer is reported in
// the log and stored as it is, which leaves gRT and gImageHandle null at the end.
TEST(ServiceTables, MissingPointersAreReportedInBindingOrder) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  // A copy by value, so clearing the pointers leaves the emulator's real table intact for the
  // second constructor.
  EFI_SYSTEM_TABLE empty = *emu.SystemTable();
  empty.BootServices = nullptr;
  empty.RuntimeServices = nullptr;
  // Start-up lines lie before this index, so the scan below sees what the two constructor calls
  // added.
  const std::size_t before = emu.BootLog().size();
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), &empty), EFI_SUCCESS);
  // The boot services stay bound (the real table), so the reports still go out.
  EFI_BOOT_SERVICES* const bs = gBS;
  EXPECT_EQ(UefiBootServicesTableLibConstructor(nullptr, emu.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, nullptr);
  EXPECT_EQ(gBS, bs);
  const auto log = emu.BootLog();
  std::vector<std::string> texts;
  for (std::size_t i = before; i < log.size(); ++i) {
    // All four texts are searched, so an unwanted gST or gBS report would lengthen the list and
    // fail the comparison, as would a change of order.
    for (const char* text : {"gRT != ((void *) 0)", "gImageHandle != ((void *) 0)", "gST != ((void *) 0)", "gBS != ((void *) 0)"}) {
      if (log[i].find(text) != std::string::npos) texts.push_back(text);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"gRT != ((void *) 0)", "gImageHandle != ((void *) 0)"}));
  EXPECT_EQ(gRT, nullptr);
}

TEST(HobList, FoundInTheConfigurationTable) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const EFI_GUID hobGuid = EFI_HOB_LIST_GUID;
  ASSERT_NE(emu.core().FindConfigurationTable(hobGuid), nullptr);
  EXPECT_EQ(mHobList, emu.core().FindConfigurationTable(hobGuid));
  EXPECT_EQ(GetHobList(), mHobList);
}

// With no HOB list in the profile the boot still succeeds, so the failure shows in the null
// mHobList and the log. Calling the constructor again by hand exposes the status that the boot
// result does not carry.
TEST(HobList, MissingIsReportedWithTheLookupStatus) {
  vemu::Profile profile;
  profile.hobList = false;
  vemu::Emulator emu(profile);
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);  // the start-up goes on
  EXPECT_EQ(mHobList, nullptr);
  EXPECT_GE(CountLogLines(emu, "ASSERT_EFI_ERROR (Status = Not Found)"), 1u);
  EXPECT_EQ(CountLogLines(emu, "mHobList != ((void *) 0)"), 1u);
  EXPECT_EQ(HobLibConstructor(emu.ImageHandle(), emu.SystemTable()), EFI_NOT_FOUND);
}

TEST(ConfigurationTable, LookupByGuid) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  static std::uint64_t cell = 42;
  EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Starts out non-null, so the null seen after the failed lookup proves that the function clears
  // its output rather than leaving it alone.
  VOID* table = &cell;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&guid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  ASSERT_EQ(gBS->InstallConfigurationTable(&guid, &cell), EFI_SUCCESS);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&guid, &table), EFI_SUCCESS);
  // The same address comes back: the configuration table keeps the pointer, not a copy of the
  // data.
  EXPECT_EQ(table, &cell);
  // A GUID differing in its last byte is another table.
  EFI_GUID near = guid;
  // Turns the last byte from 8 into 9, which a comparison that stopped short of the full GUID
  // would miss.
  near.Data4[7] ^= 1;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&near, &table), EFI_NOT_FOUND);
}

TEST(Pcd, LocatedOnceThenKept) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  // Drops any pointer kept since start-up, so the first accessor below has to locate the protocol
  // again.
  mPiPcd = nullptr;
  const std::size_t calls = emu.Calls().size();
  const UINTN size = LibPcdGetExSize(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE);
  EXPECT_EQ(size, emu.profile().mmcfgPcdSize);
  EXPECT_NE(LibPcdGetExPtr(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE), nullptr);
  EXPECT_EQ(LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR, 0x1234),
            EFI_SUCCESS);
  EXPECT_EQ(LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR), 0x1234u);
  std::size_t lookups = 0;
  for (std::size_t i = calls; i < emu.Calls().size(); ++i) {
    // The bool adds 0 or 1, so lookups counts the PCD protocol searches made since calls was
    // taken. Four accessor calls must share a single one.
    lookups += emu.Calls()[i].service == "gBS->LocateProtocol" &&
               emu.Calls()[i].detail.find("EFI_PCD_PROTOCOL") != std::string::npos;
  }
  EXPECT_EQ(lookups, 1u);
  EXPECT_NE(mPiPcd, nullptr);
}

// While the lookup fails, the getters give 0 or null and the setter passes on EFI_NOT_FOUND. The
// failure is not remembered: mPiPcd stays null, so the first call after the fault is cleared
// locates the protocol and works.
TEST(Pcd, FailedLookupIsReportedReadsEmptyAndIsTriedAgain) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  mPiPcd = nullptr;
  emu.faults().Fail("gBS->LocateProtocol", 0, EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdGetExSize(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE), 0u);
  EXPECT_EQ(LibPcdGetExPtr(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE), nullptr);
  EXPECT_EQ(LibPcdGetEx64(&gEfiMdeModulePkgTokenSpaceGuid, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR), 0u);
  EXPECT_EQ(LibPcdSetEx64S(&gEfiMdeModulePkgTokenSpaceGuid, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, 1),
            EFI_NOT_FOUND);
  EXPECT_EQ(mPiPcd, nullptr);
  // Four accessors ran without the protocol, so at least one report is due from each.
  EXPECT_GE(CountLogLines(emu, "mPiPcd != ((void *) 0)"), 4u);
  emu.faults().Clear();
  EXPECT_EQ(LibPcdGetExSize(&gMmcfgTokenSpaceGuid, PCD_TOKEN_MMCFG_TABLE), emu.profile().mmcfgPcdSize);
  EXPECT_NE(mPiPcd, nullptr);
}

// One register address with the cycle it must produce. cf8 is 0x80000000 | bus << 16 | device <<
// 11 | function << 8 | (register & 0xFC), and dataPort is 0xCFC + (register & 3). For bus 5,
// device 1, function 3, register 0xFF that is 0x80050BFC and port 0xCFF.
struct Cf8Case {
  const char* name;
  UINTN address;
  std::uint32_t cf8;
  std::uint16_t dataPort;
};

TEST(PciCf8, EachAccessIsOneCycleAtTheEncodedAddress) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  emu.machine().SetPortLogging(true);
  const Cf8Case cases[] = {
      {"PMC base low", PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40), 0x8000FA40, 0xCFC},
      {"PMC base high byte", PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x41), 0x8000FA40, 0xCFD},
      {"PMC vendor", PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x00), 0x8000FA00, 0xCFC},
      {"PMC device", PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x02), 0x8000FA00, 0xCFE},
      {"bus 5 register 0xFF", PCI_CF8_LIB_ADDRESS(5, 1, 3, 0xFF), 0x80050BFC, 0xCFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log for each case, so the size check of 2 covers this one read: a 4-byte address
    // write, then a 1-byte data read.
    emu.machine().ClearLogs();
    PciCf8Read8(c.address);
    const auto& log = emu.machine().PortLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write && log[0].port == 0xCF8 && log[0].width == 4);
    EXPECT_EQ(log[0].value, c.cf8);
    EXPECT_TRUE(!log[1].write && log[1].port == c.dataPort && log[1].width == 1);
  }
  EXPECT_EQ(PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40)), 0x0501);
  EXPECT_EQ(PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x00)), 0x8086);
}

TEST(PciCf8, WritesAndOrReachConfigurationSpace) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  emu.machine().SetPortLogging(true);
  emu.machine().ClearLogs();
  EXPECT_EQ(PciCf8Write16(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x40), 0x0600), 0x0600);
  EXPECT_EQ(PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x40)), 0x0600);
  // The register's present value is read first, because the expected result of the OR depends on
  // it.
  const std::uint8_t before = PciCf8Read8(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x44));
  EXPECT_EQ(PciCf8Or8(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x44), 0x01), std::uint8_t(before | 0x01));
  EXPECT_EQ(PciCf8Read8(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x44)), std::uint8_t(before | 0x01));
  // Or8: one address write, then the read and the write at the data port.
  std::vector<vemu::PortAccess> orCycle;
  const auto& log = emu.machine().PortLog();
  ASSERT_GE(log.size(), 7u);
  // The five calls log 2 + 2 + 2 + 3 + 2 = 11 entries, and the last two belong to the closing
  // Read8, so this takes entries 6 to 8. An Or8 that wrote the address twice would shift the
  // window and fail the first check.
  for (std::size_t i = log.size() - 5; i < log.size() - 2; ++i) orCycle.push_back(log[i]);
  EXPECT_TRUE(orCycle[0].write && orCycle[0].port == 0xCF8 && orCycle[0].value == 0x8000F844);
  EXPECT_TRUE(!orCycle[1].write && orCycle[1].port == 0xCFC && orCycle[1].width == 1);
  EXPECT_TRUE(orCycle[2].write && orCycle[2].port == 0xCFC && orCycle[2].value == std::uint32_t(before | 0x01));
}

TEST(PciCf8, InterruptStateIsRestoredAfterEachCycle) {
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  // Both starting states are needed: true catches a cycle that leaves interrupts off, false one
  // that turns them on regardless of how it found them.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    enabled ? emu.machine().EnableInterrupts() : emu.machine().DisableInterrupts();
    PciCf8Read8(PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40));
    PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40));
    PciCf8Write16(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x40), 0x0500);
    PciCf8Or8(PCI_CF8_LIB_ADDRESS(0, 31, 0, 0x44), 0x80);
    EXPECT_EQ(emu.machine().InterruptsEnabled(), enabled);
  }
}

TEST(PciCf8, NoTickEntersBetweenTheAddressAndTheData) {
  // Ticks arrive every millisecond while many cycles run; none may fall between a cycle's
  // 0xCF8 write and its data access.
  vemu::Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  StartRecording(emu);
  ASSERT_EQ(TimerDriverRegisterHandler(&mTimerProtocol, RecordTick), EFI_SUCCESS);
  emu.machine().SetPortLogging(true);
  emu.machine().ClearLogs();
  emu.machine().EnableInterrupts();
  for (int i = 0; i < 3000; ++i) {
    PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 31, 2, 0x40));
    // The caller's own instructions between two cycles, with interrupts on: a due tick is
    // taken here.
    emu.machine().Spend(1000);
  }
  // Without ticks during the loop the check below would pass while proving nothing.
  ASSERT_GE(gTicksSeen.size(), 3u);
  const auto& log = emu.machine().PortLog();
  // Written as i + 1 < size so that an empty log does not wrap the unsigned subtraction, and a
  // last entry has no successor to look at.
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].port == 0xCF8 && log[i].write) {
      // Register 0x40 is a multiple of 4, so its data port is 0xCFC itself. A port access made by
      // a tick in between would be the next entry instead.
      EXPECT_EQ(log[i + 1].port, 0xCFC) << "at " << i;
    }
  }
}

}  // namespace
