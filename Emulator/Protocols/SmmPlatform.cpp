// The SMM side of the simulated platform. SMRAM is host memory owned here; the SMM
// protocol database and its notifications are separate from the DXE core's. The lock-box
// store answers the DXE lock-box library's messages (Include/LockBoxMessage.h) and trusts
// no field of them: every length is checked against the communication buffer it came in.
#include "Protocols/SmmPlatform.h"

#include <LockBoxMessage.h>
#include <Library/LockBoxLib.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <sstream>

#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"

namespace vemu {
namespace {

// The platform that the static EFIAPI members work on. They are plain function pointers with no
// state of their own, so Impl::Self() finds it here and dereferences it without a null check: the
// SMM services may be called only while a platform is current.
SmmPlatform* gCurrent = nullptr;

const EFI_GUID kLockBoxCommunicationGuid = EFI_SMM_LOCK_BOX_COMMUNICATION_GUID;
const EFI_GUID kSmmReadyToLockGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
const EFI_GUID kSmmExitBootServicesGuid = EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID;
const EFI_GUID kSmmLegacyBootGuid = EDKII_SMM_LEGACY_BOOT_PROTOCOL_GUID;
const EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
const EFI_GUID kSmmCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;

// The prefix is written as text, so the uppercase flag changes only the digits: 0x7ab0 becomes
// "0x7AB0".
std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

const char* CommandName(std::uint32_t command) {
  switch (command) {
    case LOCK_BOX_COMMAND_SAVE: return "save";
    case LOCK_BOX_COMMAND_UPDATE: return "update";
    case LOCK_BOX_COMMAND_RESTORE: return "restore";
    case LOCK_BOX_COMMAND_RESTORE_IN_PLACE: return "restore-in-place";
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES: return "set-attributes";
    default: return "unknown";
  }
}

// ---- call details (formatted only when the call log is read) ---------------------------------
std::string BoolDetail(bool value) { return value ? "TRUE" : "FALSE"; }
// The detail functions take GUIDs and numbers by value, because the caller's memory may have
// changed or gone by the time the log is read and the text is made.
std::string GuidDetail(EFI_GUID guid) { return GuidName(guid); }
// A lock-box request names its command and its box, so a reader of the log tells a save
// from the attributes set on the same box after it.
std::string LockBoxDetail(EFI_GUID header, std::uint32_t command, EFI_GUID box) {
  return GuidName(header) + " " + CommandName(command) + " " + GuidName(box);
}
std::string PoolDetail(std::uint64_t size, std::uint64_t address) {
  return std::to_string(size) + " bytes at " + Hex(address);
}
std::string NotifyDetail(EFI_GUID guid, bool cancel) { return GuidName(guid) + (cancel ? " cancel" : ""); }

// The part of a communication buffer a reply may overwrite: the header and the message it
// announces, no more than the caller says the buffer holds.
std::size_t CommunicationBytes(const void* buffer, const UINTN* size) {
  // A null buffer has no bytes to overwrite. This must come first, since the header is read next.
  if (buffer == nullptr) return 0;
  std::uint64_t messageLength = 0;
  std::memcpy(&messageLength, static_cast<const std::uint8_t*>(buffer) + OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength),
              sizeof messageLength);
  constexpr std::uint64_t kMessageLimit = 4096;  // without a size, trust the header only so far
  // The announced length is capped before the header size is added, so a huge value cannot
  // overflow the sum. With a length of 100000 and no size the result is the header plus 4096; with
  // *size at 1000 it is 1000.
  std::uint64_t bytes = SMM_COMMUNICATE_HEADER_SIZE + std::min(messageLength, kMessageLimit);
  if (size != nullptr) bytes = std::min<std::uint64_t>(bytes, *size);
  return static_cast<std::size_t>(bytes);
}

}  // namespace

// State of the SMM side together with the static members that the protocol tables point to. The
// members check their arguments and pass through the core's service gate; the non-static methods
// below them do the work and are also called directly by SmmPlatform, without the gate.
struct SmmPlatform::Impl {
  DxeCore& core;
  Machine& machine;
  Profile profile;

