#!/usr/bin/env python3
"""The README's 20 %-loss figures come from one vantrel-emu command, and the README shows it.

    CheckSmiFigures.py README.md VANTREL_EMU [VANTREL_PERF]

Takes the command from the README (the line that ends "# 20 % of ticks lost"), runs it and
reads its report's "Interruptions" section: the driver's error against true time and the
nominal-period model's, rounded as the README's figures block rounds them, must be the
block's. Given vantrel-perf, they must also be the bench's own "1 ms, 20 % lost" scenario
(virtual time, so exactly: the same ticks, the same lost ticks, the same figures to the
report's three decimals), and the scenario must name this command. The check is run on
broken copies of the README and of the report too, each of which it must refuse.
"""

import json
import re
import shlex
import subprocess
import sys

MEASURED_KEY = "Reported time against true time, 1 ms, 20 % of ticks lost"
NOMINAL_KEY = "Nominal-period model, 1 ms, 20 % of ticks lost"
MARK = "# 20 % of ticks lost"


def readme_command(readme):
    lines = [l for l in readme.split("\n") if l.rstrip().endswith(MARK) and "vantrel-emu" in l]
    if len(lines) != 1:
        return None
    return shlex.split(lines[0].split("#", 1)[0])


def block_figure(readme, key):
    for line in readme.split("\n"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0] == key:
            return cells[2]
    return None


def report_figures(report):
    """(measured ppm, nominal ppm, ticks, lost) from the report's Interruptions section."""
    section = report.split("\nInterruptions\n", 1)
    if len(section) != 2:
        return None
    text = section[1]
    measured = re.search(r"^  driver's reports +([+-]\d+\.\d{3}) ppm against true time", text, re.M)
    nominal = re.search(r"^  nominal-period model +([+-]\d+\.\d{3}) ppm \([^)]*\): the same (\d+) ticks", text, re.M)
    lost = re.search(r"^  lost ticks +(\d+)", text, re.M)
    if not (measured and nominal and lost):
        return None
    return float(measured.group(1)), float(nominal.group(1)), int(nominal.group(2)), int(lost.group(1))


def problems(readme, report, scenario=None):
    found = []
    figures = report_figures(report)
    if figures is None:
        return ["the report has no Interruptions section with both errors"]
    measured, nominal, ticks, lost = figures
    want_measured, want_nominal = block_figure(readme, MEASURED_KEY), block_figure(readme, NOMINAL_KEY)
    if want_measured != "%+.0f ppm" % measured:
        found.append("the README says %s, the command gives %+.3f ppm" % (want_measured, measured))
    if want_nominal != "%+.0f %%" % (nominal / 1e4):
        found.append("the README says %s for the nominal model, the command gives %+.3f ppm" % (want_nominal, nominal))
    if scenario is not None:
        if abs(scenario["measured_ppm"] - measured) > 0.0005 or abs(scenario["nominal_ppm"] - nominal) > 0.0005:
            found.append("the bench gives %r / %r ppm, the command %+.3f / %+.3f"
                         % (scenario["measured_ppm"], scenario["nominal_ppm"], measured, nominal))
        if scenario["ticks"] != ticks or scenario["lost"] != lost:
            found.append("the bench counts %d ticks and %d lost, the command %d and %d"
                         % (scenario["ticks"], scenario["lost"], ticks, lost))
    return found


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    readme = open(sys.argv[1]).read()
    command = readme_command(readme)
    if command is None:
        raise SystemExit("FAIL: the README shows no one line ending '%s' with a vantrel-emu command" % MARK)
    args = command[1:]
    report = subprocess.run([sys.argv[2]] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if report.returncode != 0:
        raise SystemExit("FAIL: %s exited %d: %s" % (" ".join(command), report.returncode, report.stderr.strip()))
    scenario = None
    if len(sys.argv) == 4:
        out = subprocess.run([sys.argv[3], "accuracy"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=True, text=True).stdout
        scenario = [s for s in json.loads(out)["virtual"]["scenarios"] if s["name"] == "1 ms, 20 % lost"][0]
        named = shlex.split(scenario["command"])[1:]
        if sorted(a for a in args if a != "--quiet") != sorted(named):
            raise SystemExit("FAIL: the bench's scenario is %r, the README's command %r" % (scenario["command"], command))
    found = problems(readme, report.stdout, scenario)
    if found:
        raise SystemExit("FAIL: " + "; ".join(found))

    # The check bites: a README with other figures, and a report with another error, fail it.
    figure = block_figure(readme, MEASURED_KEY)
    broken_readme = readme.replace("| %s |" % figure, "| %+d ppm |" % (int(figure.split()[0]) + 1))
    broken_report = re.sub(r"(driver's reports +[+-]\d+)\.", lambda m: m.group(1) + "9.", report.stdout, count=1)
    for name, (r, text) in {"README": (broken_readme, report.stdout), "report": (readme, broken_report)}.items():
        if not problems(r, text, scenario):
            raise SystemExit("FAIL: a broken %s passed the check" % name)
    print("ok: `%s` gives %s and %s, as the README says%s" % (
        " ".join(command), figure, block_figure(readme, NOMINAL_KEY), " and the bench gives" if scenario else ""))


if __name__ == "__main__":
    main()
