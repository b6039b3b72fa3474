// One run of the explorer's scenario, in a child process: the driver's start-up, then a
// fixed list of timer-service calls as the DXE core would make them, at several TPLs, with
// stretches of ticks between them. The run raises IRQ0 at its target point; the invariants
// (Invariants.h) are checked after the entry, after each call and at the end.
#include <Guids.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Explorer.h"
#include "Firmware/DxeCore.h"
#include "Image/CpuTrap.h"
#include "Invariants.h"
#include "Machine/Machine.h"
#include "Machine/Pic8259Pair.h"
#include "Platform/Host/TestMutant.h"

namespace explorer {

namespace {

constexpr vemu::Picoseconds kMillisecond = vemu::kPicosecondsPerSecond / 1000;
// The explorer's own event group: signalling it reaches only the explorer's event.
constexpr EFI_GUID kReentrantGroup = {0x5E7A1C9B, 0x3D42, 0x4F0E, {0x9A, 0x61, 0x2B, 0x7C, 0x80, 0x15, 0xD4, 0x3F}};

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return text;
}

const char* TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return "TPL_?";
  }
}

std::string InstructionText(const vemu::CpuTrap::TrappedInstruction& instruction);

class Run {
 public:
  explicit Run(const RunSpec& spec) : spec_(spec), emu_(spec.profile), checks_(emu_) {}

  std::string Execute();

  // The gate's boundary hook.
  static void OnBoundary(void* context, const vemu::DxeCore::Boundary& boundary) {
    static_cast<Run*>(context)->Boundary(boundary);
  }
  static VOID EFIAPI OnNotify(EFI_EVENT event, VOID* context) { static_cast<Run*>(context)->Reentrant(); }
  // The image trap's instruction hook: inside its signal handler (no allocation).
  static bool OnInstruction(void* context, const vemu::CpuTrap::TrappedInstruction& instruction) {
    return static_cast<Run*>(context)->Instruction(instruction);
  }

 private:
  void Boundary(const vemu::DxeCore::Boundary& boundary);
  bool Instruction(const vemu::CpuTrap::TrappedInstruction& instruction);
  void Inject();
  void OpenWindow(const std::string& label) {
    window_ = label;
    windows_.push_back(label);
  }
  // Instruction points as the signal handler keeps them, made into Points after the run.
  struct RawInstruction {
    vemu::CpuTrap::TrappedInstruction instruction;
    std::size_t window;       // in windows_
    std::size_t callsBefore;  // call points listed before it, to keep the points in time order
    bool installed;
  };
  std::vector<Point> MergedPoints() const;
  void Reentrant();
  void RaiseIrq0() {
    // An edge on IRQ0, as the 8254's output gives one: latched until taken, merged with a
    // request still pending.
    vemu::Pic8259Pair& pic = emu_.machine().pic();
    if (!pic.IrqRequested(0)) pic.PulseIrq(0);
  }
  // One timer-service call of the scenario at `tpl`, with its boundaries as points.
  template <typename F>
  void Call(const std::string& what, EFI_TPL tpl, F&& call);
  void Stretch(vemu::Picoseconds duration) { emu_.Run(duration); }

  const RunSpec& spec_;
  vemu::Emulator emu_;
  Invariants checks_;
  std::string window_;  // empty: outside start-up and the scenario's calls
  std::vector<std::string> windows_;  // every window opened, in order
  std::vector<Point> points_;
  static constexpr std::size_t kMaxInstructionPoints = 16384;
  std::vector<RawInstruction> instructions_;  // reserved before the image runs
  std::optional<vemu::CpuTrap::TrappedInstruction> hit_;  // the target instruction, when reached
  bool injected_ = false;
  bool reached_ = false;
  bool signalAtEoi_ = false;  // pass 2: the next end of interrupt signals the event
  bool reentrantRan_ = false;
  bool inNotification_ = false;
};

