#!/usr/bin/env python3
"""Runs the benchmark programs of a build tree and writes the benchmark report.

    python3 Benchmarks/Perf/Report.py BUILD_DIR      (make bench does this)

Writes BUILD_DIR/bench-report/report.md, its SVG plots and the raw JSON of every run. The
virtual-time figures are produced twice and compared: they must be identical. Uses only the
standard library; valgrind is used for instruction counts when it is installed.
"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

FLOOR = ["gBS->RaiseTPL", "gBS->RestoreTPL", "Legacy8259->EndOfInterrupt", "PM timer port read"]


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run(command, capture=True):
    """Runs a program; its progress lines (stderr) go straight to the terminal."""
    log("running " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE if capture else None, text=True)
    if result.returncode != 0:
        raise SystemExit("bench: %s failed with exit status %d" % (command[0], result.returncode))
    return result.stdout


def run_json(command):
    return json.loads(run(command))


# ---- SVG ------------------------------------------------------------------------------------

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#7f7f7f"]


def nice_ticks(low, high, count=6):
    if high <= low:
        high = low + 1
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = min((m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw), default=raw)
    first = math.floor(low / step + 1e-9)
    last = math.ceil(high / step - 1e-9)
    return [k * step for k in range(first, last + 1)]


def fmt(value):
    if value == 0:
        return "0"
    if abs(value) >= 1e6 or abs(value) < 1e-3:
        return "%.3g" % value
    return ("%.6f" % value).rstrip("0").rstrip(".")


def escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def line_chart(path, title, xlabel, ylabel, series, logx=False, ymin0=False, width=760, height=420):
    """series: list of (label, [(x, y), ...]); writes an SVG line chart."""
    left, right, top, bottom = 105, 220, 40, 60
    pw, ph = width - left - right, height - top - bottom
    xs = [x for _, pts in series for x, _ in pts]
    ys = [y for _, pts in series for _, y in pts]
    if not xs:
        xs, ys = [0, 1], [0, 1]
    tx = (lambda v: math.log10(v)) if logx else (lambda v: v)
    x0, x1 = min(tx(x) for x in xs), max(tx(x) for x in xs)
    y0, y1 = min(ys), max(ys)
    if y0 == y1:
        y0, y1 = y0 - 1, y1 + 1
    pad = (y1 - y0) * 0.05
    low = 0 if ymin0 and y0 >= 0 else y0 - pad
    yticks = nice_ticks(low, y1 + pad)
    y0, y1 = yticks[0], yticks[-1]
    if x0 == x1:
        x0, x1 = x0 - 1, x1 + 1
    if logx:
        xticks = [10 ** e for e in range(math.floor(x0), math.ceil(x1) + 1)]
        x0, x1 = math.floor(x0), math.ceil(x1)
    else:
        xticks = nice_ticks(x0, x1)
        x0, x1 = xticks[0], xticks[-1]

    def px(x):
        return left + (tx(x) - x0) / (x1 - x0) * pw

    def py(y):
        return top + ph - (y - y0) / (y1 - y0) * ph

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15" font-weight="bold">%s</text>' % (left, escape(title))]
    for y in yticks:
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, py(y), left + pw, py(y)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (left - 6, py(y) + 4, fmt(y)))
    for x in xticks:
        X = left + (tx(x) - x0) / (x1 - x0) * pw
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#eee"/>' % (X, top, X, top + ph))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (X, top + ph + 18, fmt(x)))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#333"/>' % (left, top, pw, ph))
    if y0 < 0 < y1:
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#666" stroke-dasharray="4,3"/>'
                   % (left, py(0), left + pw, py(0)))
    out.append('<text x="%d" y="%d" text-anchor="middle">%s</text>' % (left + pw // 2, height - 15, escape(xlabel)))
    out.append('<text transform="translate(16,%d) rotate(-90)" text-anchor="middle">%s</text>'
               % (top + ph // 2, escape(ylabel)))
    for i, (label, pts) in enumerate(series):
        colour = COLOURS[i % len(COLOURS)]
        if pts:
            d = " ".join("%s%.1f,%.1f" % ("M" if k == 0 else "L", px(x), py(y)) for k, (x, y) in enumerate(pts))
            out.append('<path d="%s" fill="none" stroke="%s" stroke-width="1.6"/>' % (d, colour))
            if len(pts) <= 12:
                for x, y in pts:
                    out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (px(x), py(y), colour))
        ly = top + 10 + 18 * i
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>'
                   % (left + pw + 12, ly, left + pw + 32, ly, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (left + pw + 38, ly + 4, escape(label)))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def bar_chart(path, title, unit, bars, width=760):
    """bars: list of (label, value); horizontal bars."""
    left, top, row = 280, 40, 26
    height = top + row * len(bars) + 30
    pw = width - left - 90
    top_value = max([v for _, v in bars] + [1])
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">%s</text>' % escape(title)]
    for i, (label, value) in enumerate(bars):
        y = top + row * i
        w = value / top_value * pw
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 8, y + 15, escape(label)))
        out.append('<rect x="%d" y="%d" width="%.1f" height="18" fill="%s"/>' % (left, y + 2, w, COLOURS[i % len(COLOURS)]))
        out.append('<text x="%.1f" y="%d">%s %s</text>' % (left + w + 6, y + 15, fmt(round(value, 1)), escape(unit)))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# ---- measurements ---------------------------------------------------------------------------

def callgrind(perf, workdir, ticks):
    """Instructions per tick inside the tick handler (host-linked driver), or None."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return {"available": False, "why": "valgrind is not installed"}
    # valgrind 3.19 cannot read clang's DWARF 5; the symbol table is all callgrind needs.
    plain = os.path.join(workdir, "vantrel-perf-nodebug")
    shutil.copy(perf, plain)
    objcopy = shutil.which("objcopy") or shutil.which("llvm-objcopy")
    if objcopy:
        subprocess.run([objcopy, "--strip-debug", plain], check=False)
    out = os.path.join(workdir, "callgrind.out")
    result = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=" + out,
                             "--toggle-collect=*TimerTickHandler*", plain, "tickwork", "--ticks", str(ticks)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0 or not os.path.exists(out):
        return {"available": False, "why": "callgrind failed: " + result.stderr.strip().splitlines()[-1:][0]
                if result.stderr.strip() else "callgrind failed"}
    # Self cost and call counts per function from the profile itself.
    names, self_cost, calls = {}, {}, {}
    current = None
    pending_callee = None
    total = 0
    with open(out) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                kind, ident, name = m.groups()
                if name:
                    names[ident] = name
                if kind == "fn":
                    current, pending_callee = ident, None
                else:
                    pending_callee = ident
                continue
            if line.startswith("calls="):
                count = int(line.split("=")[1].split()[0])
                calls[pending_callee] = calls.get(pending_callee, 0) + count
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
                continue
            if line and (line[0].isdigit() or line[0] in "+-*") and current is not None:
                parts = line.split()
                if len(parts) >= 2 and parts[-1].isdigit():
                    if pending_callee is not None:
                        pending_callee = None  # inclusive cost of the call line; not self
                        continue
                    self_cost[current] = self_cost.get(current, 0) + int(parts[-1])

    def short(name):
        # "ns::Class::Function(args) [object]" -> "Class::Function", templates folded.
        name = name.replace("(anonymous namespace)", "anon").split(" [")[0]
        depth, cut, parts, start = 0, len(name), [], 0
        for i, c in enumerate(name):
            if c == "<":
                depth += 1
            elif c == ">":
                depth -= 1
            elif c == "(" and depth == 0:
                cut = i
                break
        name = name[:cut]
        folded, depth = "", 0
        for c in name:
            if c == "<":
                if depth == 0:
                    folded += "<>"
                depth += 1
            elif c == ">":
                depth -= 1
            elif depth == 0:
                folded += c
        parts = folded.split("::")
        return "::".join(parts[-2:]) if len(parts) > 1 and parts[-2] not in ("vemu",) else parts[-1]

    by_name_self, by_name_calls = {}, {}
    for ident, cost in self_cost.items():
        n = short(names.get(ident, ident))
        by_name_self[n] = by_name_self.get(n, 0) + cost
    for ident, count in calls.items():
        n = short(names.get(ident, ident))
        by_name_calls[n] = by_name_calls.get(n, 0) + count
    # Every run of the handler inside the collected region sends one end of interrupt, also
    # those before the DXE core registered its tick function.
    tick_count = max(1, by_name_calls.get("anon::Legacy8259EndOfInterrupt", 0))
    driver_functions = ["TimerTickHandler", "MeasureElapsedTime", "IoRead32", "MultU64x32", "RShiftU64"]
    driver_self = sum(by_name_self.get(n, 0) for n in driver_functions)
    return {
        "available": True,
        "ticks": tick_count,
        "total_ir": total,
        "ir_per_tick": total / tick_count,
        "driver_ir_per_tick": driver_self / tick_count,
        "driver_self_per_tick": {n: by_name_self.get(n, 0) / tick_count for n in driver_functions
                                 if by_name_self.get(n, 0) > 0},
        "calls_per_tick": {n: by_name_calls.get(n, 0) / tick_count
                           for n in ["anon::RaiseTpl", "anon::RestoreTpl", "anon::Legacy8259EndOfInterrupt",
                                     "IoRead32", "MultU64x32", "RShiftU64", "anon::CoreTimerTick"]},
        "top_self_per_tick": sorted(((n, c / tick_count) for n, c in by_name_self.items() if n not in driver_functions),
                                    key=lambda t: -t[1])[:12],
    }


