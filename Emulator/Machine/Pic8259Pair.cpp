#include "Machine/Pic8259Pair.h"

namespace vemu {

namespace {
constexpr unsigned kCascadeIrq = 2;

// The inputs that are edge-triggered only: their ELCR bits read 0 (PCH datasheet).
constexpr unsigned kEdgeOnlyIrqs[] = {0, 1, 2, 8, 13};

constexpr std::uint8_t ElcrMask(unsigned chip) {
  std::uint8_t mask = 0xFF;
  for (unsigned irq : kEdgeOnlyIrqs) {
    if (irq / 8 == chip) mask = static_cast<std::uint8_t>(mask & ~(1u << (irq % 8)));
  }
  return mask;
}

// OCW2, by its R, SL and EOI bits (7:5), as the 8259A datasheet tables it. Priority is
// rotating: the IRQ after the lowest-priority one ranks highest, and a request is passed
// on only if it ranks above everything in service (so an IRQ left in service holds off
// every lower one until its EOI).
enum class Eoi : std::uint8_t { kNone, kNonSpecific, kSpecific };
enum class AutoRotate : std::uint8_t { kKeep, kClear, kSet };
struct Ocw2Row {
  const char* name;
  Eoi eoi;
  bool rotate;            // the IRQ ended (or the level given) becomes the lowest priority
  AutoRotate autoRotate;  // rotation in automatic EOI mode
  bool setPriority;       // the level given becomes the lowest priority, nothing ends
};
constexpr Ocw2Row kOcw2[8] = {
    {"rotate in automatic EOI mode (clear)", Eoi::kNone, false, AutoRotate::kClear, false},
    {"non-specific EOI", Eoi::kNonSpecific, false, AutoRotate::kKeep, false},
    {"no operation", Eoi::kNone, false, AutoRotate::kKeep, false},
    {"specific EOI", Eoi::kSpecific, false, AutoRotate::kKeep, false},
    {"rotate in automatic EOI mode (set)", Eoi::kNone, false, AutoRotate::kSet, false},
    {"rotate on non-specific EOI", Eoi::kNonSpecific, true, AutoRotate::kKeep, false},
    {"set priority", Eoi::kNone, false, AutoRotate::kKeep, true},
    {"rotate on specific EOI", Eoi::kSpecific, true, AutoRotate::kKeep, false},
};
}  // namespace

Pic8259Pair::Pic8259Pair() {
  chips_[0].elcrMask = ElcrMask(0);
  chips_[1].elcrMask = ElcrMask(1);
  chips_[0].base = 0x08;
  chips_[1].base = 0x70;
  chips_[0].icw3 = 1u << kCascadeIrq;
  chips_[1].icw3 = kCascadeIrq;
}

int Pic8259Pair::Priority(const Chip& chip, std::uint8_t bits) {
  // Rotated so that bit 0 is the IRQ after the lowest-priority one, the rank is the lowest
  // bit set (8 for none). Every delivery and EOI asks this twice, so no loop.
  const unsigned shift = (chip.lowestPriority + 1u) & 7u;
  const unsigned rotated = ((unsigned{bits} >> shift) | (unsigned{bits} << (8u - shift))) & 0xFFu;
  return rotated == 0 ? 8 : __builtin_ctz(rotated);
}

int Pic8259Pair::Deliverable(const Chip& chip) {
  const std::uint8_t pending = chip.irr & ~chip.imr;
  if (pending == 0 || chip.initStep != 0) return -1;
  std::uint8_t inService = chip.isr;
  if (chip.specialMask) inService &= ~chip.imr;
  const int request = Priority(chip, pending);
  if (request >= Priority(chip, inService)) return -1;
  return (request + chip.lowestPriority + 1) & 7;
}

void Pic8259Pair::Update() {
  // The slave's INT output is the master's IRQ2 input.
  Chip& master = chips_[0];
  const bool slaveOut = Deliverable(chips_[1]) >= 0;
  if (slaveOut) {
    master.irr |= 1u << kCascadeIrq;
  } else {
    master.irr &= ~(1u << kCascadeIrq);
  }
  intr_ = Deliverable(master) >= 0;
}

void Pic8259Pair::SetIrqLevel(unsigned irq, bool high) {
  if (irq > 15) return;
  Chip& chip = chips_[irq >> 3];
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << (irq & 7));
  const bool wasHigh = (chip.lines & bit) != 0;
  if (high) {
    chip.lines |= bit;
  } else {
    chip.lines &= ~bit;
  }
  if (chip.elcr & bit) {
    if (high) {
      chip.irr |= bit;
    } else {
      chip.irr &= ~bit;
    }
  } else if (high && !wasHigh) {
    chip.irr |= bit;  // edge latched until acknowledged
  }
  Update();
}

