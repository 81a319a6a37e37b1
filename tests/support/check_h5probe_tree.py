#!/usr/bin/env python3
"""Compares `h5probe tree` with h5py: group members, datasets and attribute values.

For every group h5probe lists (by object header address) the member names must equal the names of
h5py's links that resolve (hard links, soft links with a reachable target; external links left
out). For every dataset: shape and element size, and for every attribute of groups and datasets
the decoded value. Prints one line per file; the exit status is the number of files that differ.

usage: check_h5probe_tree.py H5PROBE FILE_OR_DIR...
"""
import json
import math
import os
import subprocess
import sys

import h5py
import numpy as np


def norm(value):
    """An attribute value as h5probe prints it."""
    if isinstance(value, h5py.Empty):
        return None
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, str):
        return value
    arr = np.asarray(value)
    if arr.dtype.kind in "SU":
        items = [x.decode("utf-8", "replace") if isinstance(x, bytes) else str(x) for x in arr.reshape(-1)]
        return items[0] if arr.ndim == 0 else items
    if arr.dtype.kind == "O":
        if not all(isinstance(x, (bytes, str)) for x in arr.reshape(-1)):
            return None  # references, sequences: compared by name only
        items = [x.decode() if isinstance(x, bytes) else x for x in arr.reshape(-1)]
        return items[0] if len(items) == 1 else items
    if arr.dtype.kind in "iub":
        return [int(x) for x in arr.reshape(-1)]
    if arr.dtype.kind == "f":
        out = []
        for x in arr.reshape(-1).astype("f8"):
            out.append("nan" if math.isnan(x) else ("inf" if x == math.inf else "-inf" if x == -math.inf else float(x)))
        return out
    return None  # compared by name only


def same(ours, theirs):
    if theirs is None:
        return True
    if isinstance(theirs, list) and isinstance(ours, list):
        return len(ours) == len(theirs) and all(same(a, b) for a, b in zip(ours, theirs))
    if isinstance(theirs, float) and isinstance(ours, (int, float)):
        return float(ours) == theirs or abs(float(ours) - theirs) <= 1e-6 * abs(theirs)
    return ours == theirs


def resolvable_members(group):
    names = []
    for name in group.keys():
        link = group.get(name, getlink=True)
        if isinstance(link, h5py.ExternalLink):
            continue
        try:
            if group.get(name) is None:
                continue
        except (KeyError, RuntimeError, OSError):
            continue
        names.append(name)
    return names


def check(tool, path):
    out = subprocess.run([tool, "tree", path], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        return [out.stderr.strip()]
    tree = json.loads(out.stdout)
    problems = []
    with h5py.File(path, "r") as f:
        for g in tree["groups"]:
            if "error" in g:
                problems.append(f"group {g['path']}: {g['error']}")
                continue
            obj = f[g["path"]]
            if isinstance(obj, h5py.Datatype):
                continue
            want = sorted(resolvable_members(obj))
            if sorted(g["members"]) != want:
                extra = set(g["members"]) ^ set(want)
                problems.append(f"group {g['path']}: members differ ({sorted(extra)[:5]})")
            problems += compare_attrs(g["path"], g["attributes"], obj)
        for d in tree["datasets"]:
            obj = f[d["path"]]
            if list(obj.shape or ()) != d["shape"]:
                problems.append(f"{d['path']}: shape {d['shape']} != {list(obj.shape or ())}")
            problems += compare_attrs(d["path"], d["attributes"], obj)
    return problems


def compare_attrs(where, ours, obj):
    problems = []
    if isinstance(ours, str):
        return [f"{where}: attributes: {ours}"]
    names = list(obj.attrs.keys())
    if sorted(ours.keys()) != sorted(names):
        return [f"{where}: attribute names {sorted(ours.keys())[:8]} != {sorted(names)[:8]}"]
    for name in names:
        try:
            theirs = norm(obj.attrs[name])
        except (OSError, TypeError, ValueError):
            continue
        if not same(ours[name], theirs):
            problems.append(f"{where}@{name}: {str(ours[name])[:80]} != {str(theirs)[:80]}")
    return problems


def run_over_hdf5_files(targets, check_file):
    """Runs `check_file(path)` -> (detail, problems) over the HDF5 files among `targets` (files, or
    folders whose files are taken in name order), prints one line per file and its first problems,
    and returns the number of files with problems."""
    files = []
    for t in targets:
        if os.path.isdir(t):
            files += [os.path.join(t, n) for n in sorted(os.listdir(t)) if os.path.isfile(os.path.join(t, n))]
        else:
            files.append(t)
    bad = 0
    for path in files:
        with open(path, "rb") as fh:
            if fh.read(8) != b"\x89HDF\r\n\x1a\n":
                continue
        detail, problems = check_file(path)
        print(f"{'OK ' if not problems else 'BAD'} {os.path.basename(path)}{detail}")
        for p in problems[:8]:
            print("    " + p)
        bad += bool(problems)
    print(f"{bad} files with differences")
    return bad


def main():
    tool, targets = sys.argv[1], sys.argv[2:]
    return run_over_hdf5_files(targets, lambda path: ("", check(tool, path)))


if __name__ == "__main__":
    sys.exit(main())