  // The two DXE-side instances are boot-services pool of the platform, like every other
  // protocol it produces: an address below 4 GiB that is the same on every run.
  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = nullptr;
  // Part of Impl itself rather than pool memory, so pointers handed out by GetSmstLocation and
  // Smst() are valid only as long as the platform.
  EFI_SMM_SYSTEM_TABLE2 smst{};
  bool base2Installed = false;
  bool communicationInstalled = false;

  // SMRAM pool. Freed blocks stay allocated until the platform goes away, so a stale SMRAM
  // address (a lock box saved from freed pool, say) is never host memory in other use.
  struct Block {
    std::unique_ptr<std::uint8_t[]> memory;
    std::size_t size;
    bool live;
  };
  // Keyed by start address. The order matters: the range checks find the block that could contain
  // an address by stepping back from upper_bound. Since freed blocks keep their memory, a new
  // allocation never reuses the key of an old one.
  std::map<std::uintptr_t, Block> smram;

  // SMM protocol database and notifications; list nodes give registrations stable identities.
  struct Installed {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  // In order of installation, which decides what SmmLocateProtocol returns when several handles
  // carry the same GUID.
  std::vector<Installed> protocols;
  struct Notify {
    EFI_GUID guid;
    EFI_SMM_NOTIFY_FN function;
    // Cleared on cancellation while the node stays in the list, so pointers collected by a running
    // Install remain valid.
    bool live;
  };
  std::list<Notify> notifies;
  // A handle is the address of a node, and the stored int has no meaning. A vector would not do
  // here, as growing it would move the elements and change the handles already given out.
  std::list<int> handles;  // handle identities

  // In order of saving, at most one box per GUID, because a save for an existing GUID is refused.
  std::vector<LockBox> boxes;
  std::vector<Request> requests;
  std::vector<EFI_GUID> skippedOnResume;  // test-only (SkipOnS3Resume)

  // Placeholder interfaces of the platform-installed SMM protocols.
  std::uint64_t readyToLockInterface = 0;
  std::uint64_t exitBootServicesInterface = 0;
  std::uint64_t legacyBootInterface = 0;

  Impl(DxeCore& c, Machine& m, const Profile& p) : core(c), machine(m), profile(p) {}

  // The pointer refers into a vector, so it is good only until the next successful save, which may
  // move the boxes.
  LockBox* Find(const EFI_GUID& guid) {
    for (auto& box : boxes) {
      if (box.guid == guid) return &box;
    }
    return nullptr;
  }

  EFI_HANDLE NewSmmHandle() {
    handles.push_back(0);
    return &handles.back();
  }

  // Adds an interface to the SMM database and then calls the matching notifications. A null
  // *handle gets a new identity, so a duplicate can be refused only when the caller passes a
  // handle that already carries this GUID.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
    if (*handle == nullptr) *handle = NewSmmHandle();
    for (const auto& entry : protocols) {
      if (entry.handle == *handle && entry.guid == guid) return EFI_INVALID_PARAMETER;
    }
    // Recorded before the notifications run, so a callback can already locate the new interface.
    protocols.push_back({*handle, guid, interface});
    core.Log("SMM: installed " + GuidName(guid));
    // Notifications registered or cancelled while these run are seen by later installs.
    std::vector<Notify*> due;
    // Matching nodes are collected first and called afterwards, so a callback may register more
    // notifications, or install another protocol, without disturbing this loop. What it registers
    // is not called for the present install.
    for (auto& notify : notifies) {
      if (notify.live && notify.guid == guid) due.push_back(&notify);
    }
    for (Notify* notify : due) {
      // An earlier callback may have cancelled this one after it was collected; it is then
      // skipped.
      if (!notify->live) continue;
      EFI_GUID protocol = guid;
      notify->function(&protocol, interface, *handle);
    }
    return EFI_SUCCESS;
  }

