// Task priority levels: raising masks notifications (and, at TPL_HIGH_LEVEL, interrupts);
// restoring runs the notifications queued above the restored level, highest level first.
#include "Firmware/CoreInternal.h"
#include "Machine/Machine.h"

namespace vemu {

void DxeCore::Impl::SetInterruptsFor(EFI_TPL level) {
  if (level >= TPL_HIGH_LEVEL) {
    machine.DisableInterrupts();
  } else {
    machine.EnableInterrupts();
  }
}

EFI_TPL DxeCore::Impl::RaiseTpl(EFI_TPL newTpl) {
  const EFI_TPL old = tpl;
  if (newTpl > TPL_HIGH_LEVEL) {
    Log(Printf("ERROR: RaiseTPL(%llu) above TPL_HIGH_LEVEL; TPL stays %llu", (unsigned long long)newTpl,
               (unsigned long long)old));
    return old;
  }
  if (newTpl < old) {
    Log(Printf("ERROR: RaiseTPL(%llu) below the current TPL %llu; TPL unchanged", (unsigned long long)newTpl,
               (unsigned long long)old));
    return old;
  }
  if (newTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) machine.DisableInterrupts();
  tpl = newTpl;
  return old;
}

void DxeCore::Impl::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl) {
    Log(Printf("ERROR: RestoreTPL(%llu) above the current TPL %llu; TPL unchanged", (unsigned long long)oldTpl,
               (unsigned long long)tpl));
    return;
  }
  const bool leavingHigh = tpl >= TPL_HIGH_LEVEL && oldTpl < TPL_HIGH_LEVEL;
  const bool dispatched = DispatchAbove(oldTpl);
  tpl = oldTpl;
  // Interrupts come back on when the TPL leaves TPL_HIGH_LEVEL (or a notification ran with
  // them on); a restore between lower levels leaves the flag as the caller had it.
  if (oldTpl >= TPL_HIGH_LEVEL) {
    machine.DisableInterrupts();
  } else if (leavingHigh || dispatched) {
    machine.EnableInterrupts();
  }
}

bool DxeCore::Impl::DispatchAbove(EFI_TPL level) {
  bool dispatched = false;
  for (;;) {
    if (queuedNotifies == 0) return dispatched;  // every restore of the tick path ends here
    EFI_TPL highest = 0;
    for (EFI_TPL l = TPL_HIGH_LEVEL; l > level; --l) {
      if (!notifyQueues[l].empty()) {
        highest = l;
        break;
      }
    }
    if (highest == 0) return dispatched;
    void* token = notifyQueues[highest].front();
    notifyQueues[highest].pop_front();
    --queuedNotifies;
    auto it = events.find(token);
    if (it == events.end()) continue;  // closed while queued
    Event& event = it->second;
    event.queued = false;
    // A notify-signal event's signal is consumed by its notification.
    if (event.type & EVT_NOTIFY_SIGNAL) event.signalled = false;
    const EFI_EVENT_NOTIFY notify = event.notify;
    void* context = event.context;
    // The notification runs at its own TPL, with interrupts on below TPL_HIGH_LEVEL.
    tpl = highest;
    SetInterruptsFor(highest);
    dispatched = true;
    if (notify != nullptr) notify(token, context);
  }
}

// The core's own lock sits just below TPL_HIGH_LEVEL: its work spends no time, so no
// interrupt can arrive inside it, and the interrupt flag is left alone unless a
// notification actually ran.
DxeCore::Impl::TplGuard::TplGuard(Impl& i) : impl(i), old(i.tpl) {
  if (impl.tpl < kCoreLockTpl) impl.tpl = kCoreLockTpl;
}

DxeCore::Impl::TplGuard::~TplGuard() {
  if (impl.tpl == old) return;
  const bool dispatched = impl.DispatchAbove(old);
  impl.tpl = old;
  if (dispatched) impl.SetInterruptsFor(old);
}

EFI_TPL DxeCore::CurrentTpl() const { return impl_->tpl; }

}  // namespace vemu
