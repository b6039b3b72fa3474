// The pieces of the debug interface that fuzz_debug_record and fuzz_debug_level call through,
// so that their bite tests (Tests/FuzzSeeds) can put a deliberately wrong one in their place.
// The fuzz build and the seed replays leave them as they are.
#pragma once

#include <Uefi/Uefi.h>

namespace diagfuzz {

// DebugPrint with the 16 argument values the input gives.
using PrintFunction = void (*)(UINTN level, const CHAR8* format, const UINTN (&arguments)[16]);
extern PrintFunction gDebugPrint;  // fuzz_debug_record

// The level query after the constructor has run.
using LevelFunction = UINT32 (*)();
extern LevelFunction gLevelQuery;  // fuzz_debug_level

}  // namespace diagfuzz
