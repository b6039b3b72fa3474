#!/usr/bin/env python3
"""The bench report's peak memory is the measured program's own, not the report's.

    CheckPeakRss.py VANTREL_PEAKRSS

The report runs its long runs from Python. Linux counts in a child's ru_maxrss the memory it
had before its exec, its parent's at the fork: a child forked from the interpreter "peaks" at
the interpreter's size, so a run that grew less than that showed no growth at all. Here the
interpreter first holds 256 MiB; a program that allocates 32 MiB must then measure near
32 MiB, not 256, through Report.peak_rss_of; and the way the report measured before (wait4
on a child of this process) must fail the same check, which shows the check bites.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Benchmarks", "Perf"))
import Report  # noqa: E402

PARENT_MIB = 256
CHILD_MIB = 32
# The child: an interpreter of its own (about 10 MiB) that touches CHILD_MIB more.
CHILD = [sys.executable, "-c", "b = bytearray(%d << 20)\nfor i in range(0, len(b), 4096): b[i] = 1" % CHILD_MIB]


def wait4_from_here(command):
    """How the report measured before: the kernel's figure for a child of this process."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return {"peak_rss_kib": usage.ru_maxrss}


def problems(measured):
    mib = measured["peak_rss_kib"] / 1024
    if mib < CHILD_MIB:
        return ["%.1f MiB: less than the %d MiB the child touched" % (mib, CHILD_MIB)]
    if mib > CHILD_MIB + 48:
        return ["%.1f MiB: the parent's %d MiB, not the child's %d" % (mib, PARENT_MIB, CHILD_MIB)]
    return []


def main():
    ballast = bytearray(PARENT_MIB << 20)
    for i in range(0, len(ballast), 4096):
        ballast[i] = 1
    failures = ["peak_rss_of: " + p for p in problems(Report.peak_rss_of(sys.argv[1], CHILD))]
    if not problems(wait4_from_here(CHILD)):
        failures.append("the check passed a measurement taken from this interpreter (wait4 on its own child)")
    for failure in failures:
        print("CheckPeakRss: " + failure)
    if failures:
        return 1
    print("CheckPeakRss: the child's own peak measured beside a %d MiB parent; the old way is refused" % PARENT_MIB)
    return 0


if __name__ == "__main__":
    sys.exit(main())
