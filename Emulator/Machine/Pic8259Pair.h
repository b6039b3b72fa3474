// The cascaded 8259 pair of a PC/AT chipset: master at 0x20/0x21, slave at 0xA0/0xA1 on the
// master's IRQ2, and the edge/level control registers (ELCR) at 0x4D0/0x4D1.
//
// Ports: ICW1 (command port, bit 4) starts initialisation and clears masks, in-service bits
// and latched edge requests; ICW2 (vector base, low three bits ignored), ICW3 (unless
// single), ICW4 (if ICW1 asked for it; bit 1 = automatic EOI) follow on the data port.
// Afterwards the data port is the mask (OCW1); the command port takes OCW2 (EOI,
// specific EOI, rotations, set priority) and OCW3 (bit 1: read IRR or ISR at the command
// port next; bit 2: poll; bits 6:5: special mask mode). ELCR bits select level
// triggering; IRQ 0, 1, 2, 8 and 13 are edge only (their bits read 0).
//
// Requests: edge-triggered inputs latch a rising edge into IRR until it is acknowledged;
// level-triggered inputs show the line in IRR. Priority rotates as OCW2 sets it (IRQ0
// highest after initialisation). A request is passed to the processor if it is unmasked
// and of higher priority than everything in service; the slave's output is the master's
// IRQ2 request.
//
// The OCW2 commands and the edge-only inputs are rows of data (Pic8259Pair.cpp). With no
// EOI an IRQ stays in service and holds off every lower priority, as on the chip.
//
// The machine starts as earlier firmware would have left it: both chips initialised,
// master vectors 0x08-0x0F, slave 0x70-0x77, every IRQ masked, all edge-triggered.
//
// Worked example (what the Legacy 8259 protocol producer does for a timer driver):
//   pic.SetVectorBases(0x68, 0x70);   // IRQ0 -> vector 0x68, masks kept
//   pic.SetMask(0xFFFE);              // only IRQ0 enabled
//   pic.PulseIrq(0);                  // the 8254's output rises
//   pic.InterruptPending() == true;  pic.Acknowledge() == 0x68;  (IRR0 -> ISR0)
//   pic.EndOfInterrupt(0);            // ISR0 clear, the next edge can be delivered
#pragma once

#include <cstdint>

namespace vemu {

class Pic8259Pair {
 public:
  Pic8259Pair();

  // ---- ports: 0x20, 0x21, 0xA0, 0xA1, 0x4D0, 0x4D1 (one byte each) -----------------
  std::uint8_t ReadPort(std::uint16_t port);
  void WritePort(std::uint16_t port, std::uint8_t value);

  // ---- device side (IRQ 0-15) ---------------------------------------------------------
  void SetIrqLevel(unsigned irq, bool high);
  void RaiseIrq(unsigned irq) { SetIrqLevel(irq, true); }
  void LowerIrq(unsigned irq) { SetIrqLevel(irq, false); }
  void PulseIrq(unsigned irq);  // a rising edge followed by a fall (an edge request)
  bool IrqRequested(unsigned irq) const;  // its IRR bit

  // ---- processor side -------------------------------------------------------------------
  bool InterruptPending() const { return intr_; }  // the INTR line
  // The INTA cycles: returns the vector of the highest-priority deliverable request and
  // moves it from IRR to ISR (not with automatic EOI). With nothing deliverable it returns
  // the spurious IRQ7 vector of the chip concerned and sets no ISR bit.
  std::uint8_t Acknowledge();

  // ---- direct API for the Legacy 8259 protocol producer and tests -------------------
  // These go through the same register state the ports reach.
  // Re-initialises both chips (ICW1-ICW4: cascade on IRQ2, 8086 mode, normal EOI) with
  // new vector bases, then writes back the masks they had, as firmware drivers do.
  void SetVectorBases(std::uint8_t masterBase, std::uint8_t slaveBase);
  std::uint8_t MasterBase() const { return chips_[0].base; }
  std::uint8_t SlaveBase() const { return chips_[1].base; }
  std::uint8_t VectorOf(unsigned irq) const;
  std::uint16_t Mask() const;  // bit n: IRQ n masked
  void SetMask(std::uint16_t mask);
  std::uint16_t Elcr() const;  // bit n: IRQ n level-triggered
  void SetElcr(std::uint16_t elcr);
  // Specific EOI for `irq`: on the slave and then for IRQ2 on the master when irq >= 8.
  void EndOfInterrupt(unsigned irq);
  std::uint16_t Irr() const;
  std::uint16_t Isr() const;
  // Since construction, per IRQ: how often the processor took it into service (INTA or a
  // poll; with automatic EOI it is ended at once) and how often an EOI command ended it
  // while it was in service. An oracle of "every interrupt acknowledged" compares the two.
  std::uint64_t AcceptedCount(unsigned irq) const { return irq < 16 ? accepted_[irq] : 0; }
  std::uint64_t EndedCount(unsigned irq) const { return irq < 16 ? ended_[irq] : 0; }
  bool Initialized() const;  // both chips have finished their ICW sequence

 private:
  struct Chip {
    std::uint8_t irr = 0;
    std::uint8_t isr = 0;
    std::uint8_t imr = 0xFF;
    std::uint8_t elcr = 0;
    std::uint8_t elcrMask = 0;
    std::uint8_t lines = 0;
    std::uint8_t base = 0;
    std::uint8_t icw3 = 0;
    std::uint8_t lowestPriority = 7;
    unsigned initStep = 0;  // 0 ready; 2, 3, 4: the ICW expected next
    bool needIcw4 = false;
    bool single = false;
    bool autoEoi = false;
    bool rotateOnAutoEoi = false;
    bool readIsr = false;
    bool poll = false;
    bool specialMask = false;
  };

  static int Priority(const Chip& chip, std::uint8_t bits);  // 0 highest, 8 none
  static int Deliverable(const Chip& chip);                  // irq or -1
  void WriteCommand(Chip& chip, std::uint8_t value);
  void WriteData(Chip& chip, std::uint8_t value);
  std::uint8_t AcknowledgeChip(Chip& chip, int irq);
  unsigned FirstIrq(const Chip& chip) const { return &chip == &chips_[1] ? 8 : 0; }
  void Update();

  Chip chips_[2];
  bool intr_ = false;
  std::uint64_t accepted_[16] = {};
  std::uint64_t ended_[16] = {};
};

}  // namespace vemu
