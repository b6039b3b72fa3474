// The boot script's private record where the platform's PcdS3BootScriptTablePrivateDataPtr
// points, read as the emulator's views read memory (no virtual time, no platform fault).
//
//   if (const auto record = CurrentBootScriptRecord()) ... record->tableBase ...
#pragma once

#include <cstdint>
#include <optional>

#include "BootScript/BootScriptDecoder.h"

namespace vemu {

// nullopt where the platform has no PCD database, the PCD is 0 or the record's bytes
// cannot be read.
std::optional<bootscript::PrivateRecord> CurrentBootScriptRecord();

// The record at `address`; nullopt where its bytes cannot be read.
std::optional<bootscript::PrivateRecord> ReadBootScriptRecord(std::uint64_t address);

}  // namespace vemu
