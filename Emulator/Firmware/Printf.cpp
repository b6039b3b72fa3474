/*
 * Formats into a 512-byte stack buffer and runs the formatting again, straight into the string,
 * when the text does not fit.
 */
#include "Firmware/Printf.h"

#include <cstdarg>
#include <cstdio>

namespace vemu {

std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof text) {
    out = text;
  } else if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

}  // namespace vemu
