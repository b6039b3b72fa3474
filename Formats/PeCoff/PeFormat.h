// PE32+/COFF layouts as the Microsoft PE/COFF format defines them, for the host-side tools
// that read images: the image checker of the firmware build and the emulator's loader, which
// both hold an image to the rules of PeRules.h. Little-endian, packed as on disk; read
// through ReadAt so no unaligned or out-of-bounds access is ever made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace pecoff {

// Signatures are compared as little-endian integers, so the first character in the file is the low
// byte: M is 0x4D and Z is 0x5A.
constexpr std::uint16_t kDosSignature = 0x5A4D;   // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kSubsystemEfiApplication = 10;
constexpr std::uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr std::uint16_t kSubsystemEfiRuntimeDriver = 12;

constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileExecutableImage = 0x0002;

constexpr std::uint16_t kDllDynamicBase = 0x0040;
constexpr std::uint16_t kDllNxCompat = 0x0100;

constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
constexpr std::uint32_t kSectionDiscardable = 0x02000000;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

constexpr unsigned kMaxDataDirectories = 16;
// These are indexes into OptionalHeader64::DataDirectory, so the values are fixed by the format.
// Read entries through Image::Directory, which gives an empty entry for an index the header does
// not cover.
enum DataDirectory : unsigned {
  kDirExport = 0,
  kDirImport = 1,
  kDirResource = 2,
  kDirException = 3,
  kDirSecurity = 4,
  kDirBaseReloc = 5,
  kDirDebug = 6,
  kDirTls = 9,
  kDirLoadConfig = 10,
  kDirBoundImport = 11,
  kDirIat = 12,
  kDirDelayImport = 13,
};

// A relocation entry keeps its type in the top four bits and an offset within the page in the low
// twelve: 0xA010 is type 10 at offset 0x010.
constexpr std::uint16_t kRelAbsolute = 0;
constexpr std::uint16_t kRelHighLow = 3;
constexpr std::uint16_t kRelDir64 = 10;
constexpr std::uint32_t kDebugTypeCodeView = 2;
constexpr std::uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
constexpr std::uint32_t kCodeViewNb10 = 0x3031424E;  // "NB10"
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint64_t kImageBaseAlignment = 0x10000;  // 64 KiB

#pragma pack(push, 1)
// Packing to one byte keeps fields at their disk offsets: 2 + 58 bytes put e_lfanew at 0x3C.
struct DosHeader {
  std::uint16_t e_magic;
  std::uint8_t unused[58];
  std::uint32_t e_lfanew;
};
// In an image this follows the four signature bytes that e_lfanew points at; in an object file it
// is at byte 0.
struct FileHeader {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  // The section table is found by adding this value to the optional header's start, not by adding
  // sizeof(OptionalHeader64).
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};
struct DataDirectoryEntry {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};
// Valid for magic 0x20B only. PE32 has a 32-bit ImageBase at another offset, so the magic has to
// be read before this layout is applied.
struct OptionalHeader64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  // The file's own claim, which can exceed both the 16 entries below and the space
  // SizeOfOptionalHeader leaves for them.
  std::uint32_t NumberOfRvaAndSizes;
  DataDirectoryEntry DataDirectory[16];
};
struct SectionHeader {
  // A name of exactly eight characters has no terminating NUL, so it must not be used as a C
  // string.
  char Name[8];
  // The size in memory. It may be larger than SizeOfRawData, in which case the rest of the section
  // has no bytes in the file.
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
struct BaseRelocationBlock {
  std::uint32_t VirtualAddress;
  // Counts this 8-byte header as well as the 2-byte entries after it, so a block of 12 holds (12 -
  // 8) / 2 = 2 entries.
  std::uint32_t SizeOfBlock;
};
struct DebugDirectoryEntry {
  std::uint32_t Characteristics;
  std::uint32_t TimeDateStamp;
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint32_t Type;
  std::uint32_t SizeOfData;
  // An RVA, while PointerToRawData is a file offset to the same data. CheckDebugPath requires the
  // two to agree.
  std::uint32_t AddressOfRawData;
  std::uint32_t PointerToRawData;
};
// COFF object file header and section header (objects share SectionHeader).
struct ObjectFileHeader {
  FileHeader header;
};
#pragma pack(pop)

// The structs are copied straight from file bytes, so a field added, resized or moved must stop
// the build instead of shifting what follows it.
static_assert(sizeof(DosHeader) == 64 && offsetof(DosHeader, e_lfanew) == 0x3C);
static_assert(sizeof(FileHeader) == 20 && offsetof(FileHeader, SizeOfOptionalHeader) == 16);
// 112 bytes up to DataDirectory plus 16 entries of 8 bytes.
static_assert(sizeof(OptionalHeader64) == 240);
static_assert(offsetof(OptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, DllCharacteristics) == 70);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(OptionalHeader64, DataDirectory) == 112);
static_assert(sizeof(SectionHeader) == 40 && offsetof(SectionHeader, Characteristics) == 36);
static_assert(sizeof(BaseRelocationBlock) == 8);
static_assert(sizeof(DebugDirectoryEntry) == 28 && offsetof(DebugDirectoryEntry, AddressOfRawData) == 20);

// A copy of the T at `offset`, or nothing when it does not fit in `bytes`.
template <typename T>
std::optional<T> ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // The offset is compared first so that the subtraction cannot wrap. In a file of 100 bytes, a
  // 4-byte read at 98 finds 2 bytes left and is refused.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return std::nullopt;
  }
  T value;
  // The bytes are copied over the object, so T has to be trivially copyable, as the packed structs
  // and plain integers are.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace pecoff
