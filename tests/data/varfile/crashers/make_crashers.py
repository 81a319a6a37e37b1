#!/usr/bin/env python3
"""Writes the hostile classic NetCDF files of this folder and crashers.json, the manifest naming the
first error each one earns when it is opened and every variable is read whole, in header order.

Each file is a few hundred bytes that claim far more than they hold; a reader that sized anything by
those claims before checking them against the bytes would exhaust memory or loop for ever.

usage: make_crashers.py   (writes next to this script)
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def name(s, wide=False):
    b = s.encode()
    return (struct.pack(">Q", len(b)) if wide else struct.pack(">I", len(b))) + b + b"\0" * ((4 - len(b) % 4) % 4)


def header(version, numrecs, dims, variables, wide_begin=False):
    wide = version == 5
    cnt = (lambda v: struct.pack(">Q", v)) if wide else (lambda v: struct.pack(">I", v))
    out = b"CDF" + bytes([version]) + cnt(numrecs)
    out += struct.pack(">I", 0x0A) + cnt(len(dims)) + b"".join(name(n, wide) + cnt(l) for n, l in dims)
    out += struct.pack(">I", 0) + cnt(0)
    out += struct.pack(">I", 0x0B) + cnt(len(variables))
    for vname, ids, code, vsize, begin in variables:
        out += name(vname, wide) + cnt(len(ids)) + b"".join(cnt(i) for i in ids)
        out += struct.pack(">I", 0) + cnt(0) + struct.pack(">I", code) + cnt(vsize)
        out += struct.pack(">Q", begin) if version != 1 else struct.pack(">I", begin)
    return out


CASES = []


def case(file_name, data, error, variable=""):
    """`variable`: the variable whose read earns the error; empty when opening the file does."""
    with open(os.path.join(HERE, file_name), "wb") as f:
        f.write(data)
    CASES.append({"name": file_name.rsplit(".", 1)[0], "file": file_name, "variable": variable, "error": error})


def main():
    case("dimension_count_past_the_bytes.nc",
         b"CDF\x01" + struct.pack(">III", 0, 0x0A, 0xFFFFFFFF) + name("x") + struct.pack(">I", 3),
         "invalid data: unexpected end of header at offset 28: need 4 bytes, have 0")
    case("cdf5_attribute_of_2e63_doubles.nc",
         b"CDF\x05" + struct.pack(">QIQIQ", 0, 0, 0, 0x0C, 1) + name("a", True) + struct.pack(">IQ", 6, 1 << 63)
         + struct.pack(">d", 1.0),
         "invalid data: unexpected end of header at offset 68: need 8 bytes, have 0")
    # Two record variables of vsize 0: every record would sit at the same offset, 2^31 times.
    h = header(1, 1 << 31, [("t", 0)], [("a", [0], 4, 0, 0), ("b", [0], 4, 0, 0)])
    h = header(1, 1 << 31, [("t", 0)], [("a", [0], 4, 0, len(h)), ("b", [0], 4, 0, len(h))])
    case("records_that_overlap.nc", h + b"\0\0\0\1",
         "invalid data: record variable 'a' needs 4 bytes per record but records are 0 bytes apart", "a")
    # A CDF-5 field of 2^40 x 2^20 doubles over a file of a few hundred bytes.
    h = header(5, 0, [("y", 1 << 40), ("x", 1 << 20)], [("big", [0, 1], 6, 8, 0)])
    h = header(5, 0, [("y", 1 << 40), ("x", 1 << 20)], [("big", [0, 1], 6, 8, len(h))])
    case("cdf5_field_past_the_file.nc", h,
         f"invalid data: variable 'big' data extends beyond file: offset={len(h)}, size={8 << 60}, file_len={len(h)}",
         "big")
    # Records claimed by a CDF-5 count of 2^62, one Int per record; only one record is stored.
    h = header(5, 1 << 62, [("t", 0)], [("r", [0], 4, 4, 0)])
    h = header(5, 1 << 62, [("t", 0)], [("r", [0], 4, 4, len(h))])
    case("cdf5_record_count_past_the_file.nc", h + b"\0\0\0\7",
         "invalid data: record 1 for variable 'r' extends beyond file", "r")
    # The unlimited dimension second: records would be strided along the wrong axis.
    h = header(1, 2, [("x", 2), ("t", 0)], [("v", [0, 1], 4, 4, 0)])
    h = header(1, 2, [("x", 2), ("t", 0)], [("v", [0, 1], 4, 4, len(h))])
    case("unlimited_dimension_second.nc", h + bytes(16),
         "invalid data: record variable 'v' has its unlimited dimension at position 1, not first", "v")
    with open(os.path.join(HERE, "crashers.json"), "w") as f:
        json.dump({"crashers": CASES}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
