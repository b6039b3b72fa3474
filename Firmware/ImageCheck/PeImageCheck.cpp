#include "PeImageCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Image/PeFormat.h"

namespace vemu::imagecheck {
namespace {

using Bytes = std::span<const std::uint8_t>;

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

// File offset of an RVA through the section table, or nothing when no section's raw data
// holds it.
std::optional<std::uint64_t> RvaToOffset(const std::vector<pe::SectionHeader>& sections, std::uint32_t rva,
                                         std::uint32_t length) {
  for (auto& section : sections) {
    std::uint64_t start = section.VirtualAddress;
    std::uint64_t end = start + section.SizeOfRawData;
    if (rva >= start && std::uint64_t(rva) + length <= end) {
      return std::uint64_t(section.PointerToRawData) + (rva - start);
    }
  }
  return std::nullopt;
}

bool ForbiddenObjectSection(const std::string& name) {
  return name.rfind(".CRT$XC", 0) == 0 || name.rfind(".CRT$XI", 0) == 0 || name.rfind(".CRT$XT", 0) == 0 ||
         name.rfind(".CRT$XP", 0) == 0 || name.rfind(".ctors", 0) == 0 || name.rfind(".init_array", 0) == 0 ||
         name.rfind(".tls", 0) == 0;
}

}  // namespace

Report CheckImage(Bytes file, std::string_view pdbName) {
  Report report;
  auto fail = [&](std::string text) { report.failures.push_back(std::move(text)); };

  auto dos = pe::ReadAt<pe::DosHeader>(file, 0);
  if (!dos || dos->e_magic != pe::kDosSignature) {
    fail("not a PE image: no DOS header (MZ)");
    return report;
  }
  auto signature = pe::ReadAt<std::uint32_t>(file, dos->e_lfanew);
  if (!signature || *signature != pe::kPeSignature) {
    fail("not a PE image: no PE signature at e_lfanew " + Hex(dos->e_lfanew));
    return report;
  }
  std::uint64_t fileHeaderAt = std::uint64_t(dos->e_lfanew) + 4;
  auto header = pe::ReadAt<pe::FileHeader>(file, fileHeaderAt);
  auto magic = pe::ReadAt<std::uint16_t>(file, fileHeaderAt + sizeof(pe::FileHeader));
  if (!header || !magic) {
    fail("truncated PE headers");
    return report;
  }
  if (*magic != pe::kMagicPe32Plus) {
    fail("not PE32+: optional header magic " + Hex(*magic) + ", expected 0x20B");
    return report;
  }
  if (header->SizeOfOptionalHeader < offsetof(pe::OptionalHeader64, DataDirectory)) {
    fail("optional header too small: " + std::to_string(header->SizeOfOptionalHeader) + " bytes");
    return report;
  }
  // The optional header may declare fewer than 16 directories; missing ones read as empty.
  pe::OptionalHeader64 optional{};
  std::uint64_t optionalAt = fileHeaderAt + sizeof(pe::FileHeader);
  std::size_t optionalBytes = std::min<std::size_t>(header->SizeOfOptionalHeader, sizeof optional);
  if (optionalAt + optionalBytes > file.size()) {
    fail("truncated optional header");
    return report;
  }
  std::memcpy(&optional, file.data() + optionalAt, optionalBytes);
  std::uint32_t directoryCount = std::min<std::uint32_t>(optional.NumberOfRvaAndSizes, 16);
  std::uint32_t directoriesFit =
      static_cast<std::uint32_t>((optionalBytes - offsetof(pe::OptionalHeader64, DataDirectory)) / 8);
  directoryCount = std::min(directoryCount, directoriesFit);
  auto directory = [&](unsigned index) -> pe::DataDirectoryEntry {
    return index < directoryCount ? optional.DataDirectory[index] : pe::DataDirectoryEntry{0, 0};
  };

  if (header->Machine != pe::kMachineAmd64) {
    fail("machine " + Hex(header->Machine) + ", expected 0x8664 (x86-64)");
  }
  if (optional.Subsystem != pe::kSubsystemEfiBootServiceDriver) {
    fail("subsystem " + std::to_string(optional.Subsystem) + ", expected 11 (EFI boot service driver)");
  }
  if ((optional.DllCharacteristics & pe::kDllNxCompat) == 0) {
    fail("DllCharacteristics " + Hex(optional.DllCharacteristics) + " lacks NX_COMPAT (0x100)");
  }
  if ((optional.DllCharacteristics & pe::kDllDynamicBase) == 0) {
    fail("DllCharacteristics " + Hex(optional.DllCharacteristics) + " lacks DYNAMIC_BASE (0x40)");
  }
  if (header->Characteristics & pe::kFileRelocsStripped) {
    fail("relocations stripped (IMAGE_FILE_RELOCS_STRIPPED set)");
  }

  std::vector<pe::SectionHeader> sections;
  std::uint64_t sectionsAt = optionalAt + header->SizeOfOptionalHeader;
  if (header->NumberOfSections > 96) {
    fail(std::to_string(header->NumberOfSections) + " sections: more than the PE limit of 96");
    return report;
  }
  for (unsigned i = 0; i < header->NumberOfSections; ++i) {
    auto section = pe::ReadAt<pe::SectionHeader>(file, sectionsAt + i * sizeof(pe::SectionHeader));
    if (!section) {
      fail("section table truncated at section " + std::to_string(i));
      break;
    }
    sections.push_back(*section);
  }
  report.facts.push_back("size " + std::to_string(file.size()) + " bytes, SizeOfImage " +
                         Hex(optional.SizeOfImage) + ", entry RVA " + Hex(optional.AddressOfEntryPoint));
  bool entryInCode = false;
  for (auto& section : sections) {
    std::string name = SectionName(section);
    bool write = section.Characteristics & pe::kSectionWrite;
    bool execute = section.Characteristics & pe::kSectionExecute;
    report.facts.push_back("section " + name + " RVA " + Hex(section.VirtualAddress) + " size " +
                           Hex(section.VirtualSize) + (section.Characteristics & pe::kSectionRead ? " R" : " -") +
                           (write ? "W" : "-") + (execute ? "X" : "-"));
    if (write && execute) {
      fail("section " + name + " is both writable and executable");
    }
    if (name.rfind(".CRT", 0) == 0 || name.rfind(".tls", 0) == 0 || name == ".ctors" || name == ".init_array") {
      fail("section " + name + " present: static constructors or thread-local data need a C runtime");
    }
    std::uint64_t size = std::max(section.VirtualSize, section.SizeOfRawData);
    if (execute && optional.AddressOfEntryPoint >= section.VirtualAddress &&
        optional.AddressOfEntryPoint < section.VirtualAddress + size) {
      entryInCode = true;
    }
  }
  if (!entryInCode) {
    fail("entry point RVA " + Hex(optional.AddressOfEntryPoint) + " is not in an executable section");
  }

  // No imports: firmware resolves none, and a C runtime would show up here.
  if (directory(pe::kDirImport).VirtualAddress != 0 || directory(pe::kDirImport).Size != 0) {
    fail("import directory present (RVA " + Hex(directory(pe::kDirImport).VirtualAddress) + ")");
  }
  if (directory(pe::kDirDelayImport).Size != 0) {
    fail("delay-import directory present");
  }
  if (directory(pe::kDirIat).Size != 0) {
    fail("import address table present");
  }
  if (directory(pe::kDirTls).Size != 0) {
    fail("TLS directory present: thread-local data needs a C runtime");
  }

  // Base relocations: present, well-formed, DIR64.
  auto relocs = directory(pe::kDirBaseReloc);
  std::size_t dir64 = 0;
  std::size_t other = 0;
  if (relocs.VirtualAddress == 0 || relocs.Size == 0) {
    fail("no base relocations (data directory 5 empty)");
  } else if (auto at = RvaToOffset(sections, relocs.VirtualAddress, relocs.Size); !at) {
    fail("base relocation directory lies outside the sections' file data");
  } else {
    std::uint64_t offset = *at;
    std::uint64_t end = *at + relocs.Size;
    while (offset + sizeof(pe::BaseRelocationBlock) <= end) {
      auto block = pe::ReadAt<pe::BaseRelocationBlock>(file, offset);
      if (!block || block->SizeOfBlock < sizeof(pe::BaseRelocationBlock) || offset + block->SizeOfBlock > end) {
        fail("malformed base relocation block at file offset " + Hex(offset));
        break;
      }
      for (std::uint64_t entry = offset + 8; entry + 2 <= offset + block->SizeOfBlock; entry += 2) {
        auto value = pe::ReadAt<std::uint16_t>(file, entry);
        if (!value) {
          break;
        }
        unsigned type = *value >> 12;
        if (type == pe::kRelDir64) {
          ++dir64;
        } else if (type != pe::kRelAbsolute) {
          ++other;
        }
      }
      offset += block->SizeOfBlock;
    }
    if (dir64 == 0) {
      fail("base relocations hold no DIR64 entry");
    }
    if (other != 0) {
      fail(std::to_string(other) + " base relocations of a type other than DIR64");
    }
    report.facts.push_back(std::to_string(dir64) + " DIR64 relocations");
  }

  // CodeView RSDS entry naming the PDB.
  auto debug = directory(pe::kDirDebug);
  bool foundPath = false;
  bool wrongPath = false;
  if (debug.VirtualAddress == 0 || debug.Size < sizeof(pe::DebugDirectoryEntry)) {
    fail("no debug directory");
  } else if (auto at = RvaToOffset(sections, debug.VirtualAddress, debug.Size); !at) {
    fail("debug directory lies outside the sections' file data");
  } else {
    for (std::uint32_t i = 0; i < debug.Size / sizeof(pe::DebugDirectoryEntry); ++i) {
      auto entry = pe::ReadAt<pe::DebugDirectoryEntry>(file, *at + i * sizeof(pe::DebugDirectoryEntry));
      if (!entry) {
        fail("debug directory extends past the end of the file");
        break;
      }
      if (entry->Type != pe::kDebugTypeCodeView) {
        continue;
      }
      auto cv = pe::ReadAt<std::uint32_t>(file, entry->PointerToRawData);
      if (!cv || *cv != pe::kCodeViewRsds || entry->SizeOfData <= 24 ||
          std::uint64_t(entry->PointerToRawData) + entry->SizeOfData > file.size()) {
        continue;
      }
      // The RVA must agree with the file offset: firmware reads the path from memory.
      auto viaRva = RvaToOffset(sections, entry->AddressOfRawData, entry->SizeOfData);
      if (!viaRva || *viaRva != entry->PointerToRawData) {
        fail("CodeView entry's AddressOfRawData does not map to its PointerToRawData");
        continue;
      }
      const char* path = reinterpret_cast<const char*>(file.data() + entry->PointerToRawData + 24);
      std::size_t maxLength = entry->SizeOfData - 24;
      std::string text(path, strnlen(path, maxLength));
      report.facts.push_back("debug path " + text);
      if (text.size() >= pdbName.size() && text.compare(text.size() - pdbName.size(), pdbName.size(), pdbName) == 0 &&
          (text.size() == pdbName.size() || text[text.size() - pdbName.size() - 1] == '/' ||
           text[text.size() - pdbName.size() - 1] == '\\')) {
        foundPath = true;
      } else {
        wrongPath = true;
        fail("CodeView debug path \"" + text + "\" does not end in " + std::string(pdbName));
      }
    }
    if (!foundPath && !wrongPath) {
      fail("no CodeView RSDS debug entry");
    }
  }
  return report;
}

Report CheckObject(Bytes file, std::string_view name) {
  Report report;
  auto header = pe::ReadAt<pe::FileHeader>(file, 0);
  if (!header) {
    report.failures.push_back(std::string(name) + ": not a COFF object (truncated)");
    return report;
  }
  if (header->Machine != pe::kMachineAmd64) {
    report.failures.push_back(std::string(name) + ": COFF machine " + Hex(header->Machine) + ", expected 0x8664");
    return report;
  }
  std::uint64_t sectionsAt = sizeof(pe::FileHeader) + header->SizeOfOptionalHeader;
  for (unsigned i = 0; i < header->NumberOfSections; ++i) {
    auto section = pe::ReadAt<pe::SectionHeader>(file, sectionsAt + i * sizeof(pe::SectionHeader));
    if (!section) {
      report.failures.push_back(std::string(name) + ": section table truncated");
      break;
    }
    std::string sectionName = SectionName(*section);
    if (sectionName.size() > 1 && sectionName[0] == '/') {
      // A long name lives in the string table: offset given in decimal after the slash.
      std::uint64_t offset = std::strtoull(sectionName.c_str() + 1, nullptr, 10);
      std::uint64_t table = std::uint64_t(header->PointerToSymbolTable) + std::uint64_t(header->NumberOfSymbols) * 18;
      if (table + offset < file.size()) {
        const char* text = reinterpret_cast<const char*>(file.data() + table + offset);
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
