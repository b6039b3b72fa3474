/*
 * Models the register side of a transmit-only serial port: reads and writes arrive as offsets from
 * the base, and DLAB in the LCR decides whether offsets 0 and 1 reach the divisor latch. A data
 * write appends to the output, restarts the busy countdown and goes to the echo. LSR reads run
 * that countdown down, so a polling driver brings the transmitter back to ready by its own reads
 * and not by the passing of virtual time.
 */
#include "Machine/Uart16550.h"

#include <cstdio>

namespace vemu {

namespace {
constexpr std::uint8_t kDlab = 0x80;

// The line status register, bit by bit (16550 datasheet): what each bit reads in this
// transmit-only model, given whether the transmitter can take a byte.
enum class LsrSource : std::uint8_t { kZero, kTransmitterReady };
struct LineStatusBit {
  std::uint8_t mask;
  const char* name;
  LsrSource source;
};
constexpr LineStatusBit kLineStatusBits[] = {
    {0x01, "DR data ready", LsrSource::kZero},  // nothing is ever received
    {0x02, "OE overrun error", LsrSource::kZero},
    {0x04, "PE parity error", LsrSource::kZero},
    {0x08, "FE framing error", LsrSource::kZero},
    {0x10, "BI break interrupt", LsrSource::kZero},
    {0x20, "THRE transmitter holding register empty", LsrSource::kTransmitterReady},
    {0x40, "TEMT transmitter empty", LsrSource::kTransmitterReady},
    {0x80, "receiver FIFO error", LsrSource::kZero},
};

// Gives 0x60 (THRE and TEMT) when ready and 0x00 otherwise.
std::uint8_t LineStatus(bool ready) {
  std::uint8_t value = 0;
  for (const LineStatusBit& bit : kLineStatusBits) {
    if (bit.source == LsrSource::kTransmitterReady && ready) value |= bit.mask;
  }
  return value;
}
}  // namespace

std::uint8_t Uart16550::ReadRegister(unsigned offset) {
  switch (offset & 7) {
    case 0:
      return (lcr_ & kDlab) ? dll_ : 0;
    case 1:
      return (lcr_ & kDlab) ? dlm_ : ier_;
    case 2:
      // Reads 0xC1 while FCR bit 0 enables the FIFOs and 0x01 otherwise; bits 7-6 are how a 16550
      // reports them.
      return static_cast<std::uint8_t>(0x01 | ((fcr_ & 1) ? 0xC0 : 0));
    case 3:
      return lcr_;
    case 4:
      return mcr_;
    case 5: {
      ++lsrReads_;
      // Tested before the countdown, so a stuck transmitter uses up none of the busy reads.
      if (stuck_) return LineStatus(false);
      // After a byte with slowReads_ at 3, three reads give 0x00 and the fourth gives 0x60.
      if (busyReads_ > 0) {
        --busyReads_;
        return LineStatus(false);
      }
      return LineStatus(true);
    }
    case 6:
      return msr_;
    default:
      return scr_;
  }
}

void Uart16550::WriteRegister(unsigned offset, std::uint8_t value) {
  switch (offset & 7) {
    case 0:
      if (lcr_ & kDlab) {
        dll_ = value;
        return;
      }
      if (!TransmitterReady()) {
        ++writesWhileBusy_;
        if (faultSink_) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "COM1: byte 0x%02X written to the transmitter holding register while LSR bit 5 (THRE) "
                        "read 0; a 16550 loses the byte it overwrites",
                        value);
          faultSink_(text, static_cast<std::uint16_t>(kBase));
        }
      }
      output_.push_back(static_cast<char>(value));
      // Set anew by each byte, so one written while busy starts the full wait again.
      busyReads_ = slowReads_;
      if (echo_) echo_(static_cast<char>(value));
      return;
    case 1:
      if (lcr_ & kDlab) {
        dlm_ = value;
      } else {
        ier_ = value & 0x0F;
      }
      return;
    case 2:
      fcr_ = value;
      return;
    case 3:
      lcr_ = value;
      return;
    case 4:
      mcr_ = value;
      return;
    case 5:
    case 6:
      return;  // LSR and MSR are status
    default:
      scr_ = value;
      return;
  }
}

}  // namespace vemu
