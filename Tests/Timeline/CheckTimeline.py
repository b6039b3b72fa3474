#!/usr/bin/env python3
"""Runs vantrel-emu with --timeline and checks the file's shape: it parses as JSON, it is a
trace-event document ({"traceEvents": [...]}) whose events are well formed, and every kind of
event the timeline promises is there. With --truncated, the run is long enough to reach the
event cap and the file must say so. With --s3-cycle among the extra arguments, the cycle's
steps and its executor's lines must be on their track. With --busy, ticks every 10 us make the core's bounded
logs let entries go between two reads of the timeline: the run still ends well, and the
file parses and counts what it left out. With --windows, the run has two interruption
windows (--smi), which must be the spans of their own track, at their times.

    CheckTimeline.py VANTREL_EMU OUTPUT [--truncated | --busy | --windows] [-- EXTRA vantrel-emu ARGS]
"""

import json
import subprocess
import sys


def fail(message):
    print("CheckTimeline: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    truncated = "--truncated" in args
    busy = "--busy" in args
    windows = "--windows" in args
    args = [a for a in args if a not in ("--truncated", "--busy", "--windows")]
    if len(args) != 2:
        fail("usage: CheckTimeline.py VANTREL_EMU OUTPUT [--truncated | --busy] [-- ARGS]")
    emu, output = args
    duration = "40" if truncated else "1.5" if busy else "0.05"
    if busy:
        extra = ["--period", "100"] + extra
    if windows:
        extra = ["--smi", "at:10ms+3ms,30.5ms+1ms"] + extra
    run = subprocess.run([emu, "--quiet", "--duration", duration, "--timeline", output] + extra,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        fail("vantrel-emu exited with %d: %s" % (run.returncode, run.stderr))
    try:
        with open(output) as f:
            document = json.load(f)
    except (OSError, ValueError) as error:
        fail("the timeline does not parse: %s" % error)
    if not isinstance(document, dict) or not isinstance(document.get("traceEvents"), list):
        fail("no traceEvents list")
    if busy:
        if not document.get("otherData", {}).get("dropped events"):
            fail("a run past the core's logs counted no dropped events")
        print("CheckTimeline: %s: a busy run, %d events dropped" % (output, document["otherData"]["dropped events"]))
        return

    kinds = set()
    spans = []
    for event in document["traceEvents"]:
        if not isinstance(event, dict):
            fail("an event is not an object: %r" % (event,))
        ph = event.get("ph")
        if ph not in ("M", "X", "i", "C"):
            fail("unexpected phase %r in %r" % (ph, event))
        for field in ("name", "pid", "tid"):
            if field not in event:
                fail("event without %s: %r" % (field, event))
        if ph != "M":
            if not isinstance(event.get("ts"), (int, float)) or event["ts"] < 0:
                fail("event without a virtual time stamp: %r" % (event,))
        if ph == "X" and not (isinstance(event.get("dur"), (int, float)) and event["dur"] >= 0):
            fail("complete event without a duration: %r" % (event,))
        if ph == "C" and not isinstance(event.get("args"), dict):
            fail("counter without values: %r" % (event,))
        name = event["name"]
        if ph == "i" and name == "tick":
            kinds.add("tick")
        elif ph == "C" and name == "TPL":
            kinds.add("tpl")
        elif ph == "C" and name.startswith("timekeeping error"):
            kinds.add("error counter")
        elif ph == "X" and name.startswith("interrupts off"):
            kinds.add("interrupts off")
        elif ph == "i" and (name.startswith("in 0x") or name.startswith("out 0x")):
            kinds.add("port access")
        elif ph == "i" and name.startswith("status code"):
            kinds.add("status code")
        elif ph == "i" and name.startswith("gBS->"):
            kinds.add("service call")
        elif ph == "i" and name == "timeline truncated":
            kinds.add("truncation mark")
        elif ph == "X" and name.startswith("S3 cycle: "):
            kinds.add("S3 step")
        elif ph == "i" and name == "S3 executor":
            kinds.add("S3 executor")
        elif ph == "M" and name == "thread_name":
            kinds.add("track names")
        elif ph == "X" and name == "interruption window":
            kinds.add("interruption window")
            spans.append((event["ts"], event["dur"], event["tid"]))
    expected = {"tick", "tpl", "error counter", "interrupts off", "port access", "status code", "service call",
                "track names"}
    if truncated:
        expected.add("truncation mark")
    if "--s3-cycle" in extra:
        expected |= {"S3 step", "S3 executor"}
    if windows:
        expected.add("interruption window")
        track = [e["tid"] for e in document["traceEvents"]
                 if e.get("ph") == "M" and e.get("name") == "thread_name" and e["args"]["name"] == "interruption windows"]
        if sorted(spans) != [(10000, 3000, track[0]), (30500, 1000, track[0])]:
            fail("the windows are not the spans of their track at their times: %r" % (spans,))
    elif spans:
        fail("a run without a plan has interruption windows: %r" % (spans,))
    missing = expected - kinds
    if missing:
        fail("missing event kinds: " + ", ".join(sorted(missing)))
    other = document.get("otherData", {})
    if truncated and "note" not in other:
        fail("a truncated timeline has no note in otherData")
    if truncated and "truncated" not in run.stderr:
        fail("a truncated timeline gave no note on stderr")
    if not truncated and "note" in other:
        fail("a short run was marked truncated")
    print("CheckTimeline: %s: kinds %s" % (output, ", ".join(sorted(kinds))))


if __name__ == "__main__":
    main()
