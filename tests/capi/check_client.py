#!/usr/bin/env python3
"""An integrator's script: asks the launcher's library, loaded with ctypes,
whether the installation in the current directory is current.
    check_client.py LIBRARY "<launcher command line>"
prints "status N" and, when N is 0, "hash H", like check_client.c."""
import ctypes
import sys

NORVANE_CHECK_HASH_SIZE = 33


def main():
    if len(sys.argv) != 3:
        print('usage: check_client.py LIBRARY "<launcher command line>"', file=sys.stderr)
        return 2
    library = ctypes.CDLL(sys.argv[1])
    check = library.norvane_check_version
    check.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    check.restype = ctypes.c_int
    library.norvane_cancel_check.argtypes = []
    library.norvane_cancel_check.restype = None

    hash_buffer = ctypes.create_string_buffer(b"x" * (NORVANE_CHECK_HASH_SIZE - 1))
    status = check(sys.argv[2].encode(), hash_buffer, ctypes.sizeof(hash_buffer))
    print("status %d" % status)
    if status == 0:
        print("hash %s" % hash_buffer.value.decode())
    elif hash_buffer.value:
        print("hash buffer not emptied")
    # A buffer one byte short is refused before anything runs.
    short = ctypes.create_string_buffer(NORVANE_CHECK_HASH_SIZE - 1)
    if check(sys.argv[2].encode(), short, ctypes.sizeof(short)) != -1:
        print("short buffer accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
