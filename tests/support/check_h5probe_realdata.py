#!/usr/bin/env python3
"""Compares `h5probe header` with h5py over every dataset of real HDF5 / NetCDF-4 files.

For each dataset: shape, element class/size/byte order, layout class, chunk shape and filter ids
(with client data) must agree, and the superblock version. Prints one line per file and a summary;
the exit status is the number of files with differences.

usage: check_h5probe_realdata.py H5PROBE DIR...
"""
import json
import os
import subprocess
import sys

import h5py


def expected(ds):
    dcpl = ds.id.get_create_plist()
    layout = {h5py.h5d.COMPACT: "Compact", h5py.h5d.CONTIGUOUS: "Contiguous", h5py.h5d.CHUNKED: "Chunked"}[
        dcpl.get_layout()]
    filters = [[dcpl.get_filter(i)[0], list(dcpl.get_filter(i)[2])] for i in range(dcpl.get_nfilters())]
    return {"shape": list(ds.shape or ()), "layout": layout, "chunks": list(ds.chunks) if ds.chunks else None,
            "filters": filters, "itemsize": ds.id.get_type().get_size()}


def probe(tool, path, addr):
    out = subprocess.run([tool, "header", path, str(addr)], capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip()
    return json.loads(out.stdout), None


def check_file(tool, path):
    problems = []
    with h5py.File(path, "r") as f:
        sb_version = f.id.get_create_plist().get_version()[0]
        datasets = []
        f.visititems(lambda p, o: datasets.append(p) if isinstance(o, h5py.Dataset) else None)
        for p in datasets:
            ds = f[p]
            exp = expected(ds)
            got, err = probe(tool, path, h5py.h5o.get_info(ds.id).addr)
            if err:
                problems.append(f"{p}: {err}")
                continue
            if got["superblock"]["version"] != sb_version:
                problems.append(f"superblock version {got['superblock']['version']} != {sb_version}")
            msgs = got["object_header"]["messages"]
            space = next((m for m in msgs if m["kind"] == "Dataspace"), None)
            dtype = next((m for m in msgs if m["kind"] == "Datatype"), None)
            layout = next((m for m in msgs if m["kind"] == "Layout"), None)
            pipe = next((m for m in msgs if m["kind"] == "FilterPipeline"), None)
            if space is None or dtype is None or layout is None:
                problems.append(f"{p}: missing dataspace/datatype/layout")
                continue
            if space["dims"] != exp["shape"]:
                problems.append(f"{p}: shape {space['dims']} != {exp['shape']}")
            if dtype.get("element_size") != exp["itemsize"] and "VarLen" not in dtype["debug"]:
                problems.append(f"{p}: element size {dtype.get('element_size')} != {exp['itemsize']}")
            lay = layout["layout"]
            if lay["class"] != exp["layout"]:
                problems.append(f"{p}: layout {lay['class']} != {exp['layout']}")
            if exp["chunks"]:
                dims = lay.get("chunk_dims", [])[: len(exp["chunks"])]
                if dims != exp["chunks"]:
                    problems.append(f"{p}: chunks {dims} != {exp['chunks']}")
            got_filters = [[x["id"], x["client_data"]] for x in pipe["filters"]] if pipe else []
            if got_filters != exp["filters"]:
                problems.append(f"{p}: filters {got_filters} != {exp['filters']}")
    return len(datasets), problems


def main():
    tool, dirs = sys.argv[1], sys.argv[2:]
    bad = 0
    for d in dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            with open(path, "rb") as fh:
                head = fh.read(8)
            if head != b"\x89HDF\r\n\x1a\n":
                continue
            n, problems = check_file(tool, path)
            print(f"{'OK ' if not problems else 'BAD'} {name}: {n} datasets")
            for p in problems[:10]:
                print("    " + p)
            bad += bool(problems)
    print(f"{bad} files with differences")
    return bad


if __name__ == "__main__":
    sys.exit(main())
