#include "Machine/Machine.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Machine/AcpiPmTimer.h"
#include "Machine/InterruptionSchedule.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/Pic8259Pair.h"
#include "Machine/Pit8254.h"
#include "Machine/Port81.h"
#include "Machine/Uart16550.h"
#include "Machine/VirtualTime.h"

namespace vemu {

void NotifyPlatformFaultObserver(const PlatformFault& fault);  // PlatformFault.cpp

namespace {

Machine* gCurrent = nullptr;

// What sits at each I/O port (the PM timer is checked first: it moves at run time).
enum PortDevice : std::uint8_t {
  kUnmapped = 0,
  kPit,
  kPic,
  kPciAddress,
  kPciData,
  kCom1,
  kPort81,
};

// Interrupt handlers may lower the TPL and take further interrupts; beyond this depth a
// due interrupt waits for the handlers to return instead of growing the host stack.
constexpr unsigned kMaxNesting = 64;
// A level request that its handler never clears would otherwise be taken forever inside
// one Spend(); the rest waits for the next one. The budget belongs to the outermost
// Spend or IdleUntil and is shared by every handler nested inside it: a budget per level
// would let each level restart it, bounding the work only by 4096 to the power of the depth.
constexpr unsigned kMaxDeliveriesPerSpend = 4096;
// Distinct platform faults kept in full; beyond that they are only counted.
constexpr std::size_t kMaxDistinctFaults = 1024;
// Return addresses captured for a fault made by host code (the machine's own frames are
// among them; DescribeCallers leaves those out).
constexpr int kCallerFrames = 16;

constexpr std::uint16_t kPmcBdf = PciConfigSpace::Bdf(0, 31, 2);
constexpr unsigned kPmcBaseRegister = 0x40;

unsigned PortWidth(unsigned width) { return width >= 4 ? 4 : width >= 2 ? 2 : 1; }
unsigned MemoryWidth(unsigned width) {
  return width >= 8 ? 8 : width >= 4 ? 4 : width >= 2 ? 2 : 1;
}

template <typename T>
using Unaligned = volatile T __attribute__((aligned(1)));

}  // namespace

struct Machine::Impl {
  explicit Impl(Machine& self, const MachineConfig& c)
      : self(self),
        config(c),
        now(self.now_),
        memoryMap(c.memory.regions.empty() ? DefaultMemoryMap(c.memory) : c.memory.regions),
        pit(now),
        pmTimer(now) {
    if (std::string why = CheckInterruptionPlan(c.interruptions); !why.empty()) throw std::invalid_argument(why);
    schedule = InterruptionSchedule(c.interruptions);
    ScheduleNextWindow();
    pmTimer.SetWidth(c.pmTimerBits);
    pit.SetFaultSink([this](std::string what, std::uint16_t port) {
      this->self.ReportFault(FaultRule::kPitProgramming, std::move(what), port, 1, AccessDirection::kWrite);
    });
    com1.SetFaultSink([this](std::string what, std::uint16_t port) {
      this->self.ReportFault(FaultRule::kUartOverrun, std::move(what), port, 1, AccessDirection::kWrite);
    });
    ports.fill(kUnmapped);
    for (std::uint16_t p = 0x40; p <= 0x43; ++p) ports[p] = kPit;
    for (std::uint16_t p : {0x20, 0x21, 0xA0, 0xA1, 0x4D0, 0x4D1}) ports[p] = kPic;
    for (std::uint16_t p = 0xCF8; p <= 0xCFB; ++p) ports[p] = kPciAddress;
    for (std::uint16_t p = 0xCFC; p <= 0xCFF; ++p) ports[p] = kPciData;
    for (std::uint16_t p = 0x3F8; p <= 0x3FF; ++p) ports[p] = kCom1;
    ports[Port81::kPort] = kPort81;
    pci.SetObserver([this](std::uint16_t bdf, unsigned reg, unsigned width) {
      if (bdf == kPmcBdf && reg < kPmcBaseRegister + 2 && reg + width > kPmcBaseRegister) {
        UpdatePmTimerPort();
      }
    });
  }

