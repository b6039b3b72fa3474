#!/usr/bin/env python3
"""PatchedImageBites.py EXPLORER IMAGE [ARGS...]: the real image with SetTimerPeriod's
interrupt guard dropped must be reported by the explorer.

The image has no mutants, so this one is made from a copy: the cli that the explorer lists
inside SetTimerPeriod (the image's interrupt-disabling primitive, which the guard runs) is
replaced by a nop, in a temporary file that nothing ships; the pushfq before it and the state
given back after it then change nothing. The explorer must
exit 1 and name the period invariant, and the half-written 8254 count the interrupt leaves
between the two count bytes."""
import os
import re
import struct
import subprocess
import sys
import tempfile


def file_offset(image: bytes, rva: int) -> int:
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for i in range(sections):
        entry = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", image, entry + 8)
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + rva - virtual_address
    raise SystemExit(f"PatchedImageBites: RVA 0x{rva:X} is in no section")


def main() -> int:
    explorer, image_path, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    listing = subprocess.run([explorer, "--image", image_path, *extra, "--list"], capture_output=True, text=True)
    found = re.search(r"cli at Vantrel\.efi\+0x([0-9A-F]+) in SetTimerPeriod\(", listing.stdout)
    if listing.returncode != 0 or not found:
        print(listing.stdout + listing.stderr)
        print("PatchedImageBites: the listing names no cli inside SetTimerPeriod")
        return 1
    image = bytearray(open(image_path, "rb").read())
    offset = file_offset(bytes(image), int(found.group(1), 16))
    if image[offset] != 0xFA:
        print(f"PatchedImageBites: byte 0x{image[offset]:02X} at file offset 0x{offset:X} is no cli")
        return 1
    image[offset] = 0x90
    with tempfile.TemporaryDirectory() as directory:
        patched = os.path.join(directory, "Vantrel-unguarded.efi")
        with open(patched, "wb") as out:
            out.write(image)
        run = subprocess.run([explorer, "--image", patched, *extra, "--only", "services"], capture_output=True, text=True)
    print(run.stdout + run.stderr)
    wanted = [r"^    ! period: after SetTimerPeriod", r"platform fault \(pit-programming\)"]
    missing = [w for w in wanted if not re.search(w, run.stdout, re.M)]
    if run.returncode != 1 or missing:
        print(f"PatchedImageBites: exit {run.returncode} (expected 1), missing: {missing}")
        return 1
    print("PatchedImageBites: the unguarded image is reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
