// The image rules of PeRules.h, checked in a fixed order. Each check reads the file only
// through ReadAt/FileOffset, so no byte outside it is ever touched whatever its headers say.
#include "PeCoff/PeRules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pecoff {

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The field is padded with NULs but may fill all eight bytes, so the name is built from the full
// width and then cut at the first NUL.
std::string SectionName(const SectionHeader& section) {
  std::string name(section.Name, sizeof section.Name);
  auto end = name.find('\0');
  return end == std::string::npos ? name : name.substr(0, end);
}

// directoryCount never exceeds the entries copied from the file, so an index beyond it reads as an
// absent directory.
DataDirectoryEntry Image::Directory(unsigned index) const {
  return index < directoryCount ? optional.DataDirectory[index] : DataDirectoryEntry{0, 0};
}

// The whole range must lie in the file-backed part of one section. With a section at RVA 0x1000,
// file offset 0x400 and 0x200 backed bytes, 8 bytes at 0x1010 map to 0x410, while 8 bytes at
// 0x11FC end at 0x1204 and map to nothing. CheckSections has already held raw data to the file, so
// a non-empty range found here can be read.
std::optional<std::uint64_t> Image::FileOffset(std::uint32_t rva, std::uint32_t length) const {
  for (const auto& section : sections) {
    if (rva >= section.rva && std::uint64_t(rva) + length <= std::uint64_t(section.rva) + section.fileBacked) {
      return std::uint64_t(section.fileOffset) + (rva - section.rva);
    }
  }
  return std::nullopt;
}

// Uses the size in memory, so an RVA in a zero-filled tail is found here though FileOffset gives
// nothing for it. The pointer refers into image.sections and is lost if that vector changes.
const Section* Image::SectionAt(std::uint32_t rva) const {
  for (const auto& section : sections) {
    if (rva >= section.rva && rva - section.rva < section.span) return &section;
  }
  return nullptr;
}

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kMaxImageSize = 64u << 20;  // far beyond any driver; bounds a bad header
constexpr std::uint8_t kPushfq = 0x9C;

using Bytes = std::span<const std::uint8_t>;

// A multiple stays as it is and other values go up: 0x1234 to 0x1000 gives 0x2000. The divisor
// must not be 0.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

// Clearing the lowest set bit leaves 0 for a power of two. Zero would pass that test too, so it is
// excluded first.
bool PowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Records broken rules and says whether to go on.
class Rules {
 public:
  // Both arguments are held by reference and must outlive this object.
  Rules(Result& result, const Options& options) : result_(result), options_(options) {}
  // False when the caller must stop: the first failure was asked for and has been found.
  bool Fail(RuleGroup group, std::string reason) {
    // With project rules switched off the failure is not recorded, and the check goes on even if
    // only the first failure was asked for.
    if (group == RuleGroup::kProject && !options_.project) return true;
    result_.failures.push_back(Failure{group, std::move(reason)});
    // Only format failures are remembered here; they alone keep Validate from calling the result
    // complete.
    if (group == RuleGroup::kFormat) formatBroken_ = true;
    return !options_.firstOnly;
  }
  bool project() const { return options_.project; }
  bool formatBroken() const { return formatBroken_; }

 private:
  Result& result_;
  const Options& options_;
  bool formatBroken_ = false;
};

constexpr RuleGroup kFormat = RuleGroup::kFormat;
constexpr RuleGroup kDriver = RuleGroup::kDriver;
constexpr RuleGroup kProject = RuleGroup::kProject;

