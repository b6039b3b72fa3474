/*
 * Turns the platform's pointer to the boot script's private record into a decoded copy: the bytes
 * are read whole into a local buffer before decoding, and a zero pointer or failed read yields
 * nullopt.
 */
#include "S3/BootScriptRecord.h"

#include "Protocols/PlatformProtocols.h"
#include "Protocols/SafeMemory.h"

namespace vemu {

std::optional<bootscript::PrivateRecord> ReadBootScriptRecord(std::uint64_t address) {
  std::uint8_t bytes[bootscript::kPrivateRecordSize];
  if (!ProcessMemoryReader::Instance().ReadExact(address, bytes, sizeof bytes)) return std::nullopt;
  return bootscript::DecodePrivateRecord(bytes);
}

std::optional<bootscript::PrivateRecord> CurrentBootScriptRecord() {
  auto* platform = PlatformProtocols::Current();
  if (platform == nullptr || platform->S3PrivateDataPtr() == 0) return std::nullopt;
  return ReadBootScriptRecord(platform->S3PrivateDataPtr());
}

}  // namespace vemu
