// The debug level control on the emulator: the one-time lookup (variable, level HOB, TPL
// rule), the debug-mask protocol, and the constructor and destructor with failing services.
#include <Library/DebugLib.h>

#include "DiagnosticsSupport.h"

using diagtest::CountCalls;
using diagtest::StartDebugLevel;

namespace {

// The value is 0x80000000 + 0x08000000 + 0x40 + 0xF, so bits 0 to 3, 6, 27 and 31 are on. Each
// table row that expects it shows a lookup that found no other level.
constexpr UINT32 kDefaultLevel = 0x8800004F;

// Starts from zeros and overwrites the given index and value pairs, so a case names just the bytes
// that matter. An index must be below size, because data[index] is not range-checked; Config({{4,
// 1}, {5, 1}}, 6) is the tightest use, writing the last byte of six.
std::vector<std::uint8_t> Config(std::initializer_list<std::pair<int, std::uint8_t>> bytes, std::size_t size = 22) {
  std::vector<std::uint8_t> data(size, 0);
  for (auto [index, value] : bytes) data[index] = value;
  return data;
}

// Binding the tables does not run the constructor. mCurrentDebugLevel staying 0 while the query
// returns 0x8800004F shows that the answer comes from the build default and not from the stored
// level.
TEST(DebugLevel, BeforeTheConstructorTheBuildDefaultIsReturnedAndNothingIsStored) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(mCurrentDebugLevel, 0u);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 0u);
  EXPECT_EQ(CountCalls(emu, "gBS->RaiseTPL"), 0u);
}

TEST(DebugLevel, AbsentVariableSettlesAtTheDefaultAndIsNeverReadAgain) {
  vemu::Emulator emu;
  EXPECT_EQ(StartDebugLevel(emu), EFI_SUCCESS);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
  // Taken after the constructor's lookup, so a single service call from the three queries below
  // would make the log longer than the mark.
  std::size_t mark = emu.Calls().size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  // Settled: two tests and a load, no service at all.
  EXPECT_EQ(emu.Calls().size(), mark);
}

// data is the raw content of the variable, including its length, and level is what a query must
// return after the lookup has read it.
struct ConfigCase {
  const char* name;
  std::vector<std::uint8_t> data;
  UINT32 level;
};

