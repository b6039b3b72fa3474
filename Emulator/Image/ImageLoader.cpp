// PE32+ loader for the real image: checks, maps below 4 GiB, relocates, protects.
#include "Image/ImageLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Image/CpuTrap.h"
#include "Image/PeFormat.h"

namespace vemu {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
constexpr std::uint64_t kEcamWindowStart = 0x80000000ULL;
constexpr std::uint64_t kEcamWindowEnd = 0x90000000ULL;
constexpr std::uint32_t kMaxImageSize = 64u << 20;  // far beyond any driver; bounds a bad header
constexpr unsigned kMaxSections = 96;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string SectionName(const pe::SectionHeader& section) {
  std::string name(section.Name, sizeof section.Name);
  auto end = name.find('\0');
  return end == std::string::npos ? name : name.substr(0, end);
}

// The checked shape of an image, before anything is mapped.
struct Layout {
  pe::FileHeader file{};
  pe::OptionalHeader64 optional{};
  std::uint32_t directoryCount = 0;
  std::vector<pe::SectionHeader> sections;
  pe::DataDirectoryEntry Directory(unsigned index) const {
    return index < directoryCount ? optional.DataDirectory[index] : pe::DataDirectoryEntry{0, 0};
  }
};

bool Refuse(std::string* error, std::string text) {
  if (error) {
    *error = std::move(text);
  }
  return false;
}

bool Parse(std::span<const std::uint8_t> file, Layout* layout, std::string* error) {
  auto dos = pe::ReadAt<pe::DosHeader>(file, 0);
  if (!dos) {
    return Refuse(error, "file too small for a DOS header (" + std::to_string(file.size()) + " bytes)");
  }
  if (dos->e_magic != pe::kDosSignature) {
    return Refuse(error, "no DOS header: signature " + Hex(dos->e_magic) + ", expected 0x5A4D (MZ)");
  }
  auto signature = pe::ReadAt<std::uint32_t>(file, dos->e_lfanew);
  if (!signature) {
    return Refuse(error, "e_lfanew " + Hex(dos->e_lfanew) + " points outside the file");
  }
  if (*signature != pe::kPeSignature) {
    return Refuse(error, "no PE signature at e_lfanew " + Hex(dos->e_lfanew));
  }
  std::uint64_t fileHeaderAt = std::uint64_t(dos->e_lfanew) + 4;
  auto header = pe::ReadAt<pe::FileHeader>(file, fileHeaderAt);
  if (!header) {
    return Refuse(error, "file header truncated");
  }
  layout->file = *header;
  if (header->Machine != pe::kMachineAmd64) {
    return Refuse(error, "machine " + Hex(header->Machine) + " is not x86-64 (0x8664)");
  }
  if ((header->Characteristics & pe::kFileExecutableImage) == 0) {
    return Refuse(error, "not an executable image (IMAGE_FILE_EXECUTABLE_IMAGE clear)");
  }
  constexpr std::size_t kMinOptional = offsetof(pe::OptionalHeader64, DataDirectory);
  if (header->SizeOfOptionalHeader < kMinOptional) {
    return Refuse(error, "optional header of " + std::to_string(header->SizeOfOptionalHeader) +
                             " bytes is too small for PE32+");
  }
  std::uint64_t optionalAt = fileHeaderAt + sizeof(pe::FileHeader);
  if (optionalAt + header->SizeOfOptionalHeader > file.size()) {
    return Refuse(error, "optional header truncated");
  }
  std::size_t optionalBytes = std::min<std::size_t>(header->SizeOfOptionalHeader, sizeof(pe::OptionalHeader64));
  std::memcpy(&layout->optional, file.data() + optionalAt, optionalBytes);
  auto& optional = layout->optional;
  if (optional.Magic == pe::kMagicPe32) {
    return Refuse(error, "PE32 image (magic 0x10B); only PE32+ is loaded");
  }
  if (optional.Magic != pe::kMagicPe32Plus) {
    return Refuse(error, "optional header magic " + Hex(optional.Magic) + " is not PE32+ (0x20B)");
  }
  layout->directoryCount = std::min<std::uint32_t>(
      {optional.NumberOfRvaAndSizes, 16u, static_cast<std::uint32_t>((optionalBytes - kMinOptional) / 8)});
  if (optional.Subsystem < pe::kSubsystemEfiApplication || optional.Subsystem > pe::kSubsystemEfiRuntimeDriver) {
    return Refuse(error, "subsystem " + std::to_string(optional.Subsystem) + " is not an EFI subsystem (10-12)");
  }
  if (optional.SectionAlignment < kPage || (optional.SectionAlignment & (optional.SectionAlignment - 1)) != 0) {
    return Refuse(error, "section alignment " + Hex(optional.SectionAlignment) +
                             " is not a power of two of at least a page; sections cannot be protected apart");
  }
  if (optional.FileAlignment == 0 || (optional.FileAlignment & (optional.FileAlignment - 1)) != 0) {
    return Refuse(error, "file alignment " + Hex(optional.FileAlignment) + " is not a power of two");
  }
  if (optional.SizeOfImage == 0 || optional.SizeOfImage > kMaxImageSize) {
    return Refuse(error, "size of image " + Hex(optional.SizeOfImage) + " is 0 or larger than 64 MiB");
  }
  if (optional.SizeOfHeaders == 0 || optional.SizeOfHeaders > file.size() ||
      optional.SizeOfHeaders > optional.SizeOfImage) {
    return Refuse(error, "size of headers " + Hex(optional.SizeOfHeaders) + " exceeds the file or the image");
  }

  if (header->NumberOfSections == 0 || header->NumberOfSections > kMaxSections) {
    return Refuse(error, std::to_string(header->NumberOfSections) + " sections (1 to 96 expected)");
  }
  std::uint64_t sectionsAt = optionalAt + header->SizeOfOptionalHeader;
  std::uint64_t previousEnd = 0;
  for (unsigned i = 0; i < header->NumberOfSections; ++i) {
    auto section = pe::ReadAt<pe::SectionHeader>(file, sectionsAt + i * sizeof(pe::SectionHeader));
    if (!section) {
      return Refuse(error, "section table truncated at section " + std::to_string(i));
    }
    std::string name = SectionName(*section);
    if (section->VirtualAddress % optional.SectionAlignment != 0) {
      return Refuse(error, "section " + name + " at RVA " + Hex(section->VirtualAddress) +
                               " is not aligned to the section alignment");
    }
    if (section->VirtualAddress < previousEnd || section->VirtualAddress < optional.SizeOfHeaders) {
      return Refuse(error, "section " + name + " overlaps the headers or the section before it");
    }
    if (std::uint64_t(section->VirtualAddress) + section->VirtualSize > optional.SizeOfImage) {
      return Refuse(error, "section " + name + " extends past the size of image");
    }
    if (section->SizeOfRawData != 0 &&
        std::uint64_t(section->PointerToRawData) + section->SizeOfRawData > file.size()) {
      return Refuse(error, "section " + name + " raw data lies outside the file");
    }
    bool write = section->Characteristics & pe::kSectionWrite;
    bool execute = section->Characteristics & pe::kSectionExecute;
    if (write && execute) {
      return Refuse(error, "section " + name + " is both writable and executable");
    }
    previousEnd = RoundUp(section->VirtualAddress + std::max<std::uint64_t>(section->VirtualSize, 1),
                          optional.SectionAlignment);
    layout->sections.push_back(*section);
  }

  auto imports = layout->Directory(pe::kDirImport);
  if (imports.VirtualAddress != 0 || imports.Size != 0) {
    return Refuse(error, "import directory present: a boot-service driver imports nothing");
  }
  if (layout->Directory(pe::kDirDelayImport).Size != 0) {
    return Refuse(error, "delay-import directory present: a boot-service driver imports nothing");
  }
  for (unsigned index : {unsigned(pe::kDirBaseReloc), unsigned(pe::kDirDebug)}) {
    auto entry = layout->Directory(index);
    if (entry.Size != 0 && std::uint64_t(entry.VirtualAddress) + entry.Size > optional.SizeOfImage) {
      return Refuse(error, "data directory " + std::to_string(index) + " extends past the size of image");
    }
  }

  bool entryInCode = false;
  for (auto& section : layout->sections) {
    std::uint64_t size = std::max(section.VirtualSize, section.SizeOfRawData);
    if ((section.Characteristics & pe::kSectionExecute) && optional.AddressOfEntryPoint >= section.VirtualAddress &&
        optional.AddressOfEntryPoint < section.VirtualAddress + size) {
      entryInCode = true;
    }
  }
  if (!entryInCode) {
    return Refuse(error, "entry point RVA " + Hex(optional.AddressOfEntryPoint) + " is not in an executable section");
  }
  return true;
}

// Reserves `size` bytes at `base`, or at the first free address from kDefaultImageBase up.
void* MapAt(std::uint64_t base, std::uint64_t size, std::string* error) {
  auto tryAt = [&](std::uint64_t at) -> void* {
    if (at + size > kFourGiB || (at < kEcamWindowEnd && at + size > kEcamWindowStart)) {
      errno = EINVAL;
      return nullptr;
    }
    void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
      return nullptr;
    }
    if (reinterpret_cast<std::uint64_t>(p) != at) {  // kernels without NOREPLACE treat it as a hint
      munmap(p, size);
      errno = EEXIST;
      return nullptr;
    }
    return p;
  };
  if (base != 0) {
    if (base % kPage != 0) {
      Refuse(error, "load base " + Hex(base) + " is not page-aligned");
      return nullptr;
    }
    void* p = tryAt(base);
    if (!p) {
      Refuse(error, "cannot map " + Hex(size) + " bytes at " + Hex(base) + ": " + std::strerror(errno));
    }
    return p;
  }
  constexpr std::uint64_t kStep = 1 << 20;
  for (std::uint64_t at = kDefaultImageBase; at + size <= kFourGiB; at += kStep) {
    if (at < kEcamWindowEnd && at + size > kEcamWindowStart) {
      at = kEcamWindowEnd - kStep;
      continue;
    }
    if (void* p = tryAt(at)) {
      return p;
    }
  }
  Refuse(error, "no free address below 4 GiB for " + Hex(size) + " bytes");
  return nullptr;
}

