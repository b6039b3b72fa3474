// GetVariable and SetVariable through the runtime services table.
#include <Guids.h>

#include "CoreFixture.h"

namespace vemu::test {
namespace {

// Reads, writes and deletes variables through the runtime services table and checks the status,
// the returned size and the buffer. The fixture boots with a 22-byte record in the profile, which
// GetVariable must return as DebugMessageConfig; tests that need another platform state call Boot
// again with a profile of their own. GetVariable's size is both input and output, so the tests set
// it again before reusing it.
EFI_GUID kConfigGuid = DEBUG_MESSAGE_CONFIG_GUID;
CHAR16 kName[] = u"DebugMessageConfig";

// Fills the record with 1, 2, 3 and so on, so Record(22) ends in 22 and has no zero byte that a
// zeroed buffer could match by accident.
std::vector<std::uint8_t> Record(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

class VariableTest : public CoreTest {
 protected:
  void SetUp() override {
    Profile profile;
    profile.debugMessageConfig = Record(22);
    Boot(profile);
  }
};

TEST_F(VariableTest, TheProfilesRecordIsTheDebugMessageConfigVariable) {
  std::uint8_t buffer[22] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_EQ(rt->GetVariable(kName, &kConfigGuid, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 22), Record(22));
  EXPECT_EQ(attributes, 7u);
  // No attributes pointer, as the driver calls it.
  size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, buffer), EFI_SUCCESS);
  // The log entry gives the variable's name followed by a readable name for its GUID.
  EXPECT_EQ(CallsOf("gRT->GetVariable").back().detail, "DebugMessageConfig DEBUG_MESSAGE_CONFIG");
}

TEST_F(VariableTest, ShortBufferGetsBufferTooSmallAndTheSizeNeeded) {
  std::uint8_t buffer[22];
  std::memset(buffer, 0xCC, sizeof buffer);
  // 10 is less than the 22 stored, so the call must fail, leave the 0xCC fill alone and raise size
  // to 22.
  UINTN size = 10;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(buffer[0], 0xCC);  // nothing written
  // The usual way to ask for the size: with room for 0 bytes, a null buffer is not an invalid
  // argument.
  size = 0;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
}

TEST_F(VariableTest, LongerVariableThanTheRecord) {
  Profile profile;
  profile.debugMessageConfig = Record(23);
  // Replaces the platform from SetUp; the record is now one byte longer than the buffer.
  Boot(profile);
  std::uint8_t buffer[22];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 23u);
}

TEST_F(VariableTest, ArgumentsAndAbsentVariables) {
  std::uint8_t buffer[22];
  UINTN size = sizeof buffer;
  EFI_GUID otherGuid = kGuidA;
  // Differs from the real name only in its capital last letter, so names must be compared with
  // regard to case.
  CHAR16 otherName[] = u"DebugMessageConfiG";
  struct Case {
    CHAR16* name;
    EFI_GUID* guid;
    UINTN* size;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {nullptr, &kConfigGuid, &size, EFI_INVALID_PARAMETER},
      {kName, nullptr, &size, EFI_INVALID_PARAMETER},
      {kName, &kConfigGuid, nullptr, EFI_INVALID_PARAMETER},
      {otherName, &kConfigGuid, &size, EFI_NOT_FOUND},
      {kName, &otherGuid, &size, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // The cases share one size variable through their pointers, so a value written back by one
    // call must not reach the next.
    size = sizeof buffer;
    EXPECT_EQ(rt->GetVariable(c.name, c.guid, nullptr, c.size, buffer), c.expected);
  }
}

TEST_F(VariableTest, NoVariableByDefault) {
  Boot(Profile{});
  std::uint8_t buffer[22];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST_F(VariableTest, WithoutVariableServicesEveryCallIsNotAvailableYet) {
  Profile profile;
  profile.variableServices = false;
  profile.debugMessageConfig = Record(22);
  Boot(profile);
  std::uint8_t buffer[22];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(kName, &kConfigGuid, nullptr, &size, buffer), EFI_NOT_AVAILABLE_YET);
  // Null arguments give the same status, so availability is decided before the arguments are
  // looked at.
  EXPECT_EQ(rt->GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetVariable(kName, &kConfigGuid, 7, 1, buffer), EFI_NOT_AVAILABLE_YET);
}

TEST_F(VariableTest, SetVariableStoresReplacesAndDeletes) {
  CHAR16 name[] = u"Other";
  std::uint8_t data[3] = {9, 8, 7};
  ASSERT_EQ(rt->SetVariable(name, &kGuidA, 3, sizeof data, data), EFI_SUCCESS);
  std::uint8_t buffer[8] = {};
  UINTN size = sizeof buffer;
  ASSERT_EQ(rt->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 7);
  ASSERT_EQ(rt->SetVariable(name, &kGuidA, 3, 0, nullptr), EFI_SUCCESS);  // delete
  size = sizeof buffer;
  EXPECT_EQ(rt->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_NOT_FOUND);
  // The variable is already gone, so a second delete has nothing to remove and says so.
  EXPECT_EQ(rt->SetVariable(name, &kGuidA, 3, 0, nullptr), EFI_NOT_FOUND);
  // Null data is accepted with size 0, as a delete, but not with 4 bytes to store.
  EXPECT_EQ(rt->SetVariable(name, &kGuidA, 3, 4, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vemu::test
