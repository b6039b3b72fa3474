// I/O port 0x81: a byte of storage. Reads return the byte last written or set; the profile
// and tests set it to steer whatever firmware reads it (the register access trace's control
// byte).
#pragma once

#include <cstdint>

namespace vemu {

class Port81 {
 public:
  static constexpr std::uint16_t kPort = 0x81;

  std::uint8_t Value() const { return value_; }
  void Set(std::uint8_t value) { value_ = value; }
  std::uint8_t Read() const { return value_; }
  void Write(std::uint8_t value) { value_ = value; }

 private:
  std::uint8_t value_ = 0;
};

}  // namespace vemu
