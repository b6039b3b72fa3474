// The DXE core calls the four timer services at any time, from any TPL, also from inside a
// tick (an event notification that sets a new period). Any sequence of those calls,
// interleaved with hardware ticks (idle time, busy time with interrupts on) and soft ticks,
// must keep these invariants after every step:
//   - the 8254 runs the period GetTimerPeriod reports (mode 3, its count), IRQ0 unmasked
//     exactly while that period is not 0; a period the counter can run is recorded as asked;
//   - no platform fault (no forbidden 8254 sequence, no interrupt reaching an empty vector);
//   - every hardware tick taken is acknowledged, and nothing else is: the 8259 ends IRQ0 as
//     often as it took it, and the driver asks for an end of interrupt only then (a soft
//     tick sends none);
//   - every report is the time the PM timer advanced since the previous one, to one unit, so
//     the reported time adds up to the true time (the run stays under 4 s of virtual time,
//     below the counter's 4.687 s span);
//   - every service returns with the caller's TPL and interrupt flag as they were, and the
//     tick function runs at TPL_HIGH_LEVEL; RegisterHandler answers as documented.
// Input: byte 0 sets the platform's costs (bits 0-4: a firmware call in 100 ns steps, bits
// 5-7: a port access in 250 ns steps; 0 keeps the default), then a program of one-byte ops
// with operands (see the switch); the low 3 bits are the op.
#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstring>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Devices.h"
#include "Fuzz/ByteReader.h"
#include "TimerFuzz.h"