  // True when the whole range lies in one live block; neighbouring blocks are not joined.
  bool InSmramLive(std::uint64_t address, std::uint64_t length) const {
    auto it = smram.upper_bound(static_cast<std::uintptr_t>(address));
    if (it == smram.begin()) return false;
    --it;
    const Block& block = it->second;
    if (!block.live) return false;
    std::uint64_t start = it->first;
    // Written with subtractions so that address + length is never formed and cannot wrap; testing
    // length first keeps block.size - length from going below zero. For a block at 0x1000 of 0x100
    // bytes, address 0x10F0 with length 0x10 passes (0xF0 <= 0xF0), and length 0x11 fails (0xF0 >
    // 0xEF).
    return address >= start && length <= block.size && address - start <= block.size - length;
  }

  // Looks at a single address, not a range. For a freed block at 0x2000 of 0x40 bytes, 0x203F is
  // inside and 0x2040 is not.
  bool InSmramFreed(std::uint64_t address) const {
    auto it = smram.upper_bound(static_cast<std::uintptr_t>(address));
    if (it == smram.begin()) return false;
    --it;
    return !it->second.live && address - it->first < it->second.size;
  }

  // Writes a box back to where it came from.
  EFI_STATUS RestoreInPlace(const LockBox& box) {
    if (box.address == 0) return EFI_INVALID_PARAMETER;
    // Freed blocks are still mapped, so the write below would succeed on them. This test is what
    // turns a stale SMRAM address into a refusal with its own log line.
    if (InSmramFreed(box.address)) {
      core.Log("SMM: lock box " + GuidName(box.guid) + " not restored: " + Hex(box.address) + " is freed SMRAM");
      return EFI_ACCESS_DENIED;
    }
    // Through the kernel, so an address that is no longer mapped is refused, not a crash.
    iovec local{const_cast<std::uint8_t*>(box.data.data()), box.data.size()};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(box.address)), box.data.size()};
    // The kernel only reads the local side, which is why the const_cast above is harmless. Any
    // result but the full size, -1 included, counts as a failure.
    ssize_t written = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (written != static_cast<ssize_t>(box.data.size())) {
      core.Log("SMM: lock box " + GuidName(box.guid) + " not restored: " + Hex(box.address) + " is not writable");
      return EFI_ACCESS_DENIED;
    }
    return EFI_SUCCESS;
  }

  // One lock-box message in a buffer of `size` bytes after the communicate header.
  EFI_STATUS HandleLockBox(std::uint8_t* message, std::uint64_t size) {
    // Must precede everything else: it makes the copy of the message and the reply fields fit, and
    // keeps the subtraction for room from wrapping. A short message gets no reply and is not
    // recorded.
    if (size < sizeof(LOCK_BOX_MESSAGE)) return EFI_BAD_BUFFER_SIZE;
    LOCK_BOX_MESSAGE request;
    std::memcpy(&request, message, sizeof(request));  // read once: the buffer is not ours
    std::uint8_t* data = message + sizeof(LOCK_BOX_MESSAGE);
    std::uint64_t room = size - sizeof(LOCK_BOX_MESSAGE);
    // Echoes the requested length unless a restore replaces it with the size of the box.
    std::uint64_t replyLength = request.Length;
    EFI_STATUS status = EFI_SUCCESS;

    LockBox* box = Find(request.Guid);
    // A non-zero reserved field is refused whatever the command is, but the request is still
    // recorded and answered below.
    if (request.Reserved != 0) {
      status = EFI_INVALID_PARAMETER;
    } else {
      switch (request.Command) {
        case LOCK_BOX_COMMAND_SAVE:
          // The length is compared with room before any byte is copied, since it comes from the
          // sender. The address is only stored here; whether it can be written is found out when
          // the box is restored.
          if (request.Address == 0 || request.Length == 0 || request.Length > room) {
            status = EFI_INVALID_PARAMETER;
          } else if (box != nullptr) {
            status = EFI_ALREADY_STARTED;
          } else {
            // Attributes start at 0, so a new box is not restored in place until a set-attributes
            // request allows it.
            boxes.push_back({request.Guid, request.Address, 0,
                             std::vector<std::uint8_t>(data, data + request.Length)});
          }
          break;
        case LOCK_BOX_COMMAND_UPDATE:
          if (request.Length == 0 || request.Length > room) {
            status = EFI_INVALID_PARAMETER;
          } else if (box == nullptr) {
            status = EFI_NOT_FOUND;
          } else if (request.Offset > box->data.size() || request.Length > box->data.size() - request.Offset) {
            status = EFI_BUFFER_TOO_SMALL;
          } else {
            std::memcpy(box->data.data() + request.Offset, data, request.Length);
          }
          break;
        case LOCK_BOX_COMMAND_RESTORE:
          // Together with the size test below this bounds the copy: box size <= request.Length <=
          // room.
          if (request.Length > room) {
            status = EFI_INVALID_PARAMETER;
          } else if (box == nullptr) {
            status = EFI_NOT_FOUND;
          } else if (box->data.size() > request.Length) {
            status = EFI_BUFFER_TOO_SMALL;
            // Tells the caller how much is needed: asking for 32 bytes with a length of 16 fails
            // and returns 32 in Length, and a second request can then use that value.
            replyLength = box->data.size();
          } else {
            std::memcpy(data, box->data.data(), box->data.size());
            replyLength = box->data.size();
          }
          break;
        case LOCK_BOX_COMMAND_RESTORE_IN_PLACE:
          if (box == nullptr) {
            status = EFI_NOT_FOUND;
          } else if ((box->attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
            status = EFI_WRITE_PROTECTED;
          } else {
            status = RestoreInPlace(*box);
          }
          break;
        case LOCK_BOX_COMMAND_SET_ATTRIBUTES:
          // Rejects any bit other than the restore-in-place one, so no unknown attribute is
          // stored.
          if ((request.Attributes & ~static_cast<std::uint64_t>(LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE)) != 0) {
            status = EFI_INVALID_PARAMETER;
          } else if (box == nullptr) {
            status = EFI_NOT_FOUND;
          } else {
            // Replaces the old value, so a request with 0 takes the permission away again.
            box->attributes = request.Attributes;
          }
          break;
        default:
          status = EFI_UNSUPPORTED;
          break;
      }
    }

    // Refused requests are kept too, with the length as it was asked for rather than the one in
    // the reply.
    requests.push_back({request.Command, request.Guid, request.Offset, request.Length, status});
    core.Log("SMM: lock box " + std::string(CommandName(request.Command)) + " " + GuidName(request.Guid) +
             " length " + std::to_string(request.Length) + ": " + StatusText(status));
    std::uint64_t returnStatus = status;
    // The fields are copied bytewise because the message may sit at any alignment in the caller's
    // buffer.
    std::memcpy(message + OFFSET_OF(LOCK_BOX_MESSAGE, ReturnStatus), &returnStatus, sizeof(returnStatus));
    std::memcpy(message + OFFSET_OF(LOCK_BOX_MESSAGE, Length), &replyLength, sizeof(replyLength));
    return EFI_SUCCESS;
  }

  // ---- EFIAPI members ----------------------------------------------------------------------
  static Impl& Self() { return *gCurrent->impl_; }

  static EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
    auto call = DxeCore::Current().Enter<Service::SmmBase2InSmm>();
    // The members below share this order: enter the gate, leave at once if the plan makes the call
    // fail, and only then check the arguments. The output pointers go to Fail unchecked, so they
    // may still be null there.
    if (call.Injected()) return call.Fail(InSmram);
    if (InSmram == nullptr) return call.Return(EFI_INVALID_PARAMETER);
    *InSmram = Self().profile.smmView ? TRUE : FALSE;
    call.Keep<BoolDetail>(Self().profile.smmView);
    return call.Return(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst) {
    auto call = DxeCore::Current().Enter<Service::SmmBase2GetSmstLocation>();
    if (call.Injected()) return call.Fail(Smst);
    if (Smst == nullptr) return call.Return(EFI_INVALID_PARAMETER);
    // In the DXE view the system table is withheld, in step with InSmm reporting FALSE.
    if (!Self().profile.smmView) return call.Return(EFI_UNSUPPORTED);
    *Smst = &Self().smst;
    return call.Return(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI Communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer, UINTN* CommSize) {
    auto call = DxeCore::Current().Enter<Service::SmmCommunicate>();
    // A planned failure comes before the checks below, so the extent of the buffer is worked out
    // separately here, with null and oversized lengths taken care of.
    if (call.Injected()) return call.Fail(OutBuffer{CommBuffer, CommunicationBytes(CommBuffer, CommSize)}, CommSize);
    if (CommBuffer == nullptr) return call.Return(EFI_INVALID_PARAMETER);
    auto* buffer = static_cast<std::uint8_t*>(CommBuffer);
    EFI_GUID headerGuid;
    std::uint64_t messageLength;
    // Has to come before the header is read, and it also keeps the subtraction in the next size
    // check from wrapping.
    if (CommSize != nullptr && *CommSize < SMM_COMMUNICATE_HEADER_SIZE) return call.Return(EFI_BAD_BUFFER_SIZE);
    std::memcpy(&headerGuid, buffer, sizeof(headerGuid));
    std::memcpy(&messageLength, buffer + OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength), sizeof(messageLength));
    // The message must lie inside the buffer that the caller says it gave.
    if (CommSize != nullptr && messageLength > *CommSize - SMM_COMMUNICATE_HEADER_SIZE) {
      return call.Return(EFI_BAD_BUFFER_SIZE);
    }
    // The command and box can be named in the log only if a complete message is present; a shorter
    // one is logged by its header GUID alone, and HandleLockBox then refuses it.
    if (headerGuid == kLockBoxCommunicationGuid && messageLength >= sizeof(LOCK_BOX_MESSAGE)) {
      LOCK_BOX_MESSAGE request;
      std::memcpy(&request, buffer + SMM_COMMUNICATE_HEADER_SIZE, sizeof(request));
      call.Keep<LockBoxDetail>(headerGuid, request.Command, request.Guid);
    } else {
      call.Keep<GuidDetail>(headerGuid);
    }
    // The lock box is the one handler on this platform, so another header GUID finds no receiver.
    if (!(headerGuid == kLockBoxCommunicationGuid)) return call.Return(EFI_NOT_FOUND);
    return call.Return(Self().HandleLockBox(buffer + SMM_COMMUNICATE_HEADER_SIZE, messageLength));
  }

  // Returns zeroed host memory and registers it as SMRAM. The pool type is checked for range but
  // does not affect the allocation.
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    auto call = DxeCore::Current().Enter<Service::SmstAllocatePool>();
    if (call.Injected()) return call.Fail(Buffer);
    if (Buffer == nullptr || PoolType >= EfiMaxMemoryType) return call.Return(EFI_INVALID_PARAMETER);
    // Exactly 4 GiB still passes this limit; one byte more does not.
    if (Size > (std::uint64_t{1} << 32)) return call.Return(EFI_OUT_OF_RESOURCES);
    // An empty request gets one byte, so that it too has an address of its own to serve as map key
    // and to be freed later.
    std::size_t size = Size == 0 ? 1 : static_cast<std::size_t>(Size);
    auto memory = std::make_unique<std::uint8_t[]>(size);
    auto address = reinterpret_cast<std::uintptr_t>(memory.get());
    *Buffer = memory.get();
    Self().smram[address] = Block{std::move(memory), size, true};
    call.Keep<PoolDetail>(std::uint64_t(Size), std::uint64_t(address));
    return call.Return(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer) {
    auto call = DxeCore::Current().Enter<Service::SmstFreePool>();
    if (call.Injected()) return call.Fail();
    // The pointer must be the exact start of a block. An address inside a block, a second free and
    // an address from elsewhere all end in EFI_INVALID_PARAMETER.
    auto it = Self().smram.find(reinterpret_cast<std::uintptr_t>(Buffer));
    if (Buffer == nullptr || it == Self().smram.end() || !it->second.live) return call.Return(EFI_INVALID_PARAMETER);
    it->second.live = false;
    return call.Return(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID** Registration) {
    auto call = DxeCore::Current().Enter<Service::SmstRegisterProtocolNotify>();
    if (call.Injected()) return call.Fail(Registration);
    if (Protocol == nullptr || Registration == nullptr) return call.Return(EFI_INVALID_PARAMETER);
    call.Keep<NotifyDetail>(*Protocol, Function == nullptr);
    auto& notifies = Self().notifies;
    // A null function means cancel, and *Registration is then an input.
    if (Function == nullptr) {
      for (auto& notify : notifies) {
        // The caller's value is only compared with the addresses of known nodes, never
        // dereferenced, so a wrong one just leads to EFI_NOT_FOUND. The GUID has to match as well.
        if (notify.live && &notify == *Registration && notify.guid == *Protocol) {
          notify.live = false;
          return call.Return(EFI_SUCCESS);
        }
      }
      return call.Return(EFI_NOT_FOUND);
    }
    // Protocols that are already installed do not trigger the new callback; it runs for later
    // installs only.
    notifies.push_back({*Protocol, Function, true});
    *Registration = &notifies.back();
    return call.Return(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
    auto call = DxeCore::Current().Enter<Service::SmstInstallProtocolInterface>();
    if (call.Injected()) return call.Fail(Handle);
    if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
      return call.Return(EFI_INVALID_PARAMETER);
    }
    call.Keep<GuidDetail>(*Protocol);
    return call.Return(Self().Install(Handle, *Protocol, Interface));
  }

  static EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
    auto call = DxeCore::Current().Enter<Service::SmstLocateProtocol>();
    if (call.Injected()) return call.Fail(Interface);
    if (Protocol == nullptr || Interface == nullptr) return call.Return(EFI_INVALID_PARAMETER);
    call.Keep<GuidDetail>(*Protocol);
    // The earliest installed match wins.
    for (const auto& entry : Self().protocols) {
      if (entry.guid == *Protocol) {
        *Interface = entry.interface;
        return call.Return(EFI_SUCCESS);
      }
    }
    *Interface = nullptr;
    return call.Return(EFI_NOT_FOUND);
  }
};