// Headers up to the section table. False: stop (nothing further can be read, or the first
// failure was asked for).
bool CheckHeaders(Bytes file, Image& image, Rules& rules, std::uint64_t* sectionsAt) {
  // Until the optional header has been copied, each failure ends the check whatever Fail returns,
  // because the next read depends on the value just tested.
  auto dos = ReadAt<DosHeader>(file, 0);
  if (!dos) {
    rules.Fail(kFormat, "file too small for a DOS header (" + std::to_string(file.size()) + " bytes)");
    return false;
  }
  if (dos->e_magic != kDosSignature) {
    rules.Fail(kFormat, "no DOS header: signature " + Hex(dos->e_magic) + ", expected 0x5A4D (MZ)");
    return false;
  }
  auto signature = ReadAt<std::uint32_t>(file, dos->e_lfanew);
  if (!signature) {
    rules.Fail(kFormat, "e_lfanew " + Hex(dos->e_lfanew) + " points outside the file");
    return false;
  }
  if (*signature != kPeSignature) {
    rules.Fail(kFormat, "no PE signature at e_lfanew " + Hex(dos->e_lfanew));
    return false;
  }
  // Widened before the addition, since an e_lfanew near the 32-bit limit would otherwise wrap to
  // the start of the file. The 4 skips the signature.
  const std::uint64_t fileHeaderAt = std::uint64_t(dos->e_lfanew) + 4;
  auto header = ReadAt<FileHeader>(file, fileHeaderAt);
  if (!header) {
    rules.Fail(kFormat, "file header truncated");
    return false;
  }
  image.file = *header;
  constexpr std::size_t kMinOptional = offsetof(OptionalHeader64, DataDirectory);
  const std::uint64_t optionalAt = fileHeaderAt + sizeof(FileHeader);
  // The magic is read on its own first, so a PE32 image is named as such and not judged by the
  // PE32+ size.
  auto magic = ReadAt<std::uint16_t>(file, optionalAt);
  if (!magic) {
    rules.Fail(kFormat, "optional header truncated");
    return false;
  }
  if (*magic == kMagicPe32) {
    rules.Fail(kFormat, "PE32 image (magic 0x10B): not PE32+ (0x20B)");
    return false;
  }
  if (*magic != kMagicPe32Plus) {
    rules.Fail(kFormat, "optional header magic " + Hex(*magic) + " is not PE32+ (0x20B)");
    return false;
  }
  if (header->SizeOfOptionalHeader < kMinOptional) {
    rules.Fail(kFormat, "optional header of " + std::to_string(header->SizeOfOptionalHeader) +
                            " bytes is too small for PE32+");
    return false;
  }
  if (optionalAt + header->SizeOfOptionalHeader > file.size()) {
    rules.Fail(kFormat, "optional header truncated");
    return false;
  }
  // The header may be shorter or longer than the struct. Bytes beyond the struct are not copied,
  // and directory entries missing from a short header are hidden by directoryCount.
  const std::size_t optionalBytes = std::min<std::size_t>(header->SizeOfOptionalHeader, sizeof(OptionalHeader64));
  std::memcpy(&image.optional, file.data() + optionalAt, optionalBytes);
  const OptionalHeader64& optional = image.optional;
  // The directories that have room in the header: 240 bytes give (240 - 112) / 8 = 16, and 160
  // bytes give 6.
  const auto fit = static_cast<std::uint32_t>((header->SizeOfOptionalHeader - kMinOptional) / sizeof(DataDirectoryEntry));
  image.directoryCount = std::min({optional.NumberOfRvaAndSizes, kMaxDataDirectories, fit});

  // The optional header is now in hand, so from here on a broken rule ends the check only when
  // Fail says to stop, and several can be reported together.
  if (header->Machine != kMachineAmd64 &&
      !rules.Fail(kDriver, "machine " + Hex(header->Machine) + " is not x86-64 (0x8664)")) {
    return false;
  }
  if ((header->Characteristics & kFileExecutableImage) == 0 &&
      !rules.Fail(kFormat, "not an executable image (IMAGE_FILE_EXECUTABLE_IMAGE clear)")) {
    return false;
  }
  if (optional.NumberOfRvaAndSizes > kMaxDataDirectories &&
      !rules.Fail(kFormat, "NumberOfRvaAndSizes " + std::to_string(optional.NumberOfRvaAndSizes) +
                               " is more than the 16 data directories of PE32+")) {
    return false;
  }
  // The first condition leaves counts above 16 to the check before this one, so a count is
  // reported once.
  if (optional.NumberOfRvaAndSizes <= kMaxDataDirectories && optional.NumberOfRvaAndSizes > fit &&
      !rules.Fail(kFormat, "NumberOfRvaAndSizes " + std::to_string(optional.NumberOfRvaAndSizes) +
                               " does not fit the optional header of " +
                               std::to_string(header->SizeOfOptionalHeader) + " bytes")) {
    return false;
  }
  if (optional.Subsystem != kSubsystemEfiBootServiceDriver &&
      !rules.Fail(kDriver, "subsystem " + std::to_string(optional.Subsystem) +
                               " is not 11 (EFI boot service driver)")) {
    return false;
  }
  if ((optional.DllCharacteristics & kDllNxCompat) == 0 &&
      !rules.Fail(kDriver, "DllCharacteristics " + Hex(optional.DllCharacteristics) + " lacks NX_COMPAT (0x100)")) {
    return false;
  }
  if ((optional.DllCharacteristics & kDllDynamicBase) == 0 &&
      !rules.Fail(kDriver, "DllCharacteristics " + Hex(optional.DllCharacteristics) +
                               " lacks DYNAMIC_BASE (0x40)")) {
    return false;
  }
  if ((header->Characteristics & kFileRelocsStripped) != 0 &&
      !rules.Fail(kDriver, "relocations stripped (IMAGE_FILE_RELOCS_STRIPPED set)")) {
    return false;
  }
  if (optional.ImageBase == 0 && !rules.Fail(kFormat, "ImageBase 0: an image is linked at a non-zero base")) {
    return false;
  }
  if (optional.ImageBase % kImageBaseAlignment != 0 &&
      !rules.Fail(kFormat, "ImageBase " + Hex(optional.ImageBase) + " is not a multiple of 64 KiB")) {
    return false;
  }
  // Compares against the room left instead of adding, because the sum itself could wrap past 2^64.
  if (optional.ImageBase > ~std::uint64_t(0) - optional.SizeOfImage &&
      !rules.Fail(kFormat, "ImageBase " + Hex(optional.ImageBase) + " leaves no room for the image below 2^64")) {
    return false;
  }
  // The layout checks below need sane alignments and sizes; without them nothing further
  // can be said about the sections.
  if (optional.SectionAlignment < kPage || !PowerOfTwo(optional.SectionAlignment)) {
    rules.Fail(kFormat, "section alignment " + Hex(optional.SectionAlignment) +
                            " is not a power of two of at least a page; sections cannot be protected apart");
    return false;
  }
  if (!PowerOfTwo(optional.FileAlignment)) {
    rules.Fail(kFormat, "file alignment " + Hex(optional.FileAlignment) + " is not a power of two");
    return false;
  }
  // The upper bound also keeps accepted RVAs and sizes far from the 32-bit limit in the checks
  // that follow.
  if (optional.SizeOfImage == 0 || optional.SizeOfImage > kMaxImageSize) {
    rules.Fail(kFormat, "size of image " + Hex(optional.SizeOfImage) + " is 0 or larger than 64 MiB");
    return false;
  }
  if (optional.SizeOfHeaders == 0 || optional.SizeOfHeaders > file.size() ||
      optional.SizeOfHeaders > optional.SizeOfImage) {
    rules.Fail(kFormat, "size of headers " + Hex(optional.SizeOfHeaders) + " exceeds the file or the image");
    return false;
  }
  if (header->NumberOfSections == 0 || header->NumberOfSections > kMaxSections) {
    rules.Fail(kFormat, std::to_string(header->NumberOfSections) + " sections (1 to 96 expected)");
    return false;
  }
  *sectionsAt = optionalAt + header->SizeOfOptionalHeader;
  return true;
}

