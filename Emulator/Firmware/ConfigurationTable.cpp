// The system configuration table (add, replace, remove; the system table's count, pointer
// and CRC follow) and the HOB list the platform hands over in it.
#include <Guids.h>

#include <algorithm>
#include <cstring>

#include "Firmware/AddressText.h"
#include "Firmware/CoreInternal.h"
#include "Firmware/LowMemory.h"

namespace vemu {

// Keeps the array of GUID and pointer pairs that the system table publishes, and builds the HOB
// list that is entered there. The entries stay dense from index 0 with one per GUID, because an
// install first searches for the GUID and then removes, replaces or appends. Array changes come
// first, then the published pointer, then the CRC, and last the event signal, so a listener finds
// the finished table. BuildHobList lays out its headers in newly allocated pages and goes through
// the same install path, as does the public method.
EFI_STATUS DxeCore::Impl::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  const std::size_t count = st->NumberOfTableEntries;
  // An index equal to count means the GUID was not found.
  std::size_t index = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (configTable[i].VendorGuid == *guid) {
      index = i;
      break;
    }
  }
  if (table == nullptr) {
    // Leaves before the CRC update and the signal, since nothing changed.
    if (index == count) return EFI_NOT_FOUND;
    // The ranges overlap, hence memmove: removing index 1 of 5 shifts entries 2..4 down to 1..3.
    // Removing the last entry moves zero bytes.
    std::memmove(&configTable[index], &configTable[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
    std::memset(&configTable[count - 1], 0, sizeof(EFI_CONFIGURATION_TABLE));
    st->NumberOfTableEntries = count - 1;
    Log("InstallConfigurationTable: remove " + GuidName(*guid));
  } else if (index < count) {
    configTable[index].VendorTable = table;
    Log("InstallConfigurationTable: " + GuidName(*guid) + " " + AddressText(table));
  } else {
    if (count == configCapacity) {
      // Grow into new pages; the old array stays readable (a driver may hold the pointer).
      const std::size_t capacity = configCapacity == 0 ? 170 : configCapacity * 2;  // 170 entries per page
      // Rounds up to whole pages: 170 entries of 24 bytes take 4080 bytes, one page; 340 take
      // 8160, two pages.
      const std::size_t pages = (capacity * sizeof(EFI_CONFIGURATION_TABLE) + kPageSize - 1) / kPageSize;
      auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(InternalPages(pages));
      // No field has been touched yet, so a failed allocation leaves the published table as it
      // was.
      if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
      if (count != 0) std::memcpy(grown, configTable, count * sizeof(EFI_CONFIGURATION_TABLE));
      configTable = grown;
      configCapacity = capacity;
    }
    configTable[count].VendorGuid = *guid;
    configTable[count].VendorTable = table;
    st->NumberOfTableEntries = count + 1;
    Log("InstallConfigurationTable: " + GuidName(*guid) + " " + AddressText(table));
  }
  st->ConfigurationTable = configTable;
  UpdateSystemTableCrc();
  // The UEFI specification signals the event group named by the table's GUID.
  SignalGroup(GuidKey(*guid));
  return EFI_SUCCESS;
}

// A null result can only mean absent, because installing a null pointer removes the entry.
void* DxeCore::Impl::FindConfigurationTable(const EFI_GUID& guid) const {
  for (std::size_t i = 0; i < st->NumberOfTableEntries; ++i)
    if (configTable[i].VendorGuid == guid) return configTable[i].VendorTable;
  return nullptr;
}

void DxeCore::Impl::BuildHobList() {
  // PHIT, then the level HOB if the platform has one, then the end of the list.
  std::uint64_t guidHobLength = 0;
  if (profile.levelHob) {
    guidHobLength = profile.levelHobLength;
    if (guidHobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      Log(Printf("HOB list: level HOB length %llu cannot hold its GUID; built with %zu",
                 (unsigned long long)guidHobLength, sizeof(EFI_HOB_GUID_TYPE)));
      // Keeps the subtraction that gives dataBytes from wrapping below zero.
      guidHobLength = sizeof(EFI_HOB_GUID_TYPE);
    }
  }
  const std::uint64_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + guidHobLength + sizeof(EFI_HOB_GENERIC_HEADER);
  auto* base = static_cast<std::uint8_t*>(InternalPages((total + kPageSize - 1) / kPageSize));
  // Without pages no HOB list entry is installed, and the caller gets no status.
  if (base == nullptr) return;
  std::uint8_t* cursor = base;

  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(cursor);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = 0x0009;
  phit->BootMode = 0;  // full configuration
  phit->EfiMemoryTop = kLowMemoryLimit;
  phit->EfiMemoryBottom = kLowMemoryBase;
  phit->EfiFreeMemoryTop = kLowMemoryLimit;
  phit->EfiFreeMemoryBottom = kLowMemoryBase;
  cursor += sizeof *phit;

  if (profile.levelHob) {
    auto* hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(cursor);
    hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    hob->Header.HobLength = static_cast<UINT16>(guidHobLength);
    hob->Name = DEBUG_MESSAGE_CONFIG_GUID;
    const std::uint32_t level = *profile.levelHob;
    const std::size_t dataBytes = guidHobLength - sizeof(EFI_HOB_GUID_TYPE);
    // A short HOB gets only the low bytes of the level: length 26 less the 24-byte header leaves
    // 2.
    std::memcpy(cursor + sizeof(EFI_HOB_GUID_TYPE), &level, std::min<std::size_t>(4, dataBytes));
    cursor += guidHobLength;
  }

  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(cursor);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  // Known only now, as the optional level HOB shifts the end header.
  phit->EfiEndOfHobList = reinterpret_cast<std::uintptr_t>(end);

  const EFI_GUID hobListGuid = EFI_HOB_LIST_GUID;
  // Passing a local GUID works because the entry stores a copy of it.
  InstallConfigurationTable(&hobListGuid, base);
}

// ---- public face ---------------------------------------------------------------------------------

void* DxeCore::FindConfigurationTable(const EFI_GUID& guid) const { return impl_->FindConfigurationTable(guid); }

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  return impl_->InstallConfigurationTable(&guid, table);
}

}  // namespace vemu
