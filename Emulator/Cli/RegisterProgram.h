// Register programs: a TOML file of register reads, writes and modifies, each naming its
// register by the fields of REGISTER_ADDRESS, that vantrel-emu runs through the host-linked
// driver's register access layer (RegisterProgramRun.h). The format is documented in
// RegisterPrograms/README.md; a program reads like
//
//   format = "vantrel-register-program"
//   version = 1
//   [[step]]
//   op = "write"
//   Type = "Pcie"
//   Seg = 0
//   Bus = 0
//   Dev = 31
//   Func = 2
//   Offset = 0x60
//   Width = "32"
//   S3Record = true
//   value = 0x12345678
//
// Loading checks everything the file can get wrong (names, ranges, which keys go with which
// operation and view, values that do not fit the element) and names the file, line and key.
// What the layer itself decides (a width code it refuses, a segment without a window) is
// left to the layer: the program is run as chipset code would call it.
#pragma once

#include <RegisterAddress.h>
#include <Uefi/Uefi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlatformFile/InputFile.h"

namespace vemu::cli {

inline constexpr const char* kRegisterProgramFormat = "vantrel-register-program";
inline constexpr std::int64_t kRegisterProgramVersion = 1;
// Read as every input file is (ReadInputFile).
inline constexpr std::size_t kRegisterProgramMaxBytes = kMaxInputFileBytes;
inline constexpr std::size_t kRegisterProgramMaxSteps = 4096;

enum class RegisterOp { kRead, kWrite, kModify };

struct RegisterStep {
  std::uint32_t line = 0;  // of the step's [[step]] header
  std::string name;        // optional label
  RegisterOp op = RegisterOp::kRead;
  REGISTER_ADDRESS record{};  // as the fields built it; MmcfgOverride 0 when `overridePcd`
  // MmcfgOverride = "pcd": the platform's own MMCFG table (PcdMmcfgTable's buffer), found
  // when the step runs.
  bool overridePcd = false;
  // write: one element for a single register or a fill run, Count elements otherwise.
  std::vector<std::uint64_t> values;
  // modify: absent masks are passed as NULL (all ones / zero to the layer).
  std::optional<std::uint64_t> andMask;
  std::optional<std::uint64_t> orMask;
  // read: the elements the buffer must hold afterwards (one for a single register or a fill
  // run, Count otherwise); empty: no check.
  std::vector<std::uint64_t> expect;
  EFI_STATUS expectStatus = EFI_SUCCESS;  // `expect-status`; the default is success
};

struct RegisterProgram {
  std::string path;
  std::vector<RegisterStep> steps;
};

struct RegisterProgramLoad {
  RegisterProgram program;
  std::string error;  // "FILE:LINE: KEY: message" (tomlinput::ErrorLine); empty on success
};

// Reads the file (ReadInputFile: a regular file of at most kRegisterProgramMaxBytes) and
// parses it.
RegisterProgramLoad LoadRegisterProgram(const std::string& path);
// Parses `text` as the program in the file `path` (named in errors).
RegisterProgramLoad ParseRegisterProgram(std::string_view text, const std::string& path);

// Element size in bytes of a width code: 1 << (code & 3).
inline unsigned RegisterElementBytes(unsigned width) { return 1u << (width & 3); }
inline bool RegisterWidthIsFill(unsigned width) { return width >= RegisterWidthFill8 && width <= RegisterWidthFill64; }
// Elements in the caller's buffer for a step: one for a single register and a fill run,
// Count for other runs.
std::size_t RegisterBufferElements(const REGISTER_ADDRESS& record);

const char* RegisterOpName(RegisterOp op);

// Deliberately wrong parsers, for the fuzz target's bite tests (Tests/FuzzSeeds); nothing
// else selects one.
enum class RegisterProgramParserMutant {
  kNone,
  kValuesUnchecked,  // numbers are not held to their field's or element's range
  kErrorsOnLineZero,  // errors name line 0
};
extern RegisterProgramParserMutant gRegisterProgramParserMutant;

}  // namespace vemu::cli
