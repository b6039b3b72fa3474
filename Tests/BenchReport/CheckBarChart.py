#!/usr/bin/env python3
"""The benchmark report's bar charts (the instruction plot) show whole numbers and cut no
label off: every label's left end and every value's right end lie inside the picture, at
the report's own estimate of a character's width. The check is also run on a chart laid out
as before (a fixed 280 px label column and values with a decimal), which it must refuse.
"""

import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Benchmarks", "Perf"))
import Report  # noqa: E402

TEXT = re.compile(r'<text x="([\d.]+)" y="[\d.]+"( text-anchor="end")?>([^<]*)</text>')


def unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


def problems(svg, unit):
    width = float(re.search(r'<svg [^>]*width="(\d+)"', svg).group(1))
    found = []
    for x, anchored_end, text in TEXT.findall(svg):
        x, text = float(x), unescape(text)
        span = Report.CHAR_PX * len(text)
        if anchored_end:
            if x - span < 0:
                found.append("label %r starts at %.0f px, outside the picture" % (text, x - span))
        elif text.endswith(" " + unit):
            if not re.fullmatch(r"\d+ " + re.escape(unit), text):
                found.append("value %r is not a whole number" % text)
            if x + span > width:
                found.append("value %r ends at %.0f px, past the width %.0f" % (text, x + span, width))
    return found


def main():
    bars = [("driver: TimerTickHandler", 55.4), ("emulator and C library, all", 930.6),
            ("emulator: anon::Legacy8259EndOfInterrupt", 65.0), ("emulator: " + "VeryLongTemplate<>::" * 4, 0.4)]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "chart.svg")
        Report.bar_chart(path, "Instructions per tick", "instr", bars)
        with open(path) as f:
            svg = f.read()
    failures += problems(svg, "instr")
    values = re.findall(r">(\d+) instr<", svg)
    if values != ["55", "931", "65", "0"]:
        failures.append("values %s, expected the bars' rounded to whole numbers" % values)

    old = ('<svg xmlns="http://www.w3.org/2000/svg" width="760" height="100">'
           '<text x="272" y="55" text-anchor="end">emulator: ' + "VeryLongTemplate&lt;&gt;::" * 4 + '</text>'
           '<text x="700.0" y="55">930.6 instr</text></svg>')
    if len(problems(old, "instr")) != 3:
        failures.append("the check passed a chart laid out as before: %s" % problems(old, "instr"))
    for failure in failures:
        print("CheckBarChart: " + failure)
    if not failures:
        print("CheckBarChart: whole numbers, nothing cut off; the old layout is refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
