// Events, event groups, timers and TPL dispatch through the boot services table.
#include <Guids.h>

#include "CoreFixture.h"

namespace vemu::test {
namespace {

// What each notification saw: its name and the TPL it ran at.
struct Journal {
  // Not owned. SetUp fills it in before a test makes any event, because Record dereferences it on
  // each notification.
  DxeCore* core;
  std::vector<std::pair<std::string, EFI_TPL>> entries;
};
// The context given to each event, so that the single function Record can tell which event called
// it.
struct Tag {
  Journal* journal;
  std::string name;
};

// Reads the TPL while the notification is running, which is the one moment the level chosen for it
// can be seen. The context must point to a Tag that still exists.
VOID EFIAPI Record(EFI_EVENT, VOID* context) {
  auto* tag = static_cast<Tag*>(context);
  tag->journal->entries.emplace_back(tag->name, tag->journal->core->CurrentTpl());
}

class EventTest : public CoreTest {
 protected:
  // Creates an event that notifies Record, through CreateEventEx when a group is given and
  // CreateEvent otherwise. A failure is reported with EXPECT because ASSERT cannot be used in a
  // function that returns a value; the caller then gets a null event.
  EFI_EVENT Make(std::uint32_t type, EFI_TPL tpl, const std::string& name, const EFI_GUID* group = nullptr) {
    // Each Tag has its own allocation. When the vector grows it moves the pointers and not the
    // tags, so the address the core holds as context stays good.
    tags.push_back(std::make_unique<Tag>(Tag{&journal, name}));
    EFI_EVENT event = nullptr;
    EFI_STATUS status = group ? bs->CreateEventEx(type, tpl, Record, tags.back().get(), group, &event)
                              : bs->CreateEvent(type, tpl, Record, tags.back().get(), &event);
    EXPECT_EQ(status, EFI_SUCCESS) << name;
    return event;
  }
  // Drops the TPLs, for tests that care only about which notifications ran and in what order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& [name, tpl] : journal.entries) out.push_back(name);
    return out;
  }
  void SetUp() override {
    // The base class goes first, since the core whose address is stored below must already exist.
    CoreTest::SetUp();
    journal.core = &core();
  }
  Journal journal;
  std::vector<std::unique_ptr<Tag>> tags;
};

// The signals come as callback1, notify, callback2 but run as notify, callback1, callback2: higher
// TPL first, then in the order signalled within one level.
TEST_F(EventTest, RestoreDispatchesHighestTplFirstEachAtItsOwnTpl) {
  EFI_EVENT callback1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback1");
  EFI_EVENT notify = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  EFI_EVENT callback2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback2");
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  // TPL_HIGH_LEVEL also turns interrupts off, so a timer tick cannot come in while the events are
  // being queued.
  EXPECT_FALSE(emu->machine().InterruptsEnabled());
  bs->SignalEvent(callback1);
  bs->SignalEvent(notify);
  bs->SignalEvent(callback2);
  EXPECT_TRUE(journal.entries.empty());  // masked while raised
  bs->RestoreTPL(old);
  ASSERT_EQ(journal.entries.size(), 3u);
  EXPECT_EQ(journal.entries[0], std::make_pair(std::string("notify"), TPL_NOTIFY));
  EXPECT_EQ(journal.entries[1], std::make_pair(std::string("callback1"), TPL_CALLBACK));
  EXPECT_EQ(journal.entries[2], std::make_pair(std::string("callback2"), TPL_CALLBACK));
  // Each notification runs at its own level, so the restore has to end by putting the requested
  // level back.
  EXPECT_EQ(core().CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(emu->machine().InterruptsEnabled());
}

TEST_F(EventTest, RestoreToAnIntermediateLevelRunsOnlyWhatIsAbove) {
  EFI_EVENT callback = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  EFI_EVENT notify = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  // outer holds TPL_APPLICATION and inner holds TPL_CALLBACK. The raises must be undone in reverse
  // order.
  const EFI_TPL outer = bs->RaiseTPL(TPL_CALLBACK);
  const EFI_TPL inner = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(callback);
  bs->SignalEvent(notify);
  bs->RestoreTPL(inner);  // back to TPL_CALLBACK: only the TPL_NOTIFY one runs
  EXPECT_EQ(Names(), std::vector<std::string>{"notify"});
  // Interrupts are back on although the level is still TPL_CALLBACK; leaving TPL_HIGH_LEVEL is
  // what counts.
  EXPECT_TRUE(emu->machine().InterruptsEnabled());
  bs->RestoreTPL(outer);
  EXPECT_EQ(Names(), (std::vector<std::string>{"notify", "callback"}));
}

TEST_F(EventTest, SignalBelowTheEventsTplRunsAtOnceAndOnlyOnce) {
  EFI_EVENT callback = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "callback");
  // The current level is TPL_APPLICATION, below the event's, so the notification runs before
  // SignalEvent returns.
  EXPECT_EQ(bs->SignalEvent(callback), EFI_SUCCESS);
  EXPECT_EQ(journal.entries.size(), 1u);
  // Signalled twice while masked: one notification.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(callback);
  bs->SignalEvent(callback);
  bs->RestoreTPL(old);
  // The count goes from 1 to 2 and not to 3: an event already waiting to be dispatched is not
  // queued again.
  EXPECT_EQ(journal.entries.size(), 2u);
}

TEST_F(EventTest, TplMisuseIsLoggedAndChangesNothing) {
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // RaiseTPL has no status to return. A refused call gives back the unchanged current level, and
  // the error shows only in the log.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lower than current
  EXPECT_EQ(core().CurrentTpl(), TPL_NOTIFY);
  EXPECT_TRUE(LogHas("ERROR: RaiseTPL(8) below the current TPL 16"));
  bs->RestoreTPL(TPL_HIGH_LEVEL);  // higher than current
  EXPECT_EQ(core().CurrentTpl(), TPL_NOTIFY);
  EXPECT_TRUE(LogHas("ERROR: RestoreTPL(31) above the current TPL 16"));
  // The value saved at the start is still right to restore, because neither refused call moved the
  // level.
  bs->RestoreTPL(old);
  EXPECT_EQ(core().CurrentTpl(), TPL_APPLICATION);
}

// Each row differs from a valid request in one respect, so a failure points at the rule that
// broke. The last row is valid without a function and with TPL 0, because neither notify bit is
// set in its type.
TEST_F(EventTest, CreateEventValidatesItsArguments) {
  EFI_EVENT event = nullptr;
  struct Case {
    std::uint32_t type;
    EFI_TPL tpl;
    bool withNotify;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},      // no notify function
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},    // not a notify TPL
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000400u, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},             // unknown type bit
      {EVT_TIMER, 0, false, EFI_SUCCESS},                                   // plain timer, no notify
  };
  Tag tag{&journal, "x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.withNotify ? Record : nullptr, &tag, &event), c.expected);
  }
  // The arguments are otherwise valid, so the missing place for the new event is the only reason
  // to refuse.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &tag, nullptr), EFI_INVALID_PARAMETER);
}

