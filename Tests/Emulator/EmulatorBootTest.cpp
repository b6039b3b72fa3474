// The facade end to end: the platform the profile describes, the host-linked driver booted
// on it, the DXE core's tick function connected, and virtual time run.
#include <Guids.h>

#include "CoreFixture.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/Port81.h"

namespace vemu::test {
namespace {

// Gives one string to search and to attach to a failed assertion. The newline after each line
// keeps a search text from matching across two entries.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// Each profile value is read back through the device that exposes it, so the test covers the path
// from profile to emulated hardware and not the profile alone.
TEST(EmulatorPlatform, ProfileSetsUpTheChipset) {
  Profile profile;
  profile.pmBaseRegister = 0x1801;
  profile.lpcAcpiBase = 0x0400;
  profile.acpiDecodeEnabled = true;
  profile.port81 = 0x5A;
  Emulator emu(profile);
  auto& pci = emu.machine().pci();
  EXPECT_TRUE(pci.Present(0, 0, 0));
  EXPECT_TRUE(pci.Present(0, 31, 0));
  EXPECT_EQ(pci.Read16(0, 31, 2, 0x00), 0x8086);
  // The register value is handed through unchanged, including its low bit: 0x1801 goes in and
  // 0x1801 comes out.
  EXPECT_EQ(pci.Read16(0, 31, 2, 0x40), 0x1801);
  EXPECT_EQ(pci.Read16(0, 31, 0, 0x40), 0x0400);
  // acpiDecodeEnabled appears as bit 7 of this register. The mask leaves the other bits free to
  // hold anything.
  EXPECT_EQ(pci.Read8(0, 31, 0, 0x44) & 0x80, 0x80);
  EXPECT_EQ(emu.machine().port81().Value(), 0x5A);

  // A vendor ID of 0xFFFF stands for a function that is not there. Reads from it return all ones,
  // as they do on a PCI bus when no device answers.
  Profile absent;
  absent.pmcVendorId = 0xFFFF;
  Emulator without(absent);
  EXPECT_FALSE(without.machine().pci().Present(0, 31, 2));
  EXPECT_EQ(without.machine().pci().Read16(0, 31, 2, 0x00), 0xFFFF);
}

// The image handle is usable before any driver is booted, and its protocol points back to the same
// system table that the emulator hands out.
TEST(EmulatorPlatform, ImageHandleCarriesALoadedImageWithoutUnload) {
  Emulator emu;
  ASSERT_NE(emu.ImageHandle(), nullptr);
  const EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* interface = nullptr;
  ASSERT_EQ(emu.SystemTable()->BootServices->HandleProtocol(emu.ImageHandle(), const_cast<EFI_GUID*>(&guid), &interface),
            EFI_SUCCESS);
  auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  EXPECT_EQ(image->Unload, nullptr);
  EXPECT_EQ(image->SystemTable, emu.SystemTable());
  EXPECT_TRUE(Below4G(image));
}

// The order matters: the boot installs the timer protocol, ConnectTimer needs that protocol, and
// only then does running virtual time produce ticks.
TEST(EmulatorBoot, LinkedDriverBootsTicksAndReportsElapsedTime) {
  Emulator emu;
  const EFI_STATUS status = emu.BootLinkedDriver();
  ASSERT_EQ(status, EFI_SUCCESS) << Joined(emu.BootLog());
  // The driver's entry must leave the TPL as it found it; a missing restore would show here.
  EXPECT_EQ(emu.core().CurrentTpl(), TPL_APPLICATION);
  ASSERT_NE(emu.TimerProtocol(), nullptr);
  ASSERT_TRUE(emu.ConnectTimer());
  // A second divided by 1000 is a millisecond, so this runs 10 ms.
  emu.Run(10 * kPicosecondsPerSecond / 1000);
  // About one tick per millisecond, each reporting the time that really passed.
  EXPECT_GE(emu.Ticks().size(), 9u) << Joined(emu.BootLog());
  EXPECT_LE(emu.Ticks().size(), 11u);
  // Starts at the second tick, since each check needs the tick before it to measure the time
  // between them.
  for (std::size_t i = 1; i < emu.Ticks().size(); ++i) {
    const auto& tick = emu.Ticks()[i];
    // True time is in picoseconds and 100000 of them make 100 ns. One millisecond is 1000000000
    // ps, which gives 10000 units; the tolerance of 2 units is 200 ns.
    const double truth = double(tick.trueTime - emu.Ticks()[i - 1].trueTime) / 100000.0;  // 100 ns units
    EXPECT_NEAR(double(tick.reported), truth, 2.0) << i;
  }
  std::uint64_t sum = 0;
  for (const auto& t : emu.Ticks()) sum += t.reported;
  EXPECT_EQ(emu.ReportedTotal(), sum);

  const std::string log = Joined(emu.BootLog());
  EXPECT_NE(log.find("Loading driver Vantrel"), std::string::npos);
  EXPECT_NE(log.find("InstallProtocolInterface: EFI_TIMER_ARCH_PROTOCOL"), std::string::npos) << log;
  EXPECT_NE(log.find("Driver Vantrel entry returned Success"), std::string::npos);
  // One emulator boots the linked driver once. A second attempt is refused instead of running the
  // entry again.
  EXPECT_EQ(emu.BootLinkedDriver(), EFI_ALREADY_STARTED);
}

TEST(EmulatorBoot, ReadyToLockReachesRegisteredNotifications) {
  Emulator emu;
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  // The notification is a lambda without captures, as a plain function pointer requires, so it can
  // reach only static data. Setting it to zero below keeps a repeated run in the same process from
  // starting with an old count.
  static int notified;
  notified = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) EFIAPI { ++notified; }, nullptr,
                            &event),
            EFI_SUCCESS);
  EFI_GUID guid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  void* registration = nullptr;
  // Registration comes before the install, so the event is signalled by the protocol's arrival.
  // The TPL is below TPL_CALLBACK, so the notification has run by the time the install returns.
  ASSERT_EQ(bs->RegisterProtocolNotify(&guid, event, &registration), EFI_SUCCESS);
  emu.InstallDxeSmmReadyToLock();
  EXPECT_EQ(notified, 1);
  void* interface = &registration;
  EXPECT_EQ(bs->LocateProtocol(&guid, registration, &interface), EFI_SUCCESS);
}

