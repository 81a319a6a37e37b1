"""Chunk indexes the HDF5 library writes only for large datasets, through h5probe, against h5py.

Extensible arrays page their data blocks once a data block holds more elements than a page (1024
with the library's fixed parameters); that first happens for the data blocks of super block 13, that
is from chunk 131,060 of a dataset with one unlimited dimension. The files are written here, at test
time, into the build tree (a few MB each) and kept there for later runs; none is committed.

Each fixture leaves whole pages unwritten, so the listing must tell written pages from absent ones.
Chunk listings equal h5py's get_chunk_info as sets, whole and for seeded random rectangles, and the
values read equal h5py's.
"""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import h5py
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build" / "release"))
H5PROBE = Path(os.environ.get("CORVANE_H5PROBE", BUILD / "tools" / "h5probe" / "h5probe"))
CACHE = BUILD / "generated-fixtures" / "hierkit"
GENERATION = 1  # bump when the writers below change

pytestmark = pytest.mark.skipif(not H5PROBE.exists(), reason=f"missing tool: h5probe (not built at {H5PROBE})")

FIRST_PAGED = 131_060  # first chunk of super block 13, whose data blocks hold 2 pages each
ROWS = 140_000


def written_rows():
    """Rows written: part of page 0 of data block 0 of super block 13, nothing of its page 1,
    both pages of data block 1, nothing of data blocks 2 to 3, and the last row."""
    rows = np.zeros(ROWS, dtype=bool)
    rows[:FIRST_PAGED + 40] = True
    rows[FIRST_PAGED + 2048 + 100:FIRST_PAGED + 2 * 2048 + 1500] = True
    rows[ROWS - 1] = True
    return rows


def write_runs(d, rows, values):
    edges = np.flatnonzero(np.diff(np.concatenate(([0], rows.astype(np.int8), [0]))))
    for a, b in zip(edges[::2], edges[1::2]):
        d[a:b] = values[a:b]


def make_unfiltered(path):
    with h5py.File(path, "w", libver="latest") as f:
        d = f.create_dataset("x", shape=(ROWS,), maxshape=(None,), chunks=(1,), dtype="<i2", fillvalue=-7)
        write_runs(d, written_rows(), (np.arange(ROWS) % 30011).astype("<i2"))


def make_filtered(path):
    # Filtered elements carry a stored size and a filter mask; two columns per chunk.
    with h5py.File(path, "w", libver="latest") as f:
        d = f.create_dataset("x", shape=(ROWS, 2), maxshape=(None, 2), chunks=(1, 2), dtype="<f4",
                             compression="gzip", shuffle=True)
        values = np.stack([np.arange(ROWS), -np.arange(ROWS)], axis=1).astype("<f4") / 4
        write_runs(d, written_rows(), values)


FIXTURES = {"ea_paged_unfiltered.h5": make_unfiltered, "ea_paged_filtered.h5": make_filtered}


@pytest.fixture(scope="module", params=sorted(FIXTURES))
def fixture_path(request):
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"g{GENERATION}_{request.param}"
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        FIXTURES[request.param](tmp)
        tmp.rename(path)
    return path


def probe_chunks(path, bounds=None):
    args = [str(H5PROBE), "chunks", str(path), "x"]
    if bounds:
        args += [",".join(map(str, bounds[0])), ",".join(map(str, bounds[1]))]
    r = subprocess.run(args, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def oracle_chunks(ds):
    nominal = ds.dtype.itemsize * int(np.prod(ds.chunks))
    filtered = ds.compression is not None
    out = {}

    def visit(info):
        out[tuple(info.chunk_offset)] = (info.byte_offset, info.size if filtered else nominal, info.filter_mask)

    ds.id.chunk_iter(visit)  # linear, where get_chunk_info(i) walks the index for every i
    return out


def as_map(rows, ds):
    nominal = ds.dtype.itemsize * int(np.prod(ds.chunks))
    return {tuple(o): (a, s if s else nominal, m) for o, a, s, m in rows}


def test_the_fixture_has_unwritten_pages(fixture_path):
    with h5py.File(fixture_path, "r") as f:
        ds = f["x"]
        layout = ds.id.get_create_plist().get_layout()
        assert layout == h5py.h5d.CHUNKED
        assert ds.id.get_num_chunks() == int(written_rows().sum())


def test_whole_listing_equals_h5py(fixture_path):
    with h5py.File(fixture_path, "r") as f:
        ds = f["x"]
        rows = probe_chunks(fixture_path)
        assert len(rows) == len({tuple(r[0]) for r in rows}), "a chunk listed twice"
        assert as_map(rows, ds) == oracle_chunks(ds)


# Thirteen rectangles of a paged fixture's chunks, each listed by a probe process and checked against
# h5py's whole listing: 42 s on a busy 8-core machine.
@pytest.mark.timeout(180)
def test_bounded_listings_equal_h5py(fixture_path):
    rng = np.random.default_rng(27)
    with h5py.File(fixture_path, "r") as f:
        ds = f["x"]
        everything = oracle_chunks(ds)
        grid = [-(-n // c) for n, c in zip(ds.shape, ds.chunks)]
        # Rectangles around the paged region (page edges included) and anywhere in the grid.
        firsts = [FIRST_PAGED - 3, FIRST_PAGED + 1020, FIRST_PAGED + 2040, FIRST_PAGED + 4090, ROWS - 5]
        firsts += list(rng.integers(0, grid[0], size=8))
        for a in firsts:
            a = int(max(0, min(a, grid[0] - 1)))
            b = int(min(grid[0] - 1, a + rng.integers(0, 2000)))
            lo, hi = [a] + [0] * (len(grid) - 1), [b] + [g - 1 for g in grid[1:]]
            expected = {o: v for o, v in everything.items()
                        if all(l <= x // c <= h for x, c, l, h in zip(o, ds.chunks, lo, hi))}
            assert as_map(probe_chunks(fixture_path, (lo, hi)), ds) == expected, (lo, hi)


def test_values_equal_h5py(fixture_path):
    with h5py.File(fixture_path, "r") as f, tempfile.TemporaryDirectory() as tmp:
        ds = f["x"]
        out = os.path.join(tmp, "v.bin")
        whole = subprocess.run([str(H5PROBE), "read", str(fixture_path), "x", out], capture_output=True,
                               text=True, timeout=600)
        assert whole.returncode == 0, whole.stderr
        np.testing.assert_array_equal(np.fromfile(out, dtype="<f8").reshape(ds.shape), ds[...])
        start = FIRST_PAGED + 2000
        counts = [3000] + list(ds.shape[1:])
        r = subprocess.run([str(H5PROBE), "read", str(fixture_path), "x", out,
                            ",".join([str(start)] + ["0"] * (ds.ndim - 1)), ",".join(map(str, counts)),
                            ",".join(["1"] * ds.ndim)], capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        np.testing.assert_array_equal(np.fromfile(out, dtype="<f8").reshape(counts), ds[start:start + 3000])