// Signalling "first" also reaches "second", which shares its group, but not the event in another
// group or the one in none.
TEST_F(EventTest, SignallingOneGroupMemberSignalsTheGroup) {
  EFI_EVENT first = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "first", &kGuidA);
  Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "second", &kGuidA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "other group", &kGuidB);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "no group");
  EXPECT_EQ(bs->SignalEvent(first), EFI_SUCCESS);
  // "second" runs before the event that was actually signalled, because the order follows the TPL:
  // TPL_NOTIFY comes before TPL_CALLBACK.
  EXPECT_EQ(Names(), (std::vector<std::string>{"second", "first"}));
}

// An event can join by passing the group's GUID or by using the older event type. One signal must
// reach both.
TEST_F(EventTest, ExitBootServicesGroupReachesBothWaysOfJoiningIt) {
  const EFI_GUID group = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "by group", &group);
  Make(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, "by type");
  EFI_EVENT refused = nullptr;
  Tag tag{&journal, "refused"};
  // The type names its own group; with CreateEventEx and a group it is refused.
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &tag, &group, &refused),
            EFI_INVALID_PARAMETER);
  emu->SignalExitBootServices();
  // Both events are at TPL_CALLBACK, so the level does not decide the order; they run in the order
  // they were created.
  EXPECT_EQ(Names(), (std::vector<std::string>{"by group", "by type"}));
  for (auto& [name, tpl] : journal.entries) EXPECT_EQ(tpl, TPL_CALLBACK);
  EXPECT_TRUE(LogHas("ExitBootServices: signalling EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"));
}