bool Relocate(std::uint8_t* image, const Layout& layout, std::uint64_t delta, std::size_t* applied,
              std::string* error) {
  auto relocs = layout.Directory(pe::kDirBaseReloc);
  std::uint64_t size = layout.optional.SizeOfImage;
  if (relocs.Size == 0) {
    if (delta != 0 && (layout.file.Characteristics & pe::kFileRelocsStripped)) {
      return Refuse(error, "relocations stripped but the image cannot be placed at its linked base");
    }
    if (delta != 0) {
      return Refuse(error, "no base relocations but the image is not at its linked base");
    }
    return true;
  }
  std::uint64_t at = relocs.VirtualAddress;
  std::uint64_t end = at + relocs.Size;
  while (at + sizeof(pe::BaseRelocationBlock) <= end) {
    pe::BaseRelocationBlock block;
    std::memcpy(&block, image + at, sizeof block);
    if (block.SizeOfBlock < sizeof block || (block.SizeOfBlock & 1) != 0 || at + block.SizeOfBlock > end) {
      return Refuse(error, "malformed base relocation block at RVA " + Hex(at));
    }
    for (std::uint64_t entry = at + sizeof block; entry + 2 <= at + block.SizeOfBlock; entry += 2) {
      std::uint16_t value;
      std::memcpy(&value, image + entry, 2);
      unsigned type = value >> 12;
      std::uint64_t target = std::uint64_t(block.VirtualAddress) + (value & 0xFFF);
      switch (type) {
        case pe::kRelAbsolute:
          break;
        case pe::kRelDir64: {
          if (target + 8 > size) {
            return Refuse(error, "DIR64 relocation at RVA " + Hex(target) + " outside the image");
          }
          std::uint64_t word;
          std::memcpy(&word, image + target, 8);
          word += delta;
          std::memcpy(image + target, &word, 8);
          ++*applied;
          break;
        }
        case pe::kRelHighLow: {
          if (target + 4 > size) {
            return Refuse(error, "HIGHLOW relocation at RVA " + Hex(target) + " outside the image");
          }
          std::uint32_t word;
          std::memcpy(&word, image + target, 4);
          word += static_cast<std::uint32_t>(delta);
          std::memcpy(image + target, &word, 4);
          ++*applied;
          break;
        }
        default:
          return Refuse(error, "base relocation type " + std::to_string(type) + " at RVA " + Hex(target) +
                                   " is not supported on x86-64");
      }
    }
    at += block.SizeOfBlock;
  }
  return true;
}

}  // namespace

