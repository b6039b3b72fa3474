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
import time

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


CHAR_PX = 7.2  # the width of a 12 px sans-serif character, generously


def bar_chart(path, title, unit, bars, width=760):
    """bars: list of (label, value); horizontal bars, each value as a whole number. The
    margins are sized from the longest label and value, so nothing is cut off."""
    labels = [label if len(label) <= 56 else label[:55] + "\u2026" for label, _ in bars]
    values = ["%d %s" % (round(v), unit) for _, v in bars]
    left = int(16 + CHAR_PX * max([len(t) for t in labels] + [10]))
    right = int(16 + CHAR_PX * max([len(t) for t in values] + [4]))
    width = max(width, left + right + 200)
    top, row = 40, 26
    height = top + row * len(bars) + 30
    pw = width - left - right
    top_value = max([v for _, v in bars] + [1])
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">%s</text>' % escape(title)]
    for i, ((_, value), label, text) in enumerate(zip(bars, labels, values)):
        y = top + row * i
        w = max(0, value) / top_value * pw
        out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 8, y + 15, escape(label)))
        out.append('<rect x="%d" y="%d" width="%.1f" height="18" fill="%s"/>' % (left, y + 2, w, COLOURS[i % len(COLOURS)]))
        out.append('<text x="%.1f" y="%d">%s</text>' % (left + w + 6, y + 15, escape(text)))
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