// A file that cannot be read is reported by status and by a log line naming the path, so the cause
// can be found from the boot log alone.
TEST(EmulatorBoot, MissingImageFileIsALoadErrorWithAReason) {
  Emulator emu;
  EXPECT_EQ(emu.BootImage("/nonexistent/Vantrel.efi"), EFI_LOAD_ERROR);
  bool reason = false;
  for (const auto& line : emu.BootLog()) reason |= line.find("Loading driver /nonexistent/Vantrel.efi failed") != std::string::npos;
  EXPECT_TRUE(reason);
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

// Stall moves virtual time while the driver's timer keeps interrupting, so ticks are delivered
// inside the call and not saved up for the next Run.
TEST(EmulatorBoot, TicksArriveInsideAServiceCallThatTakesTime) {
  Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_TRUE(emu.ConnectTimer());
  // Ticks are counted as a difference, so any that came before the stall do not matter.
  const std::size_t before = emu.Ticks().size();
  ASSERT_EQ(emu.SystemTable()->BootServices->Stall(5000), EFI_SUCCESS);  // 5 ms busy wait
  // About one tick per millisecond gives five in 5 ms; one either way depends on where the stall
  // starts within a period.
  EXPECT_GE(emu.Ticks().size() - before, 4u);
  EXPECT_LE(emu.Ticks().size() - before, 6u);
  EXPECT_EQ(emu.core().CurrentTpl(), TPL_APPLICATION);
}

// Covers the whole chain: the driver's interrupt calls the core's tick function, which advances
// the core's timers and signals those that are due.
TEST(EmulatorBoot, TimerEventsRunFromTheDriversTicks) {
  Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  ASSERT_TRUE(emu.ConnectTimer());
  EFI_BOOT_SERVICES* bs = emu.SystemTable()->BootServices;
  static int fired;
  fired = 0;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) EFIAPI { ++fired; },
                            nullptr, &timer),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 50000), EFI_SUCCESS);  // every 5 ms
  emu.Run(50 * kPicosecondsPerSecond / 1000);
  // 50 ms hold ten periods of 5 ms. An expiry is noticed only at a tick, so the tenth may fall
  // just after the end of the run.
  EXPECT_GE(fired, 9);
  EXPECT_LE(fired, 10);
}

// The driver is deliberately not booted, so there is no protocol to find. ConnectTimer must return
// false and log the reason.
TEST(EmulatorBoot, WithoutATimerProtocolConnectSaysSo) {
  Emulator emu;
  EXPECT_EQ(emu.TimerProtocol(), nullptr);
  EXPECT_FALSE(emu.ConnectTimer());
  bool said = false;
  for (const auto& line : emu.BootLog()) said |= line.find("no EFI_TIMER_ARCH_PROTOCOL installed") != std::string::npos;
  EXPECT_TRUE(said);
  emu.Run(kPicosecondsPerSecond / 1000);  // idles without ticks and returns
  EXPECT_TRUE(emu.Ticks().empty());
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

// Checks the protocol at fixed byte offsets, as a separately built driver would see it, so a
// changed field order or padding is caught.
TEST(EmulatorPlatform, LoadedImageBytesAfterBoot) {
  Emulator emu;
  ASSERT_EQ(emu.BootLinkedDriver(), EFI_SUCCESS);
  const EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  void* interface = nullptr;
  ASSERT_EQ(emu.SystemTable()->BootServices->HandleProtocol(emu.ImageHandle(), const_cast<EFI_GUID*>(&guid), &interface),
            EFI_SUCCESS);
  // 96 bytes reach exactly to the end of the Unload pointer, which starts at offset 88.
  std::uint8_t bytes[96];
  std::memcpy(bytes, interface, sizeof bytes);
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes + at, 4); return v; };
  auto u64 = [&](std::size_t at) { std::uint64_t v; std::memcpy(&v, bytes + at, 8); return v; };
  EXPECT_EQ(u32(0), 0x1000u);                                                   // Revision
  EXPECT_EQ(u64(16), reinterpret_cast<std::uintptr_t>(emu.SystemTable()));      // SystemTable
  EXPECT_NE(u64(64), 0u);                                                       // ImageBase
  // The two memory types are 4-byte enums side by side at 80 and 84, so they are read with u32;
  // u64 would take both at once.
  EXPECT_EQ(u32(80), static_cast<std::uint32_t>(EfiBootServicesCode));         // ImageCodeType
  EXPECT_EQ(u32(84), static_cast<std::uint32_t>(EfiBootServicesData));         // ImageDataType
  EXPECT_EQ(u64(88), 0u);                                                       // Unload, left NULL
}

}  // namespace
}  // namespace vemu::test
