// The boot script record comes from an earlier module: PCD 0x30000 points at a record that
// another instance of the library left, in any state (open, locked, in SMM, at runtime, back
// from S3) and with any lengths, with its table in reserved pages. This instance adopts it,
// in the DXE or the SMM role, and then records entries around the SMM ready-to-lock, end of
// boot time and S3 resume. Invariants, after every step:
//   - the instance uses the record it found (allocates none, makes no ready-to-lock event);
//   - in the SMM role, from the SMM ready-to-lock on, the instance works on its SMM copy of
//     the record, which says it is in SMM (else its runtime entries would be refused);
//   - each request takes the path of the entry table: before the lock on the boot-time path
//     (accepted in place, or after growing by two pages, or refused with nothing changed
//     when the record claims more than two more pages could hold); after the lock outside
//     SMM refused with nothing changed; in SMM on the runtime path, accepted with the
//     terminate entry behind it and the header's length set, or refused when the pages are
//     full;
//   - an accepted entry is written exactly into its slot, and a runtime entry that should be
//     sent to the table's lock box is sent: the box holds the entry and its terminate entry
//     at the entry's offset;
//   - nothing beyond the table's pages is written (a guard page behind them stays as laid).
// Input: byte 0 the role and flags (bit 0 SMM, bit 1 a table exists, bits 2-5 SmmLocked,
// InSmm, AtRuntime, BackFromS3, bit 6 lengths taken raw), byte 1 the table's pages (0-15),
// bytes 2-5 TableLength, 6-9 BootTimeLength; then steps: an op byte (0-3 a request
// [width:1][count:1][address:8] with its data, 4 DXE then SMM ready-to-lock, 5 SMM exit boot services,
// 6 S3 resume, 7 DXE ready-to-lock).
// The platform's events keep the boot's order whatever the input says: the end of boot time
// comes after the ready-to-lock points (an op 5 before them delivers them first), and a sleep
// only after the end of boot time (an op 6 before it delivers the end first). An end of boot
// time before the lock saves a record whose table may still move; the S3 resume would then
// write back a record naming freed pages, a boot no platform makes (the library's restore of
// the unsaved data lock box fails its assertion on the way).
#include <Guids.h>
#include <Library/PcdLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator.h"
#include "Fuzz/Invariant.h"
#include "Firmware/DxeCore.h"
#include "Fuzz/S3/BootScriptFuzz.h"
#include "Library/PiDxeS3BootScriptLib/InternalBootScriptLib.h"
#include "Protocols/SmmPlatform.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::uint8_t kGuard = 0xA5;

using fuzzcheck::Broken;

using bootscriptfuzz::FreshModule;

std::uint64_t BootTimeRoom(std::uint64_t pages) { return pages <= 2 ? 0 : (pages - 2) * kPage; }