  void UpdatePmTimerPort() {
    if (!pci.Present(0, 31, 2)) {
      pmTimer.SetPort(std::nullopt);
      return;
    }
    const std::uint32_t port = (pci.Read16(0, 31, 2, kPmcBaseRegister) & 0xFFFCu) +
                               AcpiPmTimer::kOffset;
    if (port > 0xFFFC) {
      pmTimer.SetPort(std::nullopt);
    } else {
      pmTimer.SetPort(static_cast<std::uint16_t>(port));
    }
  }

  // ---- ports ------------------------------------------------------------------------
  std::uint8_t ReadByte(std::uint16_t port) {
    if (pmTimer.Decodes(port)) {
      return static_cast<std::uint8_t>(pmTimer.Read(port - pmTimer.RawPort(), 1));
    }
    switch (ports[port]) {
      case kPit:
        return pit.ReadPort(port);
      case kPic:
        return pic.ReadPort(port);
      case kPciData:
        return static_cast<std::uint8_t>(pci.ReadData(port - PciConfigSpace::kDataPort, 1));
      case kCom1:
        return com1.ReadRegister(port - Uart16550::kBase);
      case kPort81:
        return port81.Read();
      default:  // unmapped, and byte accesses to the dword-only address latch
        return 0xFF;
    }
  }

  void WriteByte(std::uint16_t port, std::uint8_t value) {
    if (pmTimer.Decodes(port)) return;
    switch (ports[port]) {
      case kPit:
        pit.WritePort(port, value);
        break;
      case kPic:
        pic.WritePort(port, value);
        break;
      case kPciData:
        pci.WriteData(port - PciConfigSpace::kDataPort, 1, value);
        break;
      case kCom1:
        com1.WriteRegister(port - Uart16550::kBase, value);
        break;
      case kPort81:
        port81.Write(value);
        break;
      default:
        break;
    }
  }

  std::uint32_t ReadPort(std::uint16_t port, unsigned width) {
    if (pmTimer.Decodes(port) && (port - pmTimer.RawPort()) + width <= 4) {
      return pmTimer.Read(port - pmTimer.RawPort(), width);
    }
    if (width == 4 && port == PciConfigSpace::kAddressPort) return pci.AddressLatch();
    if (ports[port] == kPciData && (port - PciConfigSpace::kDataPort) + width <= 4) {
      return pci.ReadData(port - PciConfigSpace::kDataPort, width);
    }
    // Byte-wide devices see a wider access as consecutive byte cycles.
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= std::uint32_t{ReadByte(static_cast<std::uint16_t>(port + i))} << (8 * i);
    }
    return value;
  }

  void WritePort(std::uint16_t port, unsigned width, std::uint32_t value) {
    if (pmTimer.Decodes(port) && (port - pmTimer.RawPort()) + width <= 4) return;
    if (width == 4 && port == PciConfigSpace::kAddressPort) {
      pci.SetAddressLatch(value);
      return;
    }
    if (ports[port] == kPciData && (port - PciConfigSpace::kDataPort) + width <= 4) {
      pci.WriteData(port - PciConfigSpace::kDataPort, width, value);
      return;
    }
    for (unsigned i = 0; i < width; ++i) {
      WriteByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  // ---- memory -----------------------------------------------------------------------
  bool InEcam(std::uint64_t address) const {
    return address - config.ecamBase < PciConfigSpace::kEcamSize;
  }

  // Host memory through the kernel, so an address nothing maps cannot fault the emulator.
  // kUnavailable: the kernel refuses the calls (a sandbox); then the access is made directly.
  enum class Probe { kDone, kUnmapped, kUnavailable };
  static Probe ProbeHostMemory(std::uint64_t address, std::uint64_t* value, unsigned width, bool write) {
    iovec local{value, width};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), width};
    const ssize_t done = write ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                               : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (done == static_cast<ssize_t>(width)) return Probe::kDone;
    if (done < 0 && (errno == EPERM || errno == ENOSYS)) return Probe::kUnavailable;
    return Probe::kUnmapped;
  }

