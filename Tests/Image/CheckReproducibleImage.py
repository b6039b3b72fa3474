#!/usr/bin/env python3
"""Builds Vantrel.efi a second time, from a copy of the tree in another directory (at
another depth), and compares it byte for byte with the build's own image: the image must
carry no path of its checkout and no time of its link.

    CheckReproducibleImage.py SOURCE_DIR BINARY_DIR GENERATOR CXX_COMPILER C_COMPILER [-DNAME=VALUE...]

The copy's build tree lies where BINARY_DIR lies relative to SOURCE_DIR (build/ inside the
checkout, as the README builds it). The -D options are the settings of the first build
that shape the image (the register trace, for one); only the image and its checker are
built.
"""

import os
import shutil
import subprocess
import sys
import tempfile

# What the configure step of the top-level CMakeLists.txt reads with tests, benchmarks and
# fuzzing off.
TREE = ["CMakeLists.txt", "cmake", "Include", "Vantrel", "Library", "Platform", "Emulator", "Platforms", "Formats", "Firmware"]


def fail(message):
    print("CheckReproducibleImage: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 6:
        fail("usage: CheckReproducibleImage.py SOURCE_DIR BINARY_DIR GENERATOR CXX C [-D...]")
    source, binary, generator, cxx, cc = sys.argv[1:6]
    image = os.path.join(binary, "Firmware", "Vantrel.efi")
    settings = sys.argv[6:]
    work = tempfile.mkdtemp(prefix="vantrel-reproducible-")
    try:
        copy = os.path.join(work, "another", "checkout", "of", "the", "vantrel", "tree")
        os.makedirs(copy)
        for entry in TREE:
            at = os.path.join(source, entry)
            if os.path.isdir(at):
                shutil.copytree(at, os.path.join(copy, entry))
            else:
                shutil.copy2(at, os.path.join(copy, entry))
        build = os.path.normpath(os.path.join(copy, os.path.relpath(binary, source)))
        if not build.startswith(work + os.sep):
            fail("the build tree %s lies too far from the source tree %s to copy" % (binary, source))
        configure = ["cmake", "-S", copy, "-B", build, "-G", generator, "-DCMAKE_CXX_COMPILER=" + cxx,
                     "-DCMAKE_C_COMPILER=" + cc, "-DVANTREL_TESTS=OFF", "-DVANTREL_BENCHMARKS=OFF",
                     "-DVANTREL_FUZZ=OFF"] + settings
        for command in (configure, ["cmake", "--build", build, "--target", "vantrel_image", "-j", "4"]):
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0:
                fail("%s failed:\n%s" % (" ".join(command), done.stdout[-4000:]))
        with open(image, "rb") as f:
            first = f.read()
        with open(os.path.join(build, "Firmware", "Vantrel.efi"), "rb") as f:
            second = f.read()
        if first != second:
            at = next((i for i in range(min(len(first), len(second))) if first[i] != second[i]),
                      min(len(first), len(second)))
            fail("the two images differ (%d and %d bytes), first at offset 0x%x:\n  %s\n  %s" %
                 (len(first), len(second), at, first[at:at + 32].hex(), second[at:at + 32].hex()))
        for path in (source, binary, copy, build):
            if path.encode() in second:
                fail("the image holds the path " + path)
        print("CheckReproducibleImage: %d bytes, identical from %s and %s" % (len(first), source, copy))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
