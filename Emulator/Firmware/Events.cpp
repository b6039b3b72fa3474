// Events: creation (with event groups), signalling, checking, closing, timers driven from
// the core's tick function, and WaitForEvent.
#include <Guids.h>

#include <algorithm>
#include <limits>

#include "Firmware/CoreInternal.h"
#include "Machine/Machine.h"

namespace vemu {

namespace {
// Screens out unknown bits, while CreateEvent decides which bits may go together. The two special
// types are 0x201 and 0x60000202 as whole values, so their own low bits must be in the mask for
// them to pass.
constexpr std::uint32_t kValidEventBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                          0x00000001u /* exit-boot-services signal */ |
                                          0x20000002u /* virtual-address-change signal */;
const EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
const EFI_GUID kVirtualAddressChangeGroup = {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
// A bounded wait: a driver waiting on an event nobody signals would otherwise hang the run.
constexpr Picoseconds kWaitForEventLimit = 60 * kPicosecondsPerSecond;
}  // namespace

// Checks the arguments first and takes a token last, so a refused call uses up no token and leaves
// *event unwritten. The token is both the caller's handle and the key in events.
EFI_STATUS DxeCore::Impl::CreateEvent(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                                      const void* context, const EFI_GUID* group, EFI_EVENT* event, bool ex) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if ((type & ~kValidEventBits) != 0) return EFI_INVALID_PARAMETER;
  const bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  // These two types name their own group; an explicit group besides them is refused.
  if (special && ex && group != nullptr) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  // Function and level are checked only when a notify bit is set; a plain event may pass null and
  // any level. Accepted levels run from just above TPL_APPLICATION (4) to TPL_HIGH_LEVEL (31)
  // inclusive.
  if (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (notify == nullptr) return EFI_INVALID_PARAMETER;
    if (notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  void* token = NewToken("EVNT");
  if (token == nullptr) return EFI_OUT_OF_RESOURCES;
  Event e;
  e.type = type;
  e.notifyTpl = notifyTpl;
  e.notify = notify;
  e.context = const_cast<void*>(context);
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    e.group = GuidKey(kExitBootServicesGroup);
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    e.group = GuidKey(kVirtualAddressChangeGroup);
  } else if (group != nullptr) {
    e.group = GuidKey(*group);
  }
  events.emplace(token, e);
  *event = token;
  return EFI_SUCCESS;
}

// The token must be live, because at() throws for an unknown one. The queued flag keeps an event
// from standing in a queue twice, and queuedNotifies counts entries across the levels, so code
// that removes an entry must lower it too.
void DxeCore::Impl::QueueNotify(void* token) {
  Event& e = events.at(token);
  if (e.queued || e.notify == nullptr) return;
  e.queued = true;
  notifyQueues[e.notifyTpl].push_back(token);
  ++queuedNotifies;
}

// Signalling an event that is still signalled does nothing, so repeated signals do not pile up
// notifications. An unknown token is ignored. A wait event only changes state here; CheckEvent
// queues its notification.
void DxeCore::Impl::SignalOne(void* token) {
  auto it = events.find(token);
  if (it == events.end()) return;
  Event& e = it->second;
  if (e.signalled) return;
  e.signalled = true;
  if (e.type & EVT_NOTIFY_SIGNAL) QueueNotify(token);
}

void DxeCore::Impl::SignalGroup(const GuidKey& group) {
  TplGuard lock(*this);
  // Tokens are gathered before the first signal. The group reference is read only during that
  // walk, since it may point into an event record, as it does when SignalEvent calls.
  std::vector<void*> members;
  for (auto& [token, e] : events)
    if (e.group && *e.group == group) members.push_back(token);
  for (void* token : members) SignalOne(token);
}

EFI_STATUS DxeCore::Impl::SignalEvent(EFI_EVENT event) {
  auto it = events.find(event);
  if (it == events.end()) return EFI_INVALID_PARAMETER;
  if (it->second.group) {
    // Signalling one member of a group signals the whole group.
    SignalGroup(*it->second.group);
  } else {
    TplGuard lock(*this);
    SignalOne(event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::CloseEvent(EFI_EVENT event) {
  auto it = events.find(event);
  if (it == events.end()) return EFI_INVALID_PARAMETER;
  // The token has to leave its queue while the record still tells the level. std::erase returns
  // the number removed, which keeps queuedNotifies in step.
  if (it->second.queued) {
    auto& queue = notifyQueues[it->second.notifyTpl];
    queuedNotifies -= std::erase(queue, event);
  }
  events.erase(it);
  // Protocol notifications that signal this event end with it.
  std::erase_if(registrations, [event](const auto& entry) { return entry.second.event == event; });
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::CheckEvent(EFI_EVENT event) {
  auto it = events.find(event);
  if (it == events.end()) return EFI_INVALID_PARAMETER;
  if (it->second.type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!it->second.signalled && (it->second.type & EVT_NOTIFY_WAIT)) {
    // A wait event's notification runs on every check until it signals the event.
    TplGuard lock(*this);
    // The guard's scope ends right after this call, so the notification can run before the state
    // is read again below.
    QueueNotify(event);
  }
  it = events.find(event);  // the notification may have closed it
  if (it == events.end()) return EFI_NOT_READY;
  if (it->second.signalled) {
    // A successful check consumes the signal, so the next one needs a new signal; this also lets
    // SignalOne act on the event again.
    it->second.signalled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS DxeCore::Impl::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, std::uint64_t triggerTime) {
  auto it = events.find(event);
  if (it == events.end()) return EFI_INVALID_PARAMETER;
  Event& e = it->second;
  if (!(e.type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  switch (type) {
    case TimerCancel:
      e.timerArmed = false;
      return EFI_SUCCESS;
    case TimerPeriodic:
    case TimerRelative:
      e.timerArmed = true;
      e.periodic = type == TimerPeriodic;
      e.period = e.periodic ? triggerTime : 0;
      // The delay counts from the current systemTime: at 1000 a periodic delay of 300 first
      // triggers at 1300. nextTrigger may only be lowered here, or an earlier timer would be
      // missed.
      e.triggerTime = systemTime + triggerTime;
      nextTrigger = std::min(nextTrigger, e.triggerTime);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

void DxeCore::Impl::Tick(std::uint64_t time) {
  ticks.Add(machine.Now(), time);
  systemTime += time;
  // Most ticks find no timer due: only a tick at or past the earliest trigger looks at the
  // events (a cancelled or closed timer leaves nextTrigger early, which costs one look).
  if (systemTime < nextTrigger) return;
  TplGuard lock(*this);
  std::vector<void*> due;
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (auto& [token, e] : events) {
    if (!e.timerArmed) continue;
    if (e.triggerTime <= systemTime) {
      due.push_back(token);
    } else {
      earliest = std::min(earliest, e.triggerTime);
    }
  }
  nextTrigger = earliest;
  // The guard holds notifications back during this loop, so no callback can close an event in
  // between and at() finds each token.
  for (void* token : due) {
    Event& e = events.at(token);
    // A period of 300 with its trigger at 1300 and a tick reaching 2000 steps through 1600 and
    // 1900 to 2200, and signals once. A zero period needs its own branch, because adding zero
    // would never end that loop.
    if (!e.periodic) {
      e.timerArmed = false;
    } else if (e.period == 0) {
      e.triggerTime = systemTime;  // every tick
    } else {
      // Periodic timers keep their phase; a late tick fires once, not once per missed period.
      while (e.triggerTime <= systemTime) e.triggerTime += e.period;
    }
    if (e.timerArmed) nextTrigger = std::min(nextTrigger, e.triggerTime);
    SignalOne(token);
  }
}

EFI_STATUS DxeCore::Impl::WaitForEvent(UINTN count, EFI_EVENT* list, UINTN* index) {
  if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  const Picoseconds giveUp = machine.Now() + kWaitForEventLimit;
  for (;;) {
    for (UINTN i = 0; i < count; ++i) {
      auto it = events.find(list[i]);
      if (it == events.end() || (it->second.type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (CheckEvent(list[i]) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Tested after a full pass over the list, so an event signalled right at the deadline still
    // wins over the timeout.
    if (machine.Now() >= giveUp) {
      Log("WaitForEvent: no event signalled in 60 s of virtual time; giving up");
      return EFI_TIMEOUT;
    }
    machine.EnableInterrupts();
    machine.IdleUntil(giveUp);
  }
}

// ---- public face ---------------------------------------------------------------------------------

void DxeCore::SignalEventGroup(const EFI_GUID& group) { impl_->SignalGroup(GuidKey(group)); }

namespace {
// The callback type has no context argument, so the core is reached through gCoreImpl; a tick
// without a core is dropped.
VOID EFIAPI CoreTimerTick(UINT64 Time) {
  if (gCoreImpl == nullptr) return;
  DxeCore::Current().LeaveGuestCode();
  gCoreImpl->Tick(Time);
}
}  // namespace

// A null group counts the events that belong to no group, not all events.
std::size_t DxeCore::OpenEvents(const EFI_GUID* group) const {
  std::size_t open = 0;
  for (const auto& [token, e] : impl_->events) {
    if (group == nullptr ? !e.group.has_value() : e.group.has_value() && *e.group == GuidKey(*group)) ++open;
  }
  return open;
}

EFI_TIMER_NOTIFY DxeCore::TickFunction() const { return &CoreTimerTick; }
const TickLog& DxeCore::Ticks() const { return impl_->ticks; }
std::uint64_t DxeCore::ReportedTotal() const { return impl_->ticks.Statistics().reportedTotal; }

}  // namespace vemu