def peak_rss_of(peakrss, command):
    """Runs `command` under vantrel-peakrss: its peak resident set (the kernel's ru_maxrss,
    taken by a small parent: forked from this interpreter, a child's figure would start at
    the interpreter's own size) and its wall time. Its progress lines go to the terminal;
    its standard output is not kept."""
    log("running " + " ".join(command))
    result = subprocess.run([peakrss] + command, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit("bench: %s failed with exit status %d" % (" ".join(command), result.returncode))
    measured = json.loads(result.stdout)
    return {"peak_rss_kib": measured["peak_rss_kib"], "wall_s": measured["wall_s"]}


def peak_rss(peakrss, emu, seconds):
    """A host-linked vantrel-emu run of `seconds` virtual seconds: its peak resident set and
    its wall time."""
    measured = peak_rss_of(peakrss, [emu, "--duration", str(seconds)])
    wall = measured["wall_s"]
    return {"virtual_s": seconds, "peak_rss_kib": measured["peak_rss_kib"], "wall_s": wall,
            "virtual_s_per_wall_s": seconds / wall if wall > 0 else 0}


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



# ---- the figures the README quotes ------------------------------------------------------------
# Each row: the key (its first column, the same in the README), the figure before this work
# (as measured from a clean clone then), and the goal. The README's block is this table, copied
# by scripts/update-readme-figures.py; Tests/BenchReport checks that the README's keys are these.
README_FIGURES = [
    ("Host-linked driver, 1 ms ticks, virtual s per wall s", "2,300", "at least 10,000"),
    ("Real image, 1 ms ticks, virtual s per wall s", "560", "about 1,000 (if the trap floor allows)"),
    ("Real image, tick cost over the trap floor", "-", "at most 1.5 x"),
    ("Real image, 1 ms ticks, the most the trap floor allows", "-", "-"),
    ("Host-linked driver, 10 ms ticks, virtual s per wall s", "18,000", "-"),
    ("Real image, 10 ms ticks, virtual s per wall s", "2,100", "-"),
    ("Peak RSS, 1 virtual hour, host-linked", "87 MB", "at most 64 MB"),
    ("Peak RSS, 24 virtual hours, host-linked", "2.2 GB", "at most 64 MB, within 10 % of 1 hour"),
    ("Host instructions per tick, emulator and driver", "about 5,000", "-"),
    ("Host instructions per tick, the driver's own", "107", "-"),
    ("Tick work over the floor (calls and port accesses)", "1.00 x", "1.00 x"),
    ("Reported time against true time, 1 ms, 20 % of ticks lost", "+50 ppm", "-"),
    ("Nominal-period model, 1 ms, 20 % of ticks lost", "-20 %", "-"),
]
README_BEGIN = "<!-- bench-figures: begin (scripts/update-readme-figures.py writes this block) -->"
README_END = "<!-- bench-figures: end -->"


# The figures of README_FIGURES that come from virtual time alone: the same on every machine,
# so Tests/BenchReport checks the README's against a fresh run of vantrel-perf.
VIRTUAL_FIGURES = ["Tick work over the floor (calls and port accesses)",
                   "Reported time against true time, 1 ms, 20 % of ticks lost",
                   "Nominal-period model, 1 ms, 20 % of ticks lost"]


def tick_ratio(tickwork):
    """Counted service calls and port accesses per tick over the floor's, from the
    "virtual" part of `vantrel-perf tickwork`."""
    counted = (sum(tickwork["calls"].values()) + sum(tickwork["ports"].values())) / tickwork["ticks"]
    return counted / len(FLOOR)


def virtual_figures(tickwork, accuracy):
    """VIRTUAL_FIGURES as the README shows them, from the "virtual" parts of the host-linked
    driver's `vantrel-perf tickwork --ticks 10000` and `vantrel-perf accuracy`."""
    lossy = [s for s in accuracy["scenarios"] if s["name"] == "1 ms, 20 % lost"][0]
    return dict(zip(VIRTUAL_FIGURES, ["%.2f x" % tick_ratio(tickwork), "%+.0f ppm" % lossy["measured_ppm"],
                                      "%+.0f %%" % (lossy["nominal_ppm"] / 1e4)]))


def thousands(value):
    return "{:,.0f}".format(value)


def readme_figures(raw, drivers, speed):
    """The "now" column of README_FIGURES, from the runs of this report; "-" where a figure
    was not measured (no image, no valgrind)."""
    now = {}
    have = [n for n, _ in drivers]
    for name, label in (("host", "Host-linked driver"), ("image", "Real image")):
        for period, text in ((10000, "1 ms"), (100000, "10 ms")):
            key = "%s, %s ticks, virtual s per wall s" % (label, text)
            now[key] = thousands(speed[(name, period)]) if name in have else "-"
    tf = raw.get("trapfloor-image")
    now["Real image, tick cost over the trap floor"] = (
        "%.2f x (%.0f ns per tick, floor %.0f ns)" % (tf["wall"]["tick_over_floor"], tf["wall"]["image_ns_per_tick"],
                                                     tf["wall"]["floor_ns_per_trap"]) if tf else "-")
    # One trap per tick at best: 1,000 ticks of the floor per virtual second.
    now["Real image, 1 ms ticks, the most the trap floor allows"] = (
        "%s virtual s per wall s" % thousands(1e6 / tf["wall"]["floor_ns_per_trap"]) if tf else "-")
    hour, day = raw["rss-host"]
    now["Peak RSS, 1 virtual hour, host-linked"] = "%.1f MB" % (hour["peak_rss_kib"] / 1024)
    now["Peak RSS, 24 virtual hours, host-linked"] = "%.1f MB (%+.1f %% against 1 hour)" % (
        day["peak_rss_kib"] / 1024, 100.0 * (day["peak_rss_kib"] - hour["peak_rss_kib"]) / hour["peak_rss_kib"])
    cg = raw["callgrind"]
    now["Host instructions per tick, emulator and driver"] = thousands(cg["ir_per_tick"]) if cg.get("available") else "-"
    now["Host instructions per tick, the driver's own"] = thousands(cg["driver_ir_per_tick"]) if cg.get("available") else "-"
    now.update(virtual_figures(raw["tickwork-host"]["virtual"], raw["accuracy-host"]["virtual"]))
    return [(key, previous, now[key], goal) for key, previous, goal in README_FIGURES]


def report_stamp(build):
    """When, where and from what the figures were measured."""
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        commit = commit.stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        if dirty.stdout.strip():
            commit += "-modified"
    except OSError:
        commit = "unknown"
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    return "%s on %s, %d processors (load %.1f), commit %s, %s" % (
        time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count() or 0, load, commit, build_type(build))


def readme_block(figures, stamp):
    lines = [README_BEGIN,
             "Measured by `make bench` %s (wall-clock figures vary by machine; the report, "
             "`build/bench-report/report.md`, has every run):" % stamp,
             "",
             "| Figure | Previous | This run | Goal |",
             "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % row for row in figures]
    lines.append(README_END)
    return "\n".join(lines) + "\n"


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

    emu = os.path.join(build, "Emulator/Cli/vantrel-emu")
    peakrss = os.path.join(build, "Benchmarks/Perf/vantrel-peakrss")
    raw["rss-host"] = [peak_rss(peakrss, emu, 3600), peak_rss(peakrss, emu, 86400)]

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
            ratio = tick_ratio(v)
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
          "emulator: its service gate, the models of the 8259 and the PM timer, and the DXE core's tick function; "
          "the largest parts are in the table below.\n"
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
      "figure is the fastest of 3 runs on one booted platform (other load on the host only slows a run). The "
      "figures in bold, the longest run of each driver and period, are the ones the headline and the goals "
      "table quote.\n")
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
                quoted = r["virtual_s"] == max(x["virtual_s"] for x in runs if x["period"] == period)
                w("| %s | %g ms | %g | %d | %.3f | %s | %.3f |" % (
                    name, period / 1e4, r["virtual_s"], r["ticks"], r["wall_s"],
                    ("**%.0f**" if quoted else "%.0f") % r["virtual_s_per_wall_s"], 1e3 * r["wall_s"] / r["virtual_s"]))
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
      "virtual second; least-squares lines): a straight line means the cost per virtual second stays the same "
      "however long the run, as it must with memory that does not grow with virtual time.\n")
    w("| Driver | Period | Virtual s | Slope, wall ms per virtual s | Virtual s per wall s, whole run | "
      "R squared | Largest deviation from the line |")
    w("|---|---|---|---|---|---|---|")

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
    for name, _ in drivers:
        for c in raw["speed-%s" % name]["wall"]["cumulative"]:
            pts = [(x, 1e3 * y) for x, y in c["points"]]
            if len(pts) < 4:
                continue
            slope, _, r2, dev = fit(pts)
            w("| %s | %g ms | %d | %.3f | %.0f | %.5f | %.1f ms (%.1f %% of the total) |"
              % (name, c["period"] / 1e4, pts[-1][0], slope, pts[-1][0] / (pts[-1][1] / 1e3), r2, dev,
                 100 * dev / pts[-1][1]))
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
      "nominal-period model that credits each tick with the programmed period. Ticks are lost in the "
      "machine's interruption windows (its plan, as `vantrel-emu --smi` sets it: a window every 100 ms at "
      "1 ms, every 1 s at 10 ms); each scenario boots a platform of its own, and the loss column is what "
      "the machine counted. Error = (reports after the first tick - true time from the first tick) / that "
      "true time, at the last tick, as vantrel-emu's report counts it; max |error| is over the run after its "
      "first 100 ms. The scenarios of one period are one vantrel-emu command each, which prints the same "
      "figures (`ctest -R BenchReport.ReadmeSmiCommand` runs the README's 20 % one):\n")
    for s in raw["accuracy-host"]["virtual"]["scenarios"]:
        if s.get("command"):
            w("- %s: `%s`" % (s["name"], s["command"]))
    w("")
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

    # -- long runs: memory
    w("## 6. Memory over long runs (host-linked driver)\n")
    w("Peak resident set (the kernel's ru_maxrss, taken by `vantrel-peakrss`, a small parent) of `vantrel-emu --duration N` with the host-linked driver at "
      "the default 1 ms period, one process per run. Memory that does not grow with virtual time gives the "
      "same peak for an hour and for a day.\n")
    w("| Virtual time | Peak RSS | Wall s | Virtual s per wall s |\n|---|---|---|---|")
    for r in raw["rss-host"]:
        w("| %g h | %.1f MB | %.1f | %.0f |" % (r["virtual_s"] / 3600, r["peak_rss_kib"] / 1024, r["wall_s"],
                                                r["virtual_s_per_wall_s"]))
    w("")

    # -- the image against the trap's floor
    w("## 7. The real image against the trap's floor (wall time)\n")
    tf = raw.get("trapfloor-image")
    if tf is None:
        w("Not measured: the firmware image was not built in this tree.\n")
    else:
        t, v = tf["wall"], tf["virtual"]
        w("`vantrel-perf trapfloor`: the floor is one signal round trip of the CPU trap, a bare trapped `in` in a "
          "loop, measured before and after the image's runs in the same process; the image's tick is the wall "
          "time per tick of 1 ms ticks through the real image. Each is the fastest of its runs.\n")
        w("| Figure | Value |\n|---|---|")
        w("| floor, ns per trapped `in` | %.0f (runs: %s) |" % (t["floor_ns_per_trap"],
                                                            ", ".join("%.0f" % x for x in t["floor_runs_ns"])))
        w("| image, ns per tick | %.0f (runs: %s) |" % (t["image_ns_per_tick"],
                                                       ", ".join("%.0f" % x for x in t["tick_runs_ns"])))
        w("| tick over floor | **%.2f x** (goal at most %.1f x) |" % (t["tick_over_floor"], t["goal_tick_over_floor"]))
        w("| traps per tick | %s |" % ", ".join("%s %.3g" % (k, x) for k, x in v["traps_per_tick"].items()))
        w("| ticks per run | %d |" % v["ticks"])
        w("")

    # -- goals and headline: every figure from the runs above
    figures = readme_figures(raw, drivers, headline_speed)
    headline_start = len(md)
    w("## Headline: goals, previous figures and this run\n")
    w("Every figure here is one of the tables above (speeds: the bold rows of section 3; the trap floor: "
      "section 7); \"previous\" is what the same measurements gave before the bounded logs and the faster "
      "service gate. `scripts/update-readme-figures.py` copies this block into the README.\n")
    md.extend(readme_block(figures, report_stamp(build)).splitlines())
    w("")
    w("- Tick work: %.2f x the floor (counted service calls and port accesses per tick)." % headline_ratio)
    for (n, s), (m, nom, lost) in headline_acc.items():
        w("- %s, %s: measured %+.2f ppm, nominal %+.1f ppm." % (n, s, m, nom))
    with open(os.path.join(out_dir, "readme-figures.md"), "w") as f:
        f.write(readme_block(figures, report_stamp(build)))
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    print("\n".join(md[headline_start:]))
    log("report written to " + os.path.join(out_dir, "report.md"))
    if not all(identical.values()):
        raise SystemExit("bench: virtual-time figures differ between two runs")


if __name__ == "__main__":
    main()
