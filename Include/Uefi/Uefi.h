// Everything of UEFI/PI that the driver and the emulator share.
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>
#include <Uefi/PiHob.h>
#include <Uefi/Protocol/TimerArch.h>
#include <Uefi/Protocol/Cpu.h>
#include <Uefi/Protocol/Legacy8259.h>
#include <Uefi/Protocol/PiPcd.h>
#include <Uefi/Protocol/StatusCode.h>
#include <Uefi/Protocol/DebugMask.h>
#include <Uefi/Protocol/Smm.h>

// Brings the shared type, table and protocol headers in through one include, and adds the GUIDs
// for the exit-boot-services event group and for the loaded image protocol, whose struct
// UefiSpec.h declares.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}}
#define EFI_LOADED_IMAGE_PROTOCOL_GUID {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
