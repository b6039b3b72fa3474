#!/usr/bin/env python3
"""vantrel-emu on images it cannot run: each case gets one line on stderr and the exit
status the help text promises (2: not loaded, 86: the image crashed or its entry did not
return), never a signal; and a --timeline file is valid JSON afterwards, with the run's
outcome in it.

    CheckImageRuns.py VANTREL_EMU IMAGE CASE [vantrel-emu options for the platform]

CASE is one of: help, not-loaded, directory, device, fifo, oversize, crash, trap-flag,
hang, spin, host-fault.
"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile


def fail(message):
    print("CheckImageRuns: " + message, file=sys.stderr)
    sys.exit(1)


def entry_offset(image):
    """File offset of the entry point, through the section table."""
    lfanew = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, lfanew + 6)[0]
    optional = lfanew + 24
    entry = struct.unpack_from("<I", image, optional + 16)[0]
    sections = optional + struct.unpack_from("<H", image, lfanew + 20)[0]
    for i in range(count):
        at = sections + 40 * i
        rva, raw_size, raw = struct.unpack_from("<III", image, at + 12)
        if rva <= entry < rva + raw_size:
            return entry, raw + entry - rva
    fail("no section holds the entry point")


def with_entry(image, code):
    """The image with `code` at its entry point."""
    entry, offset = entry_offset(image)
    patched = bytearray(image)
    patched[offset:offset + len(code)] = code
    return bytes(patched), entry


def with_code_at_text(image, code):
    """The image with `code` at the start of .text and a jump to it at the entry point (the
    entry may lie too near the end of .text for longer code). Returns the code's RVA."""
    entry, offset = entry_offset(image)
    lfanew = struct.unpack_from("<I", image, 0x3C)[0]
    sections = lfanew + 24 + struct.unpack_from("<H", image, lfanew + 20)[0]
    rva, _, raw = struct.unpack_from("<III", image, sections + 12)  # the first section: .text
    patched = bytearray(image)
    patched[raw:raw + len(code)] = code
    patched[offset:offset + 5] = b"\xe9" + struct.pack("<i", rva - (entry + 5))  # jmp rel32
    return bytes(patched), rva


# The entry asks gBS->LocateProtocol for a GUID at address 8: the DXE core faults reading
# it, in host code called by the image.
#   sub rsp,0x28; mov rax,[rdx+0x60]; mov ecx,8; xor edx,edx; lea r8,[rsp+0x20];
#   call [rax+0x140]; add rsp,0x28; ret
BAD_GUID = bytes.fromhex("4883ec28" "488b4260" "b908000000" "31d2" "4c8d442420" "ff9040010000" "4883c428" "c3")


def run(emu, args, timeline=None, timeout=60):
    command = [emu, "--quiet"] + args
    if timeline:
        command += ["--timeline", timeline]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail("vantrel-emu hung: " + " ".join(command))
    if done.returncode < 0:
        fail("vantrel-emu died of signal %d: %s" % (-done.returncode, done.stderr))
    return done


def expect(done, status, pattern):
    # Notes (a timeline cut at its cap) are not the reason.
    lines = [line for line in done.stderr.splitlines() if line and not line.startswith("vantrel-emu: note:")]
    if done.returncode != status:
        fail("exit status %d, expected %d; stderr:\n%s" % (done.returncode, status, done.stderr))
    if len(lines) != 1:
        fail("expected one line on stderr, got %d:\n%s" % (len(lines), done.stderr))
    if not re.search(pattern, lines[0]):
        fail("stderr does not match %r:\n%s" % (pattern, lines[0]))
    return lines[0]


def expect_timeline(path, outcome):
    try:
        with open(path) as f:
            document = json.load(f)
    except (OSError, ValueError) as error:
        fail("the timeline is not valid JSON: %s" % error)
    if not isinstance(document.get("traceEvents"), list):
        fail("the timeline has no traceEvents list")
    got = document.get("otherData", {}).get("outcome", "")
    if not re.search(outcome, got):
        fail("the timeline's outcome %r does not match %r" % (got, outcome))
    if os.path.exists(path + ".partial"):
        fail("a partial timeline was left behind")