TEST_F(EventTest, CloseEventStopsANotificationAndRejectsUnknownEvents) {
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "closed", &kGuidA);
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(event);  // queued
  // Closing must also take the event out of the queue, or the restore below would run a
  // notification for an event that is gone.
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(journal.entries.empty());
  // The handle was good a moment ago, so this shows that closed events are no longer recognised.
  EXPECT_EQ(bs->CloseEvent(event), EFI_INVALID_PARAMETER);
  // Only its address is used, as a handle the core never gave out.
  int notAnEvent;
  EXPECT_EQ(bs->CloseEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  // The closed event belonged to this group. Signalling the group shows that it was removed from
  // there as well.
  core().SignalEventGroup(kGuidA);
  EXPECT_TRUE(journal.entries.empty());
}

TEST_F(EventTest, CheckEventConsumesTheSignal) {
  EFI_EVENT plain = nullptr;
  // Type 0 is an event with no notification and no timer, so it needs no function and a TPL of 0
  // is accepted.
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  bs->SignalEvent(plain);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  // The successful check cleared the signal, so a second one finds nothing until the event is
  // signalled again.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  // An event that notifies on signal cannot be polled, so the check is refused as a wrong argument
  // and not answered with "not ready".
  EFI_EVENT signalType = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EXPECT_EQ(bs->CheckEvent(signalType), EFI_INVALID_PARAMETER);
  // A wait event's notification runs on the check.
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait");
  // The notification is a chance for its owner to signal the event. Record does not do so, hence
  // the result is still EFI_NOT_READY.
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(Names(), std::vector<std::string>{"wait"});
}

