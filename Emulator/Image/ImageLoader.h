// Loading the real Vantrel.efi into this process and running it against the machine model.
//
// LoadImageFile / LoadImageBytes hold the file to the rules the image checker applies after
// every link (Formats/PeCoff/PeRules.h, less the project's own promises) and refuse it with
// the first broken rule's reason; map the image below 4 GiB (from kDefaultImageBase upwards,
// clear of the ECAM window at 0x80000000-0x8FFFFFFF and of the DXE core's page region), copy
// the sections, zero BSS, apply the DIR64 base relocations, turn each listed RFLAGS read
// (pushfq) into an instruction the trap answers with the machine's interrupt flag, and give
// each section its own page protection. LoadImageFile reads only a regular file of at most
// 64 MiB.
//
// ImageSession keeps a loaded image together with the CPU trap (CpuTrap.h) that lets it run
// in-process: port I/O, cli/sti, rdtsc, int3, the listed RFLAGS reads and loads/stores to
// the ECAM window fault and are emulated against the same vemu::Machine. While a session
// exists, any other fault of the process (inside the image, in a jump out of it, or in host
// code it called) is reported as a crash of the image (address, offset in the image,
// instruction bytes, the last firmware call) and the process exits with
// kImageCrashExitCode instead of dying of the signal. Start() runs the entry under a
// watchdog: an entry that has not returned after kEntryVirtualLimit of virtual time or
// kEntryCpuLimit of processor time is stopped the same way, with a message.
//
//   std::string error;
//   auto image = vemu::LoadImageFile("build/Firmware/Vantrel.efi", &error);
//   if (!image) { core.Log("image: " + error); return EFI_LOAD_ERROR; }
//   session = std::make_unique<vemu::ImageSession>(machine, std::move(image));
//   EFI_STATUS status = session->Start(imageHandle, systemTable);
//
// The session must outlive every call into the image (installed protocols, registered
// interrupt vectors and event notifications point into it): keep it as long as the DXE core
// may still call those, and destroy it before the Machine. One session (one trap) per
// process at a time.
#pragma once

#include <Uefi/Uefi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vemu {

class Machine;
class CpuTrap;

// Where images are placed when the caller names no base: 1 GiB, below the ECAM window.
constexpr std::uint64_t kDefaultImageBase = 0x40000000ULL;
// Exit status of the emulator when the image faults in a way the trap does not emulate, or
// its entry never returns.
constexpr int kImageCrashExitCode = 86;
// How long the image's entry may run: its whole start-up takes about 1 ms of virtual time
// (the TSC calibration is the longest part) and a few milliseconds of processor time (0.3 s
// under AddressSanitizer on a platform without a PM timer, the slowest case).
constexpr std::uint64_t kEntryVirtualLimit = 250'000'000'000ULL;  // 250 ms, in picoseconds
constexpr std::chrono::milliseconds kEntryCpuLimit{1000};

struct ImageSection {
  std::string name;          // up to 8 characters, as in the section table
  std::uint32_t rva = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  bool read = false;
  bool write = false;
  bool execute = false;
};

// A PE32+ image mapped into this process. Unmaps on destruction.
class LoadedImage {
 public:
  using EntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  std::uint64_t base() const { return base_; }
  std::uint64_t size() const { return size_; }          // SizeOfImage, page-rounded
  std::uint64_t linkedBase() const { return linkedBase_; }  // OptionalHeader.ImageBase
  std::uint32_t entryRva() const { return entryRva_; }
  EntryPoint entry() const;
  const std::vector<ImageSection>& sections() const { return sections_; }
  std::size_t relocationsApplied() const { return relocationsApplied_; }
  // RVAs of the RFLAGS reads the loader turned over to the trap (empty when asked not to).
  const std::vector<std::uint32_t>& rflagsReads() const { return rflagsReads_; }
  bool Contains(std::uint64_t address) const { return address >= base_ && address - base_ < size_; }
  // The section holding `rva`, or nullptr.
  const ImageSection* SectionAt(std::uint32_t rva) const;

 private:
  friend struct ImageLoaderAccess;
  LoadedImage() = default;
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t linkedBase_ = 0;
  std::uint32_t entryRva_ = 0;
  std::size_t relocationsApplied_ = 0;
  std::vector<std::uint32_t> rflagsReads_;
  std::vector<ImageSection> sections_;
};

struct LoadOptions {
  // 0: the first free page-aligned address from kDefaultImageBase upwards (below 4 GiB,
  // skipping the ECAM window). Otherwise exactly this base (page-aligned, below 4 GiB).
  std::uint64_t base = 0;
  // Let the trap answer the image's RFLAGS reads with the machine's interrupt flag. Off only
  // to show what the image would see without it: the host's flag, which is always set.
  bool trapRflagsReads = true;
};

// nullptr and *error set to the reason when the image is refused or cannot be mapped.
std::unique_ptr<LoadedImage> LoadImageBytes(std::span<const std::uint8_t> file, std::string* error,
                                            const LoadOptions& options = {});
std::unique_ptr<LoadedImage> LoadImageFile(const std::string& path, std::string* error,
                                           const LoadOptions& options = {});

// A loaded image armed to run against `machine`: owns the image and the CPU trap.
class ImageSession {
 public:
  ImageSession(Machine& machine, std::unique_ptr<LoadedImage> image);
  ~ImageSession();
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;

  const LoadedImage& image() const { return *image_; }
  CpuTrap& trap() { return *trap_; }
  // Calls the image's entry point (EFIAPI) under the watchdog and returns its status.
  EFI_STATUS Start(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
  // The watchdog's limits for Start (a test shortens them).
  void SetEntryLimits(std::uint64_t virtualLimit, std::chrono::milliseconds cpuLimit);

 private:
  std::unique_ptr<LoadedImage> image_;
  std::unique_ptr<CpuTrap> trap_;
  std::uint64_t entryVirtualLimit_ = kEntryVirtualLimit;
  std::chrono::milliseconds entryCpuLimit_ = kEntryCpuLimit;
};

}  // namespace vemu
