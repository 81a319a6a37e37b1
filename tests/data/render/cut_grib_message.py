#!/usr/bin/env python3
"""Copies one GRIB2 message out of a file: cut_grib_message.py SOURCE INDEX DEST.

Messages are counted from 0 in file order (single-field messages, as in the GFS pgrb2 files)."""
import struct
import sys


def main():
    src, index, dest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(src, "rb").read()
    pos, count = 0, 0
    while True:
        pos = data.find(b"GRIB", pos)
        if pos < 0:
            sys.exit("message not found")
        total = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        if count == index:
            open(dest, "wb").write(data[pos:pos + total])
            return
        pos += total
        count += 1


if __name__ == "__main__":
    main()
