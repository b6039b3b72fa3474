#!/usr/bin/env python3
"""Copies the benchmark figures block of a report into the README.

    python3 scripts/update-readme-figures.py [BUILD_DIR [README]]   (default: build, README.md)

`make bench` writes BUILD_DIR/bench-report/readme-figures.md: the headline table of the
report (goals, previous figures, this run) with the date, the machine and the commit it was
measured on. This script replaces the README's block between the same markers with it, so the
README quotes a report instead of keeping figures of its own. Exit 1 if either block is missing.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Benchmarks", "Perf"))
import Report  # noqa: E402  (the markers and keys live with the report)


def find_block(text, where):
    begin = text.find(Report.README_BEGIN)
    end = text.find(Report.README_END, begin + 1 if begin >= 0 else 0)
    if begin < 0 or end < 0:
        raise SystemExit("update-readme-figures: %s has no figures block (%s ... %s)"
                         % (where, Report.README_BEGIN, Report.README_END))
    return begin, end + len(Report.README_END)


def replace_block(readme_text, block_text, where="the README"):
    begin, end = find_block(readme_text, where)
    b0, b1 = find_block(block_text, "the report's block")
    return readme_text[:begin] + block_text[b0:b1] + readme_text[end:]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    readme = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "README.md")
    source = os.path.join(build, "bench-report", "readme-figures.md")
    if not os.path.exists(source):
        raise SystemExit("update-readme-figures: %s not found; run make bench first" % source)
    with open(source) as f:
        block = f.read()
    with open(readme) as f:
        text = f.read()
    updated = replace_block(text, block, readme)
    if updated != text:
        with open(readme, "w") as f:
            f.write(updated)
    print("update-readme-figures: %s %s" % (readme, "updated" if updated != text else "already current"))


if __name__ == "__main__":
    main()