// Builds image.sections from the section table. The checks after this one look up RVAs in that
// list, so it has to run before them and after CheckHeaders has approved the alignment and the
// sizes.
bool CheckSections(Bytes file, Image& image, Rules& rules, std::uint64_t sectionsAt) {
  const OptionalHeader64& optional = image.optional;
  std::uint64_t previousEnd = 0;
  for (unsigned i = 0; i < image.file.NumberOfSections; ++i) {
    auto header = ReadAt<SectionHeader>(file, sectionsAt + i * sizeof(SectionHeader));
    if (!header) {
      rules.Fail(kFormat, "section table truncated at section " + std::to_string(i));
      return false;
    }
    Section section;
    section.header = *header;
    section.name = SectionName(*header);
    section.rva = header->VirtualAddress;
    // A zero VirtualSize falls back to the raw size, so such a section still covers its file data.
    section.span = header->VirtualSize != 0 ? header->VirtualSize : header->SizeOfRawData;
    // Raw data beyond the size in memory is padding and does not count. With 0x300 bytes in memory
    // and 0x200 raw, 0x200 are backed; with 0x150 in memory and 0x200 raw, only 0x150 are.
    section.fileBacked = std::min(header->SizeOfRawData, section.span);
    section.fileOffset = header->PointerToRawData;
    section.read = header->Characteristics & kSectionRead;
    section.write = header->Characteristics & kSectionWrite;
    section.execute = header->Characteristics & kSectionExecute;
    const std::string& name = section.name;
    // A section that cannot be placed is left out of the image: the checks after it would
    // only repeat the same fault.
    bool placeable = true;
    if (section.rva % optional.SectionAlignment != 0) {
      placeable = false;
      if (!rules.Fail(kFormat, "section " + name + " at RVA " + Hex(section.rva) +
                                   " is not aligned to the section alignment")) {
        return false;
      }
    }
    // Because previousEnd only moves forward, the table must list its sections in rising RVA
    // order. A section that was left out does not move it.
    if (section.rva < previousEnd || section.rva < optional.SizeOfHeaders) {
      placeable = false;
      if (!rules.Fail(kFormat, "section " + name + " overlaps the headers or the section before it")) return false;
    }
    if (std::uint64_t(section.rva) + section.span > optional.SizeOfImage) {
      placeable = false;
      if (!rules.Fail(kFormat, "section " + name + " extends past the size of image")) return false;
    }
    // Without raw data the file pointer has no meaning and is not checked.
    if (header->SizeOfRawData != 0 &&
        std::uint64_t(header->PointerToRawData) + header->SizeOfRawData > file.size()) {
      placeable = false;
      if (!rules.Fail(kFormat, "section " + name + " raw data lies outside the file")) return false;
    }
    // This does not affect placement: the section stays in the image, so later checks can still
    // look into it.
    if (section.write && section.execute &&
        !rules.Fail(kDriver, "section " + name + " is both writable and executable")) {
      return false;
    }
    if ((name.rfind(".CRT", 0) == 0 || name.rfind(".tls", 0) == 0 || name == ".ctors" || name == ".init_array") &&
        !rules.Fail(kProject, "section " + name + " present: static constructors or thread-local data need a C runtime")) {
      return false;
    }
    if (placeable) {
      // An empty section is counted as one byte, so it still takes up a whole alignment unit: at
      // RVA 0x3000 with alignment 0x1000 the next section may start at 0x4000.
      previousEnd = RoundUp(std::uint64_t(section.rva) + std::max<std::uint64_t>(section.span, 1),
                            optional.SectionAlignment);
      image.sections.push_back(section);
    }
  }
  // Only placed sections are searched. An entry point of 0 lies in the headers, which belong to no
  // section, so it is reported as well.
  const Section* entry = image.SectionAt(optional.AddressOfEntryPoint);
  if ((entry == nullptr || !entry->execute) &&
      !rules.Fail(kFormat, "entry point RVA " + Hex(optional.AddressOfEntryPoint) + " is not in an executable section")) {
    return false;
  }
  return true;
}

