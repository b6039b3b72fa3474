// The hardware readings the driver trusts: the PMC's vendor and base registers, the LPC's
// ACPI registers, the 8259's vector (and GetVector failing), its mask (changed by other
// code, GetMask failing), and a PM timer that starts anywhere, wraps, is 32 bits wide,
// stalls (at boot, during calibration, for good) or jumps. Whatever they read, the driver
// must start, never crash, hang or make a platform fault, and take its documented path:
//   - the PM base is the PMC's base register with bits 0-1 clear, or 0 without a PMC;
//   - with a vector the tick handler is hooked and RegisterHandler succeeds; without one
//     nothing is hooked, IRQ0 stays masked and RegisterHandler answers EFI_UNSUPPORTED;
//   - every report is the time the counter's readings give (the 24-bit difference to the
//     reference, rounded up, to one unit), or the nominal period when there is no PM base;
//   - a soft tick is delivered exactly when GetMask succeeded and said IRQ0 is unmasked (a
//     hardware tick that comes in during the call is reported besides, never instead);
//   - the TSC calibration publishes a frequency within 1% of the true one when the counter
//     runs where it looks, publishes nothing when the counter never runs, and never 0.
// Input: 10 bytes of platform (see below), then ops of one byte with operands.
#include <Guids.h>

#include <cstdint>
#include <cstring>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Machine/Devices.h"
#include "TimerFuzz.h"

