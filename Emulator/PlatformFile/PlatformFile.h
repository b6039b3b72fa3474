// Platforms as files: a Profile written as TOML ("vantrel-platform" version 1; every key is
// described in Platforms/README.md) and read back. A file names only what differs from the
// built-in default platform; PlatformText() writes every key, so its output read back gives
// the same Profile and, written again, the same text.
//
//   PlatformRead read = ReadPlatformFile("board.toml");
//   if (!read.error.empty()) { std::cerr << read.error << "\n"; ... }   // "board.toml:12: key: why"
//   Emulator emu(read.platform->profile);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "PlatformFile/InputFile.h"
#include "Protocols/Profile.h"

namespace vemu {

inline constexpr const char* kPlatformFormat = "vantrel-platform";
inline constexpr std::int64_t kPlatformVersion = 1;
// Larger files are refused before they are read: a platform file is a few kilobytes.
inline constexpr std::uint64_t kMaxPlatformFileBytes = kMaxInputFileBytes;

struct PlatformFile {
  Profile profile;
  std::string description;
};

struct PlatformRead {
  std::optional<PlatformFile> platform;
  std::string error;  // one line naming the file, the line and the key; empty on success
};

// `file` names the text in messages; a file without a `name` key gives the platform
// `defaultName`.
PlatformRead ParsePlatformText(std::string_view text, const std::string& file, const std::string& defaultName);

// Reads a regular file of at most kMaxPlatformFileBytes (ReadInputFile: a directory, FIFO,
// device or huge file is refused without reading it); the platform's default name is the
// file's stem.
PlatformRead ReadPlatformFile(const std::string& path);

// The whole platform, every key written.
std::string PlatformText(const Profile& profile, const std::string& description);

// Test hook: deliberately wrong readers, to show that the tests catch them. The default
// (both fields empty) is the real reader.
struct PlatformReaderMutant {
  std::string forgetsKey;           // this key ("chipset.irq0-vector") is accepted, its value dropped
  bool acceptsUnknownKeys = false;  // keys nobody reads are not refused
};
void SetPlatformReaderMutantForTest(PlatformReaderMutant mutant);

// A region name from a file, kept for the life of the process (MemoryRegion holds a
// static label).
const char* KeptRegionName(const std::string& name);

}  // namespace vemu
