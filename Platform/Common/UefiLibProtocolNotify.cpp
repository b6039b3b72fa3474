// Protocol-installation notification as a signal event.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

// The event is signalled once right away, so NotifyFunction also sees a protocol that was
// installed before the call. Every step's status is asserted; a failure yields NULL and
// leaves no event behind.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent(EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              VOID *NotifyContext, VOID **Registration) {
  ASSERT(ProtocolGuid != NULL);
  ASSERT(NotifyFunction != NULL);
  ASSERT(Registration != NULL);
  if (ProtocolGuid == nullptr || NotifyFunction == nullptr || Registration == nullptr || gBS == nullptr) {
    return nullptr;
  }

  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Event == nullptr) {
    return nullptr;
  }

  Status = gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    // An event that no installation can signal is of no use to the caller.
    gBS->CloseEvent(Event);
    return nullptr;
  }

  // The registration stands even if this first signal is refused: later installations
  // still notify, so the event is returned.
  Status = gBS->SignalEvent(Event);
  ASSERT_EFI_ERROR(Status);

  return Event;
}
