// Reading a file the user names on the command line (a platform file, a register program):
// only a regular file of bounded size is read. A directory, FIFO, socket or device is
// refused before any byte is read, so a FIFO with no writer or /dev/zero cannot hang or
// flood the emulator. No exceptions: vantrel-emu itself calls it.
//
//   InputFile file = ReadInputFile("board.toml", "platform file");
//   if (!file.error.empty()) ...  // "cannot read platform file 'board.toml': a directory, not a regular file"
#pragma once

#include <cstddef>
#include <string>

namespace vemu {

// Far above any hand-written input file, small enough to read at once.
inline constexpr std::size_t kMaxInputFileBytes = 1 << 20;

struct InputFile {
  std::string text;
  std::string error;  // empty when `text` holds the whole file
};

// The file at `path`, at most kMaxInputFileBytes long. `what` names the kind of file in the
// error ("platform file"), which also names the path and the reason.
InputFile ReadInputFile(const std::string& path, const char* what);

}  // namespace vemu
