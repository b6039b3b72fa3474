#include "Cli/Timeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "Firmware/DxeCore.h"
#include "Machine/Machine.h"
#include "Protocols/StatusCodeListener.h"

namespace vemu::cli {

namespace {

constexpr std::uint64_t kTplHigh = 31;

// Tracks of the one process: each kind of event on its own row.
enum Track : int {
  kTicks = 1, kTpl = 2, kCalls = 3, kPorts = 4, kStatusCodes = 5, kBootLog = 6, kS3Cycle = 7, kInterruptions = 8
};

std::string Micros(Picoseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(time / 1000000),
                static_cast<unsigned long long>(time % 1000000));
  return text;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Keep the file plain ASCII whatever bytes a record carried.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "\"0x%llX\"", static_cast<unsigned long long>(value));
  return text;
}

std::string Head(const char* ph, const std::string& name, Picoseconds time, int track) {
  return "{\"ph\":\"" + std::string(ph) + "\",\"name\":" + Quote(name) + ",\"pid\":1,\"tid\":" + std::to_string(track) +
         ",\"ts\":" + Micros(time);
}

}  // namespace

TimelineRecorder::TimelineRecorder(Emulator& emu, std::size_t maxEvents)
    : emu_(emu), maxEvents_(std::max<std::size_t>(maxEvents, 16)) {}

bool TimelineRecorder::Start(const std::string& path, std::string* error) {
  path_ = path;
  // Through a symbolic link the file it names is the timeline, and the link stays. A FIFO
  // or a device (/dev/stdout, /dev/null) takes the one document written at the end: a
  // placeholder before it would be a second document, and renaming a new file over the
  // node would replace it.
  target_ = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    target_ = resolved;
    std::free(resolved);
  }
  struct stat info {};
  stream_ = stat(target_.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  if (stream_) {
    started_ = true;
    emu_.machine().SetPortLogging(true);
    return true;
  }
  std::ofstream out(target_, std::ios::binary | std::ios::trunc);
  // Until the run is written, the file says it did not finish.
  out << "{\"traceEvents\":[],\"displayTimeUnit\":\"ns\",\"otherData\":{\"outcome\":"
      << Quote("the run did not finish; nothing was written") << "}}\n";
  out.close();
  if (!out) {
    if (error) *error = "cannot open '" + path + "' for writing";
    return false;
  }
  started_ = true;
  emu_.machine().SetPortLogging(true);
  return true;
}

void TimelineRecorder::Dropped(Picoseconds time) {
  if (!truncated_ || time < truncatedAt_) truncatedAt_ = time;
  truncated_ = true;
}

void TimelineRecorder::Add(Picoseconds time, std::string json) {
  if (events_.size() >= maxEvents_) {
    // Nothing more is kept: stop the machine's log from growing.
    if (dropped_ == 0) emu_.machine().SetPortLogging(false);
    Dropped(time);
    ++dropped_;
    return;
  }
  events_.push_back(Event{time, std::move(json)});
}