// Byte 0 picks a preset as long as byte 4 is zero. A non-zero byte 4 turns to custom mode, where
// bytes 5 to 21 each add one bit. With bytes 4, 9 and 21 set, byte 9 gives 0x40 and byte 21 gives
// 0x80000000, together 0x80000040.
TEST(DebugLevel, VariableContentsSelectTheLevel) {
  // Sets every byte to 1, including the custom flag at byte 4. The result is the OR of all
  // seventeen switch bits, 0x807B55CF, whereas preset 3 alone would have given 0x00000002.
  std::vector<std::uint8_t> allSwitches(22, 1);
  allSwitches[0] = 3;  // ignored in custom mode
  const std::vector<ConfigCase> cases = {
      {"preset 0", Config({}), kDefaultLevel},
      {"preset 1", Config({{0, 1}}), 0x00000040},
      {"preset 2", Config({{0, 2}}), 0x80000000},
      {"preset 3", Config({{0, 3}}), 0x00000002},
      {"preset 4", Config({{0, 4}}), 0xFFFFFFCF},
      {"preset 5", Config({{0, 5}}), 0},
      {"preset 255", Config({{0, 255}}), 0},
      {"bytes 1-3 play no part", Config({{0, 2}, {1, 9}, {2, 9}, {3, 9}}), 0x80000000},
      {"custom INFO and ERROR", Config({{4, 1}, {9, 1}, {21, 1}}), 0x80000040},
      {"custom, all switches off", Config({{0, 2}, {4, 1}}), 0},
      {"custom, every switch on", allSwitches, 0x807B55CF},
      {"custom switch any non-zero", Config({{4, 0x80}, {5, 0xFF}, {20, 2}}), 0x00400001},
      // The buffer is zero-filled before the read: a short variable reads as zeros behind
      // its data, never as stack contents.
      {"1-byte variable", Config({{0, 2}}, 1), 0x80000000},
      {"6-byte custom variable", Config({{4, 1}, {5, 1}}, 6), 0x00000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case boots its own platform; the module state is reset by hand.
    mLevelSystemTable = nullptr;
    // A settled flag left over from the previous case would stop the new lookup, and the query
    // would then return the previous case's level.
    mDebugLevelSettled = FALSE;
    vemu::Profile profile;
    profile.debugMessageConfig = c.data;
    vemu::Emulator emu(profile);
    StartDebugLevel(emu);
    EXPECT_TRUE(mDebugLevelSettled);
    EXPECT_EQ(GetDebugPrintErrorLevel(), c.level);
  }
}

// One switch at a time shows which bit belongs to which byte; the case with all switches on would
// still pass if two bits were swapped. The conversion is called directly, so no emulator or
// variable is needed.
TEST(DebugLevel, EverySwitchByteSetsItsOwnBit) {
  const UINT32 bits[17] = {0x1, 0x2, 0x4, 0x8, 0x40, 0x80, 0x100, 0x400, 0x1000, 0x4000, 0x10000, 0x20000,
                           0x80000, 0x100000, 0x200000, 0x400000, 0x80000000};
  for (int byte = 5; byte <= 21; ++byte) {
    DEBUG_MESSAGE_CONFIG config{};
    config.CustomSwitch = 1;
    config.LevelSwitch[byte - 5] = 1;
    EXPECT_EQ(DebugMessageConfigToLevel(&config), bits[byte - 5]) << "byte " << byte;
  }
}

// The record holds 22 bytes and this variable has 23, so the read fails. That failure is final,
// unlike EFI_NOT_AVAILABLE_YET: the level settles and no retry follows. Preset 2 would have given
// 0x80000000, so the default also shows that the contents were not used.
TEST(DebugLevel, VariableLongerThanTheRecordSettlesAtTheDefault) {
  vemu::Profile profile;
  profile.debugMessageConfig = Config({{0, 2}}, 23);
  vemu::Emulator emu(profile);
  StartDebugLevel(emu);
  ASSERT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
  for (const auto& call : emu.Calls())
    if (call.service == "gRT->GetVariable") EXPECT_EQ(call.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
}

// The variable is tried first and the HOB is the fallback, which is why one GetVariable call is
// counted. The two sources hold different levels, 0x80000000 in the variable and 0x40 in the HOB,
// so the result tells which one was used.
TEST(DebugLevel, LevelHobIsUsedWhileVariableServicesAreNotAvailable) {
  vemu::Profile profile;
  profile.variableServices = false;
  profile.levelHob = 0x00000040;
  profile.levelHobLength = 32;
  profile.debugMessageConfig = Config({{0, 2}});  // not reachable yet
  vemu::Emulator emu(profile);
  StartDebugLevel(emu);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x00000040u);
  // A level from the HOB is final: the variable is not consulted later.
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
}

// The previous test has a HOB of length 32 accepted; here both shorter and longer ones must be
// refused.
TEST(DebugLevel, LevelHobOfAnotherLengthIsIgnoredAndTheLookupRetried) {
  for (std::uint16_t length : {28, 40, 24}) {
    SCOPED_TRACE(length);
    mLevelSystemTable = nullptr;
    mDebugLevelSettled = FALSE;
    vemu::Profile profile;
    profile.variableServices = false;
    profile.levelHob = 0x00000040;
    profile.levelHobLength = length;
    vemu::Emulator emu(profile);
    StartDebugLevel(emu);
    EXPECT_FALSE(mDebugLevelSettled);
    EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
    EXPECT_FALSE(mDebugLevelSettled);
    // One attempt comes from the constructor and one from the query above. Reading the flag itself
    // makes no call, so the count stays exact.
    EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 2u);
  }
}

// Returning the default must not be taken for settling. If it were, a level that becomes readable
// later in the boot would be missed.
TEST(DebugLevel, NoHobAndNoVariableServicesLeavesTheLevelUnsettled) {
  vemu::Profile profile;
  profile.variableServices = false;
  vemu::Emulator emu(profile);
  StartDebugLevel(emu);
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 2u);
}

TEST(DebugLevel, QueriesAboveTplCallbackNeitherReadTheVariableNorTheHob) {
  vemu::Profile profile;
  profile.variableServices = false;
  profile.levelHob = 0x00000040;
  vemu::Emulator emu(profile);
  diagtest::BindTables(emu);
  // The constructor itself runs above TPL_CALLBACK, so its lookup waits too.
  EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  // The constructor is called directly here because it has to run between RaiseTPL and RestoreTPL.
  DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  EFI_TPL notify = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  // The raises are nested, so they are undone in reverse: first back to TPL_NOTIFY, then to the
  // level saved in old.
  gBS->RestoreTPL(notify);
  // The HOB would have given 0x40: neither the variable nor the HOB was looked at.
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 0u);
  EXPECT_FALSE(mDebugLevelSettled);
  gBS->RestoreTPL(old);
  // This is the first query at a low enough TPL. It tries the variable, which is the one call
  // counted below, and then takes 0x40 from the HOB.
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x00000040u);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
}

