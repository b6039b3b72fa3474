#include "Machine/Pit8254.h"

#include <cstdarg>
#include <cstdio>

namespace vemu {

// 82C54 datasheet, "Minimum and Maximum Initial Counts" and the mode descriptions.
const Pit8254::ModeRule Pit8254::kModes[6] = {
    {"interrupt on terminal count", 1, 65536, true, false},
    {"hardware retriggerable one-shot", 1, 65536, false, true},
    {"rate generator", 2, 65536, false, false},
    {"square wave mode", 2, 65536, false, false},
    {"software triggered strobe", 1, 65536, false, false},
    {"hardware triggered strobe", 1, 65536, false, true},
};

namespace {

// The count register's byte-order state machine (datasheet, "Write Operations"): what a
// byte written to a counter does, by its access mode (RW bits of the control word) and by
// whether the MSB of a two-byte count is due. A control word resets the sequence.
enum class CountByte : std::uint8_t {
  kWholeLsb,     // the byte is the count's low byte; its high byte is 0
  kWholeMsb,     // the byte is the count's high byte; its low byte is 0
  kHoldLsb,      // the first byte of two: held until the MSB comes
  kCompleteMsb,  // the second byte: the count is complete
};
struct ByteOrderRow {
  unsigned access;
  bool msbDue;
  CountByte action;
  bool msbDueAfter;
};
constexpr ByteOrderRow kByteOrder[] = {
    {1, false, CountByte::kWholeLsb, false},
    {2, false, CountByte::kWholeMsb, false},
    {3, false, CountByte::kHoldLsb, true},
    {3, true, CountByte::kCompleteMsb, false},
};

const ByteOrderRow& ByteOrderFor(unsigned access, bool msbDue) {
  for (const ByteOrderRow& row : kByteOrder) {
    if (row.access == access && row.msbDue == msbDue) return row;
  }
  return kByteOrder[2];  // access 0 never reaches a counter (it is the latch command)
}

bool ValidBcd(std::uint16_t raw) {
  for (unsigned shift = 0; shift < 16; shift += 4) {
    if (((raw >> shift) & 0xF) > 9) return false;
  }
  return true;
}

constexpr std::uint64_t kD = Pit8254::kInputClockNumerator;
// Picoseconds-times-Hz of one input clock: 12 * 1e12 (divided by kD gives picoseconds).
constexpr std::uint64_t kClockScaled = Pit8254::kInputClockDenominator * kPicosecondsPerSecond;

std::uint32_t FromBcd(std::uint16_t raw) {
  return ((raw >> 12) & 0xF) * 1000u + ((raw >> 8) & 0xF) * 100u + ((raw >> 4) & 0xF) * 10u +
         (raw & 0xF);
}

std::uint16_t ToBcd(std::uint32_t value) {
  value %= 10000;
  return static_cast<std::uint16_t>((value / 1000) << 12 | (value / 100 % 10) << 8 |
                                    (value / 10 % 10) << 4 | (value % 10));
}

}  // namespace

Pit8254::Pit8254(const Picoseconds& now) : now_(now) {}

void Pit8254::Fault(unsigned channel, std::uint16_t port, const char* format, ...) {
  if (!faultSink_) return;
  char text[200];
  int n = std::snprintf(text, sizeof text, "8254 counter %u: ", channel);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + n, sizeof text - n, format, args);
  va_end(args);
  faultSink_(text, port);
}

std::uint64_t Pit8254::ElapsedClocks(const Counter& c) const {
  if (now_ <= c.loadTime) return 0;
  return TicksAt(now_ - c.loadTime, kInputClockNumerator, kInputClockDenominator);
}

// The counting element as a read would see it, before BCD encoding: 1..divisor, where the
// divisor itself stands for 0 (65536 or 10000) when it is that large.
std::uint16_t Pit8254::LiveCount(const Counter& c) const {
  const std::uint32_t n = c.divisor;
  const std::uint32_t modulus = c.bcd ? 10000u : 65536u;
  std::uint32_t value = n;
  if (c.counting) {
    const std::uint64_t e = ElapsedClocks(c);
    switch (c.mode) {
      case 0:
      case 4:  // count down once, then keep wrapping
        value = static_cast<std::uint32_t>((n + modulus - e % modulus) % modulus);
        break;
      case 2:  // n, n-1, ..., 1, reload
        value = n - static_cast<std::uint32_t>(e % n);
        break;
      case 3: {  // by twos, twice per period; odd counts as the datasheet describes
        const std::uint32_t p = static_cast<std::uint32_t>(e % n);
        if (n % 2 == 0) {
          const std::uint32_t half = n / 2;
          value = n - 2 * (p % half);
        } else {
          const std::uint32_t high = (n + 1) / 2;
          if (p < high) {
            value = p == 0 ? n : n + 1 - 2 * p;
          } else {
            const std::uint32_t q = p - high;
            value = q == 0 ? n : n - 1 - 2 * q;
          }
        }
        break;
      }
      default:  // 1, 5: waiting for a gate trigger
        break;
    }
  }
  value %= modulus;
  return c.bcd ? ToBcd(value) : static_cast<std::uint16_t>(value);
}