void TimelineRecorder::Collect() {
  DxeCore& core = emu_.core();
  const CallLog& calls = core.Calls();
  const TickLog& ticks = emu_.Ticks();
  const auto& lines = core.LogEntries();
  if (events_.size() >= maxEvents_) {
    // Full: only count what is left out.
    const std::size_t ports = emu_.machine().PortLog().size();
    const std::size_t records = emu_.statusCodes().Records().size();
    const std::uint64_t windows = emu_.machine().InterruptionWindowsTaken();
    const std::uint64_t more = (calls.size() - calls_) + (ports - ports_) + 2 * (ticks.size() - ticks_) +
                               (records - records_) + (lines.size() - logLines_) + (windows - windows_ - windowsSeen_);
    // The earliest of what is left out bounds the part of the run the file covers.
    if (calls.size() > calls_) Dropped(calls.Kept(calls_) ? calls[calls_].time : lastCall_);
    if (ports > ports_) Dropped(emu_.machine().PortLog()[ports_].time);
    if (ticks.size() > ticks_) Dropped(ticks.Kept(ticks_) ? ticks[ticks_].trueTime : lastTick_);
    if (records > records_) Dropped(emu_.statusCodes().Records()[records_].time);
    if (lines.size() > logLines_) Dropped(lines.Kept(logLines_) ? lines[logLines_].time : lastLine_);
    dropped_ += more;
    calls_ = calls.size(), ports_ = ports, ticks_ = ticks.size(), records_ = records, logLines_ = lines.size();
    // Windows from here on count as seen beyond the kept ones.
    windowsSeen_ = windows - windows_;
    emu_.machine().SetPortLogging(false);
    return;
  }

  // What the core's bounded logs let go before it was read here: the file covers the run up
  // to the last entry read before the gap. The gap may lie anywhere in what is read now
  // (after the head a log keeps, before its tail), so each step looks for it.
  auto skipGap = [&](std::uint64_t& next, std::uint64_t kept, Picoseconds lastSeen) {
    if (kept == next) return;
    Dropped(lastSeen);
    dropped_ += kept - next;
    next = kept;
  };

  // Service calls, with the TPL they leave and the interrupt-off stretches they open and close.
  for (skipGap(calls_, calls.NextKept(calls_), lastCall_); calls_ < calls.size();
       ++calls_, skipGap(calls_, calls.NextKept(calls_), lastCall_)) {
    const ServiceCall c = calls[calls_];
    lastCall_ = c.time;
    std::string args = "\"detail\":" + Quote(c.detail) + ",\"status\":" + Hex(c.status);
    if (c.injected) args += ",\"injected\":true";
    if (c.poisoned) args += ",\"poisoned\":true";
    Add(c.time, Head("i", std::string(c.service), c.time, kCalls) + ",\"s\":\"t\",\"args\":{" + args + "}}");
    const bool raise = c.id == Service::BsRaiseTpl;
    const bool restore = c.id == Service::BsRestoreTpl;
    if (!raise && !restore) continue;
    const std::uint64_t level = std::strtoull(c.detail.c_str(), nullptr, 10);
    // The core refuses a raise below, or a restore above, the current level.
    if ((raise && level < tpl_) || (restore && level > tpl_)) continue;
    tpl_ = level;
    Add(c.time, Head("C", "TPL", c.time, kTpl) + ",\"args\":{\"tpl\":" + std::to_string(tpl_) + "}}");
    if (tpl_ >= kTplHigh && !high_) {
      high_ = true;
      highSince_ = c.time;
    } else if (tpl_ < kTplHigh && high_) {
      high_ = false;
      Add(highSince_, Head("X", "interrupts off (TPL_HIGH_LEVEL)", highSince_, kTpl) +
                          ",\"dur\":" + Micros(c.time - highSince_) + "}");
    }
  }

  const auto& ports = emu_.machine().PortLog();
  for (; ports_ < ports.size(); ++ports_) {
    const PortAccess& p = ports[ports_];
    char name[40];
    std::snprintf(name, sizeof name, "%s 0x%04X", p.write ? "out" : "in", p.port);
    Add(p.time, Head("i", name, p.time, kPorts) + ",\"s\":\"t\",\"args\":{\"width\":" + std::to_string(p.width) +
                    ",\"value\":" + Hex(p.value) + "}}");
  }

  for (skipGap(ticks_, ticks.NextKept(ticks_), lastTick_); ticks_ < ticks.size();
       ++ticks_, skipGap(ticks_, ticks.NextKept(ticks_), lastTick_)) {
    const TickRecord& t = ticks[ticks_];
    lastTick_ = t.trueTime;
    Add(t.trueTime, Head("i", "tick", t.trueTime, kTicks) + ",\"s\":\"t\",\"args\":{\"reported_100ns\":" +
                        std::to_string(t.reported) + "}}");
    // The first report covers the time since the driver seeded its reference; the error
    // counts from the first tick on.
    if (ticks_ == 0) {
      firstTick_ = t.trueTime;
      continue;
    }
    reportedTotal_ += t.reported;
    // In whole picoseconds, then shown in microseconds to 100 ps: integers, so no floating
    // point state (which a broken image can leave behind) can make the figure a NaN.
    const std::int64_t errorPs = static_cast<std::int64_t>(reportedTotal_ * 100000) -
                                 static_cast<std::int64_t>(t.trueTime - firstTick_);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(errorPs < 0 ? -errorPs : errorPs);
    const std::uint64_t hundredPs = (magnitude + 50) / 100;
    char value[48];
    std::snprintf(value, sizeof value, "%s%llu.%04llu", errorPs < 0 && hundredPs != 0 ? "-" : "",
                  static_cast<unsigned long long>(hundredPs / 10000), static_cast<unsigned long long>(hundredPs % 10000));
    Add(t.trueTime, Head("C", "timekeeping error (us)", t.trueTime, kTicks) + ",\"args\":{\"reported - true\":" +
                        value + "}}");
  }

  // Interruption windows as spans; the machine keeps the first of them only.
  const Machine& machine = emu_.machine();
  const auto& windows = machine.InterruptionWindowsKept();
  for (; windows_ < windows.size(); ++windows_) {
    const InterruptionWindow& w = windows[windows_];
    Add(w.start, Head("X", "interruption window", w.start, kInterruptions) + ",\"dur\":" + Micros(w.length) + "}");
  }
  const std::uint64_t taken = machine.InterruptionWindowsTaken();
  const std::uint64_t beyond = taken > windows.size() ? taken - windows.size() : 0;
  if (beyond > windowsSeen_) {
    Dropped(windows.back().start + windows.back().length);
    dropped_ += beyond - windowsSeen_;
    windowsSeen_ = beyond;
  }

  const auto& records = emu_.statusCodes().Records();
  for (; records_ < records.size(); ++records_) {
    const StatusCodeRecord& r = records[records_];
    char name[64];
    std::snprintf(name, sizeof name, "status code 0x%X 0x%08X", static_cast<unsigned>(r.type),
                  static_cast<unsigned>(r.value));
    Add(r.time, Head("i", name, r.time, kStatusCodes) + ",\"s\":\"t\",\"args\":{\"type\":" + Hex(r.type) +
                    ",\"value\":" + Hex(r.value) + ",\"instance\":" + std::to_string(r.instance) +
                    ",\"bytes\":" + std::to_string(r.data.size()) + "}}");
  }

  for (skipGap(logLines_, lines.NextKept(logLines_), lastLine_); logLines_ < lines.size();
       ++logLines_, skipGap(logLines_, lines.NextKept(logLines_), lastLine_)) {
    const auto& line = lines[logLines_];
    lastLine_ = line.time;
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Add(line.time, Head("i", text.substr(0, 120), line.time, kBootLog) + ",\"s\":\"t\",\"args\":{\"text\":" +
                       Quote(text) + "}}");
  }
}