bool CheckDirectories(Image& image, Rules& rules) {
  const OptionalHeader64& optional = image.optional;
  // The security directory is not in this list: its address field is a file offset, so it cannot
  // be compared with the size of the image.
  for (unsigned index : {unsigned(kDirExport), unsigned(kDirImport), unsigned(kDirBaseReloc), unsigned(kDirDebug),
                         unsigned(kDirTls), unsigned(kDirLoadConfig), unsigned(kDirIat), unsigned(kDirDelayImport)}) {
    const DataDirectoryEntry entry = image.Directory(index);
    // The sum is taken in 64 bits so that a large address and size cannot wrap and appear to fit.
    if (entry.Size != 0 && std::uint64_t(entry.VirtualAddress) + entry.Size > optional.SizeOfImage &&
        !rules.Fail(kFormat, "data directory " + std::to_string(index) + " extends past the size of image")) {
      return false;
    }
  }
  const DataDirectoryEntry imports = image.Directory(kDirImport);
  if ((imports.VirtualAddress != 0 || imports.Size != 0) &&
      !rules.Fail(kDriver, "import directory present (RVA " + Hex(imports.VirtualAddress) +
                               "): a boot-service driver imports nothing")) {
    return false;
  }
  if (image.Directory(kDirDelayImport).Size != 0 &&
      !rules.Fail(kDriver, "delay-import directory present: a boot-service driver imports nothing")) {
    return false;
  }
  if (image.Directory(kDirIat).Size != 0 &&
      !rules.Fail(kDriver, "import address table present: a boot-service driver imports nothing")) {
    return false;
  }
  if (image.Directory(kDirExport).Size != 0 &&
      !rules.Fail(kDriver, "export directory present: a boot-service driver exports nothing")) {
    return false;
  }
  if (image.Directory(kDirTls).Size != 0 &&
      !rules.Fail(kDriver, "TLS directory present: thread-local data needs a C runtime")) {
    return false;
  }
  return true;
}

