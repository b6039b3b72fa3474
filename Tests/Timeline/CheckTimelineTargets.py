#!/usr/bin/env python3
"""vantrel-emu --timeline PATH where PATH is no plain file: a symbolic link stays a link and
the file it names gets the timeline; a FIFO (or a device: /dev/stdout, /dev/null) stays what
it is and its reader gets one whole JSON document. Replacing such a node with a new file, as
a write-then-rename does, would take /dev/null away from a root shell.

    CheckTimelineTargets.py VANTREL_EMU
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import threading


def fail(message):
    print("CheckTimelineTargets: " + message, file=sys.stderr)
    sys.exit(1)


def run(emu, path):
    done = subprocess.run([emu, "--quiet", "--duration", "0.01", "--timeline", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    if done.returncode != 0:
        fail("vantrel-emu --timeline %s exited with %d: %s" % (path, done.returncode, done.stderr))


def parse(text, what):
    try:
        document = json.loads(text)
    except ValueError as error:
        fail("%s is not one JSON document: %s" % (what, error))
    if not isinstance(document.get("traceEvents"), list) or not document["traceEvents"]:
        fail("%s holds no events" % what)


def main():
    if len(sys.argv) != 2:
        fail("usage: CheckTimelineTargets.py VANTREL_EMU")
    emu = sys.argv[1]
    work = tempfile.mkdtemp(prefix="timeline-targets-")

    target = os.path.join(work, "run.json")
    link = os.path.join(work, "link.json")
    with open(target, "w") as f:
        f.write("old\n")
    os.symlink("run.json", link)
    run(emu, link)
    if not os.path.islink(link):
        fail("the symbolic link was replaced by a file")
    with open(target) as f:
        parse(f.read(), "the file the link names")

    fifo = os.path.join(work, "pipe.json")
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(fifo).read()), daemon=True)
    reader.start()
    run(emu, fifo)
    reader.join(30)
    if reader.is_alive() or not received:
        fail("the FIFO's reader got no end of file")
    if not stat.S_ISFIFO(os.lstat(fifo).st_mode):
        fail("the FIFO was replaced by a file")
    parse(received[0], "what the FIFO's reader got")

    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)
    print("CheckTimelineTargets: link and FIFO kept, each given one document")


if __name__ == "__main__":
    main()