  static std::uint64_t Ones(unsigned width) { return width < 8 ? (1ULL << (8 * width)) - 1 : ~0ULL; }

  // Memory the firmware handed out: the access is made in place.
  static std::uint64_t ReadGranted(std::uint64_t address, unsigned width) {
    std::uint64_t value = 0;
    switch (ProbeHostMemory(address, &value, width, false)) {
      case Probe::kDone:
        return width < 8 ? value & Ones(width) : value;
      case Probe::kUnmapped:  // granted but gone (a grant the firmware forgot to revoke)
        return Ones(width);
      case Probe::kUnavailable:
        break;
    }
    const auto p = static_cast<std::uintptr_t>(address);
    switch (width) {
      case 1:
        return *reinterpret_cast<Unaligned<std::uint8_t>*>(p);
      case 2:
        return *reinterpret_cast<Unaligned<std::uint16_t>*>(p);
      case 4:
        return *reinterpret_cast<Unaligned<std::uint32_t>*>(p);
      default:
        return *reinterpret_cast<Unaligned<std::uint64_t>*>(p);
    }
  }

  static void WriteGranted(std::uint64_t address, unsigned width, std::uint64_t value) {
    switch (ProbeHostMemory(address, &value, width, true)) {
      case Probe::kDone:
      case Probe::kUnmapped:
        return;
      case Probe::kUnavailable:
        break;
    }
    const auto p = static_cast<std::uintptr_t>(address);
    switch (width) {
      case 1:
        *reinterpret_cast<Unaligned<std::uint8_t>*>(p) = static_cast<std::uint8_t>(value);
        break;
      case 2:
        *reinterpret_cast<Unaligned<std::uint16_t>*>(p) = static_cast<std::uint16_t>(value);
        break;
      case 4:
        *reinterpret_cast<Unaligned<std::uint32_t>*>(p) = static_cast<std::uint32_t>(value);
        break;
      default:
        *reinterpret_cast<Unaligned<std::uint64_t>*>(p) = value;
        break;
    }
  }

  const MemoryRegion* RegionAt(std::uint64_t address) const {
    // Few regions, sorted by base: the last one starting at or below the address.
    const MemoryRegion* found = nullptr;
    for (const MemoryRegion& region : memoryMap) {
      if (region.base > address) break;
      found = &region;
    }
    return found != nullptr && found->Contains(address) ? found : nullptr;
  }

  const char* GrantOwner(std::uint64_t address, std::uint64_t size) const {
    auto it = grants.upper_bound(address);
    if (it == grants.begin()) return nullptr;
    --it;
    const Grant& grant = it->second;
    if (address - it->first >= grant.end - it->first) return nullptr;
    if (size > grant.end - address) return nullptr;
    return grant.owner;
  }

  std::uint8_t* LegacyRam() {
    if (!legacy) {
      legacy = std::make_unique<std::uint8_t[]>(kLegacyRamEnd);
      FillLegacyRam(legacy.get());
    }
    return legacy.get();
  }

  // One byte of a region nobody gave the driver, as the platform would answer it.
  std::uint8_t ReadUngrantedByte(std::uint64_t address) {
    const MemoryRegion* region = RegionAt(address);
    switch (region != nullptr ? region->kind : RegionKind::kHole) {
      case RegionKind::kLegacy:
        return address < kLegacyRamEnd ? LegacyRam()[address] : 0;
      case RegionKind::kRom:
        return BiosByte(address);
      case RegionKind::kRam: {
        std::uint64_t value = 0;
        return ProbeHostMemory(address, &value, 1, false) == Probe::kDone ? static_cast<std::uint8_t>(value) : 0;
      }
      case RegionKind::kMmio:
      case RegionKind::kHole:
        break;
    }
    return 0xFF;
  }

  void WriteUngrantedByte(std::uint64_t address, std::uint8_t value) {
    const MemoryRegion* region = RegionAt(address);
    // The legacy RAM takes the write, as DRAM would; everything else drops it (RAM nobody
    // gave the driver may be the emulator's own, and ROM and open bus keep nothing).
    if (region != nullptr && region->kind == RegionKind::kLegacy && address < kLegacyRamEnd) {
      LegacyRam()[address] = value;
    }
  }