void Run::Boundary(const vemu::DxeCore::Boundary& boundary) {
  const std::string_view service = vemu::NameOf(boundary.service);
  if (!window_.empty()) {
    if (!spec_.target) {
      Point point;
      point.kind = PointKind::kCall;
      point.index = boundary.index;
      point.what = std::string(service);
      point.number = boundary.number;
      point.window = window_;
      point.protocolInstalled = emu_.TimerProtocol() != nullptr;
      points_.push_back(point);
    } else if (!injected_ && spec_.target->kind == PointKind::kCall && boundary.index == spec_.target->index) {
      injected_ = true;
      reached_ = service == spec_.target->what && boundary.number == spec_.target->number;
      if (!reached_) {
        checks_.Fail("point", "call " + std::to_string(boundary.index) + " is " + std::string(service) + " #" +
                                  std::to_string(boundary.number) + ", not the point listed");
      }
      Inject();
    }
  }
  // Inside the tick that follows (the handler holds TPL_HIGH_LEVEL), so the notification
  // runs when the handler restores the TPL: from the interrupt, on top of whatever it
  // interrupted.
  if (signalAtEoi_ && boundary.service == vemu::Service::Legacy8259EndOfInterrupt &&
      emu_.core().CurrentTpl() == TPL_HIGH_LEVEL) {
    signalAtEoi_ = false;
    emu_.core().SignalEventGroup(kReentrantGroup);
  }
}

void Run::Inject() {
  injected_ = true;
  RaiseIrq0();
  if (spec_.pass == 2) signalAtEoi_ = true;
}

bool Run::Instruction(const vemu::CpuTrap::TrappedInstruction& instruction) {
  if (window_.empty()) return false;
  if (!spec_.target) {
    if (instructions_.size() < instructions_.capacity())
      instructions_.push_back(RawInstruction{instruction, windows_.size() - 1, points_.size(), emu_.TimerProtocol() != nullptr});
    return false;
  }
  if (injected_ || spec_.target->kind != PointKind::kInstruction || instruction.index != spec_.target->index) return false;
  hit_ = instruction;  // compared with the listed point after the run
  Inject();
  // After sti the processor takes no interrupt before the next instruction has run (the
  // interrupt shadow), which the trap does not see: the interrupt waits for the image's next
  // firmware call. Everywhere else it is taken right after the instruction.
  return instruction.kind != vemu::CpuTrap::TrappedInstruction::Kind::kSti;
}

std::string InstructionText(const vemu::CpuTrap::TrappedInstruction& instruction) {
  using Kind = vemu::CpuTrap::TrappedInstruction::Kind;
  char text[96];
  const char* kind = vemu::CpuTrap::KindName(instruction.kind);
  if (instruction.kind == Kind::kIn || instruction.kind == Kind::kOut || instruction.kind == Kind::kMmio) {
    std::snprintf(text, sizeof text, "%s 0x%llX at Vantrel.efi+0x%llX", kind,
                  static_cast<unsigned long long>(instruction.operand), static_cast<unsigned long long>(instruction.offset));
  } else {
    std::snprintf(text, sizeof text, "%s at Vantrel.efi+0x%llX", kind, static_cast<unsigned long long>(instruction.offset));
  }
  return text;
}

std::vector<Point> Run::MergedPoints() const {
  std::vector<Point> merged;
  std::size_t next = 0;
  auto flush = [&](std::size_t callsBefore) {
    for (; next < instructions_.size() && instructions_[next].callsBefore <= callsBefore; ++next) {
      const RawInstruction& raw = instructions_[next];
      Point point;
      point.kind = PointKind::kInstruction;
      point.index = raw.instruction.index;
      point.what = InstructionText(raw.instruction);
      point.window = windows_[raw.window];
      point.protocolInstalled = raw.installed;
      merged.push_back(point);
    }
  };
  for (std::size_t i = 0; i < points_.size(); ++i) {
    flush(i);
    merged.push_back(points_[i]);
  }
  flush(points_.size());
  return merged;
}

void Run::Reentrant() {
  if (reentrantRan_) return;
  reentrantRan_ = true;
  EFI_TIMER_ARCH_PROTOCOL* timer = emu_.TimerProtocol();
  if (timer == nullptr) {
    checks_.Fail("reentrant", "the notification found no timer protocol to call");
    return;
  }
  inNotification_ = true;
  const std::string where = std::string("in the re-entrant notification at ") + TplName(emu_.core().CurrentTpl());
  UINT64 before = 0;
  timer->GetTimerPeriod(timer, &before);
  const UINT64 period = before == 20000 ? 30000 : 20000;
  const EFI_STATUS status = timer->SetTimerPeriod(timer, period);
  if (status != EFI_SUCCESS) checks_.Fail("reentrant", where + ": SetTimerPeriod returned " + vemu::StatusText(status));
  UINT64 after = 0;
  timer->GetTimerPeriod(timer, &after);
  if (after != period) {
    checks_.Fail("reentrant", where + ": GetTimerPeriod gives " + std::to_string(after) + " right after SetTimerPeriod(" +
                                  std::to_string(period) + ")");
  }
  checks_.CheckPeriod(where);
  timer->GenerateSoftInterrupt(timer);
  inNotification_ = false;
}

