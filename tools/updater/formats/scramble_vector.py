#!/usr/bin/env python3
"""Prints the keystream pinned in scramble_test.cc, computed from the published
definitions of djb2 (additive form) and of Marsaglia's Mother-of-All generator,
without reference to the C++ code.

Usage: python3 scramble_vector.py KEY COUNT  -> seed and COUNT keystream bytes in hex
"""
import sys

M32 = 0xFFFFFFFF


def seed_of(key: bytes) -> int:
    h = 5381
    for b in key:
        if b == 0x5C:  # backslash counts as slash
            b = 0x2F
        if 0x41 <= b <= 0x5A:  # C-locale tolower
            b += 0x20
        if b >= 0x80:  # signed char
            b -= 0x100
        h = (h * 33 + b) & M32
    return h


class Mother:
    def __init__(self, seed: int):
        s = seed
        self.x = []
        for _ in range(5):
            s = (s * 29943829 - 1) & M32
            self.x.append(s)
        for _ in range(19):
            self.out()

    def out(self) -> int:
        x = self.x
        total = 2111111111 * x[3] + 1492 * x[2] + 1776 * x[1] + 5115 * x[0] + x[4]
        x[3], x[2], x[1] = x[2], x[1], x[0]
        x[4] = total >> 32
        x[0] = total & M32
        return x[0]


def keystream(key: bytes, count: int) -> bytes:
    gen = Mother(seed_of(key))
    out = bytearray()
    while len(out) < count:
        r = gen.out()
        out += r.to_bytes(4, "little")
    return bytes(out[:count])


if __name__ == "__main__":
    key = sys.argv[1].encode("latin-1")
    count = int(sys.argv[2])
    print("seed %08x" % seed_of(key))
    print(keystream(key, count).hex())