const std::uint8_t* Bytes(std::uint64_t address) {
  return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const std::uint8_t flags = data[0];
  vemu::Profile profile;
  profile.statusCode = false;  // the status code library keeps its protocol across platforms
  profile.smmView = (flags & 1) != 0;
  const bool smmRole = profile.smmView;
  vemu::Emulator emu(profile);
  FreshModule();

  // The earlier module's record and table, a guard page behind the table.
  auto* record = static_cast<S3_BOOT_SCRIPT_PRIVATE*>(emu.core().AllocateLowPages(1));
  std::memset(record, 0, kPage);
  const unsigned pages = data[1] % 16;
  std::uint8_t* table = nullptr;
  if ((flags & 2) && pages != 0) {
    table = static_cast<std::uint8_t*>(emu.core().AllocateLowPages(pages + 1));
    std::memset(table, 0, pages * kPage);
    std::memset(table + pages * kPage, kGuard, kPage);
    const std::uint8_t header[13] = {0xAA, 0x00, 0x0D, 0x01, 0x00};
    std::memcpy(table, header, sizeof header);
  }
  std::uint32_t length, bootTime;
  std::memcpy(&length, data + 2, 4);
  std::memcpy(&bootTime, data + 6, 4);
  if (!(flags & 0x40) && table != nullptr) {
    length = 13 + length % (pages * kPage - 15);
    bootTime = 16 + bootTime % (length - 12);
  }
  record->TableBase = reinterpret_cast<std::uintptr_t>(table);
  record->TableLength = table != nullptr ? length : 0;
  record->TablePages = static_cast<UINT16>(table != nullptr ? pages : 0);
  record->SmmLocked = (flags & 4) ? TRUE : FALSE;
  record->InSmm = (flags & 8) ? TRUE : FALSE;
  record->AtRuntime = (flags & 0x10) ? TRUE : FALSE;
  record->BackFromS3 = (flags & 0x20) ? TRUE : FALSE;
  record->BootTimeLength = bootTime;

  UefiRuntimeServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  UefiBootServicesTableLibConstructor(emu.ImageHandle(), emu.SystemTable());
  const EFI_GUID tokenSpace = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
  LibPcdSetEx64S(&tokenSpace, PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, reinterpret_cast<std::uintptr_t>(record));
  S3BootScriptLibInitialize(emu.ImageHandle(), emu.SystemTable());
  if (mS3BootScriptTablePtr != record || mPrivateDataAllocated || mEventDxeSmmReadyToLock != nullptr)
    Broken("the instance did not adopt the record it found", reinterpret_cast<std::uintptr_t>(mS3BootScriptTablePtr));

  const EFI_GUID dataBox = BOOT_SCRIPT_DATA_LOCK_BOX_GUID;
  vemu::SmmPlatform* smm = vemu::SmmPlatform::Current();
  std::size_t at = 10;
  bool locked = false, bootEnded = false;
  // The SMM ready-to-lock point follows the DXE one, as the platform signals them.
  const auto lock = [&] {
    emu.InstallDxeSmmReadyToLock();
    emu.InstallSmmReadyToLock();
    locked = true;
    if (smmRole && mS3BootScriptSmmCopyPtr != nullptr &&
        (mS3BootScriptTablePtr != mS3BootScriptSmmCopyPtr || !mS3BootScriptSmmCopyPtr->InSmm))
      Broken("after the SMM ready-to-lock the SMM instance is not on its SMM copy", mS3BootScriptTablePtr == mS3BootScriptSmmCopyPtr);
  };
  const auto endBootTime = [&] {
    if (!locked) lock();
    emu.InstallSmmExitBootServices();
    bootEnded = true;
  };
  const auto checkGuard = [&] {
    if (table != nullptr)
      for (std::size_t i = 0; i < kPage; ++i)
        if (table[pages * kPage + i] != kGuard) Broken("a byte beyond the table's pages was written", i);
  };
  for (unsigned step = 0; at < size && step < 64; ++step) {
    const unsigned op = data[at++] & 7;
    if (op == 4) lock();
    if (op == 5) endBootTime();
    if (op == 6) {
      if (!bootEnded) endBootTime();
      emu.S3Resume();
    }
    if (op == 7) emu.InstallDxeSmmReadyToLock();
    if (op >= 4) {
      checkGuard();
      continue;
    }
    if (at + 10 > size) break;
    const std::uint32_t width = data[at];
    const std::size_t count = data[at + 1] % 64;
    std::uint64_t address;
    std::memcpy(&address, data + at + 2, 8);
    at += 10;
    const std::size_t element = std::size_t{1} << (width & 3);
    std::vector<std::uint8_t> buffer(element * count + 1);
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i) buffer[i] = at + i < size ? data[at + i] : 0;
    at += element * count;
    const std::size_t entryLength = 19 + element * count;

    // What the active record says before the request, and the path it must take.
    const S3_BOOT_SCRIPT_PRIVATE before = *mS3BootScriptTablePtr;
    std::vector<std::uint8_t> tableBefore;
    if (before.TableBase != 0) {
      const auto allocation = emu.core().AllocationAt(before.TableBase);
      if (!allocation || allocation->base + allocation->bytes < before.TableBase + before.TablePages * kPage)
        Broken("the active record names a table that is not allocated", before.TableBase, before.TablePages);
    }
    if (before.TableBase != 0) tableBefore.assign(Bytes(before.TableBase), Bytes(before.TableBase) + before.TablePages * kPage);
    const RETURN_STATUS status = S3BootScriptSaveMemWrite(width, address, count, buffer.data());
    const S3_BOOT_SCRIPT_PRIVATE after = *mS3BootScriptTablePtr;

    bool accepted;
    std::uint64_t slot = 0;
    if (entryLength > 255) {
      accepted = false;
    } else if (!before.SmmLocked) {
      const std::uint64_t need = (before.TableBase == 0 ? 13 : std::uint64_t{before.TableLength}) + entryLength + 3;
      const std::uint64_t pagesNow = before.TableBase == 0 ? 8 : before.TablePages;
      accepted = need <= BootTimeRoom(pagesNow) || (pagesNow + 2 <= 0xFFFF && need <= BootTimeRoom(pagesNow + 2));
      slot = before.TableBase == 0 ? 13 : before.TableLength;
    } else if (!before.InSmm) {
      accepted = false;
    } else {
      // Back from S3 the next entry goes over the boot-time terminate entry, when the
      // boot-time length describes a script inside the pages.
      std::uint64_t from = before.TableLength;
      if (before.BackFromS3 && before.TableBase != 0 && before.BootTimeLength >= 16 &&
          before.BootTimeLength <= before.TablePages * kPage)
        from = before.BootTimeLength - 3;
      accepted = before.TableBase != 0 && from + entryLength + 3 <= before.TablePages * kPage;
      slot = from;
    }
    if (accepted != (status == RETURN_SUCCESS)) Broken("a request did not take its documented path", status, before.SmmLocked);

    if (!accepted) {
      // Refused: the table is as it was (a return from S3 may have been settled first).
      if (after.TableBase != before.TableBase || after.TablePages != before.TablePages)
        Broken("a refused request moved the table");
      if (!before.BackFromS3 && (after.TableLength != before.TableLength ||
                                 (before.TableBase != 0 && std::memcmp(Bytes(after.TableBase), tableBefore.data(), tableBefore.size()) != 0)))
        Broken("a refused request changed the table");
    } else {
      const std::uint8_t* entry = Bytes(after.TableBase) + slot;
      const std::uint8_t head[3] = {0x02, 0x00, static_cast<std::uint8_t>(entryLength)};
      std::uint32_t width32 = width, count32 = static_cast<std::uint32_t>(count);
      if (after.TableLength != slot + entryLength || std::memcmp(entry, head, 3) != 0 || std::memcmp(entry + 3, &width32, 4) != 0 ||
          std::memcmp(entry + 7, &count32, 4) != 0 || std::memcmp(entry + 11, &address, 8) != 0 ||
          std::memcmp(entry + 19, buffer.data(), element * count) != 0)
        Broken("an accepted entry is not in its slot", slot, after.TableLength);
      if (before.TableBase != 0 && slot != 0 && std::memcmp(Bytes(after.TableBase), tableBefore.data(), std::min<std::size_t>(slot, 5)) != 0)
        Broken("the table's header changed");
      if (before.SmmLocked) {
        const std::uint8_t terminate[3] = {0xFF, 0x00, 0x03};
        std::uint32_t headerLength;
        std::memcpy(&headerLength, Bytes(after.TableBase) + 5, 4);
        // A raw length inside the header puts the entry over the header's length field.
        if (std::memcmp(entry + entryLength, terminate, 3) != 0 || (slot >= 9 && headerLength != after.TableLength + 3))
          Broken("a runtime entry is not closed by a terminate entry");
        const auto* box = smm != nullptr ? smm->FindLockBox(dataBox) : nullptr;
        if (box != nullptr && slot + entryLength + 3 <= box->data.size() &&
            std::memcmp(box->data.data() + slot, entry, entryLength + 3) != 0)
          Broken("a runtime entry was not sent to the table's lock box", slot);
      }
    }
    checkGuard();
  }
  return 0;
}
