// The firmware image's properties, checked on the file as it leaves the linker: what real
// firmware relies on to load and run a boot-service driver, and what this project promises
// about it (no imports, no C runtime, no static constructors, NX-clean, a debug path).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemu::imagecheck {

struct Report {
  std::vector<std::string> failures;  // one line per missing property; empty = passes
  std::vector<std::string> facts;     // what was found (size, sections, debug path)
  bool ok() const { return failures.empty(); }
};

// Every rule of Formats/PeCoff/PeRules.h, the loader's and the project's: a PE32+ x86-64
// EFI boot-service driver (subsystem 11, NX-compatible, dynamic base, DIR64 relocations that
// each hold an address of the image, no import/export/TLS directory, no section both
// writable and executable), with a CodeView RSDS entry whose path ends in `pdbName`, no
// static-constructor or TLS section and a list of its RFLAGS reads.
Report CheckImage(std::span<const std::uint8_t> file, std::string_view pdbName = "Vantrel.pdb");

// A COFF object of the image: no static constructors or initialisers (.CRT$XC*, .CRT$XI*,
// .ctors, .init_array) and no thread-local data (.tls).
Report CheckObject(std::span<const std::uint8_t> file, std::string_view name);

}  // namespace vemu::imagecheck