  void ReportUngranted(std::uint64_t address, unsigned width, bool write, std::uint64_t value) {
    const MemoryRegion* region = RegionAt(address);
    char text[256];
    const char* verb = write ? "write" : "read";
    char data[40];
    std::snprintf(data, sizeof data, "%s 0x%0*llX", write ? "wrote" : "read", static_cast<int>(2 * width),
                  static_cast<unsigned long long>(value));
    if (InEcam(address) || InEcam(address + width - 1)) {
      std::snprintf(text, sizeof text, "%s of %u bytes at 0x%llX crosses an edge of the ECAM window (0x%llX-0x%llX); %s",
                    verb, width, static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(config.ecamBase),
                    static_cast<unsigned long long>(config.ecamBase + PciConfigSpace::kEcamSize - 1), data);
    } else if (region == nullptr) {
      std::snprintf(text, sizeof text, "%s of %u bytes at 0x%llX: nothing decodes it (open bus); %s", verb, width,
                    static_cast<unsigned long long>(address), data);
    } else {
      const char* effect = "";
      switch (region->kind) {
        case RegionKind::kRam:
          effect = write ? "; the write was dropped" : "";
          break;
        case RegionKind::kLegacy:
          break;
        case RegionKind::kRom:
          effect = write ? "; ROM keeps nothing" : "";
          break;
        case RegionKind::kMmio:
          effect = " (no device model: open bus)";
          break;
        case RegionKind::kHole:
          effect = " (open bus)";
          break;
      }
      std::snprintf(text, sizeof text,
                    "%s of %u bytes at 0x%llX: %s (%s 0x%llX-0x%llX), not memory the driver was given; %s%s", verb,
                    width, static_cast<unsigned long long>(address), region->name, RegionKindName(region->kind),
                    static_cast<unsigned long long>(region->base),
                    static_cast<unsigned long long>(region->base + region->size - 1), data, effect);
    }
    self.ReportFault(FaultRule::kMemory, text, address, width, write ? AccessDirection::kWrite : AccessDirection::kRead);
  }

  // An access wholly inside the window is configuration space. One that crosses either of
  // its edges reaches configuration space only with the bytes inside it; the rest land on
  // whatever lies beyond, so the access is a fault like any other outside the window.
  bool WhollyInEcam(std::uint64_t address, unsigned width) const {
    return InEcam(address) && InEcam(address + width - 1) && address + width - 1 >= address;
  }

