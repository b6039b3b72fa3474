#!/usr/bin/env python3
"""Lists the tests of the last ctest run in BUILD_DIR that skipped, each with the reason it
printed (GTEST_SKIP's message), so that a build which cannot run everything says what it
left out and why:

    scripts/list-skipped-tests.py BUILD_DIR        (make test runs it after ctest)
"""
import os
import re
import sys


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: list-skipped-tests.py BUILD_DIR")
    log = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(log):
        return 0
    with open(log, errors="replace") as f:
        text = f.read()
    skipped = []
    # One block per test: "N/M Testing: NAME" ... up to the next such line.
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", text):
        name = re.match(r"\d+/\d+ Testing: (.*)", block.strip())
        if not name or "Skip regular expression found" not in block:
            continue
        reason = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", block, re.S)
        skipped.append((name.group(1), reason.group(1).strip() if reason and reason.group(1).strip() else "(no reason given)"))
    if not skipped:
        print("Skipped tests: none")
        return 0
    print("Skipped tests (%d):" % len(skipped))
    for name, reason in sorted(skipped):
        print("  %s: %s" % (name, reason.replace("\n", " ")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
