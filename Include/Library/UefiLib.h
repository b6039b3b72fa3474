#pragma once
#include <Uefi/Uefi.h>

EFI_STATUS EFIAPI EfiGetSystemConfigurationTable(EFI_GUID *TableGuid, VOID **Table);
// A signal event registered for installations of ProtocolGuid and signalled once at once;
// returns the event, or NULL.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, VOID **Registration);
