// The debug path of a loaded image: PE32 or PE32+ (with or without a DOS header in front)
// or TE, its debug directory, the first CodeView entry, and the path behind that entry's
// signature.
//
// The header may be anything a memory scan found, so nothing is read that the image's own
// size fields do not cover: SizeOfImage for a PE image, the reach of its sections for a TE
// image (which carries no image size). Every offset is checked against that size before the
// bytes behind it are used, and the path is returned only when its terminating NUL lies
// inside too; a header that fails any check gives NULL. Bytes are read one at a time through
// ArchReadMemory8 (a plain load in the image, readable by a test in the host build), since
// nothing guarantees that a header found by a scan is aligned.
#include <Library/ArchPrimitives.h>
#include <Library/PeCoffGetEntryPointLib.h>

#define IMAGE_TE_SIGNATURE 0x5A56       // "VZ"
#define IMAGE_NT_SIGNATURE 0x00004550u  // "PE\0\0"
#define DOS_HEADER_LFANEW_OFFSET 0x3C

// The NT headers sit in the image's first page. The offset is followed before any size of
// the image is known, so an offset beyond that is taken for no image rather than read.
#define NT_HEADER_OFFSET_LIMIT 0x1000

// From the PE signature: the optional header follows the 4-byte signature and the 20-byte
// file header.
#define NT_OPTIONAL_HEADER_OFFSET 24
#define OPTIONAL_MAGIC_PE32 0x10B
#define OPTIONAL_MAGIC_PE32_PLUS 0x20B
#define OPTIONAL_SIZE_OF_IMAGE_OFFSET 56
#define PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET 92
#define PE32_DATA_DIRECTORY_OFFSET 96
#define PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET 108
#define PE32_PLUS_DATA_DIRECTORY_OFFSET 112
#define DATA_DIRECTORY_ENTRY_SIZE 8
#define DIRECTORY_ENTRY_DEBUG 6

// TE header (40 bytes): NumberOfSections at 4, StrippedSize at 6, debug data directory at 32;
// the section headers (40 bytes each: VirtualSize at 8, VirtualAddress at 12, SizeOfRawData
// at 16) follow it.
#define TE_NUMBER_OF_SECTIONS_OFFSET 4
#define TE_STRIPPED_SIZE_OFFSET 6
#define TE_DEBUG_DIRECTORY_OFFSET 32
#define TE_HEADER_SIZE 40
#define SECTION_HEADER_SIZE 40
#define SECTION_VIRTUAL_SIZE_OFFSET 8
#define SECTION_VIRTUAL_ADDRESS_OFFSET 12
#define SECTION_SIZE_OF_RAW_DATA_OFFSET 16

// Debug directory entries (28 bytes): Type at 12, AddressOfRawData at 20. Only the entries in
// the directory's first page are looked at: an image has a handful, and a header found by a
// scan may claim a directory of gigabytes, which the locator is not to walk before it stops.
#define DEBUG_DIRECTORY_ENTRY_SIZE 28
#define DEBUG_DIRECTORY_LOOK_LIMIT 0x1000
#define DEBUG_DIRECTORY_TYPE_OFFSET 12
#define DEBUG_DIRECTORY_RAW_DATA_OFFSET 20
#define DEBUG_TYPE_CODEVIEW 2

#define CODEVIEW_SIGNATURE_NB10 0x3031424Eu  // "NB10"
#define CODEVIEW_SIGNATURE_RSDS 0x53445352u  // "RSDS"
#define CODEVIEW_SIGNATURE_MTOC 0x434F544Du  // "MTOC"
#define CODEVIEW_NB10_NAME_OFFSET 16
#define CODEVIEW_RSDS_NAME_OFFSET 24
#define CODEVIEW_MTOC_NAME_OFFSET 20