def main():
    if len(sys.argv) < 4:
        fail("usage: CheckImageRuns.py VANTREL_EMU IMAGE CASE [OPTIONS]")
    emu, image_path, case = sys.argv[1:4]
    platform = sys.argv[4:]
    with open(image_path, "rb") as f:
        image = f.read()
    work = tempfile.mkdtemp(prefix="image-runs-")
    timeline = os.path.join(work, "run.json")
    mutated = os.path.join(work, "Vantrel.efi")

    def write(data):
        with open(mutated, "wb") as f:
            f.write(data)
        return mutated

    if case == "help":
        done = subprocess.run([emu, "--help"], stdout=subprocess.PIPE, text=True)
        if done.returncode != 0 or not re.search(r"\b86\s+the\s+image\s+crashed", done.stdout):
            fail("--help does not document exit status 86:\n" + done.stdout)
    elif case == "not-loaded":
        broken = bytearray(image)
        lfanew = struct.unpack_from("<I", broken, 0x3C)[0]
        struct.pack_into("<Q", broken, lfanew + 24 + 24, 0)  # ImageBase 0
        done = run(emu, platform + ["--image", write(broken)], timeline)
        expect(done, 2, r"^vantrel-emu: cannot load image '.*': ImageBase 0: ")
        expect_timeline(timeline, r"^the image was not loaded: ImageBase 0")
    elif case == "directory":
        expect(run(emu, ["--image", work]), 2, r"cannot load image '.*': is a directory")
    elif case == "device":
        expect(run(emu, ["--image", "/dev/zero"]), 2, r"cannot load image '/dev/zero': is not a regular file")
    elif case == "fifo":
        fifo = os.path.join(work, "fifo.efi")
        os.mkfifo(fifo)  # no writer: an ordinary open would wait for one for ever
        expect(run(emu, ["--image", fifo], timeout=10), 2, r"cannot load image '.*fifo\.efi': is not a regular file")
    elif case == "oversize":
        with open(mutated, "wb") as f:
            f.truncate(65 << 20)  # sparse: nothing is written
        expect(run(emu, ["--image", mutated]), 2, r"cannot load image '.*': 68157440 bytes, larger than any image")
    elif case == "crash":
        patched, entry = with_entry(image, b"\x0f\x0b")  # ud2
        done = run(emu, platform + ["--image", write(patched)], timeline)
        expect(done, 86, r"^vantrel-emu: the image crashed: signal 4 \(Illegal instruction\) in Vantrel\.efi at offset "
               r"0x%x .*instruction bytes: 0f 0b.*; last firmware call: none$" % entry)
        expect_timeline(timeline, r"^vantrel-emu: the image crashed: signal 4")
    elif case == "trap-flag":
        # pushfq; or qword [rsp],0x100; popfq; nop: the image sets the trap flag itself
        patched, code = with_code_at_text(image, bytes.fromhex("9c" "48810c2400010000" "9d" "90" "c3"))
        done = run(emu, platform + ["--image", write(patched)], timeline)
        expect(done, 86, r"^vantrel-emu: the image crashed: signal 5 \(Trace/breakpoint trap\) in Vantrel\.efi at offset "
               r"0x%x .*; last firmware call: none$" % (code + 11))
        expect_timeline(timeline, r"^vantrel-emu: the image crashed: signal 5")
    elif case == "hang":
        patched, entry = with_entry(image, b"\xeb\xfe")  # jmp $
        done = run(emu, platform + ["--image", write(patched)], timeline)
        expect(done, 86, r"^vantrel-emu: the image's entry did not return within its processor-time limit .*stopped in "
               r"Vantrel\.efi at offset 0x%x " % entry)
        expect_timeline(timeline, r"did not return within its processor-time limit")
    elif case == "spin":
        patched, entry = with_entry(image, b"\xe4\x61\xeb\xfc")  # in al,0x61; jmp back
        done = run(emu, platform + ["--image", write(patched)], timeline)
        # The virtual-time limit comes first unless trapping is slow here (a sanitizer build).
        expect(done, 86, r"^vantrel-emu: the image's entry did not return within its (virtual|processor)-time limit")
        expect_timeline(timeline, r"did not return within its (virtual|processor)-time limit")
    elif case == "host-fault":
        patched, code = with_code_at_text(image, BAD_GUID)
        done = run(emu, platform + ["--image", write(patched)], timeline)
        expect(done, 86, r"^vantrel-emu: the image crashed: signal 11 \(Segmentation fault\) outside the image at rip "
               r"0x[0-9a-f]+ \(.*\), fault address 0x8, nearest image address on the stack Vantrel\.efi\+0x%x; "
               r"last firmware call: gBS->LocateProtocol$" % (code + len(BAD_GUID) - 5))
        expect_timeline(timeline, r"outside the image")
    else:
        fail("unknown case " + case)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
