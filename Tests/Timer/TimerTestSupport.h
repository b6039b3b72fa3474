// What the timer and boot tests share: a tick function that records what it was handed and
// what the driver's reference was at that moment, and small searches over the emulator's
// call log, port log and boot log.
#pragma once

#include <Guids.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Emulator.h"
#include "Firmware/DxeCore.h"
#include "Vantrel/Dxe/Timer.h"

namespace timertest {

// The time the driver's formula gives for a PM tick count: (Ticks * 46869689 + 0xFFFFFF) >> 24.
inline std::uint64_t UnitsForTicks(std::uint64_t ticks) { return (ticks * 46869689ULL + 0xFFFFFFULL) >> 24; }

// PM ticks from reference `from` to reading `to` of the 24-bit counter, one wrap allowed.
inline std::uint64_t TicksBetween(std::uint64_t from, std::uint64_t to) {
  return to >= from ? to - from : to + 0x1000000ULL - from;
}

// A tick function of the test's own: what it received, the driver's reference right after the
// measurement, and the last firmware call made before it ran.
struct TickSeen {
  std::uint64_t time;
  std::uint64_t reference;
  std::size_t callsBefore;
  std::string lastService;
  EFI_TPL tpl;
};

inline vemu::Emulator* gRecorderEmu = nullptr;
inline std::vector<TickSeen> gTicksSeen;

inline VOID EFIAPI RecordTick(UINT64 Time) {
  TickSeen seen{Time, mLastPmCount, 0, {}, 0};
  if (gRecorderEmu != nullptr) {
    const auto& calls = gRecorderEmu->Calls();
    seen.callsBefore = calls.size();
    if (!calls.empty()) seen.lastService = calls.back().service;
    seen.tpl = gRecorderEmu->core().CurrentTpl();
  }
  gTicksSeen.push_back(seen);
}

inline VOID EFIAPI OtherTick(UINT64) {}

inline void StartRecording(vemu::Emulator& emu) {
  gRecorderEmu = &emu;
  gTicksSeen.clear();
}

inline std::size_t CountCalls(const vemu::Emulator& emu, const std::string& service, std::size_t from = 0) {
  std::size_t n = 0;
  const auto& calls = emu.Calls();
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].service == service) ++n;
  }
  return n;
}

// Index of the first call at or after `from` of `service` whose detail contains `detail`.
inline std::size_t FindCall(const vemu::Emulator& emu, const std::string& service, const std::string& detail = "",
                            std::size_t from = 0) {
  const auto& calls = emu.Calls();
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].service == service && calls[i].detail.find(detail) != std::string::npos) return i;
  }
  return std::string::npos;
}

// Writes to one port, in order, from position `from` of the port log.
inline std::vector<std::uint32_t> PortWrites(vemu::Emulator& emu, std::uint16_t port, std::size_t from = 0) {
  std::vector<std::uint32_t> values;
  const auto& log = emu.machine().PortLog();
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].write && log[i].port == port) values.push_back(log[i].value);
  }
  return values;
}

inline std::size_t PortReads(vemu::Emulator& emu, std::uint16_t port, std::size_t from = 0) {
  std::size_t n = 0;
  const auto& log = emu.machine().PortLog();
  for (std::size_t i = from; i < log.size(); ++i) {
    if (!log[i].write && log[i].port == port) ++n;
  }
  return n;
}

// Accesses to the 8254 (ports 0x40-0x43) as (port, value) pairs, from position `from`.
inline std::vector<std::pair<std::uint16_t, std::uint32_t>> PitWrites(vemu::Emulator& emu, std::size_t from = 0) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> writes;
  const auto& log = emu.machine().PortLog();
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].write && log[i].port >= 0x40 && log[i].port <= 0x43) writes.emplace_back(log[i].port, log[i].value);
  }
  return writes;
}

inline std::size_t CountLogLines(const vemu::Emulator& emu, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : emu.BootLog()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

inline std::size_t FindLogLine(const vemu::Emulator& emu, const std::string& text, std::size_t from = 0) {
  auto lines = emu.BootLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// A platform where nothing costs time, so the PM timer stands still between two reads. The
// TSC entry is published up front: its calibration waits on a running counter.
inline vemu::Profile FrozenProfile() {
  vemu::Profile profile;
  profile.machine.costs = vemu::MachineCosts{0, 0, 0, 0, 0, 0};
  profile.publishedTscFrequency = 3'000'000'000ULL;
  return profile;
}

// Runs `probe` in a child process and returns what it produced. The driver's globals live
// once per process, as in a loaded image, so a second boot in the same process would find
// the first one's state; a baseline boot runs in a child instead.
inline std::vector<std::uint64_t> InChild(const std::function<std::vector<std::uint64_t>()>& probe) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto values = probe();
    const std::uint64_t n = values.size();
    (void)!write(fds[1], &n, sizeof n);
    (void)!write(fds[1], values.data(), n * sizeof(std::uint64_t));
    _exit(0);
  }
  close(fds[1]);
  std::uint64_t n = 0;
  std::vector<std::uint64_t> values;
  if (read(fds[0], &n, sizeof n) == sizeof n && n < 1024) {
    values.resize(n);
    if (n != 0 && read(fds[0], values.data(), n * sizeof(std::uint64_t)) != ssize_t(n * sizeof(std::uint64_t))) values.clear();
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return values;
}

// The per-service number of the InstallMultipleProtocolInterfaces call that publishes the
// timer on the default platform (0 if none did).
inline unsigned TimerInstallCallNumber() {
  auto values = InChild([] {
    vemu::Emulator baseline;
    baseline.BootLinkedDriver();
    std::uint64_t n = 0;
    for (const auto& c : baseline.Calls()) {
      if (c.service != "gBS->InstallMultipleProtocolInterfaces") continue;
      ++n;
      if (c.detail.find("EFI_TIMER_ARCH_PROTOCOL") != std::string::npos) return std::vector<std::uint64_t>{n};
    }
    return std::vector<std::uint64_t>{0};
  });
  return values.empty() ? 0 : unsigned(values[0]);
}

constexpr std::uint16_t kPmTimerPort = 0x508;  // default profile: PM base 0x500

}  // namespace timertest