// Reads the relocation blocks and collects in image.dir64 the RVA of each DIR64 site that passes
// all the tests on a single entry. Sites that overlap are looked for once the list is whole.
bool CheckRelocations(Bytes file, Image& image, Rules& rules) {
  const OptionalHeader64& optional = image.optional;
  const DataDirectoryEntry relocs = image.Directory(kDirBaseReloc);
  if (relocs.VirtualAddress == 0 || relocs.Size == 0) {
    return rules.Fail(kDriver, "no base relocations (data directory 5 empty)");
  }
  // The directory must lie whole in one section's file data. That is what lets the loop below take
  // entries from the file without testing each read.
  auto start = image.FileOffset(relocs.VirtualAddress, relocs.Size);
  if (!start) {
    return rules.Fail(kFormat, "base relocation directory lies outside the sections' file data");
  }
  const std::uint64_t end = *start + relocs.Size;
  std::uint64_t at = *start;
  // A header that moved (ImageBase) breaks every site alike: name a few, count the rest.
  constexpr unsigned kNamed = 4;
  unsigned broken = 0;
  // The first four broken entries are recorded and later ones only counted, while the walk
  // continues. Ten broken entries give four messages and, after the loop, one more that counts 6.
  auto entryFails = [&](std::string reason) {
    if (++broken > kNamed) return true;
    return rules.Fail(kFormat, std::move(reason));
  };
  while (at + sizeof(BaseRelocationBlock) <= end) {
    const std::uint64_t blockRva = relocs.VirtualAddress + (at - *start);
    auto block = ReadAt<BaseRelocationBlock>(file, at);
    // A block size below 8 would leave the loop standing still or moving inside the header. The
    // multiple of 4 keeps the next block on a 32-bit boundary.
    if (!block || block->SizeOfBlock < sizeof(BaseRelocationBlock) || block->SizeOfBlock % 4 != 0 ||
        at + block->SizeOfBlock > end) {
      return rules.Fail(kFormat, "malformed base relocation block at RVA " + Hex(blockRva));
    }
    bool padding = false;  // an ABSOLUTE entry was seen: only more padding may follow
    for (std::uint64_t entry = at + sizeof(BaseRelocationBlock); entry + 2 <= at + block->SizeOfBlock; entry += 2) {
      const std::uint16_t value = *ReadAt<std::uint16_t>(file, entry);
      const unsigned type = value >> 12;
      // In a block for page 0x2000 the entry 0xA018 has type 10 and targets RVA 0x2018. The sum is
      // 64 bits wide, so a high page address cannot wrap.
      const std::uint64_t target = std::uint64_t(block->VirtualAddress) + (value & 0xFFF);
      if (type == kRelAbsolute) {
        padding = true;
        continue;
      }
      // Padding is found to be misplaced only when a real entry follows it. That entry is then
      // still checked in its own right.
      if (padding) {
        if (!entryFails("ABSOLUTE base relocation in the middle of the block at RVA " + Hex(blockRva) +
                                     ": only a block's padding may be ABSOLUTE")) {
          return false;
        }
        // Cleared so that one run of misplaced padding is reported once and not again for each
        // entry behind it.
        padding = false;
      }
      if (type != kRelDir64) {
        if (!entryFails("base relocation type " + std::to_string(type) + " at RVA " + Hex(target) +
                                     " is not DIR64 (10), the only type an x86-64 image needs")) {
          return false;
        }
        continue;
      }
      // A DIR64 site is eight bytes wide, so its last byte must lie within the image too.
      if (target + 8 > optional.SizeOfImage) {
        if (!entryFails("DIR64 relocation at RVA " + Hex(target) + " outside the image")) return false;
        continue;
      }
      if (target < optional.SizeOfHeaders) {
        if (!entryFails("DIR64 relocation at RVA " + Hex(target) + " lies in the headers")) return false;
        continue;
      }
      // The cast loses nothing, since the target has just been held to SizeOfImage. A site in a
      // zero-filled tail is refused because it has no bytes in the file.
      auto offset = image.FileOffset(static_cast<std::uint32_t>(target), 8);
      if (!offset) {
        if (!entryFails("DIR64 relocation at RVA " + Hex(target) + " is not in a section's file data")) {
          return false;
        }
        continue;
      }
      // The site holds an address the linker computed for the image at ImageBase; anything
      // else would be moved to nowhere.
      const std::uint64_t linked = *ReadAt<std::uint64_t>(file, *offset);
      // An address equal to the end of the image is allowed: with base 0x180000000 and size
      // 0x5000, 0x180005000 passes and 0x180005001 does not. The first comparison keeps the
      // subtraction from wrapping.
      if (linked < optional.ImageBase || linked - optional.ImageBase > optional.SizeOfImage) {
        if (!entryFails("DIR64 relocation at RVA " + Hex(target) + " holds " + Hex(linked) +
                                     ", not an address in the image linked at " + Hex(optional.ImageBase))) {
          return false;
        }
        continue;
      }
      image.dir64.push_back(static_cast<std::uint32_t>(target));
    }
    at += block->SizeOfBlock;
  }
  if (broken > kNamed && !rules.Fail(kFormat, std::to_string(broken - kNamed) + " more base relocation entries broken alike")) {
    return false;
  }
  // The loop ends once fewer than 8 bytes remain, and no block may reach past the end, so a
  // mismatch means 1 to 7 stray bytes.
  if (at != end) {
    return rules.Fail(kFormat, "base relocation directory ends inside a block header at RVA " +
                                   Hex(relocs.VirtualAddress + (at - *start)));
  }
  // A copy is sorted so that image.dir64 keeps the order of the file. Once sorted, comparing
  // neighbours is enough to find an overlap.
  std::vector<std::uint32_t> sorted = image.dir64;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // A distance of 0 is the same site listed twice, and 0x2000 with 0x2004 shares four bytes.
    // Either way part of an address would be relocated twice.
    if (sorted[i] - sorted[i - 1] < 8) {
      return rules.Fail(kFormat, "DIR64 relocations at RVA " + Hex(sorted[i - 1]) + " and " + Hex(sorted[i]) +
                                     " overlap");
    }
  }
  // Reached, for instance, when the blocks hold nothing but ABSOLUTE padding.
  if (image.dir64.empty()) {
    return rules.Fail(kDriver, "base relocations hold no DIR64 entry");
  }
  return true;
}

