// Any file handed to the loader is loaded or refused with a reason; nothing else happens.
// What it loads is relocated exactly: every DIR64 site then holds an address inside the
// mapped image (the loader refuses a site whose linked value is not an address of the
// image, so no relocation sends a pointer to nowhere).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Image/ImageLoader.h"
#include "PeCoff/PeRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  auto image = vemu::LoadImageBytes({data, size}, &error);
  if (!image) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  pecoff::Options rules;
  rules.project = false;
  const pecoff::Result checked = pecoff::Validate({data, size}, rules);
  if (!checked.ok() || checked.image.dir64.size() != image->relocationsApplied()) std::abort();
  // A section may ask for no access at all; the check reads every page.
  mprotect(reinterpret_cast<void*>(image->base()), image->size(), PROT_READ);
  for (std::uint32_t rva : checked.image.dir64) {
    std::uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(image->base() + rva), sizeof value);
    if (value < image->base() || value - image->base() > image->size()) std::abort();
  }
  return 0;
}