  std::uint64_t ReadMemory(std::uint64_t address, unsigned width) {
    if (WhollyInEcam(address, width)) return pci.ReadEcam(address - config.ecamBase, width);
    if (GrantOwner(address, width) != nullptr) return ReadGranted(address, width);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const std::uint64_t at = address + i;
      const std::uint64_t byte = InEcam(at) ? pci.ReadEcam(at - config.ecamBase, 1) : ReadUngrantedByte(at);
      value |= byte << (8 * i);
    }
    ReportUngranted(address, width, false, value);
    return value;
  }

  void WriteMemory(std::uint64_t address, unsigned width, std::uint64_t value) {
    if (WhollyInEcam(address, width)) {
      pci.WriteEcam(address - config.ecamBase, width, value);
      return;
    }
    if (GrantOwner(address, width) != nullptr) {
      WriteGranted(address, width, value);
      return;
    }
    for (unsigned i = 0; i < width; ++i) {
      const std::uint64_t at = address + i;
      const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      if (InEcam(at)) {
        pci.WriteEcam(at - config.ecamBase, 1, byte);
      } else {
        WriteUngrantedByte(at, byte);
      }
    }
    ReportUngranted(address, width, true, value);
  }

  // ---- platform faults ----------------------------------------------------------------
  struct FaultKey {
    FaultRule rule;
    std::uint64_t address;
    unsigned width;
    AccessDirection direction;
    AccessSource::Kind source;
    std::uint64_t offset;
    auto operator<=>(const FaultKey&) const = default;
  };

  void ReportFault(FaultRule rule, std::string what, std::uint64_t address, unsigned width,
                   AccessDirection direction) {
    ++faultCount;
    const bool fromImage = imageSource != nullptr;
    const FaultKey key{rule, address, width, direction,
                       fromImage ? AccessSource::Kind::kImage : AccessSource::Kind::kHost,
                       fromImage ? imageOffset : 0};
    if (auto it = faultIndex.find(key); it != faultIndex.end()) {
      ++faults[it->second].count;
      return;
    }
    if (faults.size() >= kMaxDistinctFaults) return;
    PlatformFault fault;
    fault.time = now;
    fault.rule = rule;
    fault.what = std::move(what);
    fault.address = address;
    fault.width = width;
    fault.direction = direction;
    if (fromImage) {
      fault.source = AccessSource::Image(imageSource, imageOffset);
    } else {
      void* frames[kCallerFrames];
      const int depth = backtrace(frames, kCallerFrames);
      for (int i = 1; i < depth; ++i) fault.source.callers.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    if (faultContext) fault.context = (*faultContext)();
    faultIndex.emplace(key, faults.size());
    faults.push_back(fault);
    NotifyPlatformFaultObserver(faults.back());
  }

  // ---- time and interrupts ----------------------------------------------------------
  void ProcessEdges() {
    const std::uint64_t edges = pit.AdvanceTo(now);
    if (edges == 0) return;
    // Edges merge in IRR: only one is remembered until the processor acknowledges it.
    const bool alreadyRequested = pic.IrqRequested(0);
    if (!alreadyRequested) pic.PulseIrq(0);
    const std::uint64_t merged = edges - (alreadyRequested ? 0 : 1);
    lost += merged;
    // With IRQ0 masked nobody waits for these edges (SetTimerPeriod (0) turns the timer off
    // by masking it): they are kept apart from the ticks that were wanted and missed.
    if (pic.Mask() & 1u) {
      maskedEdges += edges;
      lostWhileMasked += merged;
    }
  }

  // The processor takes an interrupt at this boundary if the flag is set and nothing holds
  // delivery back; with a request pending at the controller it is taken.
  bool Accepting() const {
    return interruptFlag && !deliveryBlocked && depth < kMaxNesting && budget > 0;
  }
  bool CanDeliver() const { return Accepting() && pic.InterruptPending(); }

  bool DeliverDue() {
    bool any = false;
    while (CanDeliver()) {
      --budget;
      const std::uint8_t vector = pic.Acknowledge();
      any = true;
      // A sink replaced while it runs stays alive in retiredSinks (no reference count to
      // touch on every interrupt).
      const std::function<void(std::uint8_t)>* handler = sink.get();
      if (!handler) {
        ++spurious;
        char text[96];
        std::snprintf(text, sizeof text, "vector 0x%02X was taken with no interrupt handling installed at all",
                      vector);
        self.ReportFault(FaultRule::kUnhandledInterrupt, text, vector);
        continue;
      }
      ++delivered;
      // Entry clears the flag; IRET restores the one that was set at entry, even if the
      // handler leaves by an exception (emulator code may throw through it).
      struct Frame {
        Impl& impl;
        explicit Frame(Impl& i) : impl(i) {
          impl.interruptFlag = false;
          ++impl.depth;
        }
        ~Frame() {
          --impl.depth;
          impl.interruptFlag = true;
        }
      } frame(*this);
      (*handler)(vector);
    }
    return any;
  }

  void Spend(Picoseconds cost) {
    if (depth == 0) budget = kMaxDeliveriesPerSpend;
    now += cost;
    // With no plan windowStart is the largest time: one comparison on the tick path.
    if (now >= windowStart) TakeWindows();
    if (now >= pit.NextEdge()) ProcessEdges();
    if (CanDeliver()) DeliverDue();
  }

  bool IdleUntil(Picoseconds deadline) {
    if (depth == 0) budget = kMaxDeliveriesPerSpend;
    if (!Accepting()) {
      // Held in a window that starts before the deadline, the wait ends where the window
      // does if that is later.
      while (windowStart <= deadline) {
        if (windowStart > now) now = windowStart;
        TakeWindows();
      }
      if (deadline > now) now = deadline;
      ProcessEdges();
      return false;
    }
    for (;;) {
      if (CanDeliver()) return DeliverDue();
      const Picoseconds next = pit.NextEdge();
      // A further edge onto a request that is still pending changes nothing that could
      // wake the processor: jump straight to the deadline.
      const bool toDeadline = next > deadline || pic.IrqRequested(0);
      // A system management interrupt wakes a halted processor at the window's start.
      if (windowStart <= (toDeadline ? deadline : next)) {
        if (windowStart > now) now = windowStart;
        TakeWindows();
        if (now >= pit.NextEdge()) ProcessEdges();
        continue;
      }
      if (toDeadline) {
        if (deadline > now) now = deadline;
        ProcessEdges();
        return false;
      }
      if (next > now) now = next;
      ProcessEdges();
    }
  }

  // ---- interruption windows -----------------------------------------------------------
  void ScheduleNextWindow() {
    if (const auto w = schedule.Next()) {
      windowStart = w->start;
      windowLength = w->length;
    } else {
      windowStart = std::numeric_limits<Picoseconds>::max();
    }
  }

  // Every window whose start the clock has reached, in order: each holds the processor from
  // now (its start, or the boundary after it) for its length. Windows that start while an
  // earlier one holds the processor follow it at once.
  void TakeWindows() {
    while (now >= windowStart) {
      const InterruptionWindow taken{now, windowLength};
      ScheduleNextWindow();
      ++windowsTaken;
      windowTime += taken.length;
      if (windowsKept.size() < kKeptInterruptionWindows) windowsKept.push_back(taken);
      const Picoseconds end = taken.start + taken.length;
      if (deliverInsideWindows) {
        // The wrong machine of the tests: every edge in the window is taken as it comes.
        while (now < end) {
          const Picoseconds next = pit.NextEdge();
          now = next < end ? next : end;
          ProcessEdges();
          if (CanDeliver()) DeliverDue();
        }
      }
      if (end > now) now = end;
    }
  }

  void LogPort(std::uint16_t port, unsigned width, bool write, std::uint32_t value) {
    ++portAccesses;
    if (portLogging) {
      portLog.push_back(PortAccess{now, port, static_cast<std::uint8_t>(width), write, value});
    }
  }

  void LogMmio(std::uint64_t address, unsigned width, bool write, std::uint64_t value) {
    ++mmioAccesses;
    if (mmioLogging) {
      mmioLog.push_back(
          MmioAccess{now, address, static_cast<std::uint8_t>(width), write, value});
    }
  }

  Machine& self;
  MachineConfig config;
  Picoseconds& now;  // the Machine's own, so that Now() is inline
  std::vector<MemoryRegion> memoryMap;
  struct Grant {
    std::uint64_t end;
    const char* owner;
  };
  std::map<std::uint64_t, Grant> grants;  // base -> grant; disjoint
  std::unique_ptr<std::uint8_t[]> legacy;  // the low 640 KiB, made on first use

  std::vector<PlatformFault> faults;
  std::map<FaultKey, std::size_t> faultIndex;
  std::uint64_t faultCount = 0;
  std::shared_ptr<const std::function<std::string()>> faultContext;
  const char* imageSource = nullptr;
  std::uint64_t imageOffset = 0;

  std::array<std::uint8_t, 65536> ports{};
  Pit8254 pit;
  Pic8259Pair pic;
  AcpiPmTimer pmTimer;
  PciConfigSpace pci;
  Uart16550 com1;
  Port81 port81;

  bool interruptFlag = false;
  bool deliveryBlocked = false;
  unsigned depth = 0;
  unsigned budget = kMaxDeliveriesPerSpend;  // deliveries left in the outermost Spend
  std::shared_ptr<const std::function<void(std::uint8_t)>> sink;
  std::vector<std::shared_ptr<const std::function<void(std::uint8_t)>>> retiredSinks;
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t maskedEdges = 0;
  std::uint64_t lostWhileMasked = 0;
  std::uint64_t spurious = 0;

  InterruptionSchedule schedule;
  Picoseconds windowStart = std::numeric_limits<Picoseconds>::max();  // the next window's
  Picoseconds windowLength = 0;
  std::uint64_t windowsTaken = 0;
  Picoseconds windowTime = 0;
  std::vector<InterruptionWindow> windowsKept;
  bool deliverInsideWindows = false;

  std::shared_ptr<const std::function<void()>> breakpointHook;
  std::uint64_t breakpoints = 0;

  bool portLogging = false;
  bool mmioLogging = false;
  std::vector<PortAccess> portLog;
  std::vector<MmioAccess> mmioLog;
  std::uint64_t portAccesses = 0;
  std::uint64_t mmioAccesses = 0;
};

