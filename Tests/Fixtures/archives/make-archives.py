#!/usr/bin/env python3
"""Writes the hand-made KXA archives of this folder, byte by byte from
docs/kxa-format.md alone, so that the reader is tested against the format as
documented and not against our own writer (Tools/ArchiveWriter).

    python3 Tests/Fixtures/archives/make-archives.py [DIRECTORY]

minimal.kxa holds two files: "readme.txt", stored plain, and
"data\\sectors.bin", 700 bytes in two sectors of 512 behind a sector offset
table, enciphered with a key moved by its position and size (its sectors are
stored at full size, so no decoder is involved). Every other archive is that
one with one kind of damage, named by its file name.
"""
import os
import struct
import sys

MASK = 0xFFFFFFFF
KIND_INDEX, KIND_CHECK_A, KIND_CHECK_B, KIND_KEY = 0, 1, 2, 3

BLOCK_COMPRESSED = 0x00000200
BLOCK_ENCRYPTED = 0x00010000
BLOCK_KEY_ADJUSTED = 0x00020000
BLOCK_PRESENT = 0x80000000
EMPTY = 0xFFFFFFFF


def cipher_table():
    table = [0] * 1280
    state = 0x00031337
    for i in range(256):
        for section in range(5):
            state = (state * 1021 + 7) % 0x3FFFFD
            high = state & 0xFFFF
            state = (state * 1021 + 7) % 0x3FFFFD
            low = state & 0xFFFF
            table[section * 256 + i] = (high << 16) | low
    return table


TABLE = cipher_table()
assert TABLE[0] == 0xA2F5EBD6 and TABLE[1] == 0x58689D08
assert TABLE[256] == 0x94AF064F and TABLE[1279] == 0x062DA80A


def name_hash(name, kind):
    a, b = 0x6B1F6B1F, 0xD4D4D4D4
    for c in name.encode("ascii"):
        if ord("a") <= c <= ord("z"):
            c -= 32
        a = TABLE[kind * 256 + c] ^ ((a + b) & MASK)
        b = (c + a + b + (b << 5) + 5) & MASK
    return a


assert name_hash("(hash table)", KIND_KEY) == 0xE65E537F
assert name_hash("(block table)", KIND_KEY) == 0x7BE1BE25


def encipher(data, key):
    """One cipher stream: whole words enciphered, the last n mod 4 bytes plain."""
    out = bytearray(data)
    r = 0xD4D4D4D4
    for at in range(0, len(data) - len(data) % 4, 4):
        (plain,) = struct.unpack_from("<I", data, at)
        r = (r + TABLE[1024 + (key & 0xFF)]) & MASK
        struct.pack_into("<I", out, at, plain ^ ((key + r) & MASK))
        key = ((((~key & MASK) << 21) & MASK) + 0x13579BDF & MASK) | (key >> 11)
        r = (plain + r + (r << 5) + 5) & MASK
    return bytes(out)


README = b"A hand-written archive, made from the format document.\r\n"
SECTORS = bytes((i * 7 + i // 256) & 0xFF for i in range(700))
SECTOR_SIZE = 512


def sectors_file(position, damage):
    """The stored form of "data\\sectors.bin" at `position` (from the header)."""
    key = name_hash("sectors.bin", KIND_KEY)
    key = ((key + position) & MASK) ^ len(SECTORS)
    pieces = [SECTORS[i:i + SECTOR_SIZE] for i in range(0, len(SECTORS), SECTOR_SIZE)]
    offsets = [4 * (len(pieces) + 1)]
    for piece in pieces:
        offsets.append(offsets[-1] + len(piece))
    if damage == "sectors-past-end":
        offsets[-1] = 0x00100000
    elif damage == "sector-offsets-descending":
        offsets[1], offsets[2] = offsets[2], offsets[1]
    table = encipher(struct.pack("<%dI" % len(offsets), *offsets), (key - 1) & MASK)
    return table + b"".join(encipher(p, (key + i) & MASK) for i, p in enumerate(pieces))


def archive(damage=None):
    hash_count = 4
    files = [("readme.txt", BLOCK_PRESENT), ("data\\sectors.bin",
             BLOCK_PRESENT | BLOCK_COMPRESSED | BLOCK_ENCRYPTED | BLOCK_KEY_ADJUSTED)]
    data = bytearray()
    blocks = []
    for name, flags in files:
        position = 32 + len(data)
        stored = README if name == "readme.txt" else sectors_file(position, damage)
        size = len(README) if name == "readme.txt" else len(SECTORS)
        blocks.append((position, size, flags))
        data += stored

    hash_entries = [[EMPTY, EMPTY, 0xFFFF, 0xFF, 0xFF, EMPTY] for _ in range(hash_count)]
    for index, (name, _) in enumerate(files):
        slot = name_hash(name, KIND_INDEX) & (hash_count - 1)
        while hash_entries[slot][5] != EMPTY:
            slot = (slot + 1) % hash_count
        block_index = 5 if damage == "block-index-out-of-range" and index == 0 else index
        hash_entries[slot] = [name_hash(name, KIND_CHECK_A), name_hash(name, KIND_CHECK_B), 0, 0, 0, block_index]
    hash_plain = b"".join(struct.pack("<IIHBBI", *e) for e in hash_entries)
    block_plain = b"".join(struct.pack("<IIII", offset, 0, size, flags) for offset, size, flags in blocks)

    hash_offset = 32 + len(data)
    block_offset = hash_offset + len(hash_plain)
    archive_size = block_offset + len(block_plain)
    shift, hash_field, block_count = 0, hash_count, len(blocks)
    if damage == "sector-shift-16":
        shift = 16
    elif damage == "hash-count-zero":
        hash_field = 0
    elif damage == "hash-count-not-power-of-two":
        hash_field = 3
    elif damage == "hash-table-past-end":
        hash_offset = archive_size - 16
    elif damage == "block-table-offset-wraps":
        block_offset = 0xFFFFFFF0
    elif damage == "block-table-size-overflows":
        block_count = 0x10000000

    header = struct.pack("<4sIIHHIIII", b"KXA\x1a", 32, archive_size, 0, shift, hash_offset, block_offset,
                         hash_field, block_count)
    return (header + bytes(data) + encipher(hash_plain, name_hash("(hash table)", KIND_KEY)) +
            encipher(block_plain, name_hash("(block table)", KIND_KEY)))


DAMAGE = [
    "sector-shift-16",
    "hash-count-zero",
    "hash-count-not-power-of-two",
    "hash-table-past-end",
    "block-table-offset-wraps",
    "block-table-size-overflows",
    "block-index-out-of-range",
    "sectors-past-end",
    "sector-offsets-descending",
]


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for damage in [None] + DAMAGE:
        name = (damage or "minimal") + ".kxa"
        with open(os.path.join(directory, name), "wb") as out:
            out.write(archive(damage))


if __name__ == "__main__":
    main()