// The tick function is called by hand with chosen values and no driver is booted, so the expiry
// times are exact.
TEST_F(EventTest, TimersFollowTheTimeTheTickFunctionReports) {
  EFI_EVENT periodic = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "periodic");
  EFI_EVENT once = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "once");
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 10000), EFI_SUCCESS);  // 1 ms
  // Timer values are in units of 100 ns, so 25000 is 2.5 ms, between the second and third expiry
  // of the periodic timer.
  ASSERT_EQ(bs->SetTimer(once, TimerRelative, 25000), EFI_SUCCESS);
  EFI_EVENT notTimer = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "not a timer");
  EXPECT_EQ(bs->SetTimer(notTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  // The value 3 is one past the last timer type. The refused call must leave the 1 ms period in
  // place, which the later ticks confirm.
  EXPECT_EQ(bs->SetTimer(periodic, static_cast<EFI_TIMER_DELAY>(3), 1), EFI_INVALID_PARAMETER);

  EFI_TIMER_NOTIFY tick = core().TickFunction();
  auto Tick = [&](UINT64 time) {
    // As the timer driver's handler calls it: at TPL_HIGH_LEVEL, notifications on restore.
    const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
    tick(time);
    bs->RestoreTPL(old);
  };
  // Half a millisecond has passed and nothing is due. The next 5000 units bring the total to
  // 10000, the first expiry.
  Tick(5000);
  EXPECT_TRUE(journal.entries.empty());
  Tick(5000);  // 1.0 ms
  EXPECT_EQ(Names(), std::vector<std::string>{"periodic"});
  Tick(10000);  // 2.0 ms
  Tick(10000);  // 3.0 ms: the one-shot is due at 2.5 ms and runs first (higher TPL)
  EXPECT_EQ(Names(), (std::vector<std::string>{"periodic", "periodic", "once", "periodic"}));
  Tick(30000);  // 6.0 ms: a late tick fires the periodic timer once
  // The expiries at 4, 5 and 6 ms are all overdue at this tick but give a single notification, so
  // the count goes from 4 to 5.
  EXPECT_EQ(journal.entries.size(), 5u);
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  Tick(10000);
  EXPECT_EQ(journal.entries.size(), 5u);
  ASSERT_EQ(core().Ticks().size(), 6u);
  EXPECT_EQ(core().Ticks()[0].reported, 5000u);
  // The six ticks add up to 5000 + 5000 + 10000 + 10000 + 30000 + 10000 = 70000. Ticks that fire
  // no timer are recorded too.
  EXPECT_EQ(core().ReportedTotal(), 70000u);
}

TEST_F(EventTest, WaitForEventReturnsTheSignalledOneAndRefusesWrongUse) {
  EFI_EVENT plain = nullptr, other = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &other), EFI_SUCCESS);
  // Signalled before the wait begins, so the call can return at once and needs no tick.
  bs->SignalEvent(other);
  EFI_EVENT list[2] = {plain, other};
  // 99 is not an index into the list, so finding 1 afterwards proves that the call wrote it.
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EFI_EVENT signalType = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EXPECT_EQ(bs->WaitForEvent(1, &signalType, &index), EFI_INVALID_PARAMETER);
  // An empty list could never be satisfied, so it is refused up front.
  EXPECT_EQ(bs->WaitForEvent(0, list, &index), EFI_INVALID_PARAMETER);
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, list, &index), EFI_UNSUPPORTED);  // only at TPL_APPLICATION
  bs->RestoreTPL(old);
}

// Nothing here can signal the event. The wait is bounded and ends with EFI_TIMEOUT and a log line,
// so a mistake in a test cannot block the whole run.
TEST_F(EventTest, WaitForAnEventNobodySignalsEndsInsteadOfHanging) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  UINTN index = 0;
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_TIMEOUT);
  EXPECT_TRUE(LogHas("WaitForEvent: no event signalled"));
}

}  // namespace
}  // namespace vemu::test

namespace vemu::test {
namespace {

TEST_F(CoreTest, InterruptsFollowTheTplAcrossTplHighLevelOnly) {
  Machine& machine = emu->machine();
  // Starts from a known state, so that the first checks show the flag being left alone.
  machine.EnableInterrupts();
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_TRUE(machine.InterruptsEnabled());  // below TPL_HIGH_LEVEL the flag is untouched
  bs->RestoreTPL(old);
  EXPECT_TRUE(machine.InterruptsEnabled());
  // A caller that cleared the flag itself keeps it clear across a low raise and restore.
  machine.DisableInterrupts();
  old = bs->RaiseTPL(TPL_CALLBACK);
  bs->RestoreTPL(old);
  EXPECT_FALSE(machine.InterruptsEnabled());
  // Leaving TPL_HIGH_LEVEL turns them on.
  old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  // The flag was already clear before this raise, so the restore below does not bring back an
  // earlier value: it turns interrupts on.
  EXPECT_FALSE(machine.InterruptsEnabled());
  bs->RestoreTPL(old);
  EXPECT_TRUE(machine.InterruptsEnabled());
  // A restore that stays at TPL_HIGH_LEVEL keeps them off.
  old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  // Raising to the level already held is allowed and returns that same level, so the matching
  // restore leaves nothing lowered.
  const EFI_TPL again = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(again);
  EXPECT_FALSE(machine.InterruptsEnabled());
  // Goes back to the original level, so the fixture is not torn down at TPL_HIGH_LEVEL.
  bs->RestoreTPL(old);
}

}  // namespace
}  // namespace vemu::test
