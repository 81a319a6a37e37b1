#!/usr/bin/env python3
"""Writes the small hostile GRIB2 files of this folder and their manifest (crashers.json).

Each file is a few kilobytes that once asked the decoder for far more memory or work than its
own headers allow. The manifest gives, for each, the error that decoding every field of it (with
the buffer's total budget) must end with; grib_tests checks each under the sanitizers, and a
ctest runs `gribinfo stats` on each under a memory limit.

usage: make_crashers.py   (writes next to this script; needs only the Python standard library)
"""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def section(number, body):
    return struct.pack(">IB", 5 + len(body), number) + body


def message(sections, discipline=0):
    body = b"".join(sections) + b"7777"
    return b"GRIB" + b"\0\0" + bytes([discipline, 2]) + struct.pack(">Q", 16 + len(body)) + body


def section1():
    # centre 7, reference time 2024-01-01 00:00:00
    return section(1, struct.pack(">HHBBBHBBBBBBB", 7, 0, 2, 1, 1, 2024, 1, 1, 0, 0, 0, 0, 1))


def latlon_grid(ni, nj, declared=None):
    """Template 3.0 of ni x nj points; `declared` overrides the section's point count."""
    points = ni * nj if declared is None else declared
    body = struct.pack(">BIBBH", 0, points, 0, 0, 0)
    # shape of earth 6, then radius/axis fields zero, Ni, Nj, basic angle, subdivisions
    body += bytes([6]) + bytes(15) + struct.pack(">IIII", ni, nj, 0, 0xFFFFFFFF)
    body += struct.pack(">iiBiiiiB", 50000000, 250000000, 48, 10000000, 260000000, 1000, 1000, 0x40)
    return section(3, body)


def product(parameter=0):
    # template 4.0: temperature at 2 m above ground, analysis
    body = struct.pack(">HHBBBBBHBBIBBIBBI", 0, 0, 0, parameter, 2, 0, 0, 0, 0, 1, 0, 103, 0, 2, 255, 0, 0)
    return section(4, body)


def simple_drs(template, count, bits, extra=b"\0"):
    return section(5, struct.pack(">IHfhhB", count, template, 0.0, 0, 0, bits) + extra)


def complex_drs(count, ng, ref_bits, width_bits, length_bits, length_ref, last_length):
    extra = bytes([0, 1, 0]) + struct.pack(">II", 0, 0)  # float field, general splitting, no missing
    extra += struct.pack(">IBBIBIB", ng, 0, width_bits, length_ref, 1, last_length, length_bits)
    return simple_drs(2, count, ref_bits, extra)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, corrupt_end=False):
    """A grey PNG of zero samples. With `corrupt_end` the IEND checksum is wrong, which sends the
    image past the decoder's own fast path to libpng (whose header reading still succeeds)."""
    row = b"\0" + bytes((width * depth + 7) // 8)
    compressor = zlib.compressobj(9)
    stream = b"".join(compressor.compress(row) for _ in range(height)) + compressor.flush()
    out = b"\x89PNG\r\n\x1a\n"
    out += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0))
    out += png_chunk(b"IDAT", stream)
    end = png_chunk(b"IEND", b"")
    if corrupt_end:
        end = end[:-1] + bytes([end[-1] ^ 0xFF])
    return out + end


def crashers():
    cases = []

    # A 1-bit image of 121,000,000 samples (15 MB of rows deflated to 15 KB) on a grid of
    # 99,999,999 points: one value per sample would pass the point limit.
    data = png(11000, 11000, 1)
    cases.append(("png_1bit_past_limit", message([section1(), latlon_grid(9999, 10001), product(),
                                                  simple_drs(41, 99_999_999, 1), section(7, data)]),
                  "field 0: Unpack error: PNG decode error: image of 121000000 values exceeds the 99999999 "
                  "the field declares"))

    # A 4-bit image of 4096 x 4096 samples on a 100 x 100 grid, read by libpng.
    data = png(4096, 4096, 4, corrupt_end=True)
    cases.append(("png_4bit_libpng_past_grid", message([section1(), latlon_grid(100, 100), product(),
                                                        simple_drs(41, 10_000, 4), section(7, data)]),
                  "field 0: Unpack error: PNG decode error: image of 16777216 values exceeds the 10000 the "
                  "field declares"))

    # Complex packing with one descriptor bit per group: 32,768 groups of 4,000 values each over
    # 4 KB, for a field of 1,000,000 points. The group table must not cost more than the groups'
    # own descriptors before the lengths are found to pass the declared count.
    ng = 8 * 4096
    refs = bytes(ng // 8)
    data = refs + bytes(16)
    cases.append(("complex_group_table", message([section1(), latlon_grid(1000, 1000), product(),
                                                  complex_drs(1_000_000, ng, 1, 0, 0, 4000, 4000),
                                                  section(7, data)]),
                  "field 0: Unpack error: complex packing: group lengths exceed the 1000000 declared values"))

    # Section 3 declares 50 points for a 10 x 10 grid: values and coordinates cannot be paired.
    cases.append(("count_disagrees_with_grid", message([section1(), latlon_grid(10, 10, declared=50), product(),
                                                        simple_drs(0, 50, 8), section(7, bytes(50))]),
                  "field 0: Unpack error: section 3 declares 50 points but the grid's shape (nx=10, ny=10, "
                  "is_reduced=false) holds 100"))

    # A hundred constant fields of the HRRR grid (1,905,141 points each) in 6 KB: 190 million
    # values from one small message. The buffer's budget (100,000,000 values at this size) stops
    # the decode at the 53rd field.
    sections = [section1(), latlon_grid(1799, 1059)]
    for k in range(100):
        sections += [product(k % 256), simple_drs(0, 1_905_141, 0), section(7, b"")]
    cases.append(("hundred_constant_fields", message(sections),
                  "field 52: Unpack error: decoding stops: 1905141 more values would pass the budget of "
                  "100000000 values for the buffer (99067332 already decoded)"))
    return cases


def main():
    manifest = []
    for name, data, error in crashers():
        path = f"{name}.grib2"
        with open(os.path.join(HERE, path), "wb") as f:
            f.write(data)
        manifest.append({"name": name, "file": path, "error": error})
    with open(os.path.join(HERE, "crashers.json"), "w") as f:
        json.dump({"crashers": manifest}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