void Pic8259Pair::PulseIrq(unsigned irq) {
  if (irq > 15) return;
  Chip& chip = chips_[irq >> 3];
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << (irq & 7));
  chip.lines &= ~bit;
  if (!(chip.elcr & bit)) chip.irr |= bit;  // a level input sees a pulse only while it lasts
  Update();
}

bool Pic8259Pair::IrqRequested(unsigned irq) const {
  if (irq > 15) return false;
  return (chips_[irq >> 3].irr >> (irq & 7)) & 1;
}

std::uint8_t Pic8259Pair::AcknowledgeChip(Chip& chip, int irq) {
  if (irq < 0) return static_cast<std::uint8_t>(chip.base | 7);  // spurious IRQ7
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << irq);
  if (!(chip.elcr & bit)) chip.irr &= ~bit;
  const unsigned line = FirstIrq(chip) + static_cast<unsigned>(irq);
  ++accepted_[line];
  if (chip.autoEoi) {
    ++ended_[line];
    if (chip.rotateOnAutoEoi) chip.lowestPriority = static_cast<std::uint8_t>(irq);
  } else {
    chip.isr |= bit;
  }
  return static_cast<std::uint8_t>(chip.base | irq);
}

std::uint8_t Pic8259Pair::Acknowledge() {
  Chip& master = chips_[0];
  const int irq = Deliverable(master);
  std::uint8_t vector;
  if (irq == static_cast<int>(kCascadeIrq)) {
    Chip& slave = chips_[1];
    const int slaveIrq = Deliverable(slave);
    vector = AcknowledgeChip(slave, slaveIrq);
    AcknowledgeChip(master, irq);
  } else {
    vector = AcknowledgeChip(master, irq);
  }
  Update();
  return vector;
}

void Pic8259Pair::WriteCommand(Chip& chip, std::uint8_t value) {
  if (value & 0x10) {  // ICW1
    chip.initStep = 2;
    chip.needIcw4 = (value & 0x01) != 0;
    chip.single = (value & 0x02) != 0;
    chip.imr = 0;
    chip.isr = 0;
    chip.irr &= chip.elcr;  // edge sense reset: latched edges are forgotten
    chip.lowestPriority = 7;
    chip.autoEoi = false;
    chip.rotateOnAutoEoi = false;
    chip.readIsr = false;
    chip.poll = false;
    chip.specialMask = false;
    return;
  }
  if (value & 0x08) {  // OCW3
    if (value & 0x04) chip.poll = true;
    if (value & 0x02) chip.readIsr = (value & 0x01) != 0;
    if (value & 0x40) chip.specialMask = (value & 0x20) != 0;
    return;
  }
  // OCW2
  const unsigned level = value & 7;
  const Ocw2Row& row = kOcw2[value >> 5];
  if (row.autoRotate != AutoRotate::kKeep) chip.rotateOnAutoEoi = row.autoRotate == AutoRotate::kSet;
  int ended = -1;
  if (row.eoi == Eoi::kNonSpecific) {
    const int p = Priority(chip, chip.isr);
    if (p < 8) ended = static_cast<int>((p + chip.lowestPriority + 1) & 7);  // the highest in service
  } else if (row.eoi == Eoi::kSpecific) {
    ended = static_cast<int>(level);
  }
  if (ended >= 0) {
    if (chip.isr & (1u << ended)) ++ended_[FirstIrq(chip) + static_cast<unsigned>(ended)];
    chip.isr &= static_cast<std::uint8_t>(~(1u << ended));
    if (row.rotate) chip.lowestPriority = static_cast<std::uint8_t>(ended);
  }
  if (row.setPriority) chip.lowestPriority = static_cast<std::uint8_t>(level);
}

void Pic8259Pair::WriteData(Chip& chip, std::uint8_t value) {
  switch (chip.initStep) {
    case 2:
      chip.base = value & 0xF8;
      chip.initStep = chip.single ? (chip.needIcw4 ? 4 : 0) : 3;
      break;
    case 3:
      chip.icw3 = value;
      chip.initStep = chip.needIcw4 ? 4 : 0;
      break;
    case 4:
      chip.autoEoi = (value & 0x02) != 0;
      chip.initStep = 0;
      break;
    default:
      chip.imr = value;
      break;
  }
}