namespace {

using namespace timerfuzz;

using fuzzinput::Reader;

constexpr std::uint64_t kPeriods[] = {0, 1, 4, 5, 12, 13, 16, 17, 18, 10000, 100000, 549250, 549251, 549255,
                                      0xFFFFFFFFull, ~0ull};
constexpr EFI_TPL kLevels[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};
constexpr vemu::Picoseconds kRunLimit = 4 * vemu::kPicosecondsPerSecond;

struct State {
  vemu::Emulator* emu = nullptr;
  EFI_TIMER_ARCH_PROTOCOL* timer = nullptr;
  TimeOracle oracle;
  bool registered = false;       // the recording tick function is registered
  bool otherRegistered = false;  // a tick function that records nothing is
  EFI_TPL level = TPL_APPLICATION;
  std::uint8_t nested = 0;       // a service to call from inside the next tick (0: none)
  std::uint64_t nestedPeriod = 0;
  unsigned depth = 0;
  unsigned sets = 0;              // SetPeriod calls completed
  std::uint64_t lastRecorded = 0; // the period recorded when the latest of them returned
  std::uint64_t taken0 = 0;       // IRQ0 taken, ended and EOIs asked for, as the run began
  std::uint64_t ended0 = 0;
  std::uint64_t eois0 = 0;
};
State gState;

std::uint64_t PeriodOperand(Reader& in) {
  const unsigned selector = static_cast<unsigned>(in.Take(1));
  const std::uint64_t value = in.Take(4);
  switch (selector & 3) {
    case 0: return value % 600000;
    case 1: return value;
    case 2: return kPeriods[value % (sizeof kPeriods / sizeof kPeriods[0])];
    default: return (value << 32) | value;
  }
}

void CheckAfterStep();

// One service call, made the way a caller at the current level makes it; the TPL and the
// interrupt flag must come back as they were.
template <typename Call>
EFI_STATUS AtLevel(EFI_TPL level, Call call) {
  vemu::Machine& m = gState.emu->machine();
  vemu::DxeCore& core = gState.emu->core();
  const EFI_TPL outer = level > core.CurrentTpl() ? gBS->RaiseTPL(level) : core.CurrentTpl();
  const EFI_TPL tpl = core.CurrentTpl();
  const bool interrupts = m.InterruptsEnabled();
  const EFI_STATUS status = call();
  if (core.CurrentTpl() != tpl) Broken("a timer service changed the TPL", tpl, core.CurrentTpl());
  if (m.InterruptsEnabled() != interrupts) Broken("a timer service changed the interrupt flag", interrupts);
  if (outer != tpl) gBS->RestoreTPL(outer);
  return status;
}

EFI_STATUS SetPeriod(EFI_TPL level, std::uint64_t period) {
  const unsigned setsBefore = gState.sets;
  const EFI_STATUS status = AtLevel(level, [&] { return gState.timer->SetTimerPeriod(gState.timer, period); });
  if (status != EFI_SUCCESS) Broken("SetTimerPeriod failed", status);
  std::uint64_t recorded = ~0ull;
  gState.timer->GetTimerPeriod(gState.timer, &recorded);
  ++gState.sets;
  // A tick held while the call kept interrupts off is taken as it gives them back (or as the
  // caller's TPL comes down), and a period set from that tick then follows this one. Had the
  // tick come inside the call's guarded section instead, the counter check would see it.
  const bool setSince = gState.sets - 1 != setsBefore;
  const std::uint64_t count = CountFor(period);
  if (period == 0 || (count >= 2 && count <= 65535)) {
    if (recorded != period && !(setSince && recorded == gState.lastRecorded))
      Broken("a period the 8254 can run is not recorded as asked", period, recorded);
  }
  gState.lastRecorded = recorded;
  return status;
}

void NestedCall();

VOID EFIAPI RecordTick(UINT64 Time) {
  if (gState.emu->core().CurrentTpl() != TPL_HIGH_LEVEL) Broken("the tick function runs below TPL_HIGH_LEVEL");
  gState.oracle.Report(Time);
  if (gState.nested != 0 && gState.depth == 0) NestedCall();
}

VOID EFIAPI OtherTick(UINT64) {
  if (gState.emu->core().CurrentTpl() != TPL_HIGH_LEVEL) Broken("the tick function runs below TPL_HIGH_LEVEL");
}

// What an event notification run from the tick might do: the period, a reading, a soft tick.
void NestedCall() {
  const std::uint8_t op = gState.nested;
  gState.nested = 0;
  ++gState.depth;
  switch ((op - 1) % 3) {
    case 0: SetPeriod(TPL_HIGH_LEVEL, gState.nestedPeriod); break;
    case 1: {
      UINT64 period = 0;
      AtLevel(TPL_HIGH_LEVEL, [&] { return gState.timer->GetTimerPeriod(gState.timer, &period); });
      break;
    }
    default: AtLevel(TPL_HIGH_LEVEL, [&] { return gState.timer->GenerateSoftInterrupt(gState.timer); }); break;
  }
  --gState.depth;
}

void Register(Reader& in) {
  const unsigned which = static_cast<unsigned>(in.Take(1)) % 3;
  EFI_TIMER_NOTIFY function = which == 0 ? nullptr : which == 1 ? RecordTick : OtherTick;
  const bool any = gState.registered || gState.otherRegistered;
  EFI_STATUS want = EFI_SUCCESS;
  if (function == nullptr && !any) want = EFI_INVALID_PARAMETER;
  if (function != nullptr && any) want = EFI_ALREADY_STARTED;
  // From registration on, the first report covers the time since the driver's reference,
  // which registering leaves alone. The oracle starts before the call: a tick held while the
  // caller's TPL was raised is taken as the TPL comes back down, before the call returns.
  if (function == RecordTick && want == EFI_SUCCESS) gState.oracle.Start(*gState.emu);
  const EFI_STATUS status = AtLevel(gState.level, [&] { return gState.timer->RegisterHandler(gState.timer, function); });
  if (status != want) Broken("RegisterHandler did not answer as documented", status, want);
  if (status != EFI_SUCCESS) return;
  gState.registered = function == RecordTick;
  gState.otherRegistered = function == OtherTick;
}

void CheckAfterStep() {
  vemu::Emulator& emu = *gState.emu;
  CheckNoFault(emu);
  // Between steps no tick handler is running, so every IRQ0 taken has been acknowledged.
  const vemu::Pic8259Pair& pic = emu.machine().pic();
  const std::uint64_t taken = pic.AcceptedCount(0) - gState.taken0;
  const std::uint64_t ended = pic.EndedCount(0) - gState.ended0;
  const std::uint64_t eois = emu.core().CallCount(vemu::Service::Legacy8259EndOfInterrupt) - gState.eois0;
  if (ended != taken) Broken("a hardware tick was not acknowledged", taken, ended);
  if (eois != taken) Broken("an end of interrupt was sent without a hardware tick", taken, eois);
  UINT64 period = ~0ull;
  if (gState.timer->GetTimerPeriod(gState.timer, &period) != EFI_SUCCESS) Broken("GetTimerPeriod failed");
  if (gState.timer->GetTimerPeriod(gState.timer, nullptr) != EFI_INVALID_PARAMETER)
    Broken("GetTimerPeriod took a NULL pointer");
  CheckCounter(emu, period, true);
  gState.oracle.CheckSum();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  vemu::Profile profile;
  profile.publishedTscFrequency = 3'000'000'000ULL;  // the calibration is the hardware target's
  if (data[0] & 0x1F) profile.machine.costs.serviceCall = (data[0] & 0x1F) * 100'000ULL;
  if (data[0] >> 5) profile.machine.costs.portAccess = (data[0] >> 5) * 250'000ULL;
  vemu::Emulator emu(profile);
  gState = State{};
  gState.emu = &emu;
  const EFI_STATUS booted = emu.BootLinkedDriver();
  if (booted != EFI_SUCCESS) {
    for (const auto& line : emu.BootLog()) std::fprintf(stderr, "%s\n", line.c_str());
    Broken("the driver did not start on the default platform", booted);
  }
  gState.timer = emu.TimerProtocol();
  if (gState.timer == nullptr) Broken("no timer protocol installed");
  if (gMutateProtocol) gMutateProtocol(*gState.timer);
  gState.taken0 = emu.machine().pic().AcceptedCount(0);
  gState.ended0 = emu.machine().pic().EndedCount(0);
  gState.eois0 = emu.core().CallCount(vemu::Service::Legacy8259EndOfInterrupt);
  CheckAfterStep();

  vemu::Machine& m = emu.machine();
  const vemu::Picoseconds start = m.Now();
  Reader in{data + 1, size - 1};
  for (unsigned step = 0; in.More() && step < 256 && m.Now() - start < kRunLimit; ++step) {
    const unsigned op = static_cast<unsigned>(in.Take(1));
    switch (op & 7) {
      case 0: SetPeriod(gState.level, PeriodOperand(in)); break;
      case 1: {
        UINT64 period = ~0ull;
        if (AtLevel(gState.level, [&] { return gState.timer->GetTimerPeriod(gState.timer, &period); }) != EFI_SUCCESS)
          Broken("GetTimerPeriod failed");
        break;
      }
      case 2: Register(in); break;
      case 3: AtLevel(gState.level, [&] { return gState.timer->GenerateSoftInterrupt(gState.timer); }); break;
      case 4: {  // idle: the DXE core waits at TPL_APPLICATION with interrupts on
        const vemu::Picoseconds wait = (in.Take(1) + 1) * 100 * vemu::kPicosecondsPerMicrosecond;
        if (emu.core().CurrentTpl() == TPL_APPLICATION) emu.Run(wait);
        break;
      }
      case 5: {  // busy code with interrupts on, in slices as code between calls would spend it
        const unsigned slices = static_cast<unsigned>(in.Take(1)) + 1;
        for (unsigned i = 0; i < slices; ++i) m.Spend((op >> 3) * 100'000 + 1'000);
        break;
      }
      case 6: gState.level = kLevels[(op >> 3) & 3]; break;
      default:  // the next tick runs a service from inside the tick function
        gState.nested = static_cast<std::uint8_t>(((op >> 3) % 3) + 1);
        gState.nestedPeriod = PeriodOperand(in);
        break;
    }
    CheckAfterStep();
  }
  if (emu.core().CurrentTpl() != TPL_APPLICATION) Broken("the run did not end at TPL_APPLICATION", emu.core().CurrentTpl());
  return 0;
}
