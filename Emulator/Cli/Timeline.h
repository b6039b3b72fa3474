// vantrel-emu --timeline FILE: what the run did, as Chrome trace-event JSON that Perfetto
// and chrome://tracing open. Time stamps are microseconds of virtual time.
//
//   {"traceEvents":[ ... ], "displayTimeUnit":"ns", "otherData":{...}}
//
//   ticks            "i" per report to the DXE core's tick function (reported and true time),
//                    "C" "timekeeping error" (reported total - true elapsed, microseconds)
//   TPL              "C" "TPL" at every RaiseTPL/RestoreTPL
//   interrupts off   "X" for every stretch at TPL_HIGH_LEVEL (the firmware keeps IF clear)
//   service calls    "i" per firmware call, with its detail and status
//   port accesses    "i" per port access, with width and value
//   status codes     "i" per record the listener received; boot log lines beside them
//   S3 cycle         "X" per step of --s3-cycle, "i" per boot script entry replayed
//   interruptions    "X" per interruption window the machine took (its first 65536)
//
// The file stays bounded: after `maxEvents` events nothing more is recorded, the file's
// otherData says so and a note goes to stderr. It is valid JSON whatever becomes of the
// run: Start leaves a document that says the run did not finish, and Write replaces it
// whole (a new file renamed over the old one), also after a failed load or a crash, with
// the run's outcome in otherData.
// otherData also says so when the core's bounded logs let entries go before they were
// collected (a very short timer period between two calls of Collect()): the file then covers
// the run up to that point.
//
//   TimelineRecorder timeline(emu, 200000);
//   timeline.Start(path, &error);   // before the boot: opens the file, turns the port log on
//   emu.BootLinkedDriver(); ... emu.Run(step); timeline.Collect(); ...
//   timeline.Write(&error);
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Emulator.h"

namespace vemu::cli {

class TimelineRecorder {
 public:
  static constexpr std::size_t kDefaultMaxEvents = 200000;

  TimelineRecorder(Emulator& emu, std::size_t maxEvents = kDefaultMaxEvents);
  // Opens the file (false with the reason if it cannot be written) and starts the port log.
  bool Start(const std::string& path, std::string* error);
  // Takes what the logs gained since the last call; cheap enough to call after every step.
  void Collect();
  // Collects once more and writes the file; false with the reason on failure.
  bool Write(std::string* error);
  // What became of the run when it did not end normally ("the image was not loaded: ...",
  // a crash report), kept in otherData.outcome by the next Write.
  void SetOutcome(std::string outcome) { outcome_ = std::move(outcome); }

  // A stretch of the run on the "S3 cycle" track (the steps of --s3-cycle), with a detail.
  void AddSpan(const std::string& name, Picoseconds start, Picoseconds end, const std::string& detail = "");
  // An instant on the same track.
  void AddMark(const std::string& name, Picoseconds time, const std::string& detail = "");

  std::size_t EventCount() const { return events_.size(); }
  bool Truncated() const { return truncated_; }

 private:
  struct Event {
    Picoseconds time;
    std::string json;  // the whole event object
  };
  void Add(Picoseconds time, std::string json);
  void Dropped(Picoseconds time);  // an event of this time was left out
  void Finish();

  Emulator& emu_;
  std::size_t maxEvents_;
  std::string path_;    // as given, for messages
  std::string target_;  // the file written: path_ with its symbolic links resolved
  bool stream_ = false;  // a FIFO or a device: written once, never renamed over
  bool started_ = false;
  std::string outcome_;
  std::vector<Event> events_;
  std::uint64_t dropped_ = 0;
  bool truncated_ = false;
  Picoseconds truncatedAt_ = 0;  // the earliest time of an event left out

  std::uint64_t calls_ = 0, ticks_ = 0, logLines_ = 0;  // sequence numbers in the core's logs
  std::size_t ports_ = 0, records_ = 0, windows_ = 0;
  std::uint64_t windowsSeen_ = 0;  // windows taken beyond those the machine keeps, counted as dropped
  Picoseconds lastCall_ = 0, lastTick_ = 0, lastLine_ = 0;  // the latest of each read so far
  std::uint64_t tpl_ = 4;            // TPL_APPLICATION at the start of the boot
  bool high_ = false;
  Picoseconds highSince_ = 0;
  std::uint64_t reportedTotal_ = 0;  // 100 ns units since the first tick
  Picoseconds firstTick_ = 0;
};

}  // namespace vemu::cli
