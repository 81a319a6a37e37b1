"""Byte-level access to GRIB2 files for the tests that write their own variants of real messages."""
import struct


def messages(data):
    """The messages of a GRIB2 file, each as its bytes (edition 2: the length is in the indicator)."""
    out, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"GRIB"
        length = struct.unpack(">Q", data[at + 8:at + 16])[0]
        out.append(data[at:at + length])
        at += length
    return out
