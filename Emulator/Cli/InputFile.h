// Reading a file the user names on the command line (a register program, a platform file):
// only a regular file of bounded size is read. A directory, FIFO, socket or device is
// refused before any byte is read, so a FIFO with no writer or /dev/zero cannot hang or
// flood the emulator.
#pragma once

#include <cstddef>
#include <string>

namespace vemu::cli {

struct InputFile {
  std::string text;
  std::string error;  // empty when `text` holds the whole file
};

// The file at `path`, at most `maxBytes` long; the error names the path and the reason.
InputFile ReadInputFile(const std::string& path, std::size_t maxBytes);

}  // namespace vemu::cli
