// PI PCD protocol of the simulated platform, over the PcdStore. No member takes a This
// pointer. An unknown token reads as 0 (with an error line in the boot log) and cannot be
// set (EFI_NOT_FOUND).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <Guids.h>

#include "Protocols/PcdTokens.h"
#include "Protocols/PlatformProtocolsInternal.h"
#include "Protocols/SafeMemory.h"

namespace vemu {

namespace {

constexpr EFI_GUID kPcdGuid = EFI_PCD_PROTOCOL_GUID;
// These GUIDs must match the spaces in the rows of kPlatformPcdTokens: PopulatePcd defines the
// tokens under them, while PcdTokenText finds names by the GUIDs of the table itself.
constexpr EFI_GUID kMmcfgSpace = MMCFG_TOKEN_SPACE_GUID;
constexpr EFI_GUID kKitSpace = MDE_MODULE_PKG_TOKEN_SPACE_GUID;
// The tokens of the platform's table (Protocols/PcdTokens.h).
constexpr UINTN kMmcfgToken = kPlatformPcdTokens[0].token;
// Rows are picked by position, so inserting or reordering rows in kPlatformPcdTokens would bind
// these constants to other tokens without a compile error.
constexpr UINTN kS3PrivateToken = kPlatformPcdTokens[1].token;
constexpr UINTN kS3PrivateSmmToken = kPlatformPcdTokens[2].token;

// The caller's GUID, read without trusting the pointer.
std::optional<EFI_GUID> SpaceOf(const EFI_GUID* guid) {
  if (guid == nullptr) return std::nullopt;
  EFI_GUID copy;
  // The GUID is copied once and later steps use the copy, so the lookup and the detail text see
  // the same bytes. Null and unreadable pointers both end as nullopt.
  if (!ProcessMemoryReader::Instance().ReadExact(reinterpret_cast<std::uintptr_t>(guid), &copy,
                                                 sizeof(copy))) {
    return std::nullopt;
  }
  return copy;
}

std::string TokenText(const std::optional<EFI_GUID>& space, UINTN token) {
  if (space) return PcdTokenText(*space, token);
  // "0x", at most 16 hex digits and the terminator need 19 bytes, so the text is never cut.
  char number[32];
  std::snprintf(number, sizeof(number), "0x%llX", static_cast<unsigned long long>(token));
  return std::string("<no token space> token ") + number;
}

// What a PCD call keeps for its detail: the token space as read, and the token number.
struct TokenArg {
  bool present = false;
  EFI_GUID space{};
  UINTN token = 0;
};
// Splits the optional into a flag and a GUID; TokenDetail joins them again, so an unreadable space
// is not printed as an all-zero GUID.
TokenArg TokenOf(const std::optional<EFI_GUID>& space, UINTN token) {
  TokenArg arg;
  if (space) {
    arg.present = true;
    arg.space = *space;
  }
  arg.token = token;
  return arg;
}
std::string TokenDetail(TokenArg arg) {
  return TokenText(arg.present ? std::optional<EFI_GUID>(arg.space) : std::nullopt, arg.token);
}
// Appends the value to the token text: setting 0x7F000000 ends the detail with " = 0x7F000000".
std::string TokenValueDetail(TokenArg arg, std::uint64_t value) {
  char detail[64];
  std::snprintf(detail, sizeof(detail), " = 0x%llX", static_cast<unsigned long long>(value));
  return TokenDetail(arg) + detail;
}
std::string SkuDetail(UINTN sku) { return "SKU " + std::to_string(sku); }

// Used by the getters only; the setters report an unknown token through their status.
void LogUnknown(const char* member, const std::optional<EFI_GUID>& space, UINTN token) {
  DxeCore::Current().Log(std::string("PCD ERROR: ") + member + " of unknown " +
                         TokenText(space, token) + " reads as 0");
}

// Shared body of Get8/16/32/64/Bool: the value zero-extended, 0 for an unknown token.
template <Service S>
std::uint64_t GetValue(const char* member, std::size_t width, const EFI_GUID* guid, UINTN token) {
  auto call = DxeCore::Current().Enter<S>();
  const auto space = SpaceOf(guid);
  // Kept before the injection test, so a call that is made to fail still has its token recorded.
  call.template Keep<TokenDetail>(TokenOf(space, token));
  if (call.Injected()) return 0;
  // The protocol functions get no context argument, so the store is reached through the active
  // platform, which must exist while a driver can call them.
  auto& p = *ActivePlatform();
  const PcdStore::Token* entry = space ? p.pcd.Find(*space, token) : nullptr;
  if (entry == nullptr) {
    LogUnknown(member, space, token);
    // The getter's own result has no room for a status, so EFI_NOT_FOUND goes only to the call
    // object.
    call.Return(EFI_NOT_FOUND);
    return 0;
  }
  // A mismatch of kind or width is only logged; the read still goes on and counts as a success.
  if (entry->kind == PcdStore::Kind::Pointer || entry->size != width) {
    char line[160];
    std::snprintf(line, sizeof(line), "PCD WARNING: %s of %s, a %zu-byte %s token", member,
                  TokenText(space, token).c_str(), entry->size,
                  entry->kind == PcdStore::Kind::Pointer ? "pointer" : "value");
    p.core.Log(line);
  }
  std::uint64_t value = 0;
  // The smallest of the three bounds keeps the copy inside the token, the requested width and the
  // local. Get32 of an 8-byte token holding 0x17F000000 copies four bytes and yields 0x7F000000;
  // Get64 of a 1-byte token leaves the upper seven bytes 0.
  std::memcpy(&value, entry->data, std::min<std::size_t>({entry->size, width, 8}));
  call.Return(EFI_SUCCESS);
  return value;
}

// Shared body of Set8/16/32/64. The store does the checking and runs the callbacks, and its status
// is passed on unchanged.
template <Service S>
EFI_STATUS SetValue(std::size_t width, const EFI_GUID* guid, UINTN token, std::uint64_t value) {
  auto call = DxeCore::Current().Enter<S>();
  const auto space = SpaceOf(guid);
  call.template Keep<TokenValueDetail>(TokenOf(space, token), value);
  if (call.Injected()) return call.Fail();
  if (!space) return call.Return(EFI_NOT_FOUND);
  auto& p = *ActivePlatform();
  const PcdStore::Token* entry = p.pcd.Find(*space, token);
  // PcdStore::SetValue refuses Boolean tokens, so a one-byte set is sent to SetBoolean, which
  // stores 1 for any nonzero value: Set8 with 5 leaves 1 in the buffer.
  if (entry != nullptr && entry->kind == PcdStore::Kind::Boolean && width == 1) {
    return call.Return(p.pcd.SetBoolean(*space, token, value != 0));
  }
  return call.Return(p.pcd.SetValue(*space, token, width, value));
}

VOID EFIAPI PcdSetSku(UINTN SkuId) {
  auto call = DxeCore::Current().Enter<Service::PcdSetSku>();
  call.Keep<SkuDetail>(SkuId);
  // One SKU on this platform: nothing changes.
}

// The narrowing casts in these getters lose nothing, since GetValue copies no more bytes than the
// width passed to it.
UINT8 EFIAPI PcdGet8(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return static_cast<UINT8>(GetValue<Service::PcdGet8>("Get8", 1, Guid, TokenNumber));
}
UINT16 EFIAPI PcdGet16(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return static_cast<UINT16>(GetValue<Service::PcdGet16>("Get16", 2, Guid, TokenNumber));
}
UINT32 EFIAPI PcdGet32(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return static_cast<UINT32>(GetValue<Service::PcdGet32>("Get32", 4, Guid, TokenNumber));
}
UINT64 EFIAPI PcdGet64(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return GetValue<Service::PcdGet64>("Get64", 8, Guid, TokenNumber);
}
// Only the first byte is tested, so a wider token holding 0x100 reads as FALSE, with the width
// warning in the log.
BOOLEAN EFIAPI PcdGetBool(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  return GetValue<Service::PcdGetBool>("GetBool", 1, Guid, TokenNumber) != 0 ? TRUE : FALSE;
}

// Returns the live buffer of a token of any kind, not a copy. Writes through the pointer bypass
// the store: they run no callbacks and do not change the size that GetSize reports.
VOID* EFIAPI PcdGetPtr(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  auto call = DxeCore::Current().Enter<Service::PcdGetPtr>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, TokenNumber));
  if (call.Injected()) return nullptr;
  PcdStore::Token* entry = space ? ActivePlatform()->pcd.Find(*space, TokenNumber) : nullptr;
  if (entry == nullptr) {
    LogUnknown("GetPtr", space, TokenNumber);
    call.Return(EFI_NOT_FOUND);
    return nullptr;
  }
  call.Return(EFI_SUCCESS);
  return entry->data;
}