namespace {

// An image in memory: its base, how many bytes from the base its size fields cover, and
// where its RVAs count from (an offset from the base; below 0 for a TE image whose stripped
// headers were longer than the TE header that replaced them).
struct IMAGE_VIEW {
  UINTN Base;
  UINT64 Size;
  INT64 RvaOrigin;
};

UINT32 ReadLe(UINTN Address, UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Value |= (UINT32)ArchReadMemory8(Address + Index) << (8 * Index);
  }
  return Value;
}

UINT16 Read16(UINTN Address) { return (UINT16)ReadLe(Address, 2); }
UINT32 Read32(UINTN Address) { return ReadLe(Address, 4); }

// Length bytes at Offset from the base lie inside the image.
BOOLEAN Inside(CONST IMAGE_VIEW *Image, UINT64 Offset, UINT64 Length) {
  return (Offset <= Image->Size && Length <= Image->Size - Offset) ? TRUE : FALSE;
}

// The offset from the base of Length bytes at an RVA, if they lie inside the image. An RVA
// below the origin wraps to an offset far above any image size, so the one test covers it.
BOOLEAN RvaInside(CONST IMAGE_VIEW *Image, UINT32 Rva, UINT64 Length, UINT64 *Offset) {
  UINT64 At = (UINT64)(Image->RvaOrigin + (INT64)Rva);
  if (!Inside(Image, At, Length)) {
    return FALSE;
  }
  *Offset = At;
  return TRUE;
}

// The path behind the first CodeView entry of the debug directory at DirectoryRva, or NULL.
VOID *CodeViewPath(CONST IMAGE_VIEW *Image, UINT32 DirectoryRva, UINT32 DirectorySize) {
  UINT64 Directory;
  if (DirectoryRva == 0 || DirectorySize == 0 || !RvaInside(Image, DirectoryRva, DirectorySize, &Directory)) {
    return nullptr;
  }
  UINTN Count = (DirectorySize < DEBUG_DIRECTORY_LOOK_LIMIT ? DirectorySize : DEBUG_DIRECTORY_LOOK_LIMIT) /
                DEBUG_DIRECTORY_ENTRY_SIZE;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Entry = Image->Base + (UINTN)Directory + Index * DEBUG_DIRECTORY_ENTRY_SIZE;
    if (Read32(Entry + DEBUG_DIRECTORY_TYPE_OFFSET) != DEBUG_TYPE_CODEVIEW) {
      continue;
    }
    UINT64 CodeView;
    if (!RvaInside(Image, Read32(Entry + DEBUG_DIRECTORY_RAW_DATA_OFFSET), sizeof(UINT32), &CodeView)) {
      return nullptr;
    }
    UINT64 Name;
    switch (Read32(Image->Base + (UINTN)CodeView)) {
      case CODEVIEW_SIGNATURE_RSDS:
        Name = CodeView + CODEVIEW_RSDS_NAME_OFFSET;
        break;
      case CODEVIEW_SIGNATURE_NB10:
        Name = CodeView + CODEVIEW_NB10_NAME_OFFSET;
        break;
      case CODEVIEW_SIGNATURE_MTOC:
        Name = CodeView + CODEVIEW_MTOC_NAME_OFFSET;
        break;
      default:
        return nullptr;
    }
    // The name and its NUL lie inside the image, or there is no path.
    for (UINT64 At = Name; At < Image->Size; At++) {
      if (ArchReadMemory8(Image->Base + (UINTN)At) == 0) {
        return (VOID *)(Image->Base + (UINTN)Name);
      }
    }
    return nullptr;
  }
  return nullptr;
}

