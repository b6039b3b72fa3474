// The driver's globals as they were at load, kept aside and written back on demand. The
// sections are named in DriverSections.h; the linker defines their bounds. Weak, so a
// program without any driver global still links.
#include "DriverState.h"

#include <cstdint>
#include <vector>

extern "C" {
extern char __start_vantrel_driver_data[] __attribute__((weak));
extern char __stop_vantrel_driver_data[] __attribute__((weak));
extern char __start_vantrel_driver_bss[] __attribute__((weak));
extern char __stop_vantrel_driver_bss[] __attribute__((weak));
}

namespace {

std::size_t Span(const char* start, const char* stop) {
  return start != nullptr && stop != nullptr && stop > start ? static_cast<std::size_t>(stop - start) : 0;
}

// AddressSanitizer pads instrumented globals with redzones inside the sections; the whole
// span is copied byte by byte (volatile, so it is not turned into an intercepted memcpy).
__attribute__((no_sanitize("address"))) void CopyOut(const char* from, std::size_t size, std::vector<char>& to) {
  to.resize(size);
  const volatile char* source = from;
  for (std::size_t i = 0; i < size; ++i) to[i] = source[i];
}

__attribute__((no_sanitize("address"))) void CopyIn(const std::vector<char>& from, char* to) {
  volatile char* target = to;
  for (std::size_t i = 0; i < from.size(); ++i) target[i] = from[i];
}

struct LoadedState {
  std::vector<char> data;
  std::vector<char> bss;
  LoadedState() {
    CopyOut(__start_vantrel_driver_data, Span(__start_vantrel_driver_data, __stop_vantrel_driver_data), data);
    CopyOut(__start_vantrel_driver_bss, Span(__start_vantrel_driver_bss, __stop_vantrel_driver_bss), bss);
  }
};

// Built before main, before any driver code can have run (nothing in the driver runs from a
// constructor).
const LoadedState gLoaded;

}  // namespace

void vemu::ResetDriverState() {
  if (!gLoaded.data.empty()) CopyIn(gLoaded.data, __start_vantrel_driver_data);
  if (!gLoaded.bss.empty()) CopyIn(gLoaded.bss, __start_vantrel_driver_bss);
}

std::size_t vemu::DriverStateBytes() { return gLoaded.data.size() + gLoaded.bss.size(); }