// Reports the current size, not the capacity: after SetPtr stores 64 bytes in a 256-byte token,
// the answer is 64.
UINTN EFIAPI PcdGetSize(CONST EFI_GUID* Guid, UINTN TokenNumber) {
  auto call = DxeCore::Current().Enter<Service::PcdGetSize>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, TokenNumber));
  if (call.Injected()) return 0;
  const PcdStore::Token* entry = space ? ActivePlatform()->pcd.Find(*space, TokenNumber) : nullptr;
  if (entry == nullptr) {
    LogUnknown("GetSize", space, TokenNumber);
    call.Return(EFI_NOT_FOUND);
    return 0;
  }
  call.Return(EFI_SUCCESS);
  return entry->size;
}

EFI_STATUS EFIAPI PcdSet8(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value) {
  return SetValue<Service::PcdSet8>(1, Guid, TokenNumber, Value);
}
EFI_STATUS EFIAPI PcdSet16(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value) {
  return SetValue<Service::PcdSet16>(2, Guid, TokenNumber, Value);
}
// The store wants the exact width, so Set32 on one of the 8-byte S3 tokens returns
// EFI_INVALID_PARAMETER and writes nothing.
EFI_STATUS EFIAPI PcdSet32(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value) {
  return SetValue<Service::PcdSet32>(4, Guid, TokenNumber, Value);
}
EFI_STATUS EFIAPI PcdSet64(CONST EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value) {
  return SetValue<Service::PcdSet64>(8, Guid, TokenNumber, Value);
}
// Goes straight to SetBoolean, so a token defined as a plain value is refused even if it is one
// byte wide.
EFI_STATUS EFIAPI PcdSetBool(CONST EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value) {
  auto call = DxeCore::Current().Enter<Service::PcdSetBool>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, TokenNumber));
  if (call.Injected()) return call.Fail();
  if (!space) return call.Return(EFI_NOT_FOUND);
  return call.Return(ActivePlatform()->pcd.SetBoolean(*space, TokenNumber, Value != 0));
}