// Checks that each RVA listed in the .rflags section points at a pushfq in executable code, and
// collects those that do in image.rflagsReads.
bool CheckRflagsList(Bytes file, Image& image, Rules& rules) {
  const Section* list = nullptr;
  for (const auto& section : image.sections) {
    // The loop does not stop at a match, so if the name occurs twice the last section is used.
    if (section.name == ".rflags") list = &section;
  }
  if (list == nullptr) {
    return rules.Fail(kProject, "no .rflags section listing the instructions that read RFLAGS");
  }
  image.hasRflagsList = true;
  // Whole four-byte entries, all backed by the file, are what allow the loop below to dereference
  // each read without a test.
  if (list->span % 4 != 0 || list->fileBacked != list->span) {
    return rules.Fail(kFormat, "the RFLAGS read list (.rflags) holds " + std::to_string(list->span) +
                                   " bytes, not whole 32-bit RVAs from the file");
  }
  for (std::uint32_t k = 0; k < list->span; k += 4) {
    const std::uint32_t rva = *ReadAt<std::uint32_t>(file, std::uint64_t(list->fileOffset) + k);
    const Section* code = image.SectionAt(rva);
    auto offset = image.FileOffset(rva, 1);
    // The order matters: the byte is fetched only after the offset is known to exist. The opcode
    // is a single byte, so a mapped length of 1 is enough.
    if (code == nullptr || !code->execute || !offset || file[*offset] != kPushfq) {
      if (!rules.Fail(kFormat, "RFLAGS read site RVA " + Hex(rva) + " is not a pushfq in code")) return false;
      continue;
    }
    image.rflagsReads.push_back(rva);
  }
  // Only an empty section ends up here. A list whose sites all failed has already been reported
  // entry by entry.
  if (image.rflagsReads.empty() && list->span == 0) {
    return rules.Fail(kProject, "the .rflags section lists no RFLAGS read");
  }
  return true;
}

