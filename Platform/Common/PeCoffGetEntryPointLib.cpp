// The debug path of a loaded image: PE32 or PE32+ (with or without a DOS header in front)
// or TE, its debug directory, the first CodeView entry, and the path behind that entry's
// signature. Fields are read by offset with CopyMem, since nothing guarantees that a
// header found by a memory scan is aligned.
#include <Library/BaseMemoryLib.h>
#include <Library/PeCoffGetEntryPointLib.h>

#define IMAGE_TE_SIGNATURE 0x5A56       // "VZ"
#define IMAGE_NT_SIGNATURE 0x00004550u  // "PE\0\0"
#define DOS_HEADER_LFANEW_OFFSET 0x3C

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

// TE header (40 bytes): StrippedSize at 6, debug data directory at 32.
#define TE_STRIPPED_SIZE_OFFSET 6
#define TE_DEBUG_DIRECTORY_OFFSET 32
#define TE_HEADER_SIZE 40

// Debug directory entries (28 bytes): Type at 12, AddressOfRawData at 20.
#define DEBUG_DIRECTORY_ENTRY_SIZE 28
#define DEBUG_DIRECTORY_TYPE_OFFSET 12
#define DEBUG_DIRECTORY_RAW_DATA_OFFSET 20
#define DEBUG_TYPE_CODEVIEW 2

#define CODEVIEW_SIGNATURE_NB10 0x3031424Eu  // "NB10"
#define CODEVIEW_SIGNATURE_RSDS 0x53445352u  // "RSDS"
#define CODEVIEW_SIGNATURE_MTOC 0x434F544Du  // "MTOC"
#define CODEVIEW_NB10_NAME_OFFSET 16
#define CODEVIEW_RSDS_NAME_OFFSET 24
#define CODEVIEW_MTOC_NAME_OFFSET 20

static UINT16 Read16(CONST UINT8 *Address) {
  UINT16 Value;
  CopyMem(&Value, Address, sizeof(Value));
  return Value;
}

static UINT32 Read32(CONST UINT8 *Address) {
  UINT32 Value;
  CopyMem(&Value, Address, sizeof(Value));
  return Value;
}

// The path behind the first CodeView entry among Count debug directory entries. RawBase
// is what an entry's AddressOfRawData is relative to. For a PE image the entries and the
// CodeView data must lie within SizeOfImage (ImageSize); a TE header carries no image size
// (ImageSize 0: not checked).
static VOID *CodeViewPath(CONST UINT8 *Entries, UINTN Count, CONST UINT8 *RawBase, UINTN ImageSize) {
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST UINT8 *Entry = Entries + Index * DEBUG_DIRECTORY_ENTRY_SIZE;
    if (Read32(Entry + DEBUG_DIRECTORY_TYPE_OFFSET) != DEBUG_TYPE_CODEVIEW) {
      continue;
    }
    UINT32 RawData = Read32(Entry + DEBUG_DIRECTORY_RAW_DATA_OFFSET);
    if (ImageSize != 0 && (UINT64)RawData + sizeof(UINT32) > ImageSize) {
      return nullptr;
    }
    CONST UINT8 *CodeView = RawBase + RawData;
    switch (Read32(CodeView)) {
      case CODEVIEW_SIGNATURE_RSDS:
        return (VOID *)(CodeView + CODEVIEW_RSDS_NAME_OFFSET);
      case CODEVIEW_SIGNATURE_NB10:
        return (VOID *)(CodeView + CODEVIEW_NB10_NAME_OFFSET);
      case CODEVIEW_SIGNATURE_MTOC:
        return (VOID *)(CodeView + CODEVIEW_MTOC_NAME_OFFSET);
      default:
        return nullptr;
    }
  }
  return nullptr;
}

VOID *EFIAPI PeCoffLoaderGetPdbPointer(VOID *Pe32Data) {
  if (Pe32Data == nullptr) {
    return nullptr;
  }
  CONST UINT8 *Base = (CONST UINT8 *)Pe32Data;
  CONST UINT8 *Header = Base;
  if (Read16(Base) == EFI_IMAGE_DOS_SIGNATURE) {
    Header = Base + Read32(Base + DOS_HEADER_LFANEW_OFFSET);
  }

  if (Read16(Header) == IMAGE_TE_SIGNATURE) {
    // RVAs of a TE image count from the original PE image, whose first StrippedSize bytes
    // were replaced by the 40-byte TE header.
    UINT16 StrippedSize = Read16(Header + TE_STRIPPED_SIZE_OFFSET);
    UINT32 DirectoryRva = Read32(Header + TE_DEBUG_DIRECTORY_OFFSET);
    UINT32 DirectorySize = Read32(Header + TE_DEBUG_DIRECTORY_OFFSET + 4);
    if (DirectoryRva == 0 || DirectorySize == 0) {
      return nullptr;
    }
    CONST UINT8 *RawBase = Header + TE_HEADER_SIZE - StrippedSize;
    return CodeViewPath(RawBase + DirectoryRva, DirectorySize / DEBUG_DIRECTORY_ENTRY_SIZE, RawBase, 0);
  }

  if (Read32(Header) != IMAGE_NT_SIGNATURE) {
    return nullptr;
  }
  CONST UINT8 *Optional = Header + NT_OPTIONAL_HEADER_OFFSET;
  UINT32 NumberOfRvaAndSizes;
  CONST UINT8 *DataDirectory;
  switch (Read16(Optional)) {
    case OPTIONAL_MAGIC_PE32:
      NumberOfRvaAndSizes = Read32(Optional + PE32_NUMBER_OF_RVA_AND_SIZES_OFFSET);
      DataDirectory = Optional + PE32_DATA_DIRECTORY_OFFSET;
      break;
    case OPTIONAL_MAGIC_PE32_PLUS:
      NumberOfRvaAndSizes = Read32(Optional + PE32_PLUS_NUMBER_OF_RVA_AND_SIZES_OFFSET);
      DataDirectory = Optional + PE32_PLUS_DATA_DIRECTORY_OFFSET;
      break;
    default:
      return nullptr;
  }
  if (NumberOfRvaAndSizes <= DIRECTORY_ENTRY_DEBUG) {
    return nullptr;
  }

  CONST UINT8 *Debug = DataDirectory + DIRECTORY_ENTRY_DEBUG * DATA_DIRECTORY_ENTRY_SIZE;
  UINT32 DirectoryRva = Read32(Debug);
  UINT32 DirectorySize = Read32(Debug + 4);
  UINT32 SizeOfImage = Read32(Optional + OPTIONAL_SIZE_OF_IMAGE_OFFSET);
  if (DirectoryRva == 0 || DirectorySize == 0 || (UINT64)DirectoryRva + DirectorySize > SizeOfImage) {
    return nullptr;
  }
  // RVAs count from the image base: the DOS header when there is one, else the PE header.
  return CodeViewPath(Base + DirectoryRva, DirectorySize / DEBUG_DIRECTORY_ENTRY_SIZE, Base, SizeOfImage);
}
