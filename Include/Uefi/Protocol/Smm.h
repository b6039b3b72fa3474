// SMM Base2, the SMM system table, SMM communication and the ready-to-lock / end-of-boot-time
// protocols that the S3 boot script library waits for.
#pragma once
#include <Uefi/UefiSpec.h>

// Gathers what a driver needs to work with SMM from both sides. Code first asks
// EFI_SMM_BASE2_PROTOCOL whether it runs inside SMM; if so, GetSmstLocation hands it the SMM
// system table, whose services allocate memory and register protocol notifications there. Code
// outside instead sends a message through Communicate, in a buffer that starts with a header
// naming the receiver by GUID. The remaining GUIDs name protocols that serve as signals for lock
// and end-of-boot events.
#define EFI_SMM_BASE2_PROTOCOL_GUID {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}}
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID {0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}}
#define EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}}
#define EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID {0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}}
#define EDKII_SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID {0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}}
#define EDKII_SMM_LEGACY_BOOT_PROTOCOL_GUID {0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}}
#define EFI_SMM_LOCK_BOX_COMMUNICATION_GUID {0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}}

#define SMM_SMST_SIGNATURE 0x54534D53ULL

typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;
typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

// The answer arrives in InSmram while the return value reports only whether the query worked, so
// both need checking.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16, "EFI_SMM_BASE2_PROTOCOL");

// Takes the GUID, interface and handle directly, unlike a boot services notification, which
// receives an event and a context.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  // Members typed VOID * in this table just hold their 8-byte slots; calling one needs its real
  // prototype first.
  VOID *SmmInstallConfigurationTable;
  // These four pointers cover offsets 48 to 79, which puts SmmAllocatePool at 80.
  VOID *SmmIo[4];  // embedded EFI_SMM_CPU_IO2_PROTOCOL: Mem.Read, Mem.Write, Io.Read, Io.Write
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  VOID *SmmUninstallProtocolInterface;
  VOID *SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  VOID *SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmiManage;
  VOID *SmiHandlerRegister;
  VOID *SmiHandlerUnRegister;
};
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240, "EFI_SMM_SYSTEM_TABLE2");
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool");
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool");
static_assert(OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SmmRegisterProtocolNotify");

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize);
struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// 24-byte header; Data follows at offset 24.
typedef struct {
  EFI_GUID HeaderGuid;
  // Counts the bytes in Data without the header.
  UINTN MessageLength;
  UINT8 Data[1];
} EFI_SMM_COMMUNICATE_HEADER;
// Use this instead of sizeof: 16 + 8 + 1 = 25 bytes are padded to 32, which would overstate the
// header by 8. A 16-byte message therefore needs 24 + 16 = 40 bytes.
#define SMM_COMMUNICATE_HEADER_SIZE OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data)
static_assert(SMM_COMMUNICATE_HEADER_SIZE == 24, "EFI_SMM_COMMUNICATE_HEADER");
