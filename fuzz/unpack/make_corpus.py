#!/usr/bin/env python3
"""Writes the seed corpus of the unpack fuzz target: descrambled packets
(4-byte little-endian payload size, then one bzip2 stream of the archive)."""
import bz2
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def archive(files):
    offset = 5 + sum(len(n) + 5 for n, _ in files)
    table = b""
    for name, data in files:
        table += struct.pack("<I", offset) + name + b"\0"
        offset += len(data)
    return table + b"\0" * 5 + b"".join(d for _, d in files)


def packet(payload, declared=None):
    n = len(payload) if declared is None else declared
    return struct.pack("<I", n) + bz2.compress(payload, 9)


seeds = {
    "one_file": packet(archive([(b"data/a.txt", b"hello")])),
    "nested_exe": packet(archive([(b"bin/tool.EXE", b"MZ"), (b"x/y/z.dll", b"MZ2"), (b"e", b"")])),
    "empty_archive": packet(b"\0" * 5),
    "unsafe_name": packet(archive([(b"../up", b"x")])),
    "bad_offset": packet(b"\xf0\0\0\0a\0" + b"\0" * 5 + b"abc"),
    "declared_small": packet(archive([(b"a", b"abcdef")]), declared=3),
    "declared_huge": packet(archive([(b"a", b"abc")]), declared=0xFFFFFFFF),
    "no_magic": b"\x05\0\0\0XYZ" + b"\0" * 8,
    "truncated": packet(archive([(b"a", b"q" * 100)]))[:30],
}

os.makedirs(HERE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
