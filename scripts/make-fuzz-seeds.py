#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, one directory per target under
Fuzz/<Area>/corpus/<target>/, from the driver's documented cases. The files are committed;
run this again after changing a target's input format:

    scripts/make-fuzz-seeds.py            (writes into the source tree)
    scripts/make-fuzz-seeds.py --image build/Firmware/Vantrel.efi
                                          (and takes this image as the real-image seed)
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


def mmcfg_table(base0, seg_max=8, valid=0xFF, length=144, count=8, every=False):
    # every: each entry has a window of its own (entry n at base0 + n x 256 MiB), so a segment
    # refused by the map, SegMax or Length shows as 0 where its entry holds a base.
    table = b"MCFG" + struct.pack("<IBBHI", length, 1, seg_max, valid, 0)
    for n in range(count):
        base = base0 + (n << 28) if every else (base0 if n == 0 else 0)
        table += struct.pack("<QHBBI", base, n, 0, 0xFF, 0)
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
        # Entries that hold a base but are no window: not in the map; past the table's Length
        # (one entry) though inside the buffer and SegMax; past SegMax though inside Length.
        "based-entry-not-in-map": case(256, [0, 1, 2, 3], mmcfg_table(0xE0000000, valid=0x05, every=True)),
        "based-entry-past-length": case(256, [0, 1, 2], mmcfg_table(0xE0000000, length=32, every=True)),
        "based-entry-past-segmax": case(256, [1, 2, 3], mmcfg_table(0xE0000000, seg_max=2, every=True)),
        # An empty table in a buffer too small for the built-in one stays unfilled: no map.
        "empty-buffer-too-small": case(100, [0, 1], mmcfg_table(0xE0000000, length=0, every=True)[:100]),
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
        # Single accesses take the width codes 0-3 only; a segment without a window
        # (the built-in table ends at segment 7) has no address: refused, nothing touched.
        "read-width-8": record(pmc | 0x40, width=8) + bytes([1, 0, 0]),
        "write-fifo-width-7": record(pmc | 0x40, width=7) + bytes([2, 0, 0]) + bytes(8),
        "read-segment-8-no-window": record(pmc | 0x40, seg=8) + bytes([1, 0, 0]),
        "run-segment-8-no-window": record(pmc, seg=8, count=2, rtype=1, width=2) + bytes([1, 0, 0]) + bytes(8),
        "get-address-segment-512": record(pmc, seg=512) + bytes([0, 0, 0]),
    }


def hob(hob_type, length, payload=b""):
    body = struct.pack("<HHI", hob_type, length, 0) + payload
    return body + bytes(max(0, length - len(body)))


