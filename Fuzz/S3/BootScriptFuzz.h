// Shared by the boot-script fuzz targets, which compile the library into themselves.
#pragma once

#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"

namespace bootscriptfuzz {

// The library's globals as a freshly loaded module has them, before each input.
inline void FreshModule() {
  mS3BootScriptTablePtr = nullptr;
  mS3BootScriptSmmCopyPtr = nullptr;
  mEventDxeSmmReadyToLock = nullptr;
  mSmmSystemTable = nullptr;
  mSmmExitBootServicesRegistration = nullptr;
  mSmmLegacyBootRegistration = nullptr;
  mSmmReadyToLockRegistration = nullptr;
  mPrivateDataAllocated = FALSE;
  mSmmCopyAllocated = FALSE;
  mPiPcd = nullptr;
}

}  // namespace bootscriptfuzz