EFI_STATUS EFIAPI PcdSetPtr(CONST EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfValue,
                            VOID* Buffer) {
  auto call = DxeCore::Current().Enter<Service::PcdSetPtr>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, TokenNumber));
  if (call.Injected()) return call.Fail(SizeOfValue);
  if (!space) return call.Return(EFI_NOT_FOUND);
  if (SizeOfValue == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  // The size travels through a local that is written back whatever the status. It changes only
  // when the request exceeds the capacity: asking for 300 bytes of a 256-byte token returns
  // EFI_INVALID_PARAMETER with 256 in *SizeOfValue.
  std::size_t size = *SizeOfValue;
  const EFI_STATUS status = ActivePlatform()->pcd.SetBuffer(*space, TokenNumber, &size, Buffer);
  *SizeOfValue = size;
  return call.Return(status);
}

// The token must already be defined. Registering the same function twice makes it run twice per
// set.
EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID* Guid, UINTN CallBackToken,
                                   EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  auto call = DxeCore::Current().Enter<Service::PcdCallbackOnSet>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, CallBackToken));
  if (call.Injected()) return call.Fail();
  if (!space) return call.Return(EFI_NOT_FOUND);
  return call.Return(ActivePlatform()->pcd.AddCallback(*space, CallBackToken, CallBackFunction));
}

EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID* Guid, UINTN CallBackToken,
                                    EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  auto call = DxeCore::Current().Enter<Service::PcdCancelCallback>();
  const auto space = SpaceOf(Guid);
  call.Keep<TokenDetail>(TokenOf(space, CallBackToken));
  if (call.Injected()) return call.Fail();
  // The same status the store gives when nothing is registered for the token, unlike the
  // EFI_NOT_FOUND of PcdCallbackOnSet.
  if (!space) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(
      ActivePlatform()->pcd.RemoveCallback(*space, CallBackToken, CallBackFunction));
}

// Start with *TokenNumber = 0 and pass each result back in. The end of the space is EFI_SUCCESS
// with 0; EFI_NOT_FOUND means an unknown space or number and leaves *TokenNumber as it was.
EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID* Guid, UINTN* TokenNumber) {
  auto call = DxeCore::Current().Enter<Service::PcdGetNextToken>();
  if (call.Injected()) return call.Fail(TokenNumber);
  const auto space = SpaceOf(Guid);
  if (!space || TokenNumber == nullptr) return call.Return(EFI_NOT_FOUND);
  const auto next = ActivePlatform()->pcd.NextToken(*space, *TokenNumber);
  if (!next) return call.Return(EFI_NOT_FOUND);
  *TokenNumber = *next;
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID** Guid) {
  auto call = DxeCore::Current().Enter<Service::PcdGetNextTokenSpace>();
  if (call.Injected()) return call.Fail(Guid);
  if (Guid == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  // A null *Guid is a valid request for the first space, so it must be kept apart from a pointer
  // that cannot be read; both would give an empty optional.
  const auto space = *Guid == nullptr ? std::optional<EFI_GUID>{} : SpaceOf(*Guid);
  if (*Guid != nullptr && !space) return call.Return(EFI_NOT_FOUND);
  // Two levels of "nothing": an empty optional means the given space is unknown, while an optional
  // holding nullptr marks the end and is returned as a success.
  const auto next = ActivePlatform()->pcd.NextTokenSpace(space ? &*space : nullptr);
  if (!next) return call.Return(EFI_NOT_FOUND);
  *Guid = *next;
  return call.Return(EFI_SUCCESS);
}

}  // namespace