Machine::Machine(const MachineConfig& config) : impl_(std::make_unique<Impl>(*this, config)) {
  gCurrent = this;
}

Machine::~Machine() {
  if (gCurrent == this) gCurrent = nullptr;
}

Machine* Machine::Current() { return gCurrent; }

const MachineConfig& Machine::config() const { return impl_->config; }

std::uint32_t Machine::IoRead(std::uint16_t port, unsigned width) {
  width = PortWidth(width);
  const std::uint32_t value = impl_->ReadPort(port, width);
  impl_->LogPort(port, width, false, value);
  Spend(impl_->config.costs.portAccess);
  return value;
}

void Machine::IoWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  width = PortWidth(width);
  if (width < 4) value &= (1u << (8 * width)) - 1;
  impl_->WritePort(port, width, value);
  impl_->LogPort(port, width, true, value);
  Spend(impl_->config.costs.portAccess);
}

std::uint64_t Machine::MmioRead(std::uint64_t address, unsigned width) {
  width = MemoryWidth(width);
  const std::uint64_t value = impl_->ReadMemory(address, width);
  impl_->LogMmio(address, width, false, value);
  Spend(impl_->config.costs.mmioAccess);
  return value;
}

void Machine::MmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
  width = MemoryWidth(width);
  if (width < 8) value &= (1ULL << (8 * width)) - 1;
  impl_->WriteMemory(address, width, value);
  impl_->LogMmio(address, width, true, value);
  Spend(impl_->config.costs.mmioAccess);
}