// The boundary of the TPL rule: TPL_CALLBACK itself still permits the lookup. The flag is checked
// before any query is made, so it can only have been set by the constructor.
TEST(DebugLevel, AtTplCallbackTheLookupRuns) {
  vemu::Profile profile;
  profile.debugMessageConfig = Config({{0, 2}});
  vemu::Emulator emu(profile);
  diagtest::BindTables(emu);
  EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  gBS->RestoreTPL(old);
  EXPECT_TRUE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000000u);
}

TEST(DebugLevel, SetDebugMaskLastsOnlyUntilAPendingLookupSucceeds) {
  vemu::Profile profile;
  profile.debugMessageConfig = Config({{0, 2}});
  vemu::Emulator emu(profile);
  // Fails the constructor's read but not the one made by the later query. With no HOB in the
  // profile, the level is left unsettled in between.
  emu.faults().Fail("gRT->GetVariable", 1, EFI_NOT_AVAILABLE_YET);
  StartDebugLevel(emu);
  ASSERT_FALSE(mDebugLevelSettled);
  // SetDebugMask stores the value but does not mark the level as settled, so the next query still
  // runs the lookup and replaces 0x2 with the variable's 0x80000000.
  EXPECT_EQ(mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, 0x2), EFI_SUCCESS);
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000000u);  // the variable overrides it
  EXPECT_EQ(mDebugMaskInstance.SetDebugMask(&mDebugMaskInstance, 0x2), EFI_SUCCESS);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x2u);  // settled: it stays
}

TEST(DebugMaskProtocol, GetAndSetThroughTheInstalledInterface) {
  vemu::Emulator emu;
  ASSERT_EQ(StartDebugLevel(emu), EFI_SUCCESS);
  const EFI_GUID guid = EFI_DEBUG_MASK_PROTOCOL_GUID;
  auto* mask = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(emu.core().FindProtocol(guid));
  ASSERT_EQ(mask, &mDebugMaskInstance);
  bool onImageHandle = false;
  // Several handles may carry the protocol, so the matches are ORed together; one on the image
  // handle is enough.
  for (auto& [handle, interface] : emu.core().Protocols(guid)) onImageHandle |= handle == emu.ImageHandle();
  EXPECT_TRUE(onImageHandle);

  EXPECT_EQ(mask->GetDebugMask(mask, nullptr), EFI_INVALID_PARAMETER);
  // Filled with ones so that a write of just the low 32 bits would leave the upper half set and
  // fail the comparison.
  UINTN value = ~0ull;
  EXPECT_EQ(mask->GetDebugMask(mask, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x8800004Full);

  // The interface pointer is not needed by either call, so null is accepted. The level is 32 bits
  // wide: of 0xABCDEF0112345678 the low half, 0x12345678, is kept.
  EXPECT_EQ(mask->SetDebugMask(nullptr, 0xABCDEF0112345678ull), EFI_SUCCESS);
  value = ~0ull;
  EXPECT_EQ(mask->GetDebugMask(nullptr, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x12345678ull);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x12345678u);
}

// GetDebugMask reads the mask as it stands: it never runs the lookup, so before the level
// has settled no GetVariable is made for it (and no HOB is taken).
TEST(DebugMaskProtocol, GetDebugMaskRunsNoLookupWhileTheLevelIsUnsettled) {
  vemu::Profile profile;
  profile.variableServices = false;
  vemu::Emulator emu(profile);
  StartDebugLevel(emu);
  ASSERT_FALSE(mDebugLevelSettled);
  // Now a level HOB would settle it at the next lookup: none may happen.
  const std::size_t calls = emu.Calls().size();
  UINTN value = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mDebugMaskInstance.GetDebugMask(&mDebugMaskInstance, &value), EFI_SUCCESS);
    EXPECT_EQ(value, kDefaultLevel);
  }
  // Counting starts at the mark, which leaves out the failed read made by the constructor.
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable", calls), 0u);
  EXPECT_EQ(emu.Calls().size(), calls);
  EXPECT_FALSE(mDebugLevelSettled);
}

// Other modules reach this structure through its binary layout, so it is compared as bytes: an
// 8-byte little-endian revision 0x00010000, then the get pointer at offset 8 and the set pointer
// at 16. Swapping the two members would compile but break callers.
TEST(DebugMaskProtocol, InstanceLayoutBytes) {
  std::uint8_t bytes[24];
  std::memcpy(bytes, &mDebugMaskInstance, sizeof(bytes));
  const std::uint8_t revision[8] = {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, revision, 8), 0);
  auto get = reinterpret_cast<std::uintptr_t>(&GetDebugMask);
  auto set = reinterpret_cast<std::uintptr_t>(&SetDebugMask);
  EXPECT_EQ(std::memcmp(bytes + 8, &get, 8), 0);
  EXPECT_EQ(std::memcmp(bytes + 16, &set, 8), 0);
  EXPECT_EQ(sizeof(mDebugMaskInstance), 24u);
}

