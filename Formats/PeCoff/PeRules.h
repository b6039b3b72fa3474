// The rules a PE32+ image of this project is held to, in one place for the two tools that
// read images: the image checker (Firmware/ImageCheck, run after every link) and the
// emulator's loader (Emulator/Image). Both refuse an image for the same reason, in the same
// words.
//
// Rules come in three groups, checked in this order:
//   kFormat   a well-formed PE32+ image that can be mapped and relocated exactly: headers,
//             sections, base relocations (DIR64 only, ABSOLUTE only as a block's padding,
//             every site in a section's file data, no two sites overlapping, every site
//             holding an address of the image as linked), ImageBase non-zero and 64 KiB
//             aligned, at most 16 data directories, the RFLAGS read list when there is one
//   kDriver   what firmware relies on to load and run a boot-service driver: x86-64,
//             subsystem 11, NX-compatible, dynamic base, relocations kept, no import,
//             delay-import, import-address, export or TLS directory, no section both
//             writable and executable
//   kProject  what this project promises beyond that: a CodeView RSDS entry whose path ends
//             in the PDB's name, no static-constructor or TLS section, and a list of every
//             instruction that reads RFLAGS (section .rflags, one 32-bit RVA per pushfq), so
//             that a host that cannot show the image the real interrupt flag traps exactly
//             those instructions
// The loader applies kFormat and kDriver and refuses with the first broken rule's reason;
// the checker applies all three and names every broken rule.
//
//   pecoff::Result result = pecoff::Validate(bytes, {.project = false, .firstOnly = true});
//   if (!result.ok()) refuse(result.failures.front().reason);
//   for (std::uint32_t rva : result.image.dir64) ... // add the load delta at each site
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PeCoff/PeFormat.h"

namespace pecoff {

enum class RuleGroup { kFormat, kDriver, kProject };

struct Failure {
  RuleGroup group;
  std::string reason;  // one line, no trailing newline
};

// A section as the rules read it.
struct Section {
  SectionHeader header{};
  std::string name;              // up to 8 characters
  std::uint32_t rva = 0;
  std::uint32_t span = 0;        // bytes in memory: VirtualSize, or SizeOfRawData when that is 0
  std::uint32_t fileBacked = 0;  // bytes that come from the file: min(SizeOfRawData, span)
  std::uint32_t fileOffset = 0;  // PointerToRawData
  bool read = false;
  bool write = false;
  bool execute = false;
};

// What the rules found; valid as far as `Result::complete` says.
struct Image {
  FileHeader file{};
  OptionalHeader64 optional{};
  std::uint32_t directoryCount = 0;  // directories read: at most 16 and what the header holds
  std::vector<Section> sections;
  std::vector<std::uint32_t> dir64;        // RVA of every DIR64 relocation, in file order
  std::vector<std::uint32_t> rflagsReads;  // RVA of every listed RFLAGS read (a pushfq)
  bool hasRflagsList = false;              // a .rflags section is present
  std::string debugPath;                   // of the CodeView RSDS entry, when there is one

  DataDirectoryEntry Directory(unsigned index) const;
  // The file offset of [rva, rva + length) when one section's file data holds all of it.
  std::optional<std::uint64_t> FileOffset(std::uint32_t rva, std::uint32_t length) const;
  // The section whose memory span holds `rva`, or nullptr.
  const Section* SectionAt(std::uint32_t rva) const;
};

struct Options {
  bool project = true;                      // apply the kProject rules too
  bool firstOnly = false;                   // stop at the first broken rule (the loader)
  std::string_view pdbName = "Vantrel.pdb";  // what the CodeView path must end in
};

struct Result {
  Image image;
  // Every kFormat rule held: the image can be mapped and relocated from `image` alone.
  bool complete = false;
  std::vector<Failure> failures;
  bool ok() const { return failures.empty(); }
};

Result Validate(std::span<const std::uint8_t> file, const Options& options = {});

// "0x1A2B"
std::string Hex(std::uint64_t value);
// The section name as written in the header (up to 8 characters, NUL-padded).
std::string SectionName(const SectionHeader& section);

}  // namespace pecoff
