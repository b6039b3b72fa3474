// PE32+ loader for the real image: checks (Formats/PeCoff's rules), maps below 4 GiB,
// relocates, protects.
#include "Image/ImageLoader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Image/CpuTrap.h"
#include "PeCoff/PeRules.h"

namespace vemu {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
constexpr std::uint64_t kEcamWindowStart = 0x80000000ULL;
constexpr std::uint64_t kEcamWindowEnd = 0x90000000ULL;
// The largest file taken as an image: SizeOfImage is bounded at 64 MiB, and what lies in a
// file beyond its sections (debug data, a certificate) is never that large for a driver.
constexpr std::uint64_t kMaxImageFile = 64ULL << 20;
constexpr std::uint8_t kHlt = 0xF4;

using pecoff::Hex;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

bool Refuse(std::string* error, std::string text) {
  if (error) {
    *error = std::move(text);
  }
  return false;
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

}  // namespace

struct ImageLoaderAccess {
  static std::unique_ptr<LoadedImage> Make() { return std::unique_ptr<LoadedImage>(new LoadedImage()); }
  static void Set(LoadedImage& image, std::uint64_t base, std::uint64_t size, const pecoff::Image& layout) {
    image.base_ = base;
    image.size_ = size;
    image.linkedBase_ = layout.optional.ImageBase;
    image.entryRva_ = layout.optional.AddressOfEntryPoint;
    for (const auto& section : layout.sections) {
      ImageSection out;
      out.name = section.name;
      out.rva = section.rva;
      out.virtualSize = section.header.VirtualSize;
      out.rawSize = section.header.SizeOfRawData;
      out.read = section.read;
      out.write = section.write;
      out.execute = section.execute;
      image.sections_.push_back(out);
    }
  }
  static void SetRelocations(LoadedImage& image, std::size_t relocs) { image.relocationsApplied_ = relocs; }
  static void SetRflagsReads(LoadedImage& image, std::vector<std::uint32_t> sites) {
    image.rflagsReads_ = std::move(sites);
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
    std::uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    if (rva >= section.rva && rva - section.rva < span) {
      return &section;
    }
  }
  return nullptr;
}

std::unique_ptr<LoadedImage> LoadImageBytes(std::span<const std::uint8_t> file, std::string* error,
                                            const LoadOptions& options) {
  // The rules the image checker applies after every link, less the project's own promises
  // (debug path, static-constructor sections): whatever breaks one cannot be run exactly.
  pecoff::Options rules;
  rules.project = false;
  rules.firstOnly = true;
  const pecoff::Result checked = pecoff::Validate(file, rules);
  if (!checked.ok() || !checked.complete) {
    Refuse(error, checked.failures.empty() ? std::string("image refused") : checked.failures.front().reason);
    return nullptr;
  }
  const pecoff::Image& layout = checked.image;
  std::uint64_t size = RoundUp(layout.optional.SizeOfImage, kPage);
  void* mapping = MapAt(options.base, size, error);
  if (!mapping) {
    return nullptr;
  }
  auto image = ImageLoaderAccess::Make();
  auto* bytes = static_cast<std::uint8_t*>(mapping);
  std::uint64_t base = reinterpret_cast<std::uint64_t>(mapping);
  ImageLoaderAccess::Set(*image, base, size, layout);  // unmapped by ~LoadedImage on refusal

  std::memcpy(bytes, file.data(), layout.optional.SizeOfHeaders);
  for (const auto& section : layout.sections) {
    // Raw data beyond the span is file padding; the rest of the section stays zero (BSS).
    if (section.fileBacked != 0) {
      std::memcpy(bytes + section.rva, file.data() + section.fileOffset, section.fileBacked);
    }
  }
  // Every site was checked to hold an address of the image as linked.
  const std::uint64_t delta = base - layout.optional.ImageBase;
  for (std::uint32_t rva : layout.dir64) {
    std::uint64_t word;
    std::memcpy(&word, bytes + rva, 8);
    word += delta;
    std::memcpy(bytes + rva, &word, 8);
  }
  ImageLoaderAccess::SetRelocations(*image, layout.dir64.size());
  // Each pushfq the image lists becomes hlt, which faults in user mode: the trap answers it
  // with the machine's interrupt flag instead of the host's, which is always set.
  if (options.trapRflagsReads) {
    for (std::uint32_t rva : layout.rflagsReads) {
      bytes[rva] = kHlt;
    }
    ImageLoaderAccess::SetRflagsReads(*image, layout.rflagsReads);
  }

  // Headers read-only, each section as it asks, nothing writable and executable.
  if (mprotect(bytes, RoundUp(layout.optional.SizeOfHeaders, kPage), PROT_READ) != 0) {
    Refuse(error, std::string("mprotect of the headers failed: ") + std::strerror(errno));
    return nullptr;
  }
  for (const auto& section : layout.sections) {
    std::uint64_t span = RoundUp(std::max<std::uint64_t>(section.span, 1), kPage);
    span = std::min(span, size - section.rva);
    int protection = 0;
    if (section.read) protection |= PROT_READ;
    if (section.write) protection |= PROT_READ | PROT_WRITE;
    if (section.execute) protection |= PROT_READ | PROT_EXEC;
    if (mprotect(bytes + section.rva, span, protection) != 0) {
      Refuse(error, "mprotect of section " + section.name + " failed: " + std::strerror(errno));
      return nullptr;
    }
  }
  return image;
}

std::unique_ptr<LoadedImage> LoadImageFile(const std::string& path, std::string* error, const LoadOptions& options) {
  // Only a regular file of a plausible size is read: a directory, a device such as
  // /dev/zero or a huge file is refused before a byte of it is taken; O_NONBLOCK keeps a
  // FIFO with no writer from holding the open for ever (a regular file ignores it).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Refuse(error, path + ": cannot open: " + std::strerror(errno));
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    Refuse(error, path + ": cannot stat: " + std::strerror(errno));
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    Refuse(error, path + (S_ISDIR(info.st_mode) ? ": is a directory, not an image file" : ": is not a regular file"));
    close(fd);
    return nullptr;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImageFile) {
    Refuse(error, path + ": " + std::to_string(info.st_size) + " bytes, larger than any image (64 MiB at most)");
    close(fd);
    return nullptr;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Refuse(error, path + ": cannot read: " + std::strerror(errno));
      close(fd);
      return nullptr;
    }
    if (n == 0) break;  // shrank while being read: what was there is the image
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(done);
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
  for (std::uint32_t rva : image_->rflagsReads()) trap_->AddRflagsRead(image_->base() + rva);
  // From here on, whatever goes wrong in this process goes wrong while the image is loaded
  // and may have been called: it is reported as the image's crash, never a bare signal.
  trap_->ClaimAllFaults(true);
}

ImageSession::~ImageSession() = default;

EFI_STATUS ImageSession::Start(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  trap_->ArmWatchdog(entryVirtualLimit_, entryCpuLimit_, "the image's entry");
  const EFI_STATUS status = image_->entry()(imageHandle, systemTable);
  trap_->DisarmWatchdog();
  return status;
}

void ImageSession::SetEntryLimits(std::uint64_t virtualLimit, std::chrono::milliseconds cpuLimit) {
  entryVirtualLimit_ = virtualLimit;
  entryCpuLimit_ = cpuLimit;
}

}  // namespace vemu
