#!/usr/bin/env python3
"""Compares `h5probe read` with h5py: every numeric dataset whole and by seeded random hyperslabs.

Values must be equal exactly (NaN where h5py has NaN). Prints one line per file; the exit status is
the number of files that differ.

usage: check_h5probe_read.py H5PROBE [--slices N] FILE_OR_DIR...
"""
import json
import os
import random
import subprocess
import sys
import tempfile

import h5py
import numpy as np

from check_h5probe_tree import run_over_hdf5_files

MAX_ELEMENTS = 20_000_000


def probe(tool, path, name, out, extra=()):
    r = subprocess.run([tool, "read", path, name, out, *extra], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        return None, r.stderr.strip()
    shape = json.loads(r.stdout)["shape"]
    return np.fromfile(out, dtype="<f8").reshape(shape), None


def equal(a, b):
    b = np.asarray(b, dtype="f8")
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def check(tool, path, slices, rng):
    problems, count = [], 0
    with h5py.File(path, "r") as f, tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "v.bin")
        names = []
        f.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset) else None)
        for name in names:
            ds = f[name]
            if ds.dtype.kind not in "iuf" or h5py.check_enum_dtype(ds.dtype) or ds.size > MAX_ELEMENTS:
                continue
            try:
                want = ds[()]
            except (OSError, ValueError) as e:  # h5py cannot read it either (e.g. szip)
                continue
            count += 1
            got, err = probe(tool, path, name, out)
            if err:
                problems.append(f"{name}: {err}")
                continue
            if not equal(got, want):
                problems.append(f"{name}: whole read differs")
                continue
            for _ in range(slices if ds.ndim else 0):
                start = [rng.randrange(0, max(d, 1)) for d in ds.shape]
                stride = [rng.randrange(1, 4) for _ in ds.shape]
                count_ = [rng.randrange(0, (d - s + st - 1) // st + 1) if d else 0 for d, s, st in zip(ds.shape, start, stride)]
                sel = tuple(slice(s, s + (c - 1) * st + 1 if c else s, st) for s, c, st in zip(start, count_, stride))
                args = [",".join(map(str, v)) for v in (start, count_, stride)]
                got, err = probe(tool, path, name, out, args)
                if err:
                    problems.append(f"{name}{args}: {err}")
                    break
                if not equal(got, ds[sel]):
                    problems.append(f"{name}{args}: hyperslab differs")
                    break
    return count, problems


def main():
    args = sys.argv[1:]
    tool = args.pop(0)
    slices = 4
    if args and args[0] == "--slices":
        slices = int(args[1])
        args = args[2:]
    rng = random.Random(20261214)

    def check_file(path):
        n, problems = check(tool, path, slices, rng)
        return f": {n} datasets", problems

    return run_over_hdf5_files(args, check_file)


if __name__ == "__main__":
    sys.exit(main())
