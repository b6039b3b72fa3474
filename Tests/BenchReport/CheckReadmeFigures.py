#!/usr/bin/env python3
"""The README's performance figures are a quoted benchmark report, not figures of its own.

    CheckReadmeFigures.py README.md

Checks the README's figures block against the report's generator (Benchmarks/Perf/Report.py):
the same markers, a stamp saying when, where and at which commit it was measured, the same
keys in the same order with the same previous figures and goals, a figure in every row, and
the exact layout readme_block() writes, so scripts/update-readme-figures.py can replace it
with a fresh report's. Wall-clock figures vary by machine, so their values are not compared
with this machine's; the stamp says whose they are. The check is run on deliberately broken
copies of the README too, each of which it must refuse.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Benchmarks", "Perf"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import Report  # noqa: E402
import importlib  # noqa: E402

update = importlib.import_module("update-readme-figures")

STAMP = re.compile(r"^Measured by `make bench` (\d{4}-\d{2}-\d{2}) on (.+), (\d+) processors \(load [\d.]+\), commit ([\w-]+), (.+) "
                   r"\(wall-clock figures vary by machine; the report, `build/bench-report/report.md`, has every run\):$")


def problems(readme_text):
    """What is wrong with the README's block; empty when it is a report's block."""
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
    if not found:
        rebuilt = Report.readme_block(figures, lines[1][len("Measured by `make bench` "):lines[1].index(" (wall-clock")])
        if rebuilt.rstrip("\n") != "\n".join(lines):
            found.append("the block is not laid out as readme_block() writes it")
    return found


def main():
    with open(sys.argv[1]) as f:
        readme = f.read()
    failures = ["README: " + p for p in problems(readme)]

    # A fresh report's block replaces the README's and nothing else.
    figures = [(k, p, "1", g) for k, p, g in Report.README_FIGURES]
    fresh = Report.readme_block(figures, "2030-01-01 on a test machine, 2 processors (load 0.5), commit abc1234, "
                                         "CMAKE_BUILD_TYPE Release")
    replaced = update.replace_block(readme, fresh)
    if problems(replaced):
        failures.append("a fresh block, copied in: %s" % problems(replaced))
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
    }
    for what, text in mutants.items():
        if not problems(text):
            failures.append("the check accepted a README with " + what)

    for failure in failures:
        print("CheckReadmeFigures: " + failure)
    if failures:
        return 1
    print("CheckReadmeFigures: the README quotes a report block (%d figures); %d broken copies refused"
          % (len(Report.README_FIGURES), len(mutants)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
