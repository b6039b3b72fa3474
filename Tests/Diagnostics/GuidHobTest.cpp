// GetFirstGuidHob over crafted HOB lists: the walk ends at the end HOB, a HOB too short to
// step over ends it too (a HobLength of 0 would otherwise never advance), and only the
// first HOB with the name is returned.
#include <Library/HobLib.h>

#include <cstring>
#include <vector>

#include "DiagnosticsSupport.h"

namespace {

const EFI_GUID kLevelGuid = DEBUG_MESSAGE_CONFIG_GUID;
const EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

class HobList {
 public:
  HobList& Add(std::uint16_t type, std::uint16_t length, const EFI_GUID* name = nullptr, std::uint32_t data = 0) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + std::max<std::size_t>(length, 8) + 0, 0);
    std::memcpy(&bytes_[at], &type, 2);
    std::memcpy(&bytes_[at + 2], &length, 2);
    if (name != nullptr && length >= 24) std::memcpy(&bytes_[at + 8], name, 16);
    if (length >= 28) std::memcpy(&bytes_[at + 24], &data, 4);
    offsets_.push_back(at);
    return *this;
  }
  HobList& End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  void Bind() { mHobList = bytes_.data(); }
  void* At(std::size_t index) { return bytes_.data() + offsets_.at(index); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> offsets_;
};

TEST(GetFirstGuidHob, WalksToTheFirstHobWithTheName) {
  vemu::Emulator emu;
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kOtherGuid, 1)
      .Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, &kLevelGuid)  // the name at the same place, wrong type
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid, 2)
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid, 3)
      .End();
  list.Bind();
  EXPECT_EQ(GetFirstGuidHob(&kLevelGuid), list.At(3));
  EXPECT_EQ(GetFirstGuidHob(&kOtherGuid), list.At(1));
}

TEST(GetFirstGuidHob, EndHobZeroLengthAndShortHobsEndTheWalk) {
  vemu::Emulator emu;
  struct Case {
    const char* name;
    HobList list;
  };
  std::vector<Case> cases;
  cases.push_back({"end first", HobList{}.End().Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid)});
  cases.push_back({"zero length", HobList{}.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0).Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid).End()});
  cases.push_back({"length 4", HobList{}.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 4).Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid).End()});
  cases.push_back({"GUID HOB of 0 bytes", HobList{}.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0, &kLevelGuid).End()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.list.Bind();
    EXPECT_EQ(GetFirstGuidHob(&kLevelGuid), nullptr);
  }
}

TEST(GetFirstGuidHob, GuidHobTooShortForANameIsSkipped) {
  vemu::Emulator emu;
  HobList list;
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16).Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid, 9).End();
  list.Bind();
  EXPECT_EQ(GetFirstGuidHob(&kLevelGuid), list.At(1));
}

TEST(GetFirstGuidHob, LevelLookupTakesOnlyTheFirstLevelHob) {
  // The first level HOB has the wrong length; a good one behind it is not looked at.
  vemu::Profile profile;
  profile.variableServices = false;
  vemu::Emulator emu(profile);
  diagtest::BindTables(emu);
  HobList list;
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kLevelGuid, 0x2).Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kLevelGuid, 0x40).End();
  list.Bind();
  DebugLevelConstructor(emu.ImageHandle(), emu.SystemTable());
  EXPECT_FALSE(mDebugLevelSettled);
  EXPECT_EQ(GetDebugPrintErrorLevel(), 0x8800004Fu);
}

}  // namespace
