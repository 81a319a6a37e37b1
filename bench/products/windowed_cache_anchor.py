"""Anchor of windowed_cache_bench: reads windowed APCP cache records the plain way (file bytes,
hashlib.sha256 of the payload checked against the envelope's digest, numpy.frombuffer of each
field's values) and prints the fastest of three passes over all files in seconds.

    python windowed_cache_anchor.py FILE...
"""
import hashlib
import sys
import time

import numpy

HEADER = 4 + 8 + 8 + 64 + 8  # schema, payload length, digest length, digest, payload length


GRID = 2 + 4 + 4 + 1 + 8 + 10 * 8  # template, ni, nj, scanning, points, ten coordinates


def identity_end(payload):
    """The offset after the record's identity: "CVWH", layout, model, run date, cycle hour,
    forecast hour, field, source digest and grid."""
    if bytes(payload[0:4]) != b"CVWH":
        raise SystemExit("not a windowed hour record")

    def after_text(offset):
        return offset + 8 + int.from_bytes(payload[offset:offset + 8], "little")

    offset = after_text(after_text(6))  # model, run date
    offset = after_text(after_text(offset + 1 + 2))  # cycle hour, forecast hour, field, source digest
    return offset + GRID


def read_record(path):
    with open(path, "rb") as f:
        data = f.read()
    payload = memoryview(data)[HEADER:]
    if hashlib.sha256(payload).hexdigest().encode() != data[20:84]:
        raise SystemExit(f"digest mismatch in {path}")
    start = identity_end(payload)
    count = int.from_bytes(payload[start:start + 8], "little")
    offset = start + 8
    fields = []
    for _ in range(count):
        window = int.from_bytes(payload[offset:offset + 2], "little")
        n = int.from_bytes(payload[offset + 2:offset + 10], "little")
        fields.append((window, numpy.frombuffer(payload, dtype="<f8", count=n, offset=offset + 10)))
        offset += 10 + 8 * n
    if offset != len(payload):
        raise SystemExit(f"bytes left over in {path}")
    return fields


def main():
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for path in sys.argv[1:]:
            read_record(path)
        best = min(best, time.perf_counter() - start)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
