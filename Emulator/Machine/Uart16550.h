// COM1: a 16550-compatible UART at 0x3F8-0x3FF, transmit side only.
//   0x3F8 THR (write: the byte is captured) / RBR (reads 0, nothing is ever received);
//         with LCR bit 7 (DLAB) set, the divisor latch low byte instead
//   0x3F9 IER, or the divisor latch high byte with DLAB
//   0x3FA IIR (reads 0x01, no interrupt pending) / FCR (write, kept)
//   0x3FB LCR, 0x3FC MCR, 0x3FE MSR, 0x3FF SCR: plain storage
//   0x3FD LSR: its bits are rows of data (kLineStatusBits in Uart16550.cpp); bit 5 THRE
//         and bit 6 TEMT read 1 when the transmitter can take a byte (the shift register's
//         own timing is not modelled), the receive and error bits read 0
// The transmitter can be made stuck (THRE never set) or slow (THRE clear for the next N
// LSR reads after each byte), to see how software waits on it. A byte written while THRE
// is clear would be lost by a 16550 (it overwrites the holding register): that is a
// programming error, reported through the fault sink; the byte is still captured (the
// console shows what was sent) and counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vemu {

class Uart16550 {
 public:
  static constexpr std::uint16_t kBase = 0x3F8;

  // A byte written with the holding register full: a readable text and the port.
  using FaultSink = std::function<void(std::string what, std::uint16_t port)>;
  void SetFaultSink(FaultSink sink) { faultSink_ = std::move(sink); }

  std::uint8_t ReadRegister(unsigned offset);  // offset 0-7 from the base
  void WriteRegister(unsigned offset, std::uint8_t value);

  const std::string& Output() const { return output_; }
  void ClearOutput() { output_.clear(); }
  // Called with every captured byte (a console).
  void SetEcho(std::function<void(char)> echo) { echo_ = std::move(echo); }

  void SetTransmitterStuck(bool stuck) { stuck_ = stuck; }
  bool TransmitterStuck() const { return stuck_; }
  // After each byte, THRE reads 0 for `lsrReads` LSR reads; 0 restores the normal UART.
  void SetTransmitterSlow(unsigned lsrReads) {
    slowReads_ = lsrReads;
    busyReads_ = 0;
  }
  bool TransmitterReady() const { return !stuck_ && busyReads_ == 0; }

  std::uint64_t BytesWrittenWhileBusy() const { return writesWhileBusy_; }
  std::uint64_t LsrReads() const { return lsrReads_; }
  std::uint16_t Divisor() const { return static_cast<std::uint16_t>(dlm_ << 8 | dll_); }
  std::uint8_t Lcr() const { return lcr_; }

 private:
  std::string output_;
  std::function<void(char)> echo_;
  FaultSink faultSink_;
  bool stuck_ = false;
  unsigned slowReads_ = 0;
  unsigned busyReads_ = 0;
  std::uint64_t writesWhileBusy_ = 0;
  std::uint64_t lsrReads_ = 0;
  std::uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0x03, mcr_ = 0, msr_ = 0xB0, scr_ = 0;
  std::uint8_t dll_ = 0x01, dlm_ = 0x00;  // 115200 baud
};

}  // namespace vemu
