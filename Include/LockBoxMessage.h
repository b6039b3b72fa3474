// The lock-box request that the DXE lock-box library carries into SMM with
// EFI_SMM_COMMUNICATION_PROTOCOL.Communicate, and the SMM lock-box service answers in place.
//
// Communication buffer:
//   EFI_SMM_COMMUNICATE_HEADER   24 bytes, HeaderGuid EFI_SMM_LOCK_BOX_COMMUNICATION_GUID,
//                                MessageLength = sizeof (LOCK_BOX_MESSAGE) + data room
//   LOCK_BOX_MESSAGE             64 bytes, below
//   data                         Length bytes (save, update) or room for the box (restore)
//
// One request per call. The SMM side checks every field against the buffer it was given
// and writes only ReturnStatus, Length (restore) and the data area.
#pragma once
#include <Uefi/UefiBaseType.h>

#define LOCK_BOX_COMMAND_SAVE 1              // Guid, Address, Length, data: a new box
#define LOCK_BOX_COMMAND_UPDATE 2            // Guid, Offset, Length, data: write into a box
#define LOCK_BOX_COMMAND_RESTORE 3           // Guid, Length = room: copy the box into the data area
#define LOCK_BOX_COMMAND_RESTORE_IN_PLACE 4  // Guid: write the box back to Address
#define LOCK_BOX_COMMAND_SET_ATTRIBUTES 5    // Guid, Attributes

typedef struct {
  UINT32 Command;        // LOCK_BOX_COMMAND_*
  UINT32 Reserved;       // zero
  UINT64 ReturnStatus;   // written by SMM; EFI_PROTOCOL_ERROR until then
  EFI_GUID Guid;         // the box
  UINT64 Address;        // SAVE: where the data come from, the restore-in-place target
  UINT64 Offset;         // UPDATE: byte offset into the box
  UINT64 Attributes;     // SET_ATTRIBUTES: LOCK_BOX_ATTRIBUTE_*
  UINT64 Length;         // SAVE/UPDATE: data bytes that follow; RESTORE: in the room that
                         // follows, out the box's length (also with EFI_BUFFER_TOO_SMALL)
} LOCK_BOX_MESSAGE;

static_assert(sizeof(LOCK_BOX_MESSAGE) == 64, "LOCK_BOX_MESSAGE");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Command) == 0, "Command");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Reserved) == 4, "Reserved");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, ReturnStatus) == 8, "ReturnStatus");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Guid) == 16, "Guid");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Address) == 32, "Address");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Offset) == 40, "Offset");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Attributes) == 48, "Attributes");
static_assert(OFFSET_OF(LOCK_BOX_MESSAGE, Length) == 56, "Length");

// Where the message starts in the communication buffer (after EFI_SMM_COMMUNICATE_HEADER)
// and where its data start.
#define LOCK_BOX_MESSAGE_OFFSET 24
#define LOCK_BOX_DATA_OFFSET (LOCK_BOX_MESSAGE_OFFSET + sizeof(LOCK_BOX_MESSAGE))