std::uint64_t Machine::ReadTsc() {
  const std::uint64_t value = TicksAt(impl_->now, impl_->config.tscHz);
  Spend(impl_->config.costs.tscRead);
  return value;
}

void Machine::Pause() { Spend(impl_->config.costs.pause); }
void Machine::DisableInterrupts() { impl_->interruptFlag = false; }
void Machine::EnableInterrupts() { impl_->interruptFlag = true; }
bool Machine::InterruptsEnabled() const { return impl_->interruptFlag; }

void Machine::Breakpoint() {
  ++impl_->breakpoints;
  const auto hook = impl_->breakpointHook;
  if (hook) (*hook)();
}

std::uint64_t Machine::BreakpointCount() const { return impl_->breakpoints; }

void Machine::SetBreakpointHook(std::function<void()> hook) {
  impl_->breakpointHook =
      hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void Machine::Spend(Picoseconds cost) { impl_->Spend(cost); }
bool Machine::IdleUntil(Picoseconds deadline) { return impl_->IdleUntil(deadline); }

void Machine::SetInterruptSink(std::function<void(std::uint8_t vector)> sink) {
  if (impl_->depth > 0 && impl_->sink) impl_->retiredSinks.push_back(impl_->sink);  // still running
  impl_->sink = sink ? std::make_shared<const std::function<void(std::uint8_t)>>(std::move(sink))
                     : nullptr;
}

void Machine::SetInterruptDeliveryBlocked(bool blocked) { impl_->deliveryBlocked = blocked; }
std::uint64_t Machine::InterruptsDelivered() const { return impl_->delivered; }
std::uint64_t Machine::InterruptsLost() const { return impl_->lost; }
std::uint64_t Machine::Irq0EdgesWhileMasked() const { return impl_->maskedEdges; }
std::uint64_t Machine::TicksLost() const { return impl_->lost - impl_->lostWhileMasked; }
std::uint64_t Machine::SpuriousInterrupts() const { return impl_->spurious; }

std::uint64_t Machine::InterruptionWindowsTaken() const { return impl_->windowsTaken; }
Picoseconds Machine::InterruptionTimeTaken() const { return impl_->windowTime; }
const std::vector<InterruptionWindow>& Machine::InterruptionWindowsKept() const { return impl_->windowsKept; }
void Machine::SetDeliverInsideWindowsForTest(bool wrong) { impl_->deliverInsideWindows = wrong; }

const std::vector<MemoryRegion>& Machine::MemoryMap() const { return impl_->memoryMap; }
const MemoryRegion* Machine::RegionAt(std::uint64_t address) const { return impl_->RegionAt(address); }

void Machine::GrantMemory(std::uint64_t base, std::uint64_t size, const char* owner) {
  if (size == 0 || base + size < base) return;
  RevokeMemory(base, size);  // a new grant replaces whatever overlapped it
  impl_->grants[base] = Impl::Grant{base + size, owner};
}

void Machine::RevokeMemory(std::uint64_t base, std::uint64_t size) {
  if (size == 0) return;
  const std::uint64_t end = base + size < base ? ~0ULL : base + size;
  auto& grants = impl_->grants;
  auto it = grants.upper_bound(base);
  if (it != grants.begin()) --it;
  while (it != grants.end() && it->first < end) {
    const std::uint64_t start = it->first;
    const Impl::Grant grant = it->second;
    if (grant.end <= base) {
      ++it;
      continue;
    }
    it = grants.erase(it);
    if (start < base) grants[start] = Impl::Grant{base, grant.owner};
    if (grant.end > end) grants[end] = Impl::Grant{grant.end, grant.owner};
  }
}

const char* Machine::GrantOwner(std::uint64_t address, std::uint64_t size) const {
  return impl_->GrantOwner(address, size);
}

void Machine::ReportFault(FaultRule rule, std::string what, std::uint64_t address, unsigned width,
                          AccessDirection direction) {
  impl_->ReportFault(rule, std::move(what), address, width, direction);
}

const std::vector<PlatformFault>& Machine::Faults() const { return impl_->faults; }
std::uint64_t Machine::FaultCount() const { return impl_->faultCount; }

void Machine::ClearFaults() {
  impl_->faults.clear();
  impl_->faultIndex.clear();
  impl_->faultCount = 0;
}

void Machine::SetFaultContext(std::function<std::string()> context) {
  impl_->faultContext = context ? std::make_shared<const std::function<std::string()>>(std::move(context)) : nullptr;
}

void Machine::SetImageSource(const char* image, std::uint64_t offset) {
  impl_->imageSource = image;
  impl_->imageOffset = offset;
}

void Machine::ClearImageSource() { impl_->imageSource = nullptr; }

Pit8254& Machine::pit() { return impl_->pit; }
Pic8259Pair& Machine::pic() { return impl_->pic; }
AcpiPmTimer& Machine::pmTimer() { return impl_->pmTimer; }
PciConfigSpace& Machine::pci() { return impl_->pci; }
Uart16550& Machine::com1() { return impl_->com1; }
Port81& Machine::port81() { return impl_->port81; }

void Machine::SetPortLogging(bool on) { impl_->portLogging = on; }
const std::vector<PortAccess>& Machine::PortLog() const { return impl_->portLog; }
void Machine::SetMmioLogging(bool on) { impl_->mmioLogging = on; }
const std::vector<MmioAccess>& Machine::MmioLog() const { return impl_->mmioLog; }

void Machine::ClearLogs() {
  impl_->portLog.clear();
  impl_->mmioLog.clear();
  impl_->portAccesses = 0;
  impl_->mmioAccesses = 0;
}

std::uint64_t Machine::PortAccessCount() const { return impl_->portAccesses; }
std::uint64_t Machine::MmioAccessCount() const { return impl_->mmioAccesses; }

}  // namespace vemu
