#!/usr/bin/env python3
"""Independent numpy reader of the importance-matrix file.

    imatrix_reader.py <file>

The file: little-endian int32 entry count N (a reader refuses N < 1), then
per entry int32 name length L, L name bytes, int32 call count, int32 value
count V (refused below 1) and V float32 values, then a trailing int32 that
readers ignore. Prints per entry one line: the name, the call count, V and
the values' float32 bit patterns in hex; then "trailer <value>". Exits 1
with a message on a file it refuses.
"""
import sys

import numpy as np


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0

    def i32():
        nonlocal pos
        if pos + 4 > len(data):
            raise ValueError("short file")
        v = int(np.frombuffer(data, dtype="<i4", count=1, offset=pos)[0])
        pos += 4
        return v

    try:
        n = i32()
        if n < 1:
            raise ValueError("no entries")
        for _ in range(n):
            length = i32()
            name = data[pos : pos + length].decode()
            pos += length
            ncall = i32()
            count = i32()
            if count < 1 or pos + 4 * count > len(data):
                raise ValueError("bad value count")
            values = np.frombuffer(data, dtype="<f4", count=count, offset=pos)
            pos += 4 * count
            bits = " ".join("%08x" % b for b in values.view(np.uint32))
            print("%s %d %d %s" % (name, ncall, count, bits))
        print("trailer %d" % i32())
    except ValueError as e:
        print("refused: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