bool Pit8254::Output(const Counter& c) const {
  if (!c.counting) return c.mode != 0;  // mode 0 drives OUT low from the control word
  const std::uint64_t e = ElapsedClocks(c);
  const std::uint32_t n = c.divisor;
  switch (c.mode) {
    case 0:
      return e >= n;
    case 2:
      return e % n != n - 1;  // low for the clock in which the count is 1
    case 3:
      return e % n < (n + 1) / 2;
    case 4:
      return e != n;
    default:
      return true;
  }
}

std::uint8_t Pit8254::Status(const Counter& c) const {
  return static_cast<std::uint8_t>((Output(c) ? 0x80 : 0) | (c.nullCount ? 0x40 : 0) |
                                   (c.access << 4) | (c.mode << 1) | (c.bcd ? 1 : 0));
}

Pit8254::ChannelView Pit8254::Channel(unsigned channel) const {
  const Counter& c = counters_[channel % 3];
  return ChannelView{c.counting, c.mode,         c.access,      c.bcd,
                     c.divisor,  c.loadTime,     LiveCount(c),  Output(c)};
}

std::uint8_t Pit8254::ReadPort(std::uint16_t port) {
  const unsigned index = port & 3;
  if (index == 3) return 0xFF;  // the control register cannot be read
  return ReadCounter(index);
}

void Pit8254::WritePort(std::uint16_t port, std::uint8_t value) {
  const unsigned index = port & 3;
  if (index == 3) {
    WriteControl(value);
  } else {
    WriteCount(index, value);
  }
}

void Pit8254::WriteControl(std::uint8_t value) {
  const unsigned select = value >> 6;
  if (select == 3) {
    // Read-back: bit 5 clear latches counts, bit 4 clear latches status, bits 3:1 pick
    // counters 2, 1, 0. A second latch of either kind before it is read is ignored.
    for (unsigned channel = 0; channel < 3; ++channel) {
      if (!(value & (2u << channel))) continue;
      Counter& c = counters_[channel];
      if (!(value & 0x20) && !c.latched) {
        c.latched = true;
        c.latchValue = LiveCount(c);
        c.latchReadHigh = false;
      }
      if (!(value & 0x10) && !c.statusLatched) {
        c.statusLatched = true;
        c.status = Status(c);
      }
    }
    return;
  }
  Counter& c = counters_[select];
  const unsigned access = (value >> 4) & 3;
  if (access != 0 && c.access == 3 && c.writeHigh) {
    Fault(select, 0x43,
          "control word 0x%02X abandons a two-byte count whose LSB 0x%02X was written and whose MSB never came "
          "(another routine wrote the counter between the two bytes)",
          value, c.pendingLsb);
  }
  if (access == 0) {  // counter latch command
    if (!c.latched) {
      c.latched = true;
      c.latchValue = LiveCount(c);
      c.latchReadHigh = false;
    }
    return;
  }
  unsigned mode = (value >> 1) & 7;
  if (mode >= 6) mode -= 4;
  c.mode = mode;
  c.access = access;
  c.bcd = (value & 1) != 0;
  c.writeHigh = false;
  c.readHigh = false;
  c.latched = false;
  c.statusLatched = false;
  c.nullCount = true;
  c.counting = false;  // stopped until a full count arrives
  if (select == 0) ScheduleChannel0();
}

void Pit8254::WriteCount(unsigned channel, std::uint8_t value) {
  Counter& c = counters_[channel];
  const ByteOrderRow& row = ByteOrderFor(c.access, c.writeHigh);
  c.writeHigh = row.msbDueAfter;
  switch (row.action) {
    case CountByte::kWholeLsb:
      LoadCount(channel, value);
      break;
    case CountByte::kWholeMsb:
      LoadCount(channel, static_cast<std::uint16_t>(value << 8));
      break;
    case CountByte::kHoldLsb:
      c.pendingLsb = value;
      if (kModes[c.mode].firstByteStops && c.counting) {
        c.counting = false;
        if (channel == 0) ScheduleChannel0();
      }
      break;
    case CountByte::kCompleteMsb:
      LoadCount(channel, static_cast<std::uint16_t>(value << 8 | c.pendingLsb));
      break;
  }
}

