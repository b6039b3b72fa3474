/*
 * Turns a linked firmware image or a single COFF object into a Report of text lines. CheckImage
 * leaves the parsing and the rules to pecoff::Validate, copies each failure's reason, then
 * describes the image that came back. CheckObject walks the object's section table itself and
 * looks only at the machine type and the section names. Neither keeps state between calls, and a
 * broken file shows up as entries in Report::failures.
 */
#include "PeImageCheck.h"

#include <cstdlib>
#include <cstring>

#include "PeCoff/PeRules.h"

namespace vemu::imagecheck {
namespace {

using Bytes = std::span<const std::uint8_t>;
using pecoff::Hex;

// rfind with start position 0 can match only at index 0, so each test is a prefix test: .CRT$XCU
// is caught by .CRT$XC, while .CRT$XAA matches nothing here.
bool ForbiddenObjectSection(const std::string& name) {
  return name.rfind(".CRT$XC", 0) == 0 || name.rfind(".CRT$XI", 0) == 0 || name.rfind(".CRT$XT", 0) == 0 ||
         name.rfind(".CRT$XP", 0) == 0 || name.rfind(".ctors", 0) == 0 || name.rfind(".init_array", 0) == 0 ||
         name.rfind(".tls", 0) == 0;
}

}  // namespace

Report CheckImage(Bytes file, std::string_view pdbName) {
  Report report;
  pecoff::Options options;
  options.pdbName = pdbName;
  const pecoff::Result result = pecoff::Validate(file, options);
  for (const auto& failure : result.failures) {
    report.failures.push_back(failure.reason);
  }
  const pecoff::Image& image = result.image;
  if (image.sections.empty()) {
    return report;  // the headers did not get as far as the sections: nothing more to show
  }
  report.facts.push_back("size " + std::to_string(file.size()) + " bytes, SizeOfImage " +
                         Hex(image.optional.SizeOfImage) + ", entry RVA " + Hex(image.optional.AddressOfEntryPoint));
  // Facts are added whether or not rules were broken, so a failing report can still describe the
  // sections that were placed.
  for (const auto& section : image.sections) {
    report.facts.push_back("section " + section.name + " RVA " + Hex(section.rva) + " size " + Hex(section.span) +
                           (section.read ? " R" : " -") + (section.write ? "W" : "-") + (section.execute ? "X" : "-"));
  }
  report.facts.push_back(std::to_string(image.dir64.size()) + " DIR64 relocations");
  report.facts.push_back(std::to_string(image.rflagsReads.size()) + " RFLAGS read sites");
  if (!image.debugPath.empty()) {
    report.facts.push_back("debug path " + image.debugPath);
  }
  return report;
}

Report CheckObject(Bytes file, std::string_view name) {
  Report report;
  auto header = pecoff::ReadAt<pecoff::FileHeader>(file, 0);
  if (!header) {
    report.failures.push_back(std::string(name) + ": not a COFF object (truncated)");
    return report;
  }
  if (header->Machine != pecoff::kMachineAmd64) {
    report.failures.push_back(std::string(name) + ": COFF machine " + Hex(header->Machine) + ", expected 0x8664");
    return report;
  }
  // The section table follows the optional header, whose length comes from the file header. With a
  // length of 0 the table starts at byte 20.
  std::uint64_t sectionsAt = sizeof(pecoff::FileHeader) + header->SizeOfOptionalHeader;
  for (unsigned i = 0; i < header->NumberOfSections; ++i) {
    auto section = pecoff::ReadAt<pecoff::SectionHeader>(file, sectionsAt + i * sizeof(pecoff::SectionHeader));
    if (!section) {
      report.failures.push_back(std::string(name) + ": section table truncated");
      break;
    }
    std::string sectionName = pecoff::SectionName(*section);
    if (sectionName.size() > 1 && sectionName[0] == '/') {
      // A long name lives in the string table: offset given in decimal after the slash.
      std::uint64_t offset = std::strtoull(sectionName.c_str() + 1, nullptr, 10);
      // The string table begins right after the symbol table, whose records are 18 bytes each: 10
      // symbols at offset 512 put it at 512 + 180 = 692.
      std::uint64_t table = std::uint64_t(header->PointerToSymbolTable) + std::uint64_t(header->NumberOfSymbols) * 18;
      if (table + offset < file.size()) {
        const char* text = reinterpret_cast<const char*>(file.data() + table + offset);
        // The length is capped at the bytes left in the file, so a name without a terminating NUL
        // ends with the file.
        sectionName.assign(text, strnlen(text, file.size() - table - offset));
      }
    }
    if (ForbiddenObjectSection(sectionName)) {
      report.failures.push_back(std::string(name) + ": section " + sectionName +
                                " (static constructor or thread-local data; nothing in the image runs it)");
    }
  }
  return report;
}

}  // namespace vemu::imagecheck