SmmPlatform::SmmPlatform(DxeCore& core, Machine& machine, const Profile& profile)
    : impl_(std::make_unique<Impl>(core, machine, profile)) {
  // Set before the protocols are published, so that a call made through them finds its state.
  gCurrent = this;
  Impl& s = *impl_;

  s.smst.Hdr.Signature = SMM_SMST_SIGNATURE;
  s.smst.Hdr.Revision = (1u << 16) | 70u;  // PI 1.7
  s.smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  s.smst.SmmAllocatePool = &Impl::SmmAllocatePool;
  s.smst.SmmFreePool = &Impl::SmmFreePool;
  s.smst.SmmInstallProtocolInterface = &Impl::SmmInstallProtocolInterface;
  s.smst.SmmRegisterProtocolNotify = &Impl::SmmRegisterProtocolNotify;
  s.smst.SmmLocateProtocol = &Impl::SmmLocateProtocol;
  s.smst.NumberOfCpus = 1;

  if (profile.smmBase2) {
    // The interface is built in firmware pool with placement new. If the pool is exhausted the
    // platform is still constructed, and SmmBase2() returns nullptr.
    if (void* memory = core.AllocateLowPool(sizeof(EFI_SMM_BASE2_PROTOCOL))) {
      s.base2 = new (memory) EFI_SMM_BASE2_PROTOCOL{};
      s.base2->InSmm = &Impl::InSmm;
      s.base2->GetSmstLocation = &Impl::GetSmstLocation;
      EFI_HANDLE handle = nullptr;
      core.InstallProtocol(&handle, kSmmBase2Guid, s.base2);
      s.base2Installed = true;
    } else {
      core.Log("SMM Base2: out of firmware memory; protocol not installed");
    }
  }
  if (profile.smmCommunication) {
    if (void* memory = core.AllocateLowPool(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL))) {
      s.communication = new (memory) EFI_SMM_COMMUNICATION_PROTOCOL{};
      s.communication->Communicate = &Impl::Communicate;
      EFI_HANDLE handle = nullptr;
      core.InstallProtocol(&handle, kSmmCommunicationGuid, s.communication);
      s.communicationInstalled = true;
    } else {
      core.Log("SMM Communication: out of firmware memory; protocol not installed");
    }
  }
}

