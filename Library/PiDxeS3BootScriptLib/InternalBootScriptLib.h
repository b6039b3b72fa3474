// Inside the S3 boot script library: the shared private record, the table's entry layouts
// and the functions the table code and the entry code give each other. Tests include this
// to look at the record and the module globals.
#pragma once
#include <Library/S3BootScriptLib.h>

// The record that every instance shares through PcdS3BootScriptTablePrivateDataPtr, and
// that is stored whole in a lock box: the layout is fixed.
typedef struct {
  UINT64 TableBase;       // physical address of the table; 0 until the first entry
  UINT32 TableLength;     // header + entries, the terminate entry not counted
  UINT16 TablePages;      // 4 KiB pages allocated at TableBase
  BOOLEAN InSmm;          // TRUE only in the SMM copy
  BOOLEAN AtRuntime;      // boot-time part measured and saved
  UINT32 BootTimeLength;  // boot-time part, its terminate entry included
  BOOLEAN SmmLocked;      // ready-to-lock passed: table closed and saved
  BOOLEAN BackFromS3;     // TRUE in the lock-box copy of the record
  UINT8 Reserved[2];
} S3_BOOT_SCRIPT_PRIVATE;

static_assert(sizeof(S3_BOOT_SCRIPT_PRIVATE) == 24, "S3_BOOT_SCRIPT_PRIVATE");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, TableBase) == 0, "TableBase");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, TableLength) == 8, "TableLength");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, TablePages) == 12, "TablePages");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, InSmm) == 14, "InSmm");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, AtRuntime) == 15, "AtRuntime");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, BootTimeLength) == 16, "BootTimeLength");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, SmmLocked) == 20, "SmmLocked");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, BackFromS3) == 21, "BackFromS3");
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_PRIVATE, Reserved) == 22, "Reserved");

#define BOOT_SCRIPT_TABLE_HEADER_OPCODE 0x00AA
#define BOOT_SCRIPT_TERMINATE_OPCODE 0x00FF
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x0002
#define BOOT_SCRIPT_TABLE_VERSION 0x0001

// Entries are packed and unaligned in the table; they are built on the stack and copied in.
#pragma pack(push, 1)
typedef struct {
  UINT16 OpCode;       // 0x00AA
  UINT8 Length;        // 13
  UINT16 Version;      // 0x0001
  UINT32 TableLength;  // 0 while open; TableLength + 3 once closed
  UINT16 Reserved[2];
} BOOT_SCRIPT_TABLE_HEADER;

typedef struct {
  UINT16 OpCode;  // 0x00FF
  UINT8 Length;   // 3
} BOOT_SCRIPT_TERMINATE;

typedef struct {
  UINT16 OpCode;   // 0x0002
  UINT8 Length;    // 19 + data
  UINT32 Width;    // EFI_BOOT_SCRIPT_WIDTH, as passed
  UINT32 Count;    // low 32 bits of the count
  UINT64 Address;
} BOOT_SCRIPT_MEM_WRITE;  // the data follow
#pragma pack(pop)

static_assert(sizeof(BOOT_SCRIPT_TABLE_HEADER) == 13, "BOOT_SCRIPT_TABLE_HEADER");
static_assert(OFFSET_OF(BOOT_SCRIPT_TABLE_HEADER, Version) == 3, "Version");
static_assert(OFFSET_OF(BOOT_SCRIPT_TABLE_HEADER, TableLength) == 5, "header TableLength");
static_assert(OFFSET_OF(BOOT_SCRIPT_TABLE_HEADER, Reserved) == 9, "header Reserved");
static_assert(sizeof(BOOT_SCRIPT_TERMINATE) == 3, "BOOT_SCRIPT_TERMINATE");
static_assert(sizeof(BOOT_SCRIPT_MEM_WRITE) == 19, "BOOT_SCRIPT_MEM_WRITE");
static_assert(OFFSET_OF(BOOT_SCRIPT_MEM_WRITE, Width) == 3, "Width");
static_assert(OFFSET_OF(BOOT_SCRIPT_MEM_WRITE, Count) == 7, "Count");
static_assert(OFFSET_OF(BOOT_SCRIPT_MEM_WRITE, Address) == 11, "Address");

// An entry's length is one byte: at most 255 bytes, so at most 236 bytes of data.
#define BOOT_SCRIPT_MEM_WRITE_MAX_DATA (0xFF - sizeof(BOOT_SCRIPT_MEM_WRITE))
#define BOOT_SCRIPT_PAGE_SIZE 4096u
// The table lies below 4 GiB and its page count is 16 bits.
#define BOOT_SCRIPT_MAX_ADDRESS 0xFFFFFFFFULL
#define BOOT_SCRIPT_MAX_PAGES 0xFFFFu

// ---- module globals (each instance of the library has its own) ------------------------------
extern S3_BOOT_SCRIPT_PRIVATE *mS3BootScriptTablePtr;
extern S3_BOOT_SCRIPT_PRIVATE *mS3BootScriptSmmCopyPtr;
extern EFI_EVENT mEventDxeSmmReadyToLock;
extern EFI_SMM_SYSTEM_TABLE2 *mSmmSystemTable;
extern VOID *mSmmExitBootServicesRegistration;
extern VOID *mSmmLegacyBootRegistration;
extern VOID *mSmmReadyToLockRegistration;
extern BOOLEAN mPrivateDataAllocated;
extern BOOLEAN mSmmCopyAllocated;

extern EFI_GUID mBootScriptDataLockBoxGuid;
extern EFI_GUID mBootScriptHeaderLockBoxGuid;
extern EFI_GUID mBootScriptBootTimeLockBoxGuid;
extern EFI_GUID mBootScriptPrivateLockBoxGuid;

// ---- the table (BootScriptTable.cpp) -----------------------------------------------------------
// Writes the terminate entry at TableBase + TableLength and sets the header's table length
// to TableLength + 3; TableLength itself is left. NULL, writing nothing, without a table.
UINT8 *CloseScriptTable(VOID);
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI OnSmmBootTimeEnd(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
VOID SaveScriptTableToLockBox(VOID);
VOID SaveBootTimeScriptToLockBox(VOID);
VOID SavePrivateDataToLockBox(VOID);

// ---- entries (BootScriptEntry.cpp) -------------------------------------------------------------
UINT8 *GetEntrySlot(UINT8 EntryLength);
UINT8 *GetBootTimeEntrySlot(UINT8 EntryLength);
UINT8 *GetRuntimeEntrySlot(UINT8 EntryLength);
VOID RestoreBootTimeScript(VOID);
VOID SyncEntryToLockBox(UINT8 *Entry);