struct ImageLoaderAccess {
  static void SetRelocations(LoadedImage& image, std::size_t relocs) { image.relocationsApplied_ = relocs; }
  static std::unique_ptr<LoadedImage> Make() { return std::unique_ptr<LoadedImage>(new LoadedImage()); }
  static void Set(LoadedImage& image, std::uint64_t base, std::uint64_t size, const Layout& layout, std::size_t relocs) {
    image.base_ = base;
    image.size_ = size;
    image.linkedBase_ = layout.optional.ImageBase;
    image.entryRva_ = layout.optional.AddressOfEntryPoint;
    image.relocationsApplied_ = relocs;
    for (auto& section : layout.sections) {
      ImageSection out;
      out.name = SectionName(section);
      out.rva = section.VirtualAddress;
      out.virtualSize = section.VirtualSize;
      out.rawSize = section.SizeOfRawData;
      out.read = section.Characteristics & pe::kSectionRead;
      out.write = section.Characteristics & pe::kSectionWrite;
      out.execute = section.Characteristics & pe::kSectionExecute;
      image.sections_.push_back(out);
    }
  }
};

LoadedImage::~LoadedImage() {
  if (base_ != 0) {
    munmap(reinterpret_cast<void*>(base_), size_);
  }
}

LoadedImage::EntryPoint LoadedImage::entry() const {
  return reinterpret_cast<EntryPoint>(base_ + entryRva_);
}