void PlatformProtocols::Impl::PopulatePcd() {
  // The MMCFG table buffer: zero-filled, the profile's bytes at its start.
  std::vector<std::uint8_t> mmcfg(profile.mmcfgPcdSize, 0);
  // Contents longer than the configured size are cut to it, so the copy cannot run past the
  // vector.
  std::copy_n(profile.mmcfgPcdContents.begin(),
              std::min(profile.mmcfgPcdContents.size(), mmcfg.size()), mmcfg.begin());
  pcd.DefineBuffer(kMmcfgSpace, kMmcfgToken, mmcfg.size(), mmcfg);
  // Both S3 tokens are 8 bytes wide, so Get64 and Set64 are the members that fit them; narrower
  // reads log a warning.
  pcd.DefineValue(kKitSpace, kS3PrivateToken, 8, profile.s3PrivateDataPtr);
  pcd.DefineValue(kKitSpace, kS3PrivateSmmToken, 8, profile.s3PrivateSmmDataPtr);
}

void PlatformProtocols::Impl::InstallPcd() {
  pcdProtocol = NewTable<EFI_PCD_PROTOCOL>();
  // Leaving here keeps a null table from being published.
  if (pcdProtocol == nullptr) {
    core.Log("PCD: out of firmware memory; protocol not installed");
    return;
  }
  pcdProtocol->SetSku = PcdSetSku;
  pcdProtocol->Get8 = PcdGet8;
  pcdProtocol->Get16 = PcdGet16;
  pcdProtocol->Get32 = PcdGet32;
  pcdProtocol->Get64 = PcdGet64;
  pcdProtocol->GetPtr = PcdGetPtr;
  pcdProtocol->GetBool = PcdGetBool;
  pcdProtocol->GetSize = PcdGetSize;
  pcdProtocol->Set8 = PcdSet8;
  pcdProtocol->Set16 = PcdSet16;
  pcdProtocol->Set32 = PcdSet32;
  pcdProtocol->Set64 = PcdSet64;
  pcdProtocol->SetPtr = PcdSetPtr;
  pcdProtocol->SetBool = PcdSetBool;
  pcdProtocol->CallbackOnSet = PcdCallbackOnSet;
  pcdProtocol->CancelCallback = PcdCancelCallback;
  pcdProtocol->GetNextToken = PcdGetNextToken;
  pcdProtocol->GetNextTokenSpace = PcdGetNextTokenSpace;
  // Installed last, so a driver that locates the protocol finds every member set above already in
  // place.
  core.InstallProtocol(&pcdHandle, kPcdGuid, pcdProtocol);
}

// Lays out a 16-byte header and one 16-byte entry per segment: two segments give 48 bytes, the
// length stored at offset 4. Bytes not written below stay 0.
std::vector<std::uint8_t> MmcfgTable(std::uint64_t segment0Base, unsigned segments) {
  std::vector<std::uint8_t> table(16 + 16 * segments, 0);
  auto put = [&](std::size_t at, std::uint64_t value, unsigned bytes) {
    // Writes the lowest byte first, whatever the host's byte order.
    for (unsigned i = 0; i < bytes; ++i) table[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, 0x4746434D, 4);  // "MCFG"
  put(4, table.size(), 4);
  put(8, 1, 1);                             // revision
  put(9, segments, 1);                      // SegMax
  // One bit per segment from bit 0: two segments give (1 << 2) - 1 = 3. The field has two bytes,
  // so it can describe at most 16 segments.
  put(10, (1u << segments) - 1, 2);         // ValidSegMap
  for (unsigned segment = 0; segment < segments; ++segment) {
    const std::size_t entry = 16 + 16 * segment;
    // Only segment 0 gets a base address; the entries of the others carry 0.
    put(entry, segment == 0 ? segment0Base : 0, 8);
    put(entry + 8, segment, 2);
    put(entry + 11, 0xFF, 1);  // EndBus
  }
  return table;
}

}  // namespace vemu