def google_benchmark(binary, out_json, filt=None):
    command = [binary, "--benchmark_out=" + out_json, "--benchmark_out_format=json"]
    if filt:
        command.append("--benchmark_filter=" + filt)
    run(command, capture=False)
    with open(out_json) as f:
        data = json.load(f)
    return {b["name"]: b for b in data["benchmarks"]}


def per_item_ns(bench):
    """Wall nanoseconds per item (tick or message)."""
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
    if "items_per_second" in bench and bench["items_per_second"] > 0:
        return 1e9 / bench["items_per_second"]
    return bench["real_time"] * scale


# ---- report -----------------------------------------------------------------------------------

def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return "CMAKE_BUILD_TYPE " + (line.split("=", 1)[1].strip() or "(none)")
    except OSError:
        pass
    return "build type unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: Report.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    out_dir = os.path.join(build, "bench-report")
    os.makedirs(out_dir, exist_ok=True)
    perf = os.path.join(build, "Benchmarks/Perf/vantrel-perf")
    image = os.path.join(build, "Firmware/Vantrel.efi")
    have_image = os.path.exists(image)
    drivers = [("host", [])] + ([("image", ["--image", image])] if have_image else [])

    raw = {}
    # Virtual-time figures, twice each: they must not change.
    identical = {}
    for name, extra in drivers:
        for mode, args in [("tickwork", ["--ticks", "10000"]), ("tickwork10", ["--ticks", "2000", "--period", "100000"]),
                           ("accuracy", [])]:
            command = [perf, mode.replace("10", "")] + args + extra
            first = run_json(command)
            second = run_json(command)
            identical["%s %s" % (mode, name)] = first["virtual"] == second["virtual"]
            raw["%s-%s" % (mode, name)] = first
    first = run_json([perf, "debugcost"])
    second = run_json([perf, "debugcost"])
    identical["debugcost host"] = first["virtual"] == second["virtual"]
    raw["debugcost-host"] = first
    first = run_json([perf, "bootscript"])
    second = run_json([perf, "bootscript"])
    identical["bootscript host"] = first["virtual"] == second["virtual"]
    raw["bootscript-host"] = first
    raw["bootscript-host-second-wall"] = second["wall"]
    for name, extra in drivers:
        raw["speed-%s" % name] = run_json([perf, "speed", "--durations", "10,30,100,300", "--repeat", "3"] + extra)
    if have_image:
        # The image's tick against the trap's floor (one trapped `in`), same machine, same run.
        raw["trapfloor-image"] = run_json([perf, "trapfloor", "--image", image, "--repeat", "5"])

    with tempfile.TemporaryDirectory() as work:
        raw["callgrind"] = callgrind(perf, work, 2000)
    raw["ticks-gbench"] = google_benchmark(os.path.join(build, "Benchmarks/Perf/TickBenchmarks"),
                                           os.path.join(out_dir, "tick-benchmarks.json"))
    raw["diagnostics-gbench"] = google_benchmark(os.path.join(build, "Benchmarks/Diagnostics/DiagnosticsBenchmarks"),
                                                 os.path.join(out_dir, "diagnostics-benchmarks.json"))
    with open(os.path.join(out_dir, "figures.json"), "w") as f:
        json.dump({"raw": raw, "identical": identical}, f, indent=1)

    md = []
    w = md.append
    w("# Vantrel benchmark report\n")
    w("Produced by `make bench` (Benchmarks/Perf/Report.py). Virtual-time figures come from the emulator's "
      "virtual clock and were produced twice; wall-clock figures are as measured on this machine and vary "
      "from run to run.\n")
    w("Build: %s; host: %s, %d processors. The Google Benchmark library installed on this machine says it "
      "was built without optimisation; that touches only its own timing loop.\n" % (build_type(build), cpu_model(),
                                                                                   os.cpu_count() or 0))
    w("Reproducibility of the virtual-time figures (two runs compared):\n")
    w("| Figures | Identical in both runs |\n|---|---|")
    for key, same in identical.items():
        w("| %s | %s |" % (key, "yes" if same else "**NO**"))
    w("")
    if not have_image:
        w("The firmware image was not built in this tree; the image rows are missing.\n")

    # -- tick path
    w("## 1. Tick path: work per tick\n")
    w("Counted exactly from the DXE core's call log and the machine's port log over every tick of the run "
      "(steady state, after boot). The floor is one TPL raise and restore, one end of interrupt and one port "
      "read (plus one multiply and shift).\n")
    w("| Driver | Period | Ticks | Service calls per tick | Port accesses per tick | Counted operations per tick | Floor | Ratio |")
    w("|---|---|---|---|---|---|---|---|")
    headline_ratio = None
    for name, _ in drivers:
        for mode in ("tickwork", "tickwork10"):
            v = raw["%s-%s" % (mode, name)]["virtual"]
            t = v["ticks"]
            calls = ", ".join("%s %.3g" % (k, c / t) for k, c in v["calls"].items())
            ports = ", ".join("%s %.3g" % (k, c / t) for k, c in v["ports"].items()) or "none"
            counted = (sum(v["calls"].values()) + sum(v["ports"].values())) / t
            ratio = counted / len(FLOOR)
            if headline_ratio is None:
                headline_ratio = ratio
            w("| %s | %.1f ms | %d | %s | %s | %.3g | %d | **%.2f** |"
              % (name, v["period"] / 1e4, t, calls, ports, counted, len(FLOOR), ratio))
    w("")
    w("(The end of interrupt reaches the 8259 model through the Legacy 8259 protocol, not as a port access of "
      "the driver, so the only port access per tick is the driver's 32-bit PM timer read at base + 8.)\n")
    cg = raw["callgrind"]
    w("### Host cost per tick\n")
    tb = raw["ticks-gbench"]
    w("Google Benchmark, one iteration = one idle period with one tick through the real driver on the emulator "
      "(wall time, as measured):\n")
    w("(Each benchmark runs long enough to pass the call log's first million entries, so its figure mixes "
      "both regimes of section 3.)\n")
    w("| Benchmark | Wall ns per tick |\n|---|---|")
    for key in ("HostLinkedTick", "ImageTick", "IdlePeriodTrivialSink"):
        if key in tb and "error_occurred" not in tb[key]:
            w("| %s | %.0f |" % (key, per_item_ns(tb[key])))
    w("")
    if cg.get("available"):
        w("Instruction counts with `valgrind --tool=callgrind --toggle-collect=*TimerTickHandler*` over %d runs "
          "of the host-linked driver's tick handler (deterministic): **%.0f instructions per tick** inclusive (the "
          "driver and the emulator's models of the services it calls), of which **%.0f** in the driver's own code "
          "(TimerTickHandler with MeasureElapsedTime inlined, IoRead32, MultU64x32, RShiftU64). The rest is the "
          "emulator: its service gate formats and keeps a call-log entry for every call (this run is short, so "
          "the log is still filling; once it holds its first million calls the gate's share shrinks).\n"
          % (cg["ticks"], cg["ir_per_tick"], cg["driver_ir_per_tick"]))
        w("Calls per tick (the multiply and the shift of the floor are the MultU64x32 and RShiftU64 calls):\n")
        w("| Function | Calls per tick |\n|---|---|")
        for n, c in cg["calls_per_tick"].items():
            w("| %s | %.3g |" % (n, c))
        w("")
        w("| Function (self) | Instructions per tick |\n|---|---|")
        for n, c in list(cg["driver_self_per_tick"].items()) + cg["top_self_per_tick"]:
            w("| %s | %.0f |" % (escape(n), c))
        w("")
        bars = [("driver: " + n, c) for n, c in cg["driver_self_per_tick"].items()]
        bars.append(("emulator and C library, all", cg["ir_per_tick"] - cg["driver_ir_per_tick"]))
        bars += [("emulator: " + n[:40], c) for n, c in cg["top_self_per_tick"][:8]]
        bar_chart(os.path.join(out_dir, "tick-instructions.svg"), "Instructions per tick (self, callgrind, host build)",
                  "instr", bars)
        w("![instructions per tick](tick-instructions.svg)\n")
    else:
        w("Instruction counts: not measured (%s).\n" % cg.get("why"))
    w("The image build is not run under callgrind: the trap needs the processor to fault on the image's "
      "privileged instructions (in, out, cli, sti), and valgrind's decoder stops the program at the first "
      "of them instead (it reports 0xFA, cli, as an unhandled instruction). The image's per-tick host cost "
      "is the ImageTick figure above.\n")

    # -- debug output cost
    w("## 2. Debug output cost (host build)\n")
    d = raw["diagnostics-gbench"]
    w("Exact firmware work per message, from the call log (virtual time: %d ns per firmware call):\n"
      % 300)
    w("| Case | Firmware calls per message | Records to the listener | Virtual ns per message |")
    w("|---|---|---|---|")
    for case in raw["debugcost-host"]["virtual"]["cases"]:
        n = case["messages"]
        calls = ", ".join("%s %g" % (k, v / n) for k, v in case["calls"].items()) or "none"
        w("| %s | %s | %g | %g |" % ({"filtered": "DEBUG (DEBUG_INFO) filtered out, level settled at DEBUG_ERROR",
                                      "sent": "DEBUG (DEBUG_ERROR) sent"}[case["name"]], calls, case["records"] / n,
                                     case["virtual_ns_per_message"]))
    w("")
    w("Host wall time (Google Benchmark, Benchmarks/Diagnostics):\n")
    w("| Case | Wall ns per message |\n|---|---|")
    labels = {"SettledLevelQuery": "settled level query (GetDebugPrintErrorLevel)",
              "FilteredMessage": "DEBUG filtered out by the settled level",
              "ReportedMessage": "DEBUG sent through the status code protocol to the listener (decoded)"}
    for key, label in labels.items():
        if key in d:
            w("| %s | %.1f |" % (label, per_item_ns(d[key])))
    w("")

    # -- speed
    w("## 3. Emulator speed (wall time)\n")
    w("Virtual seconds per wall-clock second of the timer loop, and the wall cost per virtual second across "
      "run lengths: constant cost per virtual second means the cost grows linearly with virtual time. Each "
      "figure is the fastest of 3 runs on one booted platform (other load on the host only slows a run).\n")
    w("| Driver | Period | Virtual s | Ticks | Wall s | Virtual s per wall s | Wall ms per virtual s |")
    w("|---|---|---|---|---|---|---|")
    speed_series = []
    headline_speed = {}
    for name, _ in drivers:
        runs = raw["speed-%s" % name]["wall"]["runs"]
        for period in (10000, 100000):
            pts = []
            for r in runs:
                if r["period"] != period:
                    continue
                w("| %s | %g ms | %g | %d | %.3f | %.0f | %.3f |" % (name, period / 1e4, r["virtual_s"], r["ticks"],
                                                                  r["wall_s"], r["virtual_s_per_wall_s"],
                                                                  1e3 * r["wall_s"] / r["virtual_s"]))
                pts.append((r["virtual_s"], 1e3 * r["wall_s"] / r["virtual_s"]))
            speed_series.append(("%s, %g ms" % (name, period / 1e4), pts))
            longest = [r for r in runs if r["period"] == period][-1]
            headline_speed[(name, period)] = longest["virtual_s_per_wall_s"]
            costs = [p[1] for p in pts]
            spread = (max(costs) - min(costs)) / (sum(costs) / len(costs)) * 100 if costs else 0
            headline_speed[(name, period, "spread")] = spread
    w("")
    w("Spread of the cost per virtual second across the run lengths (max - min, relative to the mean): " +
      ", ".join("%s %g ms %.0f %%" % (n, p / 1e4, headline_speed[(n, p, "spread")])
                for n, _ in drivers for p in (10000, 100000)) + ".\n")
    w("Linearity over one long run per period from the boot on (cumulative wall time read after every "
      "virtual second; least-squares lines). The DXE core keeps its first million service calls in its call "
      "log, and formatting and storing an entry is about half of a host tick's cost (see the instruction "
      "counts above), so at 1 ms (3 calls per tick) the cost per virtual second drops once the log is full; "
      "it is constant before and after that point, so the cost is linear in virtual time in both stretches. "
      "The small steps in the 1 ms curves are the call log's vector doubling (at 2^17, 2^18 and 2^19 entries) "
      "and, later, the tick record vector's.\n")
    w("| Driver | Period | Virtual s | Call log full at | Slope before, wall ms per virtual s | Slope after | "
      "R squared, whole run | Largest deviation from the line |")
    w("|---|---|---|---|---|---|---|---|")

    def fit(pts):
        n = len(pts)
        if n < 2:
            return 0.0, 0.0, 1.0, 0.0
        mx = sum(x for x, _ in pts) / n
        my = sum(y for _, y in pts) / n
        sxx = sum((x - mx) ** 2 for x, _ in pts) or 1
        slope = sum((x - mx) * (y - my) for x, y in pts) / sxx
        icpt = my - slope * mx
        ss_res = sum((y - (icpt + slope * x)) ** 2 for x, y in pts)
        ss_tot = sum((y - my) ** 2 for _, y in pts) or 1
        dev = max(abs(y - (icpt + slope * x)) for x, y in pts)
        return slope, icpt, 1 - ss_res / ss_tot, dev

    cumulative_series = []
    speed_regimes = {}
    for name, _ in drivers:
        for c in raw["speed-%s" % name]["wall"]["cumulative"]:
            pts = [(x, 1e3 * y) for x, y in c["points"]]
            if len(pts) < 4:
                continue
            full = c.get("call_log_full_at", 0)
            slope, _, r2, dev = fit(pts)
            if full and 2 < full < len(pts) - 2:
                before = "%.3f" % fit(pts[:full])[0]
                after = "%.3f" % fit(pts[full:])[0]
                full_text = "%d s" % full
            elif full < 0:
                before, after, full_text = "-", "%.3f" % slope, "before the run"
            else:
                before, after, full_text = "%.3f" % slope, "-", "not reached"
            speed_regimes[(name, c["period"])] = (before, after)
            w("| %s | %g ms | %d | %s | %s | %s | %.5f | %.1f ms (%.1f %% of the total) |"
              % (name, c["period"] / 1e4, pts[-1][0], full_text, before, after, r2, dev, 100 * dev / pts[-1][1]))
            cumulative_series.append(("%s, %g ms" % (name, c["period"] / 1e4), pts))
    w("")
    line_chart(os.path.join(out_dir, "speed-cumulative.svg"), "Cumulative wall time over one long run",
               "virtual seconds", "wall ms", cumulative_series, ymin0=True)
    w("![cumulative](speed-cumulative.svg)\n")
    line_chart(os.path.join(out_dir, "speed.svg"), "Wall cost per virtual second vs run length",
               "virtual seconds run (log)", "wall ms per virtual second", speed_series, logx=True, ymin0=True)
    w("![speed](speed.svg)\n")

    # -- accuracy
    w("## 4. Timekeeping accuracy (virtual time)\n")
    w("Side by side on the same ticks: the driver's reports (time measured on the ACPI PM timer) and a "
      "nominal-period model that credits each tick with the programmed period. Ticks are lost by periodic "
      "windows with interrupts disabled on the machine (100 ms cycle at 1 ms, 1 s cycle at 10 ms); "
      "the loss column is what the machine counted. Error = (reported total - true elapsed) / true elapsed, "
      "at the last tick; max |error| is over the run after its first 100 ms.\n")
    w("Our reports round each interval up to the next 100 ns unit: about +50 ns per report, that is about "
      "+50 ppm at 1 ms, +5 ppm at 10 ms, +100 ppm at 0.5 ms (fewer reports, less rounding, when ticks are "
      "lost). The nominal model is off by the 8254's rounding of the period to whole counts (1193 counts = "
      "0.999847 ms: +153 ppm at 1 ms; 11932 counts at 10 ms: -15 ppm) and by every lost tick.\n")
    headline_acc = {}
    for name, _ in drivers:
        w("| Driver | Scenario | Ticks | Lost (machine) | Measured: error ppm | max abs ppm | Nominal: error ppm | max abs ppm |")
        w("|---|---|---|---|---|---|---|---|")
        for s in raw["accuracy-%s" % name]["virtual"]["scenarios"]:
            w("| %s | %s | %d | %.2f %% | %+.2f | %.2f | %+.1f | %.1f |"
              % (name, s["name"], s["ticks"], 100 * s["lost_share"], s["measured_ppm"], s["measured_max_abs_ppm"],
                 s["nominal_ppm"], s["nominal_max_abs_ppm"]))
            headline_acc[(name, s["name"])] = (s["measured_ppm"], s["nominal_ppm"], s["lost_share"])
        w("")
    scen = raw["accuracy-host"]["virtual"]["scenarios"]
    line_chart(os.path.join(out_dir, "accuracy-measured.svg"), "Measured-elapsed reporting: error over time (host)",
               "virtual seconds", "error, ppm", [(s["name"], [(p[0], p[1]) for p in s["samples"]]) for s in scen])
    line_chart(os.path.join(out_dir, "accuracy-nominal.svg"), "Nominal-period model: error over time (host)",
               "virtual seconds", "error, ppm", [(s["name"], [(p[0], p[2]) for p in s["samples"]]) for s in scen])
    small = [s for s in scen if s["lost"] == 0]
    line_chart(os.path.join(out_dir, "accuracy-no-loss.svg"), "No ticks lost: measured vs nominal (host)",
               "virtual seconds", "error, ppm",
               [(s["name"] + " measured", [(p[0], p[1]) for p in s["samples"]]) for s in small] +
               [(s["name"] + " nominal", [(p[0], p[2]) for p in s["samples"]]) for s in small])
    w("![measured](accuracy-measured.svg)\n")
    w("![nominal](accuracy-nominal.svg)\n")
    w("![no loss](accuracy-no-loss.svg)\n")

    # -- boot script
    w("## 5. Boot script appends (host build)\n")
    b = raw["bootscript-host"]["virtual"]
    bw = raw["bootscript-host"]["wall"]
    w("32-bit memory-write entries (23 bytes) through S3BootScriptSaveMemWrite into a fresh table until it "
      "holds 1 MiB. Bytes copied are the table lengths copied at each growth (2 pages per growth).\n")
    w("| Figure | Value |\n|---|---|")
    w("| entries | %d |" % b["entries"])
    w("| final table length | %d bytes in %d pages |" % (b["final_length"], b["table_pages"]))
    w("| growths | %d |" % b["growths"])
    w("| bytes copied by growth | %d (%.1f MiB) |" % (b["bytes_copied"], b["bytes_copied"] / 2 ** 20))
    w("| a single final allocation | %d bytes in %d pages, nothing copied |"
      % (b["single_allocation_bytes"], b["single_allocation_pages"]))
    w("| copied / final length | **%.1f x** |" % (b["bytes_copied"] / b["final_length"]))
    w("| virtual time of the appends | %.1f us |" % (b["virtual_s"] * 1e6))
    w("| entries per wall second | %.0f (second run %.0f) |" % (bw["entries_per_s"],
                                                                 raw["bootscript-host-second-wall"]["entries_per_s"]))
    w("")
    line_chart(os.path.join(out_dir, "bootscript.svg"), "Boot script: bytes copied by growth", "table length, KiB",
               "bytes copied so far, MiB",
               [("grown 2 pages at a time", [(0, 0)] + [(x / 1024, y / 2 ** 20) for x, y in b["curve"]]),
                ("one final allocation", [(0, 0), (b["final_length"] / 1024, 0)])], ymin0=True)
    w("![boot script](bootscript.svg)\n")

    # -- headline
    headline_start = len(md)
    w("## Headline\n")
    w("- Tick work: %.2f x the floor (counted service calls and port accesses per tick)." % headline_ratio)
    if cg.get("available"):
        w("- Host instructions per tick: %.0f inclusive, %.0f in the driver." % (cg["ir_per_tick"],
                                                                                 cg["driver_ir_per_tick"]))
    for (n, p), v in [(k, v) for k, v in headline_speed.items() if len(k) == 2]:
        before, after = speed_regimes.get((n, p), ("-", "-"))
        extra = ""
        if before != "-" and after != "-":
            extra = " (%.0f while the core's call log fills its first million entries, %.0f after)" % (
                1e3 / float(before), 1e3 / float(after))
        w("- Emulator speed, %s driver at %g ms: %.0f virtual s per wall s%s." % (n, p / 1e4, v, extra))
    for (n, s), (m, nom, lost) in headline_acc.items():
        w("- %s, %s: measured %+.2f ppm, nominal %+.1f ppm." % (n, s, m, nom))
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    print("\n".join(md[headline_start:]))
    log("report written to " + os.path.join(out_dir, "report.md"))
    if not all(identical.values()):
        raise SystemExit("bench: virtual-time figures differ between two runs")


if __name__ == "__main__":
    main()