// A failed installation does not end the constructor. The lookup still runs and preset 1 gives
// 0x40, so messages are filtered properly even though the driver reports an error.
TEST(DebugLevelConstructor, InstallFailureSkipsTheEventButStillLooksUpAndReturnsTheStatus) {
  vemu::Profile profile;
  profile.debugMessageConfig = Config({{0, 1}});
  vemu::Emulator emu(profile);
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StartDebugLevel(emu), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(CountCalls(emu, "gBS->CreateEventEx"), 0u);
  EXPECT_EQ(mExitBootServicesEvent, nullptr);
  EXPECT_EQ(CountCalls(emu, "gRT->GetVariable"), 1u);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x40u);
  EXPECT_EQ(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)), nullptr);
}

// The constructor does not roll back: the protocol installed before the event failure remains
// usable, and the lookup still takes place.
TEST(DebugLevelConstructor, EventFailureIsReturnedAndTheProtocolStays) {
  vemu::Emulator emu;
  emu.faults().Fail("gBS->CreateEventEx", 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(StartDebugLevel(emu), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)), &mDebugMaskInstance);
  EXPECT_TRUE(mDebugLevelSettled);
}

TEST(DebugLevelConstructor, ExitBootServicesNotificationOnlySetsItsFlag) {
  vemu::Profile profile;
  profile.debugMessageConfig = Config({{0, 2}});
  vemu::Emulator emu(profile);
  ASSERT_EQ(StartDebugLevel(emu), EFI_SUCCESS);
  ASSERT_NE(mExitBootServicesEvent, nullptr);
  EXPECT_FALSE(mExitBootServicesSeen);
  emu.SignalExitBootServices();
  EXPECT_TRUE(mExitBootServicesSeen);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x80000000u);
}

TEST(DebugLevelDestructor, ClosesTheEventAndWithdrawsTheProtocol) {
  vemu::Emulator emu;
  ASSERT_EQ(StartDebugLevel(emu), EFI_SUCCESS);
  EXPECT_EQ(DebugLevelDestructor(emu.ImageHandle(), emu.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "gBS->CloseEvent"), 1u);
  EXPECT_EQ(emu.core().FindProtocol(EFI_GUID(EFI_DEBUG_MASK_PROTOCOL_GUID)), nullptr);
  // Signalling after the destructor shows that the callback is really gone; a live event would set
  // the flag.
  emu.SignalExitBootServices();
  EXPECT_FALSE(mExitBootServicesSeen);
}

// Two different error codes are injected, so the returned EFI_ACCESS_DENIED can only be that of
// the uninstall step. It also shows that a failed close does not keep the uninstall from being
// tried.
TEST(DebugLevelDestructor, UninstallStatusIsReturnedAndCloseStatusIgnored) {
  vemu::Emulator emu;
  ASSERT_EQ(StartDebugLevel(emu), EFI_SUCCESS);
  emu.faults().Fail("gBS->CloseEvent", 1, EFI_INVALID_PARAMETER);
  emu.faults().Fail("gBS->UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(DebugLevelDestructor(emu.ImageHandle(), emu.SystemTable()), EFI_ACCESS_DENIED);
}

// The event was never created, so the destructor must not pass its null handle to CloseEvent.
// Removing the absent protocol still fails, and the test accepts any error status for that.
TEST(DebugLevelDestructor, AfterAFailedInstallationNothingIsLeftToUndo) {
  vemu::Emulator emu;
  emu.faults().Fail("gBS->InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  StartDebugLevel(emu);
  EXPECT_NE(DebugLevelDestructor(emu.ImageHandle(), emu.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(CountCalls(emu, "gBS->CloseEvent"), 0u);
}

}  // namespace

namespace {

// The boot services are already bound, so calls would be possible; the unchanged log shows that
// both functions reject the null table before making any. With no table stored, the query falls
// back to the build default.
TEST(DebugLevelConstructor, WithoutASystemTableNothingIsStoredOrCalled) {
  vemu::Emulator emu;
  diagtest::BindTables(emu);
  std::size_t mark = emu.Calls().size();
  EXPECT_EQ(DebugLevelConstructor(emu.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mLevelSystemTable, nullptr);
  EXPECT_EQ(GetDebugPrintErrorLevel(), kDefaultLevel);
  EXPECT_EQ(DebugLevelDestructor(emu.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu.Calls().size(), mark);
}

}  // namespace
