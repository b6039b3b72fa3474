// Lock boxes, DXE form: each request is one EFI_SMM_COMMUNICATION_PROTOCOL.Communicate call
// carrying an EFI_SMM_COMMUNICATE_HEADER and a LOCK_BOX_MESSAGE (Include/LockBoxMessage.h).
// The data travel in the communication buffer, which is sized per request from pool, so a
// box of any size fits; nothing is kept between requests.
#include <Guids.h>
#include <LockBoxMessage.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/UefiBootServicesTableLib.h>

static_assert(LOCK_BOX_MESSAGE_OFFSET == SMM_COMMUNICATE_HEADER_SIZE, "message follows the communicate header");
static_assert(LOCK_BOX_DATA_OFFSET == 88, "data follow the message");

// Sends one request. Data (DataLength bytes) go after the message; Room is the size of the
// data area (at least DataLength). On return Message holds SMM's ReturnStatus and Length,
// and for a restore the box is copied to Out when it fits OutRoom. The status is the
// transport's if Communicate failed, else the lock-box service's.
static RETURN_STATUS LockBoxCommunicate(LOCK_BOX_MESSAGE *Message, CONST VOID *Data, UINTN DataLength, UINTN Room,
                                        VOID *Out, UINTN OutRoom) {
  if (gBS == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&Communication);
  if (EFI_ERROR(Status) || Communication == nullptr) {
    return EFI_NOT_STARTED;
  }

  if (Room > ~(UINTN)0 - LOCK_BOX_DATA_OFFSET) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN BufferSize = LOCK_BOX_DATA_OFFSET + Room;
  UINT8 *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, BufferSize, (VOID **)&Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)Buffer;
  CopyMem(&Header->HeaderGuid, &gEfiSmmLockBoxCommunicationGuid, sizeof(EFI_GUID));
  Header->MessageLength = sizeof(LOCK_BOX_MESSAGE) + Room;
  Message->Reserved = 0;
  Message->ReturnStatus = EFI_PROTOCOL_ERROR;  // what the buffer says if SMM never answers
  CopyMem(Buffer + LOCK_BOX_MESSAGE_OFFSET, Message, sizeof(LOCK_BOX_MESSAGE));
  if (DataLength != 0) {
    CopyMem(Buffer + LOCK_BOX_DATA_OFFSET, Data, DataLength);
  }
  if (Room > DataLength) {
    ZeroMem(Buffer + LOCK_BOX_DATA_OFFSET + DataLength, Room - DataLength);
  }

  UINTN CommSize = BufferSize;
  Status = Communication->Communicate(Communication, Buffer, &CommSize);
  if (!EFI_ERROR(Status)) {
    LOCK_BOX_MESSAGE Reply;
    CopyMem(&Reply, Buffer + LOCK_BOX_MESSAGE_OFFSET, sizeof(Reply));
    Message->ReturnStatus = Reply.ReturnStatus;
    Message->Length = Reply.Length;
    Status = (EFI_STATUS)Reply.ReturnStatus;
    // Only what lies inside both the buffer's data area and the caller's room is copied.
    if (Out != nullptr && !EFI_ERROR(Status)) {
      if (Reply.Length > OutRoom || Reply.Length > Room) {
        Status = EFI_PROTOCOL_ERROR;
      } else if (Reply.Length != 0) {
        CopyMem(Out, Buffer + LOCK_BOX_DATA_OFFSET, (UINTN)Reply.Length);
      }
    }
  }

  gBS->FreePool(Buffer);
  return Status;
}

static VOID InitMessage(LOCK_BOX_MESSAGE *Message, UINT32 Command, CONST GUID *Guid) {
  ZeroMem(Message, sizeof(*Message));
  Message->Command = Command;
  CopyMem(&Message->Guid, Guid, sizeof(GUID));
}

RETURN_STATUS EFIAPI SaveLockBox(GUID *Guid, VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_MESSAGE Message;
  InitMessage(&Message, LOCK_BOX_COMMAND_SAVE, Guid);
  Message.Address = (UINT64)(UINTN)Buffer;
  Message.Length = Length;
  return LockBoxCommunicate(&Message, Buffer, Length, Length, nullptr, 0);
}

RETURN_STATUS EFIAPI SetLockBoxAttributes(GUID *Guid, UINT64 Attributes) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_MESSAGE Message;
  InitMessage(&Message, LOCK_BOX_COMMAND_SET_ATTRIBUTES, Guid);
  Message.Attributes = Attributes;
  return LockBoxCommunicate(&Message, nullptr, 0, 0, nullptr, 0);
}

RETURN_STATUS EFIAPI UpdateLockBox(GUID *Guid, UINTN Offset, VOID *Buffer, UINTN Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_MESSAGE Message;
  InitMessage(&Message, LOCK_BOX_COMMAND_UPDATE, Guid);
  Message.Offset = Offset;
  Message.Length = Length;
  return LockBoxCommunicate(&Message, Buffer, Length, Length, nullptr, 0);
}

// Buffer and Length both NULL: SMM writes the box back to the address it was saved from
// (the box needs LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE). Otherwise *Length is the room at
// Buffer on entry and the box's length on return, also with EFI_BUFFER_TOO_SMALL.
RETURN_STATUS EFIAPI RestoreLockBox(GUID *Guid, VOID *Buffer, UINTN *Length) {
  if (Guid == nullptr || (Buffer == nullptr) != (Length == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_MESSAGE Message;
  if (Buffer == nullptr) {
    InitMessage(&Message, LOCK_BOX_COMMAND_RESTORE_IN_PLACE, Guid);
    return LockBoxCommunicate(&Message, nullptr, 0, 0, nullptr, 0);
  }

  InitMessage(&Message, LOCK_BOX_COMMAND_RESTORE, Guid);
  Message.Length = *Length;
  RETURN_STATUS Status = LockBoxCommunicate(&Message, nullptr, 0, *Length, Buffer, *Length);
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
    *Length = (UINTN)Message.Length;
  }
  return Status;
}
