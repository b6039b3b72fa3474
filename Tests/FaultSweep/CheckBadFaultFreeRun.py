#!/usr/bin/env python3
"""vantrel-sweep never reports a sweep it could not make as a success: a fault-free run that
is bad (here an image whose entry returns an error) is exit 1, with or without
--list. (Bad option values and images the loader refuses: Tests/Protocols/CliTest.cpp.)

    CheckBadFaultFreeRun.py VANTREL_SWEEP IMAGE
"""

import os
import struct
import subprocess
import sys
import tempfile


def fail(message):
    print("CheckBadFaultFreeRun: " + message, file=sys.stderr)
    sys.exit(1)


def with_entry_returning_an_error(image):
    image = bytearray(image)
    lfanew = struct.unpack_from("<I", image, 0x3C)[0]
    optional = lfanew + 24
    entry = struct.unpack_from("<I", image, optional + 16)[0]
    sections = optional + struct.unpack_from("<H", image, lfanew + 20)[0]
    for i in range(struct.unpack_from("<H", image, lfanew + 6)[0]):
        rva, raw_size, raw = struct.unpack_from("<III", image, sections + 40 * i + 12)
        if rva <= entry < rva + raw_size:
            at = raw + entry - rva
            image[at:at + 5] = bytes.fromhex("4883c8ffc3")  # or rax,-1; ret: an error status
            return bytes(image)
    fail("no section holds the entry point")


def main():
    if len(sys.argv) != 3:
        fail("usage: CheckBadFaultFreeRun.py VANTREL_SWEEP IMAGE")
    sweep, image_path = sys.argv[1:]
    with open(image_path, "rb") as f:
        broken = with_entry_returning_an_error(f.read())
    work = tempfile.mkdtemp(prefix="sweep-fault-free-")
    path = os.path.join(work, "Vantrel.efi")
    with open(path, "wb") as f:
        f.write(broken)
    for extra in (["--quiet"], ["--list"]):
        args = ["--image", path, "--platform", "default"] + extra
        done = subprocess.run([sweep] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        if done.returncode != 1:
            fail("%s: exit status %d, expected 1\n%s%s" % (" ".join(args), done.returncode, done.stdout, done.stderr))
        if "the fault-free run of the" not in done.stdout or "entry returned" not in done.stdout:
            fail("%s: the bad fault-free run is not named:\n%s" % (" ".join(args), done.stdout))
    os.remove(path)
    os.rmdir(work)
    print("CheckBadFaultFreeRun: a bad fault-free run fails the sweep")


if __name__ == "__main__":
    main()