// Looks for a CodeView RSDS entry and compares the end of its path with pdbName. Its failures are
// all project rules, so with those switched off it reports nothing but still fills
// image.debugPath.
bool CheckDebugPath(Bytes file, Image& image, Rules& rules, std::string_view pdbName) {
  const DataDirectoryEntry debug = image.Directory(kDirDebug);
  if (debug.VirtualAddress == 0 || debug.Size < sizeof(DebugDirectoryEntry)) {
    return rules.Fail(kProject, "no debug directory");
  }
  auto at = image.FileOffset(debug.VirtualAddress, debug.Size);
  if (!at) {
    return rules.Fail(kProject, "debug directory lies outside the sections' file data");
  }
  bool foundPath = false;
  bool wrongPath = false;
  // The division drops a partial entry at the end of the directory.
  for (std::uint32_t i = 0; i < debug.Size / sizeof(DebugDirectoryEntry); ++i) {
    auto entry = ReadAt<DebugDirectoryEntry>(file, *at + i * sizeof(DebugDirectoryEntry));
    if (!entry) {
      return rules.Fail(kProject, "debug directory extends past the end of the file");
    }
    if (entry->Type != kDebugTypeCodeView) continue;
    auto cv = ReadAt<std::uint32_t>(file, entry->PointerToRawData);
    // An RSDS record has 24 bytes before its path: the signature, a 16-byte GUID and a 4-byte age.
    // A size of 24 or less therefore leaves no path, and the entry is passed over.
    if (!cv || *cv != kCodeViewRsds || entry->SizeOfData <= 24 ||
        std::uint64_t(entry->PointerToRawData) + entry->SizeOfData > file.size()) {
      continue;
    }
    // The RVA must agree with the file offset: firmware reads the path from memory.
    auto viaRva = image.FileOffset(entry->AddressOfRawData, entry->SizeOfData);
    if (!viaRva || *viaRva != entry->PointerToRawData) {
      if (!rules.Fail(kProject, "CodeView entry's AddressOfRawData does not map to its PointerToRawData")) {
        return false;
      }
      continue;
    }
    const char* path = reinterpret_cast<const char*>(file.data() + entry->PointerToRawData + 24);
    // The search for the NUL stops at the end of the record, so an unterminated path cannot run
    // into the bytes behind it.
    std::string text(path, strnlen(path, entry->SizeOfData - 24));
    // With several usable entries the last one's path is kept.
    image.debugPath = text;
    // The name must be a whole path component: for Vantrel.pdb, out/Vantrel.pdb passes and
    // MyVantrel.pdb does not. Equal lengths are tested before the character in front of the name
    // is read, as there is none in that case.
    const bool endsInName =
        text.size() >= pdbName.size() && text.compare(text.size() - pdbName.size(), pdbName.size(), pdbName) == 0 &&
        (text.size() == pdbName.size() || text[text.size() - pdbName.size() - 1] == '/' ||
         text[text.size() - pdbName.size() - 1] == '\\');
    if (endsInName) {
      foundPath = true;
    } else {
      wrongPath = true;
      if (!rules.Fail(kProject, "CodeView debug path \"" + text + "\" does not end in " + std::string(pdbName))) {
        return false;
      }
    }
  }
  // A path with the wrong name has already been reported, so wrongPath prevents a second message
  // saying that there is no entry.
  if (!foundPath && !wrongPath) {
    return rules.Fail(kProject, "no CodeView RSDS debug entry");
  }
  return true;
}

}  // namespace

// The order of the checks is fixed by what they need: headers supply the sizes and the directory
// count, sections supply the RVA lookup, and the rest build on both. When a check returns false
// the result goes back at once, with the image filled only as far as the checks got.
Result Validate(Bytes file, const Options& options) {
  Result result;
  Rules rules(result, options);
  Image& image = result.image;
  std::uint64_t sectionsAt = 0;
  if (!CheckHeaders(file, image, rules, &sectionsAt)) return result;
  if (!CheckSections(file, image, rules, sectionsAt)) return result;
  if (!CheckDirectories(image, rules)) return result;
  if (!CheckRelocations(file, image, rules)) return result;
  if (!CheckRflagsList(file, image, rules)) return result;
  if (!CheckDebugPath(file, image, rules, options.pdbName)) return result;
  // Set only when all the checks have run. Broken driver or project rules do not clear it, so a
  // caller has to look at failures as well.
  result.complete = !rules.formatBroken();
  return result;
}

}  // namespace pecoff