void TimelineRecorder::AddSpan(const std::string& name, Picoseconds start, Picoseconds end, const std::string& detail) {
  Add(start, Head("X", name, start, kS3Cycle) + ",\"dur\":" + Micros(end - start) + ",\"args\":{\"detail\":" +
                 Quote(detail) + "}}");
}

void TimelineRecorder::AddMark(const std::string& name, Picoseconds time, const std::string& detail) {
  Add(time, Head("i", name, time, kS3Cycle) + ",\"s\":\"t\",\"args\":{\"detail\":" + Quote(detail) + "}}");
}

bool TimelineRecorder::Write(std::string* error) {
  if (!started_) {
    if (error) *error = "no timeline file was opened";
    return false;
  }
  Collect();
  // A stretch still open at the end of the run is closed there.
  if (high_) {
    const Picoseconds now = emu_.machine().Now();
    Add(highSince_, Head("X", "interrupts off (TPL_HIGH_LEVEL)", highSince_, kTpl) + ",\"dur\":" +
                        Micros(now - highSince_) + ",\"args\":{\"open at the end\":true}}");
  }
  std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  // Each log is taken kind by kind, so a full timeline may hold some kinds further than
  // others: keep the stretch of the run in which every kind is complete.
  if (truncated_) {
    const auto cut = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.time >= truncatedAt_; });
    dropped_ += static_cast<std::uint64_t>(events_.end() - cut);
    events_.erase(cut, events_.end());
  }

  // A new file renamed over the old: a write cut short leaves the previous document.
  const std::string partial = target_ + ".partial";
  std::ofstream out(stream_ ? target_ : partial, std::ios::binary | std::ios::trunc);
  out << "{\"traceEvents\":[\n";
  const char* names[] = {"", "ticks", "TPL and interrupts", "service calls", "port accesses", "status codes",
                         "boot log", "S3 cycle", "interruption windows"};
  out << "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"vantrel-emu (virtual "
         "time)\"}}";
  for (int track = kTicks; track <= kInterruptions; ++track) {
    out << ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":1,\"tid\":" << track << ",\"args\":{\"name\":\""
        << names[track] << "\"}}";
    out << ",\n{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":1,\"tid\":" << track
        << ",\"args\":{\"sort_index\":" << track << "}}";
  }
  for (const Event& e : events_) out << ",\n" << e.json;
  if (truncated_) {
    out << ",\n"
        << Head("i", "timeline truncated", truncatedAt_, kTicks) << ",\"s\":\"g\",\"args\":{\"dropped events\":"
        << dropped_ << "}}";
  }
  out << "\n],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{\"time base\":\"virtual time, microseconds\","
      << "\"events\":" << events_.size() << ",\"max events\":" << maxEvents_ << ",\"dropped events\":" << dropped_;
  if (truncated_) {
    out << ",\"note\":" << Quote("truncated at the cap of " + std::to_string(maxEvents_) +
                                 " events: the file covers virtual time up to " + Micros(truncatedAt_) + " us; " +
                                 std::to_string(dropped_) + " later events were dropped");
  }
  if (!outcome_.empty()) out << ",\"outcome\":" << Quote(outcome_);
  out << "}}\n";
  out.close();
  if (!out || (!stream_ && std::rename(partial.c_str(), target_.c_str()) != 0)) {
    if (!stream_) std::remove(partial.c_str());
    if (error) *error = "cannot write '" + path_ + "'";
    return false;
  }
  if (truncated_) {
    std::cerr << "vantrel-emu: note: timeline truncated at the cap of " << maxEvents_
              << " events: it covers virtual time up to " << Micros(truncatedAt_) << " us (" << dropped_
              << " later events dropped)\n";
  }
  return true;
}

}  // namespace vemu::cli
