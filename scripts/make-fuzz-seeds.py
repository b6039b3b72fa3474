#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one directory per target under
Fuzz/<Area>/corpus/<target>/, from the driver's documented cases. The files are committed;
run this again after changing a target's input format:

    scripts/make-fuzz-seeds.py            (writes into the source tree)
"""
import os
import struct
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
LEVEL_GUID = bytes.fromhex("73ae1a09 9d6d 9e47 8d16 8e38d8c858c6".replace(" ", ""))
# 091AAE73-6D75-479E-8D16-8E38D8C858C6 in memory order
LEVEL_GUID = struct.pack("<IHH", 0x091AAE73, 0x6D75, 0x479E) + bytes.fromhex("8D168E38D8C858C6")


def write(area, target, cases):
    directory = os.path.join(ROOT, "Fuzz", area, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for old in os.listdir(directory):
        os.remove(os.path.join(directory, old))
    for name, data in cases.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def mmcfg_table(base0, seg_max=8, valid=0xFF, length=144, count=8):
    table = b"MCFG" + struct.pack("<IBBHI", length, 1, seg_max, valid, 0)
    for n in range(count):
        table += struct.pack("<QHBBI", base0 if n == 0 else 0, n, 0, 0xFF, 0)
    return table


def mmcfg_seeds():
    def case(size, segments, table):
        return struct.pack("<HB", size, len(segments)) + b"".join(struct.pack("<H", s) for s in segments) + table

    return {
        "empty-table-filled": case(256, [0, 1, 7], b""),
        "buffer-exactly-144": case(144, [0], b""),
        "segment-8-builtin": case(256, [8], b""),
        "platform-table": case(256, [0, 3], mmcfg_table(0xE0000000)),
        "bit-clear-in-map": case(256, [2], mmcfg_table(0xE0000000, seg_max=8, valid=0x03)),
        "segmax-16": case(512, [15, 16], mmcfg_table(0xC0000000, seg_max=16, valid=0xFFFF, count=16)),
        "tiny-buffer": case(8, [0], b"MCFG"),
    }


def record(first_word, seg=0, count=0, rtype=0, width=2, s3=False, override=0):
    attributes = rtype | (width << 8) | ((1 << 13) if s3 else 0)
    return struct.pack("<IHHII", first_word, seg, count, attributes, override)


def register_seeds():
    pmc = (31 << 15) | (2 << 12)
    return {
        "get-address-pmc": record(pmc) + bytes([0, 0, 0]),
        "read-pmc-base": record(pmc | 0x40) + bytes([1, 0, 0]),
        "write-s3-flagged": record(pmc | 0x40, s3=True) + bytes([2, 0, 0]) + struct.pack("<I", 0x501),
        "modify-masks": record(pmc | 0x40) + bytes([3, 0, 0]) + struct.pack("<II", 0xFFFF00FF, 0x00000A00),
        "modify-null-and": record(pmc | 0x40) + bytes([3, 0, 2]) + struct.pack("<II", 0, 1),
        "run-fifo32-4": record(pmc, count=4, rtype=1, width=6) + bytes([1, 0, 0]) + bytes(16),
        "run-fill32-4": record(pmc, count=4, rtype=1, width=10) + bytes([1, 0, 0]) + bytes(4),
        "run-width-12": record(pmc, count=1, rtype=1, width=12) + bytes([1, 0, 0]),
        "run-misaligned-address": record(pmc | 2, count=2, rtype=1, width=2) + bytes([1, 0, 0]) + bytes(8),
        "run-odd-buffer": record(pmc, count=1, rtype=1, width=3) + bytes([2, 1, 0]) + bytes(8),
        "run-count-0": record(pmc, count=0, rtype=1, width=2) + bytes([1, 0, 0]),
        "csr-read": struct.pack("<HBBBBH", 0x210, 2, 19, 0, 0, 0) + struct.pack("<II", 2 | (2 << 8), 0) + bytes([1, 0, 0]),
        "type-3": record(pmc, rtype=3) + bytes([1, 0, 0]),
        "override-segment-9": record(pmc, seg=9) + bytes([0, 0, 1]),
    }


def hob(hob_type, length, payload=b""):
    body = struct.pack("<HHI", hob_type, length, 0) + payload
    return body + bytes(max(0, length - len(body)))


def hob_seeds():
    level = lambda length, value: hob(4, length, LEVEL_GUID + struct.pack("<II", value, 0))[:max(length, 24)]
    return {
        "level-hob-32": b"\x00" + level(32, 0x40),
        "level-hob-28": b"\x00" + level(28, 0x40),
        "after-other-hobs": b"\x00" + hob(1, 56) + hob(3, 48) + level(32, 0x80000040),
        "zero-length-first": b"\x00" + hob(3, 0),
        "short-guid-hob": b"\x00" + hob(4, 16) + level(32, 0x2),
        "planted": b"\x01" + hob(2, 48) + hob(4, 40) + hob(4, 32),
    }


def debug_record_seeds():
    def message(fmt, args=()):
        values = list(args) + [0] * (16 - len(args))
        return b"\x00" + b"".join(struct.pack("<Q", v) for v in values) + fmt
    def assertion(line, file, description):
        return b"\x01" + struct.pack("<I", line) + file + b"\x00" + description

    return {
        "assert-efi-error": message(b"\nASSERT_EFI_ERROR (Status = %r)\n", [0x800000000000000E]),
        "module-line": message(b"Module[%a], 0x%x:0x%x\n", [0, 0x1000, 0x5]),
        "star-width-precision": message(b"%-*.*a|\n", [8, 4, 0]),
        "percent-pairs": message(b"100%% done %"),
        "long-flag": message(b"%ld %Lx %lu\n", [2**63, 1, 2]),
        "twelve-slots": message(b"%x" * 12),
        "thirteen-slots": message(b"%x" * 13),
        "format-103": message(b"A" * 103),
        "format-104": message(b"A" * 104),
        "assert-short": assertion(42, b"Vantrel/Dxe/TimerDriverInitialize.cpp", b"!EFI_ERROR (Status)"),
        "assert-file-100-desc-80": assertion(7, b"F" * 100, b"D" * 80),
        "assert-file-158": assertion(7, b"F" * 158, b"description"),
        "assert-file-159": assertion(7, b"F" * 159, b"description"),
    }


def pe_image(magic, path, signature=b"RSDS", dos=True, size=0x800, size_of_image=None, lfanew=0x80,
             directory=0x400, codeview=0x500, nul=True):
    """A PE32 (0x10B) or PE32+ (0x20B) image whose debug directory has one CodeView entry."""
    image = bytearray(size)
    pe = lfanew if dos else 0

    def put(fmt, at, *values):
        if at + struct.calcsize(fmt) <= len(image):
            struct.pack_into(fmt, image, at, *values)

    if dos:
        image[0:2] = b"MZ"
        put("<I", 0x3C, pe)
    put("<I", pe, 0x00004550)
    optional = pe + 24
    put("<H", optional, magic)
    put("<I", optional + 56, len(image) if size_of_image is None else size_of_image)
    data_directory = optional + (96 if magic == 0x10B else 112)
    put("<I", optional + (92 if magic == 0x10B else 108), 16)
    put("<II", data_directory + 6 * 8, directory, 28)
    put("<I", directory + 12, 2)
    put("<I", directory + 20, codeview)
    if codeview + 4 <= len(image):
        image[codeview:codeview + 4] = signature
    name_offset = {b"RSDS": 24, b"NB10": 16, b"MTOC": 20}.get(signature, 24)
    text = path + (b"\x00" if nul else b"")
    start = codeview + name_offset
    image[start:start + len(text)] = text[:max(0, len(image) - start)]
    return bytes(image[:size])


def te_image(path, stripped=0x200, size=0x800, reach=None, sections=1, va=0x100):
    """A TE image with one section, from RVA `va` to the end of the bytes (or to `reach`)."""
    image = bytearray(size)
    image[0:2] = b"VZ"
    image[4] = sections
    struct.pack_into("<H", image, 6, stripped)
    raw = 40 - stripped  # RVAs count from here (negative: before the header)
    end = size - raw if reach is None else reach
    struct.pack_into("<II", image, 40 + 8, end - va, va)  # VirtualSize, VirtualAddress
    directory_rva = 0x400 - raw
    struct.pack_into("<II", image, 32, directory_rva, 28)
    struct.pack_into("<I", image, 0x400 + 12, 2)
    struct.pack_into("<I", image, 0x400 + 20, 0x500 - raw)
    image[0x500:0x504] = b"RSDS"
    image[0x518:0x518 + len(path) + 1] = path + b"\x00"
    return bytes(image)


def te_section_table_outside():
    """A TE image whose header and section table reach past the end its sections give it,
    although its debug data lies inside: the directory (at 40) and the CodeView record (at 68)
    overlap the two section headers, which so read as sections ending at 102 and 86."""
    image = bytearray(120)
    image[0:2] = b"VZ"
    image[4] = 2
    struct.pack_into("<H", image, 6, 40)
    struct.pack_into("<II", image, 32, 40, 28)
    struct.pack_into("<III", image, 40 + 12, 2, 100, 68)  # entry Type, SizeOfData, AddressOfRawData
    image[68:72] = b"RSDS"
    image[92:94] = b"V\x00"
    return bytes(image)


def pe_seeds():
    return {
        "pe32plus-rsds": pe_image(0x20B, b"c:\\build\\Vantrel.pdb"),
        "pe32-nb10": pe_image(0x10B, b"/build/x/Vantrel.pdb", b"NB10"),
        "pe32plus-mtoc-no-dos": pe_image(0x20B, b"Vantrel", b"MTOC", dos=False),
        "two-dots": pe_image(0x20B, b"Vantrel.x.pdb"),
        "name-245": pe_image(0x20B, b"N" * 245 + b".pdb"),
        "name-246": pe_image(0x20B, b"N" * 246 + b".pdb"),
        "te-rsds": te_image(b"/build/Vantrel.pdb", stripped=0x28),
        "te-stripped-0x1d8": te_image(b"/build/Vantrel.pdb", stripped=0x1D8),
        "corrupt-lfanew": b"MZ" + bytes(0x3A) + struct.pack("<I", 0x7FFFFFF0),
        "not-an-image": b"\x00" * 64,
        # One image per bound of the lookup, each just past it.
        "lfanew-at-limit": pe_image(0x20B, b"Vantrel.pdb", size=0x2000, lfanew=0x1000),
        "lfanew-past-limit": pe_image(0x20B, b"Vantrel.pdb", size=0x2000, lfanew=0x1008),
        "headers-past-size-of-image": pe_image(0x20B, b"Vantrel.pdb", size_of_image=0x13F),
        "directory-past-size-of-image": pe_image(0x20B, b"Vantrel.pdb", size_of_image=0x410),
        "directory-beyond-size-of-image": pe_image(0x20B, b"Vantrel.pdb", directory=0x5000),
        "codeview-past-size-of-image": pe_image(0x20B, b"", size_of_image=0x502),
        "nul-past-size-of-image": pe_image(0x20B, b"Vantrel.pdb", size=0x800, codeview=0x800 - 35, nul=False),
        "te-section-table-past-reach": te_image(b"V", stripped=0x28, reach=0x40, va=0x10),
        "te-stripped-beyond-reach": te_image(b"V", stripped=0xFFFF, reach=0x1000),
        "te-no-sections": te_image(b"/build/Vantrel.pdb", stripped=0x28, sections=0),
        "te-section-table-outside-its-image": te_section_table_outside(),
    }


def boot_script_seeds():
    def request(width, count, address, data=b""):
        return struct.pack("<BBQ", width, count, address) + data

    one32 = request(2, 1, 0x800FA040, struct.pack("<I", 0x501))
    return {
        "one-32-bit-write": b"\xff" + one32,
        "fifo-and-fill": b"\xff" + request(6, 1, 0x1000, bytes(4)) + request(10, 2, 0x2000, bytes(4)),
        "count-0": b"\xff" + request(2, 0, 0x3000),
        "data-236": b"\xff" + request(3, 29, 0x4000, bytes(232)) + request(0, 236, 0x5000, bytes(236)),
        "data-237": b"\xff" + request(0, 237, 0x5000, bytes(237)),
        "lock-then-write": b"\x01" + one32 + one32,
        "lock-before-any": b"\x00" + one32,
        "grow": b"\xff" + (request(3, 29, 0x6000, bytes(232)) * 110),
    }


def debug_level_seeds():
    config = lambda b: bytes(b) + bytes(22 - len(b))
    return {
        "preset-2": b"\x01\x00" + config([2, 0, 0, 0, 0]),
        "custom-info-error": b"\x01\x00" + config([0, 0, 0, 0, 1, 0, 0, 0, 0, 1] + [0] * 11 + [1]),
        "custom-none": b"\x01\x00" + config([0, 0, 0, 0, 1]),
        "preset-5": b"\x01\x00" + config([5]),
        "too-long-23": b"\x01\x00" + bytes(23),
        "hob-32": b"\x02\x20",
        "hob-28": b"\x02\x1C",
    }


def pdb_name_seeds():
    # Byte 0 is the name buffer's size, the rest the debug path.
    return {
        "windows-path": b"\xff" + b"c:\\build\\Vantrel.pdb",
        "slashes-no-dot": b"\xff" + b"/build/out/Vantrel",
        "bare-name": b"\xff" + b"Vantrel.pdb",
        "two-dots": b"\xff" + b"Vantrel.x.pdb",
        "buffer-too-small": b"\x0b" + b"Vantrel.pdb",
        "size-0": b"\x00" + b"Vantrel.pdb",
    }


def machine_seeds():
    # The program format of fuzz_machine_ports: an op byte (low nibble the op, bits 4-5 a
    # width, bit 4 or 6 a flag), then the op's operands little-endian.
    ports = [0x20, 0x21, 0xA0, 0xA1, 0x40, 0x43, 0x4D0, 0x3F8, 0x3FB, 0xCF8, 0xCFC, 0x81]

    def burst(port, value):  # op 2: a byte (or the CF8 dword) at a device with a state machine
        return bytes([2, ports.index(port)]) + struct.pack("<I", value)

    def sink(mode):  # op 7: bit 0 EOI by the model, bit 1 EOI by port, bit 2 nest (IF on, spend)
        return bytes([7, mode])

    def spend(picoseconds):  # op 3
        return b"\x03" + struct.pack("<I", picoseconds)

    interrupts_on = b"\x15"  # op 5 with the flag
    rate = burst(0x43, 0x34) + burst(0x40, 2) + burst(0x40, 0)  # mode 2, count 2: an edge every 1.7 us
    tick = burst(0x43, 0x36) + burst(0x40, 0xA9) + burst(0x40, 0x04)  # mode 3, count 1193: 1 ms
    return {
        # A handler that acknowledges and then spends time with interrupts on takes a nested
        # interrupt at each level; each level used to restart the delivery budget, so the
        # work grew as 4096 to the power of the depth and the input hung the machine.
        "nested-delivery-restarts": sink(0x06) + rate + burst(0x21, 0xFE) + interrupts_on + spend(0x1000),
        "tick-idle": sink(0x02) + tick + burst(0x21, 0xFE) + interrupts_on + b"\x04" + struct.pack("<Q", 10**10)[:5],
        "no-eoi-stays-in-service": sink(0x00) + tick + burst(0x21, 0xFE) + interrupts_on + spend(4 * 10**9),
        "mode3-count-1": burst(0x43, 0x36) + burst(0x40, 1) + burst(0x40, 0) + spend(10**6),
        "half-written-count": burst(0x43, 0x36) + burst(0x40, 0xA9) + tick + burst(0x40, 0x04),
        "cf8-pmc-base": burst(0xCF8, 0x8000FA40) + b"\x10" + struct.pack("<H", 0xCFC) + b"\x06" +
                        struct.pack("<I", 0x000FA000),
        "uart-slow": b"\x0a\x03" + burst(0x3F8, 0x41) + burst(0x3F8, 0x42) + b"\x00" + struct.pack("<H", 0x3FD),
        # Physical accesses nothing granted: the interrupt vector table, the BIOS shadow, a
        # hole, RAM above 4 GiB, a non-canonical address.
        "memory-map": b"".join(bytes([0x86 | (w << 4)]) + struct.pack("<Q", a)
                               for a, w in [(0, 2), (0xFA000, 1), (0x90000000, 3), (1 << 32, 2), (1 << 63, 0)])
                      + bytes([0xC6 | 0x20]) + struct.pack("<QQ", 0x400, 0x12345678),
    }


def main():
    write("Registers", "fuzz_mmcfg_table", mmcfg_seeds())
    write("Registers", "fuzz_register_access", register_seeds())
    write("Diagnostics", "fuzz_hob_list", hob_seeds())
    write("Diagnostics", "fuzz_debug_record", debug_record_seeds())
    write("Diagnostics", "fuzz_pe_debug_path", pe_seeds())
    write("Diagnostics", "fuzz_debug_level", debug_level_seeds())
    write("S3", "fuzz_boot_script", boot_script_seeds())
    write("Diagnostics", "fuzz_pdb_name", pdb_name_seeds())
    images = {k: v for k, v in pe_seeds().items() if k.startswith("pe32")}
    write("Image", "fuzz_image_loader", images)
    write("Image", "fuzz_image_check", images)
    write("Machine", "fuzz_machine_ports", machine_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
