// The report vantrel-emu prints after a run: what the driver published, how its timer kept
// time, the S3 boot script it recorded, and what reached COM1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Emulator.h"
#include "S3/S3Cycle.h"

namespace vemu::cli {

struct RunFacts {
  std::string driver;     // "host-linked" or the image path
  EFI_STATUS entryStatus = EFI_SUCCESS;
  bool timerConnected = false;
  Picoseconds bootEnd = 0;  // machine time when the entry returned
  std::vector<std::string> notes;  // what the run did not do that the command line asked for
  const S3CycleResult* s3Cycle = nullptr;  // --s3-cycle ran: the "S3 resume" section
};

void PrintReport(std::ostream& out, Emulator& emu, const RunFacts& facts);

// The S3 boot script table as entries, one line each (also used by tests).
std::string DescribeBootScript(std::uint64_t privateRecordAddress);

}  // namespace vemu::cli