template <typename F>
void Run::Call(const std::string& what, EFI_TPL tpl, F&& call) {
  EFI_BOOT_SERVICES* bs = emu_.SystemTable()->BootServices;
  // Already there (several calls under one raise): no raise and no restore of its own.
  const bool raise = tpl != emu_.core().CurrentTpl();
  EFI_TPL old = TPL_APPLICATION;
  if (raise) old = bs->RaiseTPL(tpl);
  const std::string label = what + " at " + TplName(tpl);
  const EFI_TPL tplBefore = emu_.core().CurrentTpl();
  const bool flagBefore = emu_.machine().InterruptsEnabled();
  OpenWindow(label);
  call();
  window_.clear();
  checks_.CheckTplAndFlag(label, tplBefore, flagBefore);
  checks_.CheckPeriod("after " + label);
  if (raise) bs->RestoreTPL(old);
}

std::string Run::Execute() {
  std::optional<TEST_MUTANT> mutant;
  if (spec_.mutant) {
    mutant = vemu::FindTestMutant(*spec_.mutant);
    if (mutant) vemu::SetTestMutant(*mutant, true);
  }
  EFI_BOOT_SERVICES* bs = emu_.SystemTable()->BootServices;
  // The event pass 2 signals, made before the driver starts so every run has the same calls.
  EFI_EVENT event = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Run::OnNotify, this, &kReentrantGroup, &event);
  emu_.core().SetBoundaryHook(&Run::OnBoundary, this);
  if (spec_.image) {
    instructions_.reserve(kMaxInstructionPoints);
    vemu::CpuTrap::SetInstructionHook(&Run::OnInstruction, this);
  }

  // Start-up: the driver's entry, every call it makes a point.
  const EFI_TPL tplBefore = emu_.core().CurrentTpl();
  OpenWindow("start-up");
  const EFI_STATUS entry = spec_.image ? emu_.BootImage(*spec_.image) : emu_.BootLinkedDriver();
  window_.clear();
  // The dispatcher starts a driver with interrupts on (BootLinkedDriver, BootImage).
  checks_.CheckTplAndFlag("start-up", tplBefore, true);
  std::uint64_t lastStretchTicks = 0;
  if (EFI_ERROR(entry)) {
    checks_.Fail("entry", "the driver's entry returned " + vemu::StatusText(entry));
  } else {
    checks_.CheckPeriod("after start-up");
    EFI_TIMER_ARCH_PROTOCOL* timer = emu_.TimerProtocol();
    const EFI_TIMER_NOTIFY tick = emu_.core().TickFunction();
    auto set = [&](UINT64 period, EFI_TPL tpl) {
      Call("SetTimerPeriod(" + std::to_string(period) + ")", tpl, [&] { timer->SetTimerPeriod(timer, period); });
    };
    auto get = [&](EFI_TPL tpl) {
      UINT64 period = 0;
      Call("GetTimerPeriod", tpl, [&] { timer->GetTimerPeriod(timer, &period); });
    };
    auto soft = [&](EFI_TPL tpl) { Call("GenerateSoftInterrupt", tpl, [&] { timer->GenerateSoftInterrupt(timer); }); };
    auto handler = [&](EFI_TIMER_NOTIFY function, EFI_TPL tpl) {
      Call(function != nullptr ? "RegisterHandler(DXE core tick)" : "RegisterHandler(NULL)", tpl,
           [&] { timer->RegisterHandler(timer, function); });
    };

    handler(tick, TPL_APPLICATION);
    Stretch(3 * kMillisecond);
    set(100000, TPL_APPLICATION);   // 10 ms
    Stretch(25 * kMillisecond);
    get(TPL_APPLICATION);
    soft(TPL_APPLICATION);
    Stretch(12 * kMillisecond);
    set(10000, TPL_NOTIFY);         // back to 1 ms, from a notification's level
    soft(TPL_CALLBACK);
    Stretch(3 * kMillisecond);
    set(0, TPL_APPLICATION);        // off
    Stretch(2 * kMillisecond);
    soft(TPL_APPLICATION);          // IRQ0 masked: nothing delivered
    set(549251, TPL_APPLICATION);   // too long: count 0, 549255 recorded
    Stretch(60 * kMillisecond);
    {
      // Under one raise to TPL_HIGH_LEVEL (interrupts off): too short, count 2 and 17
      // recorded, then back to 1 ms before a tick every 1.7 us could be taken.
      EFI_BOOT_SERVICES* bs = emu_.SystemTable()->BootServices;
      const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
      set(5, TPL_HIGH_LEVEL);
      soft(TPL_HIGH_LEVEL);
      set(10000, TPL_HIGH_LEVEL);
      bs->RestoreTPL(old);
    }
    Stretch(2 * kMillisecond);
    handler(nullptr, TPL_NOTIFY);   // the tick function removed for a while
    Stretch(3 * kMillisecond);
    handler(tick, TPL_APPLICATION);
    set(20000, TPL_CALLBACK);
    get(TPL_CALLBACK);
    const std::uint64_t before = emu_.Ticks().size();
    Stretch(6 * kMillisecond);
    lastStretchTicks = emu_.Ticks().size() - before;
    checks_.CheckPeriod("at the end");
  }
  emu_.core().SetBoundaryHook(nullptr, nullptr);
  vemu::CpuTrap::SetInstructionHook(nullptr, nullptr);
  if (!spec_.target && instructions_.size() == kMaxInstructionPoints)
    checks_.Fail("point", "more than " + std::to_string(kMaxInstructionPoints) + " trapped instructions: the rest were not listed");
  if (hit_) {
    reached_ = InstructionText(*hit_) == spec_.target->what;
    if (!reached_) checks_.Fail("point", "instruction " + std::to_string(hit_->index) + " is " + InstructionText(*hit_) + ", not the point listed");
  }
  if (spec_.target && !injected_) checks_.Fail("point", "the run never reached " + Describe(*spec_.target));
  if (spec_.target && spec_.pass == 2 && injected_ && !reentrantRan_)
    checks_.Fail("reentrant", "no tick followed the interrupt, so the re-entrant notification never ran");
  if (!EFI_ERROR(entry)) checks_.CheckEnd(lastStretchTicks);
  if (mutant) vemu::SetTestMutant(*mutant, false);

  std::ostringstream text;
  text << "T " << emu_.Ticks().size() << "\n";
  text << "R " << (reached_ ? 1 : 0) << "\n";
  for (const std::string& violation : checks_.Violations()) text << "V " << OneLine(violation) << "\n";
  for (const Point& p : MergedPoints()) {
    text << "P " << (p.kind == PointKind::kCall ? 'c' : 'i') << " " << p.index << " " << p.number << " "
         << (p.protocolInstalled ? 1 : 0) << "\t" << OneLine(p.what) << "\t" << OneLine(p.window) << "\n";
  }
  text << "END\n";
  return text.str();
}

}  // namespace