def hob_seeds():
    level = lambda length, value: hob(4, length, LEVEL_GUID + struct.pack("<II", value, 0))[:max(length, 24)]
    return {
        "level-hob-32": b"\x00" + level(32, 0x40),
        "level-hob-28": b"\x00" + level(28, 0x40),
        "level-hob-40": b"\x00" + level(40, 0x40),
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
        "hob-40": b"\x02\x28",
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


# A boot-service driver that keeps every image rule (Formats/PeCoff/PeRules.h), small enough
# to mutate one rule at a time: .text (the entry, xor eax,eax; ret, and a pushfq), .rdata
# (a CodeView RSDS entry naming Vantrel.pdb), .data (two pointers into .text), .rflags (the
# pushfq's RVA) and .reloc (one block, two DIR64 entries).
IMAGE_BASE = 0x140000000
SECTIONS = [  # name, RVA, file offset, characteristics
    (b".text", 0x1000, 0x400, 0x60000020),
    (b".rdata", 0x2000, 0x600, 0x40000040),
    (b".data", 0x3000, 0x800, 0xC0000040),
    (b".rflags", 0x4000, 0xA00, 0x40000040),
    (b".reloc", 0x5000, 0xC00, 0x42000040),
]
LFANEW = 0x80
OPTIONAL = LFANEW + 24
SECTION_TABLE = OPTIONAL + 240


def minimal_driver():
    image = bytearray(0xE00)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, LFANEW)
    struct.pack_into("<IHHIIIHH", image, LFANEW, 0x00004550, 0x8664, len(SECTIONS), 0, 0, 0, 240, 0x0022)
    struct.pack_into("<HBBIIIII", image, OPTIONAL, 0x20B, 14, 0, 0x200, 0x600, 0, 0x1000, 0x1000)
    struct.pack_into("<QII", image, OPTIONAL + 24, IMAGE_BASE, 0x1000, 0x200)
    struct.pack_into("<HHHHHHIIII", image, OPTIONAL + 40, 6, 0, 0, 0, 6, 0, 0, 0x6000, 0x400, 0)
    struct.pack_into("<HH", image, OPTIONAL + 68, 11, 0x0140)  # EFI boot service driver; NX, dynamic base
    struct.pack_into("<QQQQII", image, OPTIONAL + 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<II", image, OPTIONAL + 112 + 5 * 8, 0x5000, 12)  # base relocations
    struct.pack_into("<II", image, OPTIONAL + 112 + 6 * 8, 0x2000, 28)  # debug
    sizes = {b".text": 0x13, b".rdata": 0x4C, b".data": 0x10, b".rflags": 4, b".reloc": 12}
    for i, (name, rva, raw, flags) in enumerate(SECTIONS):
        at = SECTION_TABLE + 40 * i
        image[at:at + 8] = name.ljust(8, b"\x00")
        struct.pack_into("<IIII", image, at + 8, sizes[name], rva, 0x200, raw)
        struct.pack_into("<I", image, at + 36, flags)
    image[0x400:0x403] = b"\x31\xC0\xC3"   # entry: xor eax,eax; ret
    image[0x410:0x413] = b"\x9C\x58\xC3"   # pushfq; pop rax; ret
    struct.pack_into("<IIHHIIII", image, 0x600, 0, 0, 0, 0, 2, 24 + 12, 0x2020, 0x620)
    image[0x620:0x624] = b"RSDS"
    image[0x638:0x644] = b"Vantrel.pdb\x00"
    struct.pack_into("<QQ", image, 0x800, IMAGE_BASE + 0x1000, IMAGE_BASE + 0x1010)
    struct.pack_into("<I", image, 0xA00, 0x1010)
    struct.pack_into("<IIHH", image, 0xC00, 0x3000, 12, 0xA000, 0xA008)
    return image


def broken(change):
    image = minimal_driver()
    change(image)
    return bytes(image)


def put(fmt, at, value):
    return lambda image: struct.pack_into(fmt, image, at, value)


def image_seeds(real_image):
    """The real Vantrel.efi, the minimal driver, and the minimal driver with each rule the
    loader refuses broken once: each is loaded or refused with a reason."""
    characteristics = OPTIONAL + 70
    seeds = {
        "minimal-driver": bytes(minimal_driver()),
        # Loaded: the relocated pointers sit in a section that asks for no access at all.
        "data-section-without-access": broken(put("<I", SECTION_TABLE + 2 * 40 + 36, 0x00000040)),
        "reloc-type-highlow": broken(put("<H", 0xC08, 0x3000)),
        "reloc-absolute-mid-block": broken(put("<H", 0xC08, 0x0000)),
        "reloc-target-outside": broken(put("<I", 0xC00, 0x00FFF000)),
        "reloc-target-in-headers": broken(put("<I", 0xC00, 0)),
        "reloc-target-between-sections": broken(put("<H", 0xC08, 0xAFF8)),
        "reloc-sites-overlap": broken(put("<H", 0xC0A, 0xA000)),
        "reloc-site-not-an-image-address": broken(put("<Q", 0x800, 0)),
        "reloc-block-size-odd": broken(put("<I", 0xC04, 10)),
        "relocs-stripped": broken(put("<H", LFANEW + 22, 0x0023)),
        "no-relocations": broken(put("<Q", OPTIONAL + 112 + 5 * 8, 0)),
        "image-base-zero": broken(put("<Q", OPTIONAL + 24, 0)),
        "image-base-not-64k": broken(put("<Q", OPTIONAL + 24, IMAGE_BASE + 0x1000)),
        "image-base-moved": broken(put("<Q", OPTIONAL + 24, IMAGE_BASE + 0x10000)),
        "subsystem-application": broken(put("<H", OPTIONAL + 68, 10)),
        "subsystem-runtime-driver": broken(put("<H", OPTIONAL + 68, 12)),
        "nx-compat-cleared": broken(put("<H", characteristics, 0x0040)),
        "dynamic-base-cleared": broken(put("<H", characteristics, 0x0100)),
        "tls-directory": broken(lambda image: struct.pack_into("<II", image, OPTIONAL + 112 + 9 * 8, 0x2000, 40)),
        "export-directory": broken(lambda image: struct.pack_into("<II", image, OPTIONAL + 112, 0x2000, 40)),
        "import-directory": broken(lambda image: struct.pack_into("<II", image, OPTIONAL + 112 + 8, 0x2000, 20)),
        "rva-count-absurd": broken(put("<I", OPTIONAL + 108, 0xFFFFFFFF)),
        "rva-count-17": broken(put("<I", OPTIONAL + 108, 17)),
        "rflags-site-not-pushfq": broken(put("<I", 0xA00, 0x1011)),
        "rflags-list-ragged": broken(put("<I", SECTION_TABLE + 3 * 40 + 8, 3)),
    }
    if real_image is not None:
        seeds["vantrel-efi"] = real_image
    return seeds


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


def timer_services_seeds():
    # The program format of fuzz_timer_services: byte 0 the platform's costs, then ops.
    def set_period(value, selector=1):  # op 0; selector 2 picks from the target's table
        return b"\x00" + bytes([selector]) + struct.pack("<I", value)
    get = b"\x01"
    def register(which):  # op 2: 0 NULL, 1 the recording tick function, 2 another one
        return b"\x02" + bytes([which])
    soft = b"\x03"
    def run(hundred_us):  # op 4: idle for (n + 1) x 100 us
        return b"\x04" + bytes([hundred_us - 1])
    def busy(slices, k=0):  # op 5: slices of (k x 100 ns + 1 ns) with interrupts on
        return bytes([5 | (k << 3)]) + bytes([slices - 1])
    def level(n):  # op 6: later calls made at APPLICATION, CALLBACK, NOTIFY, HIGH
        return bytes([6 | (n << 3)])
    def nested(kind, value=10000):  # op 7: the next tick calls Set (0), Get (1) or Soft (2)
        return bytes([7 | (kind << 3)]) + b"\x01" + struct.pack("<I", value)

    table = b"".join(set_period(i, 2) + run(3) for i in range(16))
    return {
        "register-run-soft": b"\x00" + register(1) + run(10) + soft + run(50) + get + soft + soft,
        "periods-table": b"\x00" + register(1) + table,
        "register-rules": b"\x00" + register(0) + register(1) + register(2) + register(0) + register(0) +
                          register(2) + register(1) + register(0) + register(1) + run(20),
        "levels": b"\x00" + register(1) + b"".join(level(n) + set_period(20000 + n) + soft + get for n in range(4))
                  + level(0) + run(30),
        "timer-off-soft": b"\x00" + register(1) + set_period(0) + run(20) + soft + set_period(10000) + run(5),
        # A tick that sets a period while the caller below is setting one: with calls that
        # cost 1 us, a tick of the shortest period lands inside an unguarded SetTimerPeriod.
        "nested-set-inside-set": b"\x0a" + register(1) +
                                 (set_period(10000) + nested(0) + set_period(17) + run(1)) * 8 + set_period(10000) + run(5),
        "nested-soft-and-get": b"\x00" + register(1) + nested(2) + run(2) + nested(1) + run(2) + soft,
        "busy-short-period": b"\x00" + register(1) + set_period(13) + busy(200, 3) + set_period(549251) + run(200)
                             + set_period(100000) + busy(50, 31),
        "slow-ports": b"\xe0" + register(1) + set_period(17) + run(5) + soft + set_period(10000) + run(20),
        # Registering at a raised TPL with calls of 3.1 us and the shortest period: a tick is
        # held during the call and taken as the TPL comes down, before the call returns.
        "register-at-notify-tick-held": b"\x1f" + set_period(17) + level(2) + register(1) + run(2) + soft,
        # A guarded SetTimerPeriod gives a held tick its turn when it restores the interrupt
        # flag, after it has recorded its period: the period set from that tick follows it.
        "nested-set-after-set": b"\x1f" + register(1) + (nested(0) + set_period(17) + set_period(10000)) * 4 + run(3),
    }


def timer_hardware_seeds():
    # fuzz_timer_hardware: 10 bytes of platform, then ops.
    def platform(flags=0, base=0x0501, lpc=0, vector=0x68, start=0, stall_ms=0):
        return struct.pack("<BHHB", flags, base, lpc, vector) + start.to_bytes(3, "little") + bytes([stall_ms])
    def run(hundred_us):
        return b"\x00" + bytes([hundred_us - 1])
    soft = b"\x01"
    def stall(hundred_us):  # 255: for good
        return b"\x02" + bytes([hundred_us])
    def jump(count):
        return b"\x03" + struct.pack("<I", count)
    mask, unmask = b"\x0c", b"\x04"
    fail_get_mask, fail_get_mask_junk = b"\x05", b"\x0d"
    ticking = run(20) + soft + run(20)
    return {
        "default": platform() + ticking,
        "no-pmc": platform(flags=1) + ticking + soft,
        "base-0xffff": platform(base=0xFFFF) + ticking,
        "base-0x0003": platform(base=0x0003) + ticking,
        "base-0xfff4": platform(base=0xFFF4) + ticking,
        "decode-on-lpc-base": platform(flags=4, lpc=0x1801, base=0x1801) + ticking,
        "timer-32-bit-near-wrap": platform(flags=8, start=0xFFFFF0) + run(50) + jump(0xFFFFFFF0) + run(50) + soft,
        "wrap-and-jumps": platform(start=0xFFFF00) + run(10) + jump(0) + soft + jump(0xFFFFFF) + run(3) + jump(0x800000) + soft,
        "stalls": platform() + stall(30) + run(20) + soft + run(20) + stall(255) + run(30) + soft,
        "boot-stall-5ms": platform(flags=0x40, stall_ms=5) + ticking,
        "boot-stall-forever": platform(flags=0x40, stall_ms=255) + ticking,
        "vector-0x08": platform(vector=0x08) + ticking,
        "vector-0xf8": platform(vector=0xF8) + ticking,
        "get-vector-fails": platform(flags=0x10) + ticking + unmask + soft,
        "get-vector-fails-junk": platform(flags=0x30) + ticking,
        "mask-behind-back": platform() + mask + soft + run(20) + unmask + soft + fail_get_mask + soft
                            + fail_get_mask_junk + soft + soft,
        "tsc-published": platform(flags=2) + ticking,
        # Soft ticks with GetMask failing, back to back, placed so that the 1 ms tick comes in
        # during two of the calls: a hardware tick is reported, no soft one.
        "hardware-tick-during-failed-soft-tick": platform() + run(8) + (fail_get_mask + soft) * 60 + soft * 6,
    }


def boot_script_record_seeds():
    # fuzz_boot_script_record: the record an earlier module left, then steps.
    SMM, TABLE, LOCKED, IN_SMM, AT_RUNTIME, BACK, RAW = 1, 2, 4, 8, 16, 32, 64
    def record(flags, pages=8, length=13, boot_time=16):
        return struct.pack("<BBII", flags, pages, length, boot_time)
    def write32(address, value):
        return b"\x00" + struct.pack("<BBQ", 2, 1, address) + struct.pack("<I", value)
    def write_bytes(n):
        return b"\x00" + struct.pack("<BBQ", 0, n, 0x1000) + bytes(range(n))
    smm_lock, smm_exit, resume, dxe_lock = b"\x04", b"\x05", b"\x06", b"\x07"
    two = write32(0x1000, 0x11111111) + write32(0x1004, 0x22222222)
    return {
        "dxe-empty-record": record(0, 0, 0, 0) + two,
        "dxe-open-table": record(TABLE, 8, 13 + 23 * 3) + two + dxe_lock + two,
        "dxe-table-full-grows": record(TABLE, 8, 6 * 4096 - 3 - 23) + two + two,
        "dxe-locked": record(TABLE | LOCKED, 8, 100) + two,
        "dxe-locked-in-smm": record(TABLE | LOCKED | IN_SMM, 8, 100) + two,
        "dxe-back-from-s3": record(TABLE | LOCKED | IN_SMM | BACK | AT_RUNTIME, 8, 200, 60) + two,
        "dxe-small-table": record(TABLE, 2, 13) + two,
        "smm-lock-then-write": record(SMM | TABLE, 8, 13) + two + dxe_lock + smm_lock + two + smm_exit + two,
        "smm-runtime-full": record(SMM | TABLE, 3, 3 * 4096 - 40) + smm_lock + two + two,
        "smm-resume": record(SMM | TABLE, 8, 13) + two + smm_lock + two + smm_exit + write_bytes(40) + resume + two,
        "smm-locked-before": record(SMM | TABLE | LOCKED, 8, 13 + 23) + smm_lock + two,
        "raw-lengths": record(RAW | TABLE, 4, 0xFFFFFF00, 0xFFFFFFFF) + two,
        # The end of boot time and a sleep asked for before the lock, with a growth between:
        # the target delivers the lock first, so the record restored on resume names the
        # table that is in use, not the freed one.
        "smm-exit-grow-resume": record(SMM | TABLE, 8, 6 * 4096 - 3 - 23) + smm_exit + two + two + resume + two,
        # libFuzzer's first input for that order, as found.
        "smm-exit-grow-resume-found": bytes.fromhex(
            "0308420400ffffffffffc5c5c5c5c5c5c5c5c5c5c5c5c5c5c500000000000000"
            "0002010010000000000000000000000000000000000000000000ffffffff3efd"
            "50000000000000000000000000000000000000000000000000000000003efd50"
            "00"),
        # A left record whose length runs past its pages, then the lock: nothing is written
        # past them (libFuzzer's input, as found).
        "smm-raw-length-lock": bytes.fromhex("5b161616161616161616161605"),
        # A left record whose length is inside the header: the runtime entry goes over it.
        "smm-length-in-header": record(RAW | SMM | TABLE, 1, 0) + smm_lock + two,
        "smm-length-straddles-lock": record(RAW | SMM | TABLE, 2, 2 * 4096 - 2) + smm_lock + smm_exit,
    }


def mov_decoder_seeds():
    # fuzz_mov_decoder: the moves a trapped register access is made of, and cut-off ones.
    return {
        "mov-eax-rip-disp32": bytes.fromhex("8b0500100000"),
        "mov-mem-rax-ecx": bytes.fromhex("8908"),
        "mov-rax-rax-rex-w": bytes.fromhex("488b00"),
        "mov-ax-rcx-16-bit": bytes.fromhex("668b01"),
        "mov-byte-rcx-al": bytes.fromhex("8801"),
        "mov-ah-rcx-high-byte": bytes.fromhex("8a21"),
        "mov-dword-rax-imm32": bytes.fromhex("c70078563412"),
        "mov-eax-r12-sib": bytes.fromhex("418b0424"),
        "mov-eax-rsp-disp8": bytes.fromhex("8b442408"),
        "mov-r9d-rbx-disp32": bytes.fromhex("448b8b00010000"),
        "movzx-eax-byte": bytes.fromhex("0fb600"),
        "cut-after-opcode": bytes.fromhex("8b"),
        "cut-in-disp32": bytes.fromhex("8b0500"),
        "rex-alone": bytes.fromhex("48"),
    }


def lock_box_message_seeds():
    # fuzz_lock_box_message: chunks of [length:2][communication buffer]; a buffer is the
    # 24-byte communicate header (recipient, message length), the 64-byte message, its data.
    box = bytes(range(16))
    def message(command, data=b"", address=0, offset=0, attributes=0, length=None, message_length=None):
        body = struct.pack("<IIQ", command, 0, 0x8000000000000006) + box + struct.pack(
            "<QQQQ", address, offset, attributes, len(data) if length is None else length) + data
        header = bytes(16) + struct.pack("<Q", len(body) if message_length is None else message_length)
        buffer = header + body
        return struct.pack("<H", len(buffer)) + buffer
    SAVE, UPDATE, RESTORE, IN_PLACE, ATTRIBUTES = 1, 2, 3, 4, 5
    save = message(SAVE, b"S" * 32)
    return {
        "save-restore": save + message(RESTORE, bytes(32)),
        "save-update-restore": save + message(UPDATE, b"UUUU", offset=4) + message(RESTORE, bytes(32)),
        "save-in-place": save + message(ATTRIBUTES, attributes=1) + message(IN_PLACE),
        "in-place-without-attribute": save + message(IN_PLACE),
        "update-past-the-end": save + message(UPDATE, b"UUUU", offset=30),
        "update-offset-wraps": save + message(UPDATE, b"UUUU", offset=2**64 - 2),
        "restore-room-too-small": save + message(RESTORE, bytes(8)),
        "length-beyond-buffer": message(SAVE, b"S" * 8, length=4096),
        "message-length-beyond-buffer": message(SAVE, b"S" * 8, message_length=4096),
        "save-twice": save + save,
        "unknown-command": message(9),
        "short-buffer": struct.pack("<H", 20) + bytes(20),
        "empty-buffer": struct.pack("<H", 0),
        "other-recipient": struct.pack("<H", 40) + b"\x01" + bytes(39),
    }


def register_program_seeds():
    header = 'format = "vantrel-register-program"\nversion = 1\n'
    pmc = 'Type = "Pcie"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x60\n'
    def step(text):
        return (header + "[[step]]\n" + text).encode()
    seeds = {
        "write-flagged": step('op = "write"\n' + pmc + 'Width = "32"\nS3Record = true\nvalue = 0x12345678\n'),
        "fifo-run": step('op = "write"\nType = "PcieBlock"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\n'
                         'Width = "Fifo32"\nvalue = [1, 2, 3]\n'),
        "fill-run": step('op = "write"\nType = "PcieBlock"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x80\n'
                         'Width = "Fill16"\nCount = 3\nvalue = 0xBEEF\n'),
        "modify-masks": step('op = "modify"\n' + pmc + 'Width = "32"\nand = 0xFFFF00FF\nor = 0xA00\n'),
        "read-run-expect": step('op = "read"\nType = "PcieBlock"\nBus = 0\nDev = 31\nFunc = 2\nOffset = 0x70\n'
                                'Width = "32"\nCount = 2\nexpect = [1, 2]\n'),
        "csr-override": step('op = "write"\nType = "Csr"\nSocket = 1\nBoxType = 19\nBoxInst = 0\nFuncBlk = 2\n'
                             'Offset = 0x210\nWidth = 3\nMmcfgOverride = "pcd"\nvalue = "0xFFFFFFFFFFFFFFFF"\n'
                             'expect-status = "EFI_UNSUPPORTED"\n'),
        "value-too-wide": step('op = "write"\n' + pmc + 'Width = "16"\nvalue = 0x10000\n'),
        "width-unknown": step('op = "read"\n' + pmc + 'Width = "24"\n'),
        "syntax-error": (header + "[[step]\n").encode(),
        "not-a-program": b'format = "something-else"\nversion = 1\n',
        "unreadable-character": (header + "\uFCFF= 1\n").encode(),
        "non-ascii-text": ("# \u2192 \U0001F527\n" + header + 'description = """a \\\n  b \u2192"""\n[[step]]\n'
                           'name = "\u2192 \\"q\\""\nop = "read"\nType = 3\nWidth = 2\n').encode(),
        "empty-key": (header + '"" = 2\n').encode(),
        "malformed-utf8": header.encode() + b"unc =\xff\xff\x12\n",
        "quoted-newline": step('op = "read"\nType = "Pci\\ne"\n'),
    }
    example = os.path.join(ROOT, "RegisterPrograms", "examples", "pmc-scratch.toml")
    seeds["example-pmc-scratch"] = open(example, "rb").read()
    return seeds


def main():
    write("Registers", "fuzz_mmcfg_table", mmcfg_seeds())
    write("Registers", "fuzz_register_access", register_seeds())
    write("Diagnostics", "fuzz_hob_list", hob_seeds())
    write("Diagnostics", "fuzz_debug_record", debug_record_seeds())
    write("Diagnostics", "fuzz_pe_debug_path", pe_seeds())
    write("Diagnostics", "fuzz_debug_level", debug_level_seeds())
    write("S3", "fuzz_boot_script", boot_script_seeds())
    write("Diagnostics", "fuzz_pdb_name", pdb_name_seeds())
    # The real image is kept from the last run unless a newly built one is given.
    real = os.path.join(ROOT, "Fuzz", "Image", "corpus", "fuzz_image_loader", "vantrel-efi")
    if len(sys.argv) > 2 and sys.argv[1] == "--image":
        real = sys.argv[2]
    real_image = open(real, "rb").read() if os.path.exists(real) else None
    images = {k: v for k, v in pe_seeds().items() if k.startswith("pe32")}
    images.update(image_seeds(real_image))
    write("Image", "fuzz_image_loader", images)
    write("Image", "fuzz_image_check", images)
    write("Machine", "fuzz_machine_ports", machine_seeds())
    write("Timer", "fuzz_timer_services", timer_services_seeds())
    write("Timer", "fuzz_timer_hardware", timer_hardware_seeds())
    write("S3", "fuzz_boot_script_record", boot_script_record_seeds())
    write("Image", "fuzz_mov_decoder", mov_decoder_seeds())
    write("S3", "fuzz_lock_box_message", lock_box_message_seeds())
    write("Cli", "fuzz_register_program", register_program_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
