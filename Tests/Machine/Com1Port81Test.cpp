// COM1 transmit capture and its transmitter faults; port 0x81.
#include <gtest/gtest.h>

#include <string>

#include "Machine/Devices.h"
#include "Machine/Port81.h"
#include "Machine/Uart16550.h"
#include "StrictBench.h"

namespace vemu {
namespace {

// Writes straight to the transmit register without polling the line status first, so it suits a
// ready transmitter or a test that wants the overrun.
void Send(Machine& m, const std::string& text) {
  for (char c : text) m.IoWrite(0x3F8, 1, static_cast<std::uint8_t>(c));
}

TEST(Com1, CapturesTransmittedBytesAndEchoes) {
  Machine m;
  std::string echoed;
  m.com1().SetEcho([&](char c) { echoed.push_back(c); });
  EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);  // THRE and TEMT
  Send(m, "[ok]\r\n");
  EXPECT_EQ(m.com1().Output(), "[ok]\r\n");
  EXPECT_EQ(echoed, "[ok]\r\n");
  // Six bytes went out unpolled, yet the transmitter is ready again at once by default, which
  // keeps the busy count at 0.
  EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);
  EXPECT_EQ(m.com1().BytesWrittenWhileBusy(), 0u);
  m.com1().ClearOutput();
  EXPECT_EQ(m.com1().Output(), "");
}

TEST(Com1, StuckTransmitterNeverSetsThre) {
  Machine m;
  m.com1().SetTransmitterStuck(true);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(m.IoRead(0x3FD, 1) & 0x20u, 0u);
  }
  // Software that does not wait: captured, counted, and a platform fault (a 16550 would
  // lose the byte it overwrites).
  strict::ExpectPlatformFault(FaultRule::kUartOverrun, 0x3F8, "writes with THRE clear on purpose");
  Send(m, "x");
  EXPECT_EQ(m.com1().Output(), "x");
  EXPECT_EQ(m.com1().BytesWrittenWhileBusy(), 1u);
  ASSERT_EQ(m.Faults().size(), 1u);
  EXPECT_EQ(m.Faults()[0].rule, FaultRule::kUartOverrun);
  m.com1().SetTransmitterStuck(false);
  EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);
}

TEST(Com1, SlowTransmitterHoldsThreClearForNReadsAfterEachByte) {
  Machine m;
  m.com1().SetTransmitterSlow(3);
  EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);  // nothing sent yet
  for (char c : std::string("ab")) {
    m.IoWrite(0x3F8, 1, static_cast<std::uint8_t>(c));
    // Polling here also frees the transmitter before the next byte; without it, writing 'b' would
    // count as an overrun.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.IoRead(0x3FD, 1) & 0x20u, 0u);
    EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);
    EXPECT_EQ(m.IoRead(0x3FD, 1), 0x60u);
  }
  EXPECT_EQ(m.com1().Output(), "ab");
  // One read before the loop, then 3 + 1 + 1 for each of two bytes: 1 + 2 * 5 = 11.
  EXPECT_EQ(m.com1().LsrReads(), 11u);
}

TEST(Com1, DivisorLatchAndPlainRegisters) {
  Machine m;
  m.IoWrite(0x3FB, 1, 0x83);  // DLAB, 8N1
  // With DLAB set, 0x3F8 and 0x3F9 hold the divisor's low and high bytes: 0x00 * 256 + 0x0C = 12.
  m.IoWrite(0x3F8, 1, 0x0C);
  m.IoWrite(0x3F9, 1, 0x00);
  EXPECT_EQ(m.com1().Divisor(), 12u);  // 9600 baud
  EXPECT_EQ(m.IoRead(0x3F8, 1), 0x0Cu);
  EXPECT_EQ(m.com1().Output(), "");  // the divisor is not data
  // Clearing DLAB must come first, or the 0x05 below would land in the divisor's high byte instead
  // of IER.
  m.IoWrite(0x3FB, 1, 0x03);
  m.IoWrite(0x3F9, 1, 0x05);
  EXPECT_EQ(m.IoRead(0x3F9, 1), 0x05u);  // IER
  m.IoWrite(0x3FF, 1, 0xA5);
  EXPECT_EQ(m.IoRead(0x3FF, 1), 0xA5u);  // scratch
  m.IoWrite(0x3FC, 1, 0x0B);
  EXPECT_EQ(m.IoRead(0x3FC, 1), 0x0Bu);
  // IER's 0x05 leaves bit 1, the transmitter-empty interrupt, off, so the idle transmitter raises
  // nothing.
  EXPECT_EQ(m.IoRead(0x3FA, 1) & 0x01u, 0x01u);  // no interrupt pending
  m.IoWrite(0x3F8, 1, 'z');
  EXPECT_EQ(m.com1().Output(), "z");
  // Reads take the receive side, so the 'z' just sent does not come back.
  EXPECT_EQ(m.IoRead(0x3F8, 1), 0u);  // nothing received
}

TEST(Port81, ReadsWhatWasLastSetOrWritten) {
  Machine m;
  EXPECT_EQ(m.IoRead(0x81, 1), 0x00u);
  m.port81().Set(0x5D);
  EXPECT_EQ(m.IoRead(0x81, 1), 0x5Du);
  // A port write replaces the value given through Set(): both reach the same byte.
  m.IoWrite(0x81, 1, 0x8D);
  EXPECT_EQ(m.port81().Value(), 0x8Du);
  EXPECT_EQ(m.IoRead(0x81, 1), 0x8Du);
  EXPECT_EQ(m.IoRead(0x80, 1), 0xFFu);  // its neighbours are not storage
  EXPECT_EQ(m.IoRead(0x82, 1), 0xFFu);
}

}  // namespace
}  // namespace vemu
