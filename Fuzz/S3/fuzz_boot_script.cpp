// Boot script requests come from every register write flagged for S3, in any order around
// the ready-to-lock point. Invariant: for any sequence of memory-write requests (width code,
// address, count, data) with the DXE ready-to-lock protocol installed anywhere in it, an
// accepted entry is written exactly into its slot at the end of the table, nothing else of
// the table pages changes (the bytes behind the used part stay zero, the terminate entry
// once closed), the shared record's page holds nothing but the record, requests whose data
// exceed 236 bytes are refused, and after the lock every request is refused with the
// table unchanged.
// Input: byte 0 is the number of requests after which ready-to-lock comes (255: never);
// then requests of [width:1][count:1][address:8] followed by element size x count data bytes.
#include <Guids.h>
#include <Library/PcdLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "Fuzz/S3/BootScriptFuzz.h"
#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"
#include "Protocols/SmmPlatform.h"

namespace {

constexpr std::size_t kPage = 4096;

using bootscriptfuzz::FreshModule;

// The table as the model says it must be: byte for byte over all its pages when `whole`,
// else the record, the header and the newest entry (the sequence's end checks it all).
void CheckTable(const std::vector<std::uint8_t>& model, bool closed, bool whole, std::size_t lastEntry) {
  const S3_BOOT_SCRIPT_PRIVATE* record = mS3BootScriptTablePtr;
  if (record == nullptr) std::abort();
  // The record's page: the 24-byte record and zeros.
  const auto* page = reinterpret_cast<const std::uint8_t*>(record);
  for (std::size_t i = sizeof(S3_BOOT_SCRIPT_PRIVATE); whole && i < kPage; ++i)
    if (page[i] != 0) std::abort();
  if (record->TableBase == 0) {
    if (!model.empty()) std::abort();
    return;
  }
  const auto* table = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(record->TableBase));
  const std::size_t bytes = std::size_t{record->TablePages} * kPage;
  if (record->TableLength != model.size() || model.size() + 3 > bytes) std::abort();
  // The header's table length is 0 while open; the memory of the model has it so too.
  const std::size_t from = whole ? 9 : std::max<std::size_t>(9, lastEntry);
  if (std::memcmp(table, model.data(), 5) != 0 || std::memcmp(table + from, model.data() + from, model.size() - from) != 0)
    std::abort();
  std::uint32_t headerLength;
  std::memcpy(&headerLength, table + 5, 4);
  std::size_t used = model.size();
  if (closed) {
    if (headerLength != model.size() + 3 || table[used] != 0xFF || table[used + 1] != 0 || table[used + 2] != 3) std::abort();
    used += 3;
  } else if (headerLength != 0) {
    std::abort();
  }
  const std::size_t zeroTo = whole ? bytes : std::min(bytes, used + 64);
  for (std::size_t i = used; i < zeroTo; ++i)
    if (table[i] != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned lockAfter = data[0];
  vemu::Profile profile;
  profile.statusCode = false;  // the status code library keeps its protocol across platforms
  vemu::Emulator emu(profile);
  FreshModule();
  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  S3BootScriptLibInitialize(emu.ImageHandle(), emu.SystemTable());
  if (mS3BootScriptTablePtr == nullptr) std::abort();

  std::vector<std::uint8_t> model;  // header (table length 0, reserved 0) and entries
  bool locked = false;
  std::size_t at = 1;
  // Enough requests to grow the table a few times; more only slow the target down.
  for (unsigned request = 0; at + 10 <= size && request < 160; ++request) {
    if (request == lockAfter && !locked) {
      emu.InstallDxeSmmReadyToLock();
      locked = true;
      CheckTable(model, mS3BootScriptTablePtr->TableBase != 0, true, 0);
    }
    const std::uint32_t width = data[at];
    const std::size_t count = data[at + 1];
    std::uint64_t address;
    std::memcpy(&address, data + at + 2, 8);
    at += 10;
    const std::size_t element = std::size_t{1} << (width & 3);
    const std::size_t length = element * count;
    // Exactly the caller's data, in a block of its own.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length == 0 ? 1 : length]);
    for (std::size_t i = 0; i < length; ++i) buffer[i] = at + i < size ? data[at + i] : 0;
    at += length;

    const std::size_t entryAt = model.empty() ? 13 : model.size();
    const RETURN_STATUS status = S3BootScriptSaveMemWrite(width, address, count, length == 0 ? nullptr : buffer.get());
    if (length > 236) {
      if (status != RETURN_INVALID_PARAMETER) std::abort();
    } else if (locked) {
      if (status != RETURN_OUT_OF_RESOURCES) std::abort();  // a DXE instance after the lock
    } else {
      if (status != RETURN_SUCCESS) std::abort();
      if (model.empty()) model = {0xAA, 0x00, 0x0D, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
      const std::uint8_t head[3] = {0x02, 0x00, static_cast<std::uint8_t>(19 + length)};
      model.insert(model.end(), head, head + 3);
      for (int i = 0; i < 4; ++i) model.push_back(static_cast<std::uint8_t>(width >> (8 * i)));
      for (int i = 0; i < 4; ++i) model.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
      for (int i = 0; i < 8; ++i) model.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
      model.insert(model.end(), buffer.get(), buffer.get() + length);
    }
    CheckTable(model, locked && mS3BootScriptTablePtr->TableBase != 0, false, entryAt);
  }
  CheckTable(model, locked && mS3BootScriptTablePtr->TableBase != 0, true, 0);
  // What the lock saved: the whole allocation, as it was sealed.
  if (locked && mS3BootScriptTablePtr->TableBase != 0) {
    const EFI_GUID dataBox = BOOT_SCRIPT_DATA_LOCK_BOX_GUID;
    const auto* box = vemu::SmmPlatform::Current()->FindLockBox(dataBox);
    if (box == nullptr || box->data.size() != std::size_t{mS3BootScriptTablePtr->TablePages} * kPage) std::abort();
  }
  return 0;
}
