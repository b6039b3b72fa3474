// Drives one machine with an arbitrary program of port accesses, memory accesses (the ECAM
// window, or any physical address: the memory map answers what the firmware never granted
// without touching host memory), time and interrupt-flag changes; a sink that sometimes
// sends the EOI and sometimes spends time with interrupts on (nesting). Invariants: no
// crash, no hang (nested deliveries share one budget per outermost Spend), and the fault
// record stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Fuzz/ByteReader.h"
#include "Machine/Devices.h"

namespace {

using fuzzinput::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vemu;
  Machine m;
  m.pci().AddFunction(0, 31, 2);
  m.pci().Write(0, 31, 2, 0x40, 2, 0x0501);
  Reader in{data, size};
  unsigned sinkMode = 0;
  m.SetInterruptSink([&](std::uint8_t vector) {
    if (sinkMode & 1) m.pic().EndOfInterrupt(vector & 15);
    if (sinkMode & 2) m.IoWrite(0x20, 1, 0x20);
    if (sinkMode & 4) {
      m.EnableInterrupts();
      m.Spend(500 * kPicosecondsPerMicrosecond);
      m.DisableInterrupts();
    }
  });
  for (unsigned steps = 0; in.More() && steps < 4096; ++steps) {
    const unsigned op = static_cast<unsigned>(in.Take(1));
    const unsigned width = 1u << ((op >> 4) & 3);
    switch (op & 0xF) {
      case 0:
        m.IoRead(static_cast<std::uint16_t>(in.Take(2)), width);
        break;
      case 1: {
        const auto port = static_cast<std::uint16_t>(in.Take(2));
        m.IoWrite(port, width, static_cast<std::uint32_t>(in.Take(4)));
        break;
      }
      case 2: {  // a burst at the devices with state machines
        static constexpr std::uint16_t kPorts[] = {0x20, 0x21, 0xA0, 0xA1, 0x40, 0x43,
                                                   0x4D0, 0x3F8, 0x3FB, 0xCF8, 0xCFC, 0x81};
        const auto port = kPorts[in.Take(1) % (sizeof kPorts / sizeof kPorts[0])];
        m.IoWrite(port, port == 0xCF8 ? 4 : 1, static_cast<std::uint32_t>(in.Take(4)));
        break;
      }
      case 3:
        m.Spend(in.Take(4));
        break;
      case 4:
        m.IdleUntil(m.Now() + (in.Take(5) & 0xFFFFFFFFFFull));
        break;
      case 5:
        if (op & 0x10) {
          m.EnableInterrupts();
        } else {
          m.DisableInterrupts();
        }
        break;
      case 6: {  // bit 7: any physical address; else an offset in the ECAM window
        const std::uint64_t address =
            (op & 0x80) ? in.Take(8) : m.config().ecamBase + (in.Take(4) & 0x0FFFFFFF);
        const unsigned w = 1u << ((op >> 4) & 3);
        if (op & 0x40) {
          m.MmioWrite(address, w, in.Take(8));
        } else {
          m.MmioRead(address, w);
        }
        break;
      }
      case 7:
        sinkMode = static_cast<unsigned>(in.Take(1));
        break;
      case 8: {
        const auto bdf = static_cast<std::uint16_t>(in.Take(2));
        if (op & 0x10) {
          m.pci().AddFunction(bdf >> 8, (bdf >> 3) & 31, bdf & 7);
        } else {
          m.pci().RemoveFunction(bdf >> 8, (bdf >> 3) & 31, bdf & 7);
        }
        break;
      }
      case 9:
        m.SetInterruptDeliveryBlocked((op & 0x10) != 0);
        break;
      case 10:
        m.com1().SetTransmitterSlow(static_cast<unsigned>(in.Take(1)));
        break;
      default:
        m.ReadTsc();
        m.pmTimer().Count();
        break;
    }
  }
  if (m.Faults().size() > 1024 || m.Faults().size() > m.FaultCount()) __builtin_trap();
  return 0;
}