namespace {

using namespace timerfuzz;

const EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
constexpr std::uint64_t kTscHz = 3'000'000'000ULL;
constexpr vemu::Picoseconds kMs = vemu::kPicosecondsPerSecond / 1000;

struct State {
  vemu::Emulator* emu = nullptr;
  std::uint16_t timerPort = 0;  // where the driver reads the counter (mPchPmioBase + 8)
  std::uint32_t reference = 0;  // the reading at the driver's reference
  std::size_t reports = 0;
};
State gState;

std::uint32_t LastReading() {
  const auto& log = gState.emu->machine().PortLog();
  for (std::size_t i = log.size(); i-- > 0;)
    if (!log[i].write && log[i].port == gState.timerPort) return log[i].value & vemu::AcpiPmTimer::kMask;
  Broken("a report without a read of the PM timer");
}

VOID EFIAPI RecordTick(UINT64 Time) {
  ++gState.reports;
  if (mPchPmioBase == 0) {
    if (Time != mTimerPeriod) Broken("without a PM timer a report is not the nominal period", Time, mTimerPeriod);
    return;
  }
  const std::uint32_t now = LastReading();
  const std::uint64_t exact = ExactUnits((now - gState.reference) & vemu::AcpiPmTimer::kMask);
  if (Time + 1 < exact || Time > exact + 1) Broken("a report is not the time the PM timer readings give", Time, exact);
  if (Time != 0) gState.reference = now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  // Byte 0: bit 0 no PMC, bit 1 TSC published before, bit 2 ACPI decoding on, bit 3 a
  // 32-bit PM timer, bit 4 GetVector fails (bit 5: leaving junk), bit 6 the counter stalls
  // from boot for byte 9 ms (255: for good). Bytes 1-2 the PMC base register, 3-4 the LPC
  // ACPI base, 5 IRQ0's vector base, 6-8 the counter's start.
  const std::uint8_t flags = data[0];
  vemu::Profile profile;
  if (flags & 1) profile.pmcVendorId = 0xFFFF;
  if (flags & 2) profile.publishedTscFrequency = kTscHz;
  profile.acpiDecodeEnabled = (flags & 4) != 0;
  profile.machine.pmTimerBits = (flags & 8) ? 32 : 24;
  profile.machine.tscHz = kTscHz;
  profile.pmBaseRegister = static_cast<std::uint16_t>(data[1] | data[2] << 8);
  profile.lpcAcpiBase = static_cast<std::uint16_t>(data[3] | data[4] << 8);
  profile.irq0Vector = data[5];
  profile.pmTimerStart = data[6] | data[7] << 8 | std::uint32_t{data[8]} << 16;
  // A PM block over the legacy devices' or the configuration ports hides them from every
  // driver: a broken platform, not a reading this driver could act on.
  const unsigned window = (profile.pmBaseRegister & 0xFFFC) + 8;
  const auto overlaps = [&](unsigned from, unsigned to) { return window <= to && window + 3 >= from; };
  if ((profile.pmBaseRegister & 0xFFFC) != 0 && !(flags & 1) &&
      (overlaps(0x20, 0x21) || overlaps(0x40, 0x43) || overlaps(0x81, 0x81) || overlaps(0xA0, 0xA1) ||
       overlaps(0x3F8, 0x3FF) || overlaps(0xCF8, 0xCFF)))
    return 0;
  const bool vectorFails = (flags & 0x10) != 0;
  const vemu::Picoseconds bootStall = (flags & 0x40) == 0 ? 0 : data[9] == 255 ? vemu::kNever : data[9] * kMs;

  vemu::Emulator emu(profile);
  gState = State{};
  gState.emu = &emu;
  vemu::Machine& m = emu.machine();
  m.SetPortLogging(true);
  if (vectorFails)
    emu.faults().Fail("Legacy8259->GetVector", 1, EFI_DEVICE_ERROR, (flags & 0x20) ? vemu::Outputs::Poisoned : vemu::Outputs::Kept);
  if (bootStall != 0) m.pmTimer().Stall(bootStall);

  if (emu.BootLinkedDriver() != EFI_SUCCESS) Broken("the driver did not start");
  CheckNoFault(emu);
  EFI_TIMER_ARCH_PROTOCOL* timer = emu.TimerProtocol();
  if (timer == nullptr) Broken("no timer protocol installed");
  if (gMutateProtocol) gMutateProtocol(*timer);

  // The PM base as documented.
  const std::uint16_t base = (flags & 1) ? 0 : static_cast<std::uint16_t>(profile.pmBaseRegister & 0xFFFC);
  if (mPchPmioBase != base) Broken("the PM base is not the PMC's register with bits 0-1 clear", mPchPmioBase, base);
  gState.timerPort = static_cast<std::uint16_t>(mPchPmioBase + 8);
  gState.reference = static_cast<std::uint32_t>(mLastPmCount & vemu::AcpiPmTimer::kMask);

  // The calibration's outcome.
  if (!(flags & 2)) {
    const auto* published = static_cast<const std::uint64_t*>(emu.core().FindConfigurationTable(kTscGuid));
    const std::uint16_t calibrationBase = (flags & 1) ? 0xFFFC : base;
    const bool runsThere = calibrationBase != 0 && calibrationBase <= 0xFFF4 && bootStall == 0;
    if (published != nullptr && *published == 0) Broken("a TSC frequency of 0 was published");
    if (bootStall == vemu::kNever && published != nullptr) Broken("a TSC frequency was published from a dead counter");
    if (runsThere && (published == nullptr || *published < kTscHz / 100 * 99 || *published > kTscHz / 100 * 101))
      Broken("the TSC frequency is not the true one", published == nullptr ? 0 : *published);
  }

  // The vector: hooked and running, or nothing hooked and IRQ0 masked.
  UINT64 period = ~0ull;
  timer->GetTimerPeriod(timer, &period);
  CheckCounter(emu, period, !vectorFails);
  const EFI_STATUS registered = timer->RegisterHandler(timer, RecordTick);
  if (registered != (vectorFails ? EFI_UNSUPPORTED : EFI_SUCCESS)) Broken("RegisterHandler did not answer as documented", registered);

  std::size_t at = 10;
  auto take = [&](unsigned bytes) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes && at < size; ++i) value |= std::uint32_t{data[at++]} << (8 * i);
    return value;
  };
  unsigned failGetMask = 0;  // 1: the next GetMask fails, 2: and leaves junk
  for (unsigned step = 0; at < size && step < 128; ++step) {
    const unsigned op = take(1);
    switch (op & 7) {
      case 0: emu.Run((take(1) + 1) * 100 * vemu::kPicosecondsPerMicrosecond); break;
      case 1: {  // a soft tick, delivered exactly when GetMask says IRQ0 is unmasked
        const bool unmasked = (m.pic().Mask() & 1) == 0;
        const bool fails = failGetMask != 0;
        if (fails)
          emu.faults().Fail("Legacy8259->GetMask", unsigned(emu.core().CallCount("Legacy8259->GetMask") + 1),
                            EFI_DEVICE_ERROR, failGetMask == 2 ? vemu::Outputs::Poisoned : vemu::Outputs::Kept);
        failGetMask = 0;
        // A hardware tick may come in during the call too (the counter runs on while GetMask
        // and the debug output take their time, and the driver's STI takes a held request at
        // once); each reports once, so the soft ticks are the reports beyond them.
        const std::size_t before = gState.reports;
        const std::uint64_t interrupts = m.InterruptsDelivered();
        timer->GenerateSoftInterrupt(timer);
        const std::uint64_t hardware = m.InterruptsDelivered() - interrupts;
        const std::size_t reports = gState.reports - before;
        if (registered == EFI_SUCCESS ? reports < hardware : reports != 0)
          Broken("a hardware tick was not reported once", reports, hardware);
        const std::uint64_t soft = reports - hardware;
        const bool want = registered == EFI_SUCCESS && !fails && unmasked;
        if (soft != (want ? 1 : 0)) Broken("a soft tick was not delivered as GetMask says", soft, want);
        break;
      }
      case 2: {  // the counter stalls now, for n x 100 us (255: for good)
        const unsigned n = take(1);
        m.pmTimer().Stall(n == 255 ? vemu::kNever : m.Now() + n * 100 * vemu::kPicosecondsPerMicrosecond);
        break;
      }
      case 3: m.pmTimer().SetCountNow(take(4)); break;  // the counter jumps
      case 4:  // other code masks IRQ0 behind the driver's back, or unmasks it again
        if ((op & 8) != 0 || vectorFails) {
          m.IoWrite(0x21, 1, m.pic().Mask() | 1);
        } else {
          m.IoWrite(0x21, 1, m.pic().Mask() & 0xFE);
        }
        break;
      default: failGetMask = (op & 8) ? 2 : 1; break;
    }
    CheckNoFault(emu);
  }
  return 0;
}
