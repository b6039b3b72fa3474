// Platform files come from users: any text must give a platform or a one-line error naming
// the file, never a crash, a hang or a read out of bounds. A platform read is written back
// and read again: the writer's text must read back to the same text (a fixed point).
// Input: the file's text.
#include <cstdint>
#include <string>
#include <string_view>

#include "Invariant.h"
#include "PlatformFile/PlatformFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vemu::PlatformRead read = vemu::ParsePlatformText(text, "fuzz.toml", "fuzz");
  if (!read.platform) {
    if (read.error.rfind("fuzz.toml:", 0) != 0)
      fuzzcheck::Broken("an error that does not name the file", read.error.size());
    if (read.error.find('\n') != std::string::npos)
      fuzzcheck::Broken("an error of more than one line", read.error.size());
    return 0;
  }
  const std::string written = vemu::PlatformText(read.platform->profile, read.platform->description);
  const vemu::PlatformRead again = vemu::ParsePlatformText(written, "dump.toml", "fuzz");
  if (!again.platform) fuzzcheck::Broken("the writer's text does not read back", written.size(), again.error.size());
  if (vemu::PlatformText(again.platform->profile, again.platform->description) != written) {
    fuzzcheck::Broken("write, read, write is not a fixed point", written.size());
  }
  return 0;
}