std::uint8_t Pic8259Pair::ReadPort(std::uint16_t port) {
  switch (port) {
    case 0x20:
    case 0xA0: {
      Chip& chip = chips_[port == 0xA0 ? 1 : 0];
      if (chip.poll) {
        chip.poll = false;
        const int irq = Deliverable(chip);
        if (irq < 0) return 0;
        AcknowledgeChip(chip, irq);  // a poll answers for this chip's own inputs only
        Update();
        return static_cast<std::uint8_t>(0x80 | irq);
      }
      return chip.readIsr ? chip.isr : chip.irr;
    }
    case 0x21:
    case 0xA1:
      return chips_[port == 0xA1 ? 1 : 0].imr;
    case 0x4D0:
    case 0x4D1:
      return chips_[port & 1].elcr;
    default:
      return 0xFF;
  }
}

void Pic8259Pair::WritePort(std::uint16_t port, std::uint8_t value) {
  switch (port) {
    case 0x20:
    case 0xA0:
      WriteCommand(chips_[port == 0xA0 ? 1 : 0], value);
      break;
    case 0x21:
    case 0xA1:
      WriteData(chips_[port == 0xA1 ? 1 : 0], value);
      break;
    case 0x4D0:
    case 0x4D1: {
      Chip& chip = chips_[port & 1];
      chip.elcr = value & chip.elcrMask;
      // Level inputs show their line; inputs that became edge keep what they latched.
      chip.irr = static_cast<std::uint8_t>((chip.irr & ~chip.elcr) | (chip.lines & chip.elcr));
      break;
    }
    default:
      return;
  }
  Update();
}

void Pic8259Pair::SetVectorBases(std::uint8_t masterBase, std::uint8_t slaveBase) {
  const std::uint16_t mask = Mask();
  WritePort(0x20, 0x11);  // ICW1: edge, cascade, ICW4 follows
  WritePort(0x21, masterBase);
  WritePort(0x21, 1u << kCascadeIrq);  // ICW3: slave on IRQ2
  WritePort(0x21, 0x01);               // ICW4: 8086 mode, normal EOI
  WritePort(0xA0, 0x11);
  WritePort(0xA1, slaveBase);
  WritePort(0xA1, kCascadeIrq);  // ICW3: slave identity
  WritePort(0xA1, 0x01);
  SetMask(mask);
}

std::uint8_t Pic8259Pair::VectorOf(unsigned irq) const {
  return static_cast<std::uint8_t>(chips_[(irq >> 3) & 1].base | (irq & 7));
}

std::uint16_t Pic8259Pair::Mask() const {
  return static_cast<std::uint16_t>(chips_[1].imr << 8 | chips_[0].imr);
}

void Pic8259Pair::SetMask(std::uint16_t mask) {
  WritePort(0x21, static_cast<std::uint8_t>(mask));
  WritePort(0xA1, static_cast<std::uint8_t>(mask >> 8));
}

std::uint16_t Pic8259Pair::Elcr() const {
  return static_cast<std::uint16_t>(chips_[1].elcr << 8 | chips_[0].elcr);
}

void Pic8259Pair::SetElcr(std::uint16_t elcr) {
  WritePort(0x4D0, static_cast<std::uint8_t>(elcr));
  WritePort(0x4D1, static_cast<std::uint8_t>(elcr >> 8));
}

void Pic8259Pair::EndOfInterrupt(unsigned irq) {
  if (irq > 15) return;
  if (irq >= 8) {
    WritePort(0xA0, static_cast<std::uint8_t>(0x60 | (irq & 7)));
    WritePort(0x20, static_cast<std::uint8_t>(0x60 | kCascadeIrq));
  } else {
    WritePort(0x20, static_cast<std::uint8_t>(0x60 | irq));
  }
}

std::uint16_t Pic8259Pair::Irr() const {
  return static_cast<std::uint16_t>(chips_[1].irr << 8 | chips_[0].irr);
}

std::uint16_t Pic8259Pair::Isr() const {
  return static_cast<std::uint16_t>(chips_[1].isr << 8 | chips_[0].isr);
}

bool Pic8259Pair::Initialized() const {
  return chips_[0].initStep == 0 && chips_[1].initStep == 0;
}

}  // namespace vemu