std::string Describe(const Point& point) {
  std::string text = point.kind == PointKind::kCall ? "call " : "instruction ";
  text += std::to_string(point.index) + " " + point.what;
  if (point.kind == PointKind::kCall) text += " #" + std::to_string(point.number);
  return text + " in " + point.window;
}

std::string RunScenario(const RunSpec& spec) {
  Run run(spec);
  return run.Execute();
}

Outcome ParseOutcome(const std::string& data) {
  Outcome outcome;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "END") {
      outcome.finished = true;
    } else if (line.rfind("T ", 0) == 0) {
      outcome.ticks = std::strtoull(line.c_str() + 2, nullptr, 10);
    } else if (line.rfind("R ", 0) == 0) {
      outcome.reached = line.size() > 2 && line[2] == '1';
    } else if (line.rfind("V ", 0) == 0) {
      outcome.violations.push_back(line.substr(2));
    } else if (line.rfind("P ", 0) == 0) {
      const std::size_t tab = line.find('\t');
      const std::size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      if (tab2 == std::string::npos) continue;
      Point p;
      char kind = 'c';
      unsigned long long index = 0, number = 0;
      int installed = 0;
      if (std::sscanf(line.c_str() + 2, "%c %llu %llu %d", &kind, &index, &number, &installed) != 4) continue;
      p.kind = kind == 'c' ? PointKind::kCall : PointKind::kInstruction;
      p.index = index;
      p.number = number;
      p.protocolInstalled = installed != 0;
      p.what = line.substr(tab + 1, tab2 - tab - 1);
      p.window = line.substr(tab2 + 1);
      outcome.points.push_back(p);
    }
  }
  return outcome;
}

}  // namespace explorer
