/*
 * Finds a service by its name in kServiceTable, and ends the process when a bounded log is
 * misused.
 */
#include "Firmware/Services.h"

#include <cstdio>
#include <cstdlib>

#include "Firmware/BoundedLog.h"

namespace vemu {

std::optional<Service> FindService(std::string_view name) {
  // The whole name must match, case included: "Pcd->Get64" gives PcdGet64, "Get64" nothing.
  for (const ServiceInfo& info : kServiceTable)
    if (info.name == name) return info.id;
  return std::nullopt;
}

void BoundedLogMisuse(const char* what, std::uint64_t sequence, std::uint64_t size, std::uint64_t dropped,
                      std::size_t head) {
  std::fprintf(stderr,
               "vemu: a bounded log was asked for %s: entry %llu of %llu appended (%llu dropped after the first %zu)\n",
               what, static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(dropped), head);
  // Does not return, so callers need no fallback value.
  std::abort();
}

}  // namespace vemu