void Pit8254::LoadCount(unsigned channel, std::uint16_t raw) {
  Counter& c = counters_[channel];
  const auto port = static_cast<std::uint16_t>(0x40 + channel);
  const bool validBcd = !c.bcd || ValidBcd(raw);
  if (!validBcd) Fault(channel, port, "count 0x%04X has a digit above 9 in BCD mode", raw);
  std::uint32_t n = c.bcd ? FromBcd(raw) : raw;
  if (n == 0) n = c.bcd ? 10000u : 65536u;
  const std::uint32_t maximum = c.bcd ? 10000u : kModes[c.mode].maximumCount;
  if (validBcd && n > maximum) Fault(channel, port, "initial count %u is above the maximum of %u", n, maximum);
  if (n < kModes[c.mode].minimumCount) {
    Fault(channel, port, "initial count %u is below the minimum of %u for mode %u (%s)", n,
          kModes[c.mode].minimumCount, c.mode, kModes[c.mode].name);
  }
  c.divisor = n;
  c.loadTime = now_;
  c.nullCount = false;
  // Modes 1 and 5 start on a gate rising edge; channel gates are tied high here.
  c.counting = !kModes[c.mode].gateTriggered;
  if (channel == 0) ScheduleChannel0();
}

std::uint8_t Pit8254::ReadCounter(unsigned channel) {
  Counter& c = counters_[channel];
  if (c.statusLatched) {
    c.statusLatched = false;
    return c.status;
  }
  std::uint16_t value;
  bool high;
  if (c.latched) {
    value = c.latchValue;
    if (c.access == 3) {
      high = c.latchReadHigh;
      c.latchReadHigh = !c.latchReadHigh;
      if (high) c.latched = false;
    } else {
      high = c.access == 2;
      c.latched = false;
    }
  } else {
    value = LiveCount(c);
    if (c.access == 3) {
      high = c.readHigh;
      c.readHigh = !c.readHigh;
    } else {
      high = c.access == 2;
    }
  }
  return static_cast<std::uint8_t>(high ? value >> 8 : value);
}

void Pit8254::SetEdgeIndex(std::uint64_t index) {
  edgeIndex_ = index;
  const Uint128 scaled = Uint128{index} * edgeClocks_ * kClockScaled;
  accQuot_ = static_cast<std::uint64_t>(scaled / kD);
  accRem_ = static_cast<std::uint64_t>(scaled % kD);
  const Counter& c = counters_[0];
  nextEdge_ = c.loadTime + accQuot_ + (accRem_ != 0 ? 1 : 0);
}

void Pit8254::ScheduleChannel0() {
  const Counter& c = counters_[0];
  nextEdge_ = kNever;
  periodic_ = false;
  if (!c.counting) return;
  switch (c.mode) {
    case 2:
    case 3:
      periodic_ = true;
      edgeClocks_ = c.divisor;
      break;
    case 0:
      edgeClocks_ = c.divisor;
      break;
    case 4:
      edgeClocks_ = std::uint64_t{c.divisor} + 1;
      break;
    default:
      return;
  }
  const std::uint64_t step = edgeClocks_ * kClockScaled;
  stepQuot_ = step / kD;
  stepRem_ = step % kD;
  SetEdgeIndex(1);
}

std::uint64_t Pit8254::AdvanceTo(Picoseconds t) {
  if (t < nextEdge_) return 0;
  const Counter& c = counters_[0];
  if (!periodic_) {  // the one edge of a one-shot mode
    nextEdge_ = kNever;
    ++edges_;
    return 1;
  }
  // The usual case is one edge (a tick); a few are stepped, a long gap is computed.
  std::uint64_t fired = 0;
  for (int i = 0; i < 4 && t >= nextEdge_; ++i) {
    ++fired;
    ++edgeIndex_;
    accQuot_ += stepQuot_;
    accRem_ += stepRem_;
    if (accRem_ >= kD) {
      accRem_ -= kD;
      ++accQuot_;
    }
    nextEdge_ = c.loadTime + accQuot_ + (accRem_ != 0 ? 1 : 0);
  }
  if (t >= nextEdge_) {
    // Last edge index k with edge time <= t: k * clocks * 12e12 <= (t - load) * kD.
    const Uint128 reach = Uint128{t - c.loadTime} * kD;
    const std::uint64_t last =
        static_cast<std::uint64_t>(reach / (Uint128{edgeClocks_} * kClockScaled));
    fired += last + 1 - edgeIndex_;
    SetEdgeIndex(last + 1);
  }
  edges_ += fired;
  return fired;
}

}  // namespace vemu
