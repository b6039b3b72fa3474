#!/usr/bin/env python3
"""The README's performance figures are a quoted benchmark report, not figures of its own.

    CheckReadmeFigures.py README.md [VANTREL_PERF]

Checks the README's figures block against the report's generator (Benchmarks/Perf/Report.py):
the same markers, a stamp saying when, where and at which commit it was measured, the same
keys in the same order with the same previous figures and goals, a figure in every row, and
the exact layout readme_block() writes, so scripts/update-readme-figures.py can replace it
with a fresh report's. Wall-clock figures vary by machine, so their values are not compared
with this machine's; the stamp says whose they are; but the ones the report derives from
others must agree with them (the tick over the trap floor, the most the floor allows, the day
against the hour). The virtual-time figures are the same on every machine: given vantrel-perf,
they are compared with a fresh run of it, so a change of the driver that moves them makes the
README stale until a `make bench` refreshes it. The check is run on deliberately broken copies
of the README too, each of which it must refuse.
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Benchmarks", "Perf"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import Report  # noqa: E402
import importlib  # noqa: E402

update = importlib.import_module("update-readme-figures")

STAMP = re.compile(r"^Measured by `make bench` (\d{4}-\d{2}-\d{2}) on (.+), (\d+) processors \(load [\d.]+\), commit ([\w-]+), (.+) "
                   r"\(wall-clock figures vary by machine; the report, `build/bench-report/report.md`, has every run\):$")


def number(text):
    return float(text.replace(",", ""))


def derived_problems(now):
    """The figures the report computes from others, against those others."""
    found = []
    over = re.fullmatch(r"([\d.]+) x \((\d+) ns per tick, floor (\d+) ns\)", now["Real image, tick cost over the trap floor"])
    most = re.fullmatch(r"([\d,]+) virtual s per wall s", now["Real image, 1 ms ticks, the most the trap floor allows"])
    if over and "%.2f" % (number(over.group(2)) / number(over.group(3))) != over.group(1):
        found.append("tick over floor %s x, but %s ns / %s ns" % over.group(1, 2, 3))
    if over and most and Report.thousands(1e6 / number(over.group(3))) != most.group(1):
        found.append("the most the floor allows %s, but the floor is %s ns" % (most.group(1), over.group(3)))
    hour = re.fullmatch(r"([\d.]+) MB", now["Peak RSS, 1 virtual hour, host-linked"])
    day = re.fullmatch(r"([\d.]+) MB \(([+-][\d.]+) % against 1 hour\)", now["Peak RSS, 24 virtual hours, host-linked"])
    if not hour or not day:
        found.append("the peak RSS figures are not laid out as the report writes them")
    elif abs(100 * (number(day.group(1)) - number(hour.group(1))) / number(hour.group(1)) - number(day.group(2))) > 1.0:
        found.append("a day %s MB is not %s %% against the hour's %s MB" % (day.group(1), day.group(2), hour.group(1)))
    return found


def fresh_virtual_figures(perf):
    """The virtual-time figures as a fresh run of vantrel-perf gives them."""
    def run(*args):
        return json.loads(subprocess.run([perf] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         check=True, text=True).stdout)["virtual"]
    return Report.virtual_figures(run("tickwork", "--ticks", "10000"), run("accuracy"))


def problems(readme_text, virtual=None):
    """What is wrong with the README's block; empty when it is a report's block. `virtual`:
    the virtual-time figures the README must show, when known."""
    found = []
    if readme_text.count(Report.README_BEGIN) != 1 or readme_text.count(Report.README_END) != 1:
        return ["the README has %d begin and %d end markers, not one each"
                % (readme_text.count(Report.README_BEGIN), readme_text.count(Report.README_END))]
    begin = readme_text.index(Report.README_BEGIN)
    end = readme_text.index(Report.README_END) + len(Report.README_END)
    lines = readme_text[begin:end].split("\n")
    if len(lines) < 6:
        return ["the block has %d lines" % len(lines)]
    stamp = STAMP.match(lines[1])
    if not stamp:
        found.append("no stamp of date, machine and commit: %r" % lines[1])
    rows = [line for line in lines[5:-1]]
    keys = [key for key, _, _ in Report.README_FIGURES]
    figures = []
    for row in rows:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) != 4:
            found.append("a row without four cells: %r" % row)
            continue
        figures.append(tuple(cells))
    if [f[0] for f in figures] != keys:
        found.append("keys %s, the report's are %s" % ([f[0] for f in figures], keys))
    for (key, previous, now, goal), (k, p, g) in zip(figures, Report.README_FIGURES):
        if key == k and (previous, goal) != (p, g):
            found.append("%s: previous %r and goal %r, the report says %r and %r" % (key, previous, goal, p, g))
        if not now:
            found.append("%s: no figure" % key)
        if virtual and key in virtual and now != virtual[key]:
            found.append("%s: %r, but vantrel-perf gives %r today (make bench, then "
                         "scripts/update-readme-figures.py)" % (key, now, virtual[key]))
    if not found:
        found += derived_problems({f[0]: f[2] for f in figures})
    if not found:
        rebuilt = Report.readme_block(figures, lines[1][len("Measured by `make bench` "):lines[1].index(" (wall-clock")])
        if rebuilt.rstrip("\n") != "\n".join(lines):
            found.append("the block is not laid out as readme_block() writes it")
    return found


def main():
    with open(sys.argv[1]) as f:
        readme = f.read()
    virtual = fresh_virtual_figures(sys.argv[2]) if len(sys.argv) > 2 else None
    failures = ["README: " + p for p in problems(readme, virtual)]

    # A fresh report's block replaces the README's and nothing else.
    sample = {"Real image, tick cost over the trap floor": "1.25 x (2500 ns per tick, floor 2000 ns)",
              "Real image, 1 ms ticks, the most the trap floor allows": "500 virtual s per wall s",
              "Peak RSS, 1 virtual hour, host-linked": "10.0 MB",
              "Peak RSS, 24 virtual hours, host-linked": "10.5 MB (+5.0 % against 1 hour)"}
    sample.update(virtual or {})
    figures = [(k, p, sample.get(k, "1"), g) for k, p, g in Report.README_FIGURES]
    fresh = Report.readme_block(figures, "2030-01-01 on a test machine, 2 processors (load 0.5), commit abc1234, "
                                         "CMAKE_BUILD_TYPE Release")
    replaced = update.replace_block(readme, fresh)
    if problems(replaced, virtual):
        failures.append("a fresh block, copied in: %s" % problems(replaced, virtual))
    b, e = readme.index(Report.README_BEGIN), readme.index(Report.README_END) + len(Report.README_END)
    if replaced[:b] != readme[:b] or not replaced.endswith(readme[e:]):
        failures.append("copying a fresh block in changed the README outside the block")

    # Broken READMEs the check must refuse.
    key0, previous0, _ = Report.README_FIGURES[0]
    mutants = {
        "a key renamed": replaced.replace("| " + key0 + " |", "| " + key0 + " (old) |"),
        "a previous figure changed": replaced.replace("| " + key0 + " | " + previous0 + " |", "| " + key0 + " | 1,700 |"),
        "a row lost": "\n".join(l for l in replaced.split("\n") if not l.startswith("| " + key0)),
        "no stamp": replaced.replace("2030-01-01 on a test machine", "recently"),
        "no block": replaced.replace(Report.README_BEGIN, ""),
        "a derived figure edited": replaced.replace("| 500 virtual s per wall s |", "| 900 virtual s per wall s |"),
        "the day's peak edited": replaced.replace("| 10.5 MB (+5.0 %", "| 19.5 MB (+5.0 %"),
    }
    if virtual:
        ppm = "Reported time against true time, 1 ms, 20 % of ticks lost"
        mutants["a virtual-time figure edited"] = replaced.replace(
            "| %s | +50 ppm | %s |" % (ppm, virtual[ppm]), "| %s | +50 ppm | +43 ppm |" % ppm)
    for what, text in mutants.items():
        if text == replaced:
            failures.append("the broken copy with %s is no different" % what)
        elif not problems(text, virtual):
            failures.append("the check accepted a README with " + what)

    for failure in failures:
        print("CheckReadmeFigures: " + failure)
    if failures:
        return 1
    print("CheckReadmeFigures: the README quotes a report block (%d figures%s); %d broken copies refused"
          % (len(Report.README_FIGURES), ", its virtual-time ones today's" if virtual else "", len(mutants)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
