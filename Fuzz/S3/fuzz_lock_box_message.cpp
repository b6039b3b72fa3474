// Feeds a sequence of communication buffers to the SMM communication protocol of one
// platform. Each chunk of the input is one buffer: a 2-byte length, then that many bytes,
// passed with CommSize set to the chunk's real size (the store must never look past it).
// Saves are pointed at a scratch area of ours, so a later restore in place writes there and
// nowhere else.
#include <LockBoxMessage.h>
#include <Uefi/Uefi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Emulator.h"
#include "Protocols/SmmPlatform.h"

namespace {

constexpr std::size_t kScratchSize = 1 << 17;
std::uint8_t gScratch[kScratchSize];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemu::Profile profile;
  profile.smmView = true;
  vemu::Emulator emu(profile);
  vemu::SmmPlatform* smm = vemu::SmmPlatform::Current();
  if (smm == nullptr || smm->Communication() == nullptr) return 0;
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm->Communication();

  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    if (length > size - at) length = size - at;
    // An exact-size heap copy: any read or write past it is caught by the sanitizer.
    std::vector<std::uint8_t> buffer(data + at, data + at + length);
    at += length;

    // Most buffers go to the lock-box handler; the rest keep whatever recipient they name.
    if (buffer.size() >= sizeof(EFI_GUID) && (buffer[0] & 1) == 0) {
      const EFI_GUID recipient = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;
      std::memcpy(buffer.data(), &recipient, sizeof recipient);
    }
    // The message's data can be no longer than the buffer, so a box never outgrows the
    // scratch area it may be restored into.
    if (buffer.size() >= LOCK_BOX_DATA_OFFSET &&
        buffer[LOCK_BOX_MESSAGE_OFFSET + OFFSET_OF(LOCK_BOX_MESSAGE, Command)] == LOCK_BOX_COMMAND_SAVE) {
      std::uint64_t address = reinterpret_cast<std::uintptr_t>(gScratch);
      std::memcpy(buffer.data() + LOCK_BOX_MESSAGE_OFFSET + OFFSET_OF(LOCK_BOX_MESSAGE, Address), &address,
                  sizeof address);
    }
    UINTN commSize = buffer.size();
    communication->Communicate(communication, buffer.empty() ? nullptr : buffer.data(), &commSize);
  }
  smm->S3Resume();
  return 0;
}