SmmPlatform::~SmmPlatform() {
  // Only the current platform clears the pointer, so destroying an older one does not cut off a
  // newer one.
  if (gCurrent == this) gCurrent = nullptr;
}

SmmPlatform* SmmPlatform::Current() { return gCurrent; }

// Simulates the event by installing its protocol. Each call starts with a null handle and so gets
// a new one; repeated calls are therefore not refused as duplicates and run the notifications
// again. The two functions below work the same way.
void SmmPlatform::InstallSmmReadyToLock() {
  EFI_HANDLE handle = nullptr;
  impl_->Install(&handle, kSmmReadyToLockGuid, &impl_->readyToLockInterface);
}

void SmmPlatform::InstallSmmExitBootServices() {
  EFI_HANDLE handle = nullptr;
  impl_->Install(&handle, kSmmExitBootServicesGuid, &impl_->exitBootServicesInterface);
}

void SmmPlatform::InstallSmmLegacyBoot() {
  EFI_HANDLE handle = nullptr;
  impl_->Install(&handle, kSmmLegacyBootGuid, &impl_->legacyBootInterface);
}

// Plays the resume path: boxes marked for in-place restore are written back in the order they were
// saved. A box that cannot be written is logged by RestoreInPlace and does not stop the rest.
void SmmPlatform::S3Resume() {
  impl_->core.Log("SMM: S3 resume");
  for (const auto& box : impl_->boxes) {
    if ((box.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) continue;
    const auto same = [&](const EFI_GUID& guid) { return guid == box.guid; };
    // The skip list applies to this path only; a restore-in-place request sent through Communicate
    // does not look at it.
    if (std::any_of(impl_->skippedOnResume.begin(), impl_->skippedOnResume.end(), same)) {
      impl_->core.Log("SMM: lock box " + GuidName(box.guid) + " not restored: this platform's resume path skips it");
      continue;
    }
    if (impl_->RestoreInPlace(box) == EFI_SUCCESS) {
      impl_->core.Log("SMM: lock box " + GuidName(box.guid) + " restored to " + Hex(box.address) + ", " +
                      std::to_string(box.data.size()) + " bytes");
    }
  }
}

void SmmPlatform::SkipOnS3Resume(const EFI_GUID& guid) { impl_->skippedOnResume.push_back(guid); }

// The pointer may be invalidated by the next save, so look the box up again after further
// messages.
const SmmPlatform::LockBox* SmmPlatform::FindLockBox(const EFI_GUID& guid) const { return impl_->Find(guid); }
const std::vector<SmmPlatform::LockBox>& SmmPlatform::LockBoxes() const { return impl_->boxes; }
const std::vector<SmmPlatform::Request>& SmmPlatform::Requests() const { return impl_->requests; }

EFI_SMM_BASE2_PROTOCOL* SmmPlatform::SmmBase2() { return impl_->base2Installed ? impl_->base2 : nullptr; }
EFI_SMM_COMMUNICATION_PROTOCOL* SmmPlatform::Communication() {
  return impl_->communicationInstalled ? impl_->communication : nullptr;
}
// Follows the same view setting as GetSmstLocation, so a test sees a table only when the driver
// could get one.
EFI_SMM_SYSTEM_TABLE2* SmmPlatform::Smst() { return impl_->profile.smmView ? &impl_->smst : nullptr; }

std::size_t SmmPlatform::NotifyCount(const EFI_GUID& protocol) const {
  std::size_t count = 0;
  for (const auto& notify : impl_->notifies) {
    // Cancelled registrations remain in the list and must be left out of the count.
    if (notify.live && notify.guid == protocol) ++count;
  }
  return count;
}

std::uint64_t SmmPlatform::SmramPoolBytesOutstanding() const {
  std::uint64_t bytes = 0;
  for (const auto& [address, block] : impl_->smram) {
    // Freed blocks remain in the map but no longer count. A block requested with size 0 counts as
    // 1 byte.
    if (block.live) bytes += block.size;
  }
  return bytes;
}

bool SmmPlatform::InSmram(std::uint64_t address, std::uint64_t length) const {
  return impl_->InSmramLive(address, length);
}

}  // namespace vemu