const ImageSection* LoadedImage::SectionAt(std::uint32_t rva) const {
  for (auto& section : sections_) {
    std::uint32_t span = std::max(section.virtualSize, section.rawSize);
    if (rva >= section.rva && rva - section.rva < span) {
      return &section;
    }
  }
  return nullptr;
}

std::unique_ptr<LoadedImage> LoadImageBytes(std::span<const std::uint8_t> file, std::string* error,
                                            const LoadOptions& options) {
  Layout layout;
  if (!Parse(file, &layout, error)) {
    return nullptr;
  }
  std::uint64_t size = RoundUp(layout.optional.SizeOfImage, kPage);
  void* mapping = MapAt(options.base, size, error);
  if (!mapping) {
    return nullptr;
  }
  auto image = ImageLoaderAccess::Make();
  auto* bytes = static_cast<std::uint8_t*>(mapping);
  std::uint64_t base = reinterpret_cast<std::uint64_t>(mapping);
  ImageLoaderAccess::Set(*image, base, size, layout, 0);  // unmapped by ~LoadedImage on refusal

  std::memcpy(bytes, file.data(), layout.optional.SizeOfHeaders);
  for (auto& section : layout.sections) {
    // Raw data beyond the virtual size is file padding; the rest of the section stays zero (BSS).
    std::uint64_t copy = std::min(section.SizeOfRawData, section.VirtualSize == 0 ? section.SizeOfRawData
                                                                                    : section.VirtualSize);
    copy = std::min<std::uint64_t>(copy, layout.optional.SizeOfImage - section.VirtualAddress);
    if (copy != 0) {
      std::memcpy(bytes + section.VirtualAddress, file.data() + section.PointerToRawData, copy);
    }
  }
  std::size_t applied = 0;
  if (!Relocate(bytes, layout, base - layout.optional.ImageBase, &applied, error)) {
    return nullptr;
  }
  ImageLoaderAccess::SetRelocations(*image, applied);

  // Headers read-only, each section as it asks, nothing writable and executable.
  if (mprotect(bytes, RoundUp(layout.optional.SizeOfHeaders, kPage), PROT_READ) != 0) {
    Refuse(error, std::string("mprotect of the headers failed: ") + std::strerror(errno));
    return nullptr;
  }
  for (auto& section : layout.sections) {
    std::uint64_t span = RoundUp(std::max<std::uint64_t>(section.VirtualSize, 1), kPage);
    span = std::min(span, size - section.VirtualAddress);
    int protection = 0;
    if (section.Characteristics & pe::kSectionRead) protection |= PROT_READ;
    if (section.Characteristics & pe::kSectionWrite) protection |= PROT_READ | PROT_WRITE;
    if (section.Characteristics & pe::kSectionExecute) protection |= PROT_READ | PROT_EXEC;
    if (mprotect(bytes + section.VirtualAddress, span, protection) != 0) {
      Refuse(error, "mprotect of section " + SectionName(section) + " failed: " + std::strerror(errno));
      return nullptr;
    }
  }
  return image;
}

std::unique_ptr<LoadedImage> LoadImageFile(const std::string& path, std::string* error, const LoadOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Refuse(error, path + ": cannot open: " + std::strerror(errno));
    return nullptr;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string reason;
  auto image = LoadImageBytes(bytes, &reason, options);
  if (!image) {
    Refuse(error, path + ": " + reason);
  }
  return image;
}

ImageSession::ImageSession(Machine& machine, std::unique_ptr<LoadedImage> image)
    : image_(std::move(image)), trap_(std::make_unique<CpuTrap>(machine)) {
  trap_->AddGuestRegion(image_->base(), image_->size(), "Vantrel.efi");
}

ImageSession::~ImageSession() = default;

EFI_STATUS ImageSession::Start(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  return image_->entry()(imageHandle, systemTable);
}

}  // namespace vemu
