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

// A PE32+ x86-64 EFI boot-service driver: machine 0x8664, subsystem 11, DIR64 base
// relocations, no import/delay-import/TLS directory, no static-constructor or TLS section,
// no section both writable and executable, NX-compatible and dynamic-base, a CodeView
// RSDS debug entry whose path ends in `pdbName`.
Report CheckImage(std::span<const std::uint8_t> file, std::string_view pdbName = "Vantrel.pdb");

// A COFF object of the image: no static constructors or initialisers (.CRT$XC*, .CRT$XI*,
// .ctors, .init_array) and no thread-local data (.tls).
Report CheckObject(std::span<const std::uint8_t> file, std::string_view name);

}  // namespace vemu::imagecheck
