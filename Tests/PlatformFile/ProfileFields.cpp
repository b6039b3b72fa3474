/*
 * Compares two profiles member by member and returns the names of those that differ, so an empty
 * result means every compared member matched. Plain members go through one macro, while the region
 * and window lists are walked by hand and reported as one entry each. Names come out in the order
 * of the checks.
 */
#include "ProfileFields.h"

#include <cstring>

namespace platformtest {

std::vector<std::string> ProfileDifferences(const vemu::Profile& a, const vemu::Profile& b) {
  std::vector<std::string> out;
  auto check = [&out](bool same, const char* field) {
    if (!same) out.emplace_back(field);
  };
// Stringizing keeps the argument as written, so a nested member such as machine.costs.pause is
// reported by its full dotted path. A member without a line here is not compared.
#define VEMU_FIELD(member) check(a.member == b.member, #member)
  VEMU_FIELD(name);
  VEMU_FIELD(hobList);
  VEMU_FIELD(variableServices);
  VEMU_FIELD(debugMessageConfig);
  VEMU_FIELD(levelHob);
  VEMU_FIELD(levelHobLength);
  VEMU_FIELD(echoBootLog);
  VEMU_FIELD(cpuArch);
  VEMU_FIELD(legacy8259);
  VEMU_FIELD(pcd);
  VEMU_FIELD(statusCode);
  VEMU_FIELD(smmBase2);
  VEMU_FIELD(smmCommunication);
  VEMU_FIELD(smmView);
  VEMU_FIELD(pmcVendorId);
  VEMU_FIELD(pmBaseRegister);
  VEMU_FIELD(acpiDecodeEnabled);
  VEMU_FIELD(lpcAcpiBase);
  VEMU_FIELD(irq0Vector);
  VEMU_FIELD(pmTimerStart);
  VEMU_FIELD(port81);
  VEMU_FIELD(mmcfgPcdSize);
  VEMU_FIELD(mmcfgPcdContents);
  VEMU_FIELD(s3PrivateDataPtr);
  VEMU_FIELD(s3PrivateSmmDataPtr);
  VEMU_FIELD(publishedTscFrequency);
  VEMU_FIELD(machine.tscHz);
  VEMU_FIELD(machine.ecamBase);
  VEMU_FIELD(machine.pmTimerBits);
  VEMU_FIELD(machine.costs.portAccess);
  VEMU_FIELD(machine.costs.mmioAccess);
  VEMU_FIELD(machine.costs.serviceCall);
  VEMU_FIELD(machine.costs.pause);
  VEMU_FIELD(machine.costs.tscRead);
  VEMU_FIELD(machine.costs.instruction);
  VEMU_FIELD(machine.memory.highRamBase);
  VEMU_FIELD(machine.memory.highRamSize);
  VEMU_FIELD(machine.interruptions.kind);
  VEMU_FIELD(machine.interruptions.length);
  VEMU_FIELD(machine.interruptions.period);
  VEMU_FIELD(machine.interruptions.first);
  VEMU_FIELD(machine.interruptions.seed);
#undef VEMU_FIELD
  const auto& ra = a.machine.memory.regions;
  const auto& rb = b.machine.memory.regions;
  bool regionsSame = ra.size() == rb.size();
  // The size test guards the indexing: with 2 regions against 3 the body never runs. Position
  // counts, so the same regions in another order differ.
  for (std::size_t i = 0; regionsSame && i < ra.size(); ++i) {
    // Equal name pointers, two nulls included, match at once; strcmp must not receive a null.
    regionsSame = ra[i].base == rb[i].base && ra[i].size == rb[i].size && ra[i].kind == rb[i].kind &&
                  (ra[i].name == rb[i].name ||
                   (ra[i].name != nullptr && rb[i].name != nullptr && std::strcmp(ra[i].name, rb[i].name) == 0));
  }
  check(regionsSame, "machine.memory.regions");
  const auto& wa = a.machine.interruptions.windows;
  const auto& wb = b.machine.interruptions.windows;
  bool windowsSame = wa.size() == wb.size();
  // Stops at the first mismatch; two empty lists count as equal.
  for (std::size_t i = 0; windowsSame && i < wa.size(); ++i) {
    windowsSame = wa[i].start == wb[i].start && wa[i].length == wb[i].length;
  }
  check(windowsSame, "machine.interruptions.windows");
  return out;
}

}  // namespace platformtest
