// Crafted images in memory for the module locator: PE32 or PE32+ with or without a DOS
// header, or TE, with a debug directory whose CodeView entry carries a path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace diagtest {

// A zero-filled buffer whose base is 16-byte aligned (so the scan can find it).
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t size) : storage_(size + 64, 0) {
    auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    base_ = storage_.data() + ((16 - address % 16) % 16);
    size_ = size;
  }
  std::uint8_t* base() { return base_; }
  std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(base_); }
  std::size_t size() const { return size_; }
  void Put16(std::size_t offset, std::uint16_t v) { std::memcpy(base_ + offset, &v, 2); }
  void Put32(std::size_t offset, std::uint32_t v) { std::memcpy(base_ + offset, &v, 4); }
  void PutText(std::size_t offset, const std::string& s) { std::memcpy(base_ + offset, s.c_str(), s.size() + 1); }
  std::uint8_t& operator[](std::size_t offset) { return base_[offset]; }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* base_;
  std::size_t size_;
};

enum class ImageKind { Pe32PlusDos, Pe32PlusBare, Pe32Dos, Pe32Bare, Te };
enum class CodeView { Rsds, Nb10, Mtoc };

struct ImageSpec {
  ImageKind kind = ImageKind::Pe32PlusDos;
  CodeView codeView = CodeView::Rsds;
  std::string path = "c:\\build\\Vantrel.pdb";
  std::uint32_t numberOfRvaAndSizes = 16;
  std::uint32_t sizeOfImage = 0x1000;
  std::uint32_t otherEntriesFirst = 1;     // non-CodeView entries before the CodeView one
  bool codeViewEntry = true;
  std::uint32_t signatureOverride = 0;     // non-zero: written instead of the CodeView signature
  std::uint16_t magicOverride = 0;
  std::uint32_t debugRva = 0x200;
  std::uint32_t teReach = 0x1000;          // TE: the end of its one section, an RVA
};

constexpr std::size_t kDebugDirectoryRva = 0x200;
constexpr std::size_t kCodeViewRva = 0x300;

// Writes the image at buf.base() + at; returns the offset of the path within the buffer
// (where PeCoffLoaderGetPdbPointer must point).
inline std::size_t BuildImage(AlignedBuffer& buf, const ImageSpec& spec, std::size_t at = 0) {
  std::size_t ntAt = at;
  std::size_t rvaBase = at;  // what RVAs count from
  bool te = spec.kind == ImageKind::Te;
  bool dos = spec.kind == ImageKind::Pe32PlusDos || spec.kind == ImageKind::Pe32Dos;
  bool plus = spec.kind == ImageKind::Pe32PlusDos || spec.kind == ImageKind::Pe32PlusBare;
  std::uint32_t entries = spec.otherEntriesFirst + (spec.codeViewEntry ? 1 : 0);
  if (te) {
    // StrippedSize 0x1D8: RVA r lies at header + r - 0x1D8 + 40. One section, RVAs 0x200 to
    // teReach, follows the header; the image reaches as far as that section.
    const std::uint16_t stripped = 0x1D8;
    buf.Put16(at, 0x5A56);
    buf[at + 4] = 1;
    buf.Put16(at + 6, stripped);
    buf.Put32(at + 32, spec.debugRva);
    buf.Put32(at + 36, entries * 28);
    buf.Put32(at + 40 + 8, spec.teReach - 0x200);  // VirtualSize
    buf.Put32(at + 40 + 12, 0x200);                // VirtualAddress
    rvaBase = at + 40 - stripped;
  } else {
    if (dos) {
      buf.Put16(at, 0x5A4D);
      buf.Put32(at + 0x3C, 0x80);
      ntAt = at + 0x80;
    }
    buf.Put32(ntAt, 0x00004550);
    std::size_t opt = ntAt + 24;
    buf.Put16(opt, spec.magicOverride ? spec.magicOverride : (plus ? 0x20B : 0x10B));
    buf.Put32(opt + 56, spec.sizeOfImage);
    std::size_t nOffset = plus ? 108 : 92, ddOffset = plus ? 112 : 96;
    buf.Put32(opt + nOffset, spec.numberOfRvaAndSizes);
    buf.Put32(opt + ddOffset + 6 * 8, spec.debugRva);
    buf.Put32(opt + ddOffset + 6 * 8 + 4, entries * 28);
  }
  std::size_t entry = rvaBase + spec.debugRva;
  for (std::uint32_t i = 0; i < spec.otherEntriesFirst; ++i, entry += 28) buf.Put32(entry + 12, 1);
  std::size_t cv = rvaBase + kCodeViewRva;
  if (spec.codeViewEntry) {
    buf.Put32(entry + 12, 2);
    buf.Put32(entry + 16, 24 + static_cast<std::uint32_t>(spec.path.size()) + 1);
    buf.Put32(entry + 20, kCodeViewRva);
  }
  std::uint32_t signature = spec.codeView == CodeView::Rsds ? 0x53445352 : spec.codeView == CodeView::Nb10 ? 0x3031424E : 0x434F544D;
  std::size_t pathAt = cv + (spec.codeView == CodeView::Rsds ? 24 : spec.codeView == CodeView::Nb10 ? 16 : 20);
  buf.Put32(cv, spec.signatureOverride ? spec.signatureOverride : signature);
  buf.PutText(pathAt, spec.path);
  return pathAt;
}

}  // namespace diagtest