// A TE image's RVAs count from its header + 40 - StrippedSize; it reaches as far as its
// furthest section, and its header and section table must lie inside that reach.
VOID *TePath(UINTN Base, UINT64 Header) {
  UINTN Te = Base + (UINTN)Header;
  UINT32 Sections = ArchReadMemory8(Te + TE_NUMBER_OF_SECTIONS_OFFSET);
  UINT64 Reach = 0;
  for (UINT32 Index = 0; Index < Sections; Index++) {
    UINTN Section = Te + TE_HEADER_SIZE + Index * SECTION_HEADER_SIZE;
    UINT64 VirtualAddress = Read32(Section + SECTION_VIRTUAL_ADDRESS_OFFSET);
    UINT64 VirtualSize = Read32(Section + SECTION_VIRTUAL_SIZE_OFFSET);
    UINT64 RawSize = Read32(Section + SECTION_SIZE_OF_RAW_DATA_OFFSET);
    UINT64 End = VirtualAddress + (VirtualSize > RawSize ? VirtualSize : RawSize);
    if (End > Reach) {
      Reach = End;
    }
  }
  IMAGE_VIEW Image;
  Image.Base = Base;
  Image.RvaOrigin = (INT64)Header + TE_HEADER_SIZE - (INT64)Read16(Te + TE_STRIPPED_SIZE_OFFSET);
  INT64 Size = Image.RvaOrigin + (INT64)Reach;
  Image.Size = Size > 0 ? (UINT64)Size : 0;
  if (!Inside(&Image, Header, TE_HEADER_SIZE + (UINT64)Sections * SECTION_HEADER_SIZE)) {
    return nullptr;
  }
  return CodeViewPath(&Image, Read32(Te + TE_DEBUG_DIRECTORY_OFFSET), Read32(Te + TE_DEBUG_DIRECTORY_OFFSET + 4));
}

}  // namespace

VOID *EFIAPI PeCoffLoaderGetPdbPointer(VOID *Pe32Data) {
  if (Pe32Data == nullptr) {
    return nullptr;
  }
  UINTN Base = (UINTN)Pe32Data;
  UINT64 Header = 0;
  if (Read16(Base) == EFI_IMAGE_DOS_SIGNATURE) {
    Header = Read32(Base + DOS_HEADER_LFANEW_OFFSET);
    if (Header > NT_HEADER_OFFSET_LIMIT) {
      return nullptr;
    }
  }

  if (Read16(Base + (UINTN)Header) == IMAGE_TE_SIGNATURE) {
    return TePath(Base, Header);
  }

  // RVAs count from the image base: the DOS header when there is one, else the PE header.
  UINTN Nt = Base + (UINTN)Header;
  UINTN Optional = Nt + NT_OPTIONAL_HEADER_OFFSET;
  IMAGE_VIEW Image;
  Image.Base = Base;
  Image.RvaOrigin = 0;
  Image.Size = Read32(Optional + OPTIONAL_SIZE_OF_IMAGE_OFFSET);

  UINT64 NumberOffset;
  UINT64 DirectoryOffset;
  switch (Read16(Optional)) {
    case OPTIONAL_MAGIC_PE32:
      NumberOffset = PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET;
      DirectoryOffset = PE32_DATA_DIRECTORY_OFFSET;
      break;
    case OPTIONAL_MAGIC_PE32_PLUS:
      NumberOffset = PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET;
      DirectoryOffset = PE32_PLUS_DATA_DIRECTORY_OFFSET;
      break;
    default:
      return nullptr;
  }
  // The headers read, up to the end of the debug data-directory entry, lie inside the image.
  UINT64 Debug = DirectoryOffset + DIRECTORY_ENTRY_DEBUG * DATA_DIRECTORY_ENTRY_SIZE;
  if (!Inside(&Image, Header, NT_OPTIONAL_HEADER_OFFSET + Debug + DATA_DIRECTORY_ENTRY_SIZE)) {
    return nullptr;
  }
  if (Read32(Nt) != IMAGE_NT_SIGNATURE || Read32(Optional + (UINTN)NumberOffset) <= DIRECTORY_ENTRY_DEBUG) {
    return nullptr;
  }
  return CodeViewPath(&Image, Read32(Optional + (UINTN)Debug), Read32(Optional + (UINTN)Debug + 4));
}
