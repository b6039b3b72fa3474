/*
 * Derives the count from virtual time on demand: ticks since time 0, less those lost to a stall,
 * plus a start offset, cut to the mask. Setting the count or stalling rewrites only that offset
 * and the stall window.
 */
#include "Machine/AcpiPmTimer.h"

#include "Machine/VirtualTime.h"

namespace vemu {

std::uint64_t AcpiPmTimer::CountedTicks(Picoseconds t) const {
  const std::uint64_t ticks = TicksAt(t, kHz);
  if (t < stallFrom_ || stallUntil_ <= stallFrom_) return ticks;
  const std::uint64_t from = TicksAt(stallFrom_, kHz);
  // With a stall from tick 100 to 150, tick 120 gives 100 and tick 170 gives 120.
  return t < stallUntil_ ? from : ticks - (TicksAt(stallUntil_, kHz) - from);
}

std::uint32_t AcpiPmTimer::CountAt(Picoseconds t) const {
  return static_cast<std::uint32_t>((start_ + CountedTicks(t)) & mask_);
}

void AcpiPmTimer::Stall(Picoseconds until) {
  // A stall before this one is folded into the start count, keeping the reading of now.
  const std::uint32_t now = Count();
  // Cleared before SetCountNow, so the new start offset is worked out from unstalled ticks.
  stallFrom_ = stallUntil_ = 0;
  SetCountNow(now);
  stallFrom_ = now_;
  stallUntil_ = until;
}

void AcpiPmTimer::SetCountNow(std::uint32_t count) {
  start_ = static_cast<std::uint32_t>((count - CountedTicks(now_)) & mask_);
}

Picoseconds AcpiPmTimer::TimeOfCount(std::uint32_t count, Picoseconds from) const {
  const std::uint64_t ticksNow = TicksAt(from, kHz);
  const std::uint32_t current = static_cast<std::uint32_t>((start_ + ticksNow) & mask_);
  // The masked difference handles a wrap: from 0xFFFFFE to 1 is 3 ticks.
  const std::uint64_t ahead = (std::uint64_t{count & mask_} - current) & mask_;
  if (ahead == 0) return from;
  return TimeOfTick(ticksNow + ahead, kHz);
}

std::optional<std::uint16_t> AcpiPmTimer::Port() const {
  if (!decoded_) return std::nullopt;
  return port_;
}

void AcpiPmTimer::SetPort(std::optional<std::uint16_t> port) {
  // 0xFFFC is the last base whose four ports fit in 16 bits.
  decoded_ = port.has_value() && *port <= 0xFFFC;
  port_ = decoded_ ? *port : 0;
}

std::uint32_t AcpiPmTimer::Read(unsigned offset, unsigned width) const {
  const std::uint32_t value = Count() >> (8 * (offset & 3));
  // Width 4 skips the mask, since shifting 1u by 32 is undefined.
  return width >= 4 ? value : value & ((1u << (8 * width)) - 1);
}

}  // namespace vemu
