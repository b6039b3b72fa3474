#include "Machine/Uart16550.h"

namespace vemu {

namespace {
constexpr std::uint8_t kDlab = 0x80;
constexpr std::uint8_t kThre = 0x20;
constexpr std::uint8_t kTemt = 0x40;
}  // namespace

std::uint8_t Uart16550::ReadRegister(unsigned offset) {
  switch (offset & 7) {
    case 0:
      return (lcr_ & kDlab) ? dll_ : 0;
    case 1:
      return (lcr_ & kDlab) ? dlm_ : ier_;
    case 2:
      return static_cast<std::uint8_t>(0x01 | ((fcr_ & 1) ? 0xC0 : 0));
    case 3:
      return lcr_;
    case 4:
      return mcr_;
    case 5: {
      ++lsrReads_;
      if (stuck_) return 0;
      if (busyReads_ > 0) {
        --busyReads_;
        return 0;
      }
      return kThre | kTemt;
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
      if (!TransmitterReady()) ++writesWhileBusy_;
      output_.push_back(static_cast<char>(value));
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
