// PI hand-off blocks, as the HOB list in the configuration table carries them.
#pragma once
#include <Uefi/UefiBaseType.h>

// Describes a chain of variable-length records that is walked by byte length. A record starts with
// the same 8-byte header, GET_NEXT_HOB adds its HobLength to reach the following one, and
// END_OF_HOB_LIST tells the walker to stop. A GUID record adds a name after the header, and the
// GET_GUID_HOB_DATA macros locate and size the payload behind it.
#define EFI_HOB_LIST_GUID {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows.
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");

#define GET_HOB_TYPE(Hob) (((EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define GET_HOB_LENGTH(Hob) (((EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
// HobLength counts the header too, so a length of 0 would keep a walk on the same record.
#define GET_NEXT_HOB(Hob) ((VOID *)((UINT8 *)(Hob) + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart) ((VOID *)((UINT8 *)(HobStart) + sizeof(EFI_HOB_GUID_TYPE)))
// HobLength must be at least 24 or the subtraction wraps; a 40-byte record yields 16.
#define GET_GUID_HOB_DATA_SIZE(HobStart) ((UINT16)(GET_HOB_LENGTH(HobStart) - sizeof(EFI_HOB_GUID_TYPE)))
