#!/usr/bin/env python3
"""Writes the small HDF5 fixtures of tests/data/hierkit and their manifest.

h5py (libhdf5) writes every file and is the oracle: manifest.json records, for every dataset, what
h5py reports (object header address, shape, maximum shape, element type, layout, chunk shape,
filters with client data, fill value) and, for every file, the superblock facts. The C++ tests
read each dataset's object header at that address and compare field by field.

usage: .venv/bin/python tests/support/make_hdf5_fixtures.py   (writes tests/data/hierkit/)
"""
import json
import os
import sys

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "data", "hierkit")
LIBVER = {"earliest": ("earliest", "latest"), "v108": ("v108", "v108"), "latest": ("latest", "latest")}
# Chunk index kinds as the library picks them (layout message v4), by the dataset's shape.
INDEX_NAMES = {1: "SingleChunk", 2: "Implicit", 3: "FixedArray", 4: "ExtensibleArray", 5: "BTreeV2"}


def dtype_debug(dt):
    """The reader's debug rendering of a numpy dtype h5py writes."""
    order = "BigEndian" if dt.byteorder == ">" else "LittleEndian"
    if dt.kind in "iu":
        return f"FixedPoint {{ size: {dt.itemsize}, signed: {'true' if dt.kind == 'i' else 'false'}, byte_order: {order} }}"
    if dt.kind == "f":
        return f"FloatingPoint {{ size: {dt.itemsize}, byte_order: {order} }}"
    return None


def describe(f, path):
    ds = f[path]
    dcpl = ds.id.get_create_plist()
    layout = {h5py.h5d.COMPACT: "Compact", h5py.h5d.CONTIGUOUS: "Contiguous", h5py.h5d.CHUNKED: "Chunked"}[
        dcpl.get_layout()]
    filters = []
    for i in range(dcpl.get_nfilters()):
        code, flags, values, name = dcpl.get_filter(i)
        filters.append({"id": code, "client_data": list(values)})
    fill = None
    if dcpl.fill_value_defined() == h5py.h5d.FILL_VALUE_USER_DEFINED:
        fill = ds.fillvalue.tobytes().hex() if hasattr(ds.fillvalue, "tobytes") else None
    entry = {
        "path": path,
        "address": h5py.h5o.get_info(ds.id).addr,
        "shape": list(ds.shape) if ds.shape is not None else None,
        "maxshape": [(-1 if m is None else m) for m in ds.maxshape] if ds.maxshape is not None else None,
        "layout": layout,
        "chunks": list(ds.chunks) if ds.chunks else None,
        "filters": filters,
        "fill": fill,
        "element_size": ds.dtype.itemsize,
    }
    dbg = None if h5py.check_enum_dtype(ds.dtype) else dtype_debug(ds.dtype)
    if dbg:
        entry["datatype"] = dbg
    return entry


def new_file(name, libver="earliest", **kw):
    path = os.path.join(OUT, name)
    return h5py.File(path, "w", libver=LIBVER[libver], **kw)


def numeric_datasets(f):
    rng = np.random.default_rng(7)
    for code in ["<i1", "<u1", "<i2", ">i2", "<u2", "<i4", ">i4", "<u4", "<i8", ">u8", "<f4", ">f4", "<f8", ">f8"]:
        dt = np.dtype(code)
        name = code.replace("<", "le_").replace(">", "be_")
        data = (rng.integers(-50, 50, size=(3, 5)) if dt.kind != "u" else rng.integers(0, 99, size=(3, 5))).astype(dt)
        f.create_dataset(name, data=data)


def write_superblock_files():
    for libver in LIBVER:
        with new_file(f"sb_{libver}.h5", libver) as f:
            numeric_datasets(f)
            g = f.create_group("grp")
            g.create_dataset("inner", data=np.arange(6, dtype="<i4"))
            f.attrs["title"] = "superblock " + libver
    for ub in (512, 1024, 4096):
        with new_file(f"userblock_{ub}.h5", "earliest", userblock_size=ub) as f:
            f.create_dataset("values", data=np.arange(12, dtype="<f8").reshape(3, 4))
        with open(os.path.join(OUT, f"userblock_{ub}.h5"), "r+b") as raw:
            raw.write(b"user block text " * (ub // 64))


def write_types(libver):
    with new_file(f"types_{libver}.h5", libver) as f:
        f.create_dataset("fixed_string", data=np.array([b"ab", b"cde"], dtype="S4"))
        f.create_dataset("vlen_string", data=["alpha", "b"], dtype=h5py.string_dtype())
        comp = np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "S3")])
        f.create_dataset("compound", data=np.zeros(2, dtype=comp))
        enum = h5py.enum_dtype({"red": 0, "green": 1, "blue": 42}, basetype="i2")
        f.create_dataset("enum", data=np.array([0, 1, 42], dtype="i2"), dtype=enum)
        # h5py turns a sub-array dtype into extra dimensions; the array type needs the low-level API.
        atype = h5py.h5t.array_create(h5py.h5t.IEEE_F64LE, (3, 4))
        h5py.h5d.create(f.id, b"array", atype, h5py.h5s.create_simple((2,)))
        f.create_dataset("opaque", data=np.void(b"\x01\x02\x03"))
        f.create_dataset("ref", data=[f["fixed_string"].ref], dtype=h5py.ref_dtype)
        vl = f.create_dataset("vlen_int", shape=(2,), dtype=h5py.vlen_dtype("i4"))
        vl[0] = np.arange(3, dtype="i4")
        vl[1] = np.arange(1, dtype="i4")
        # A committed datatype used by a dataset and by an attribute.
        f["named_f4"] = np.dtype(">f4")
        ds = f.create_dataset("uses_named", data=np.arange(4, dtype=">f4"), dtype=f["named_f4"])
        ds.attrs.create("named_attr", data=np.array([1.5, 2.5], dtype=">f4"), dtype=f["named_f4"])
        ds.attrs["plain"] = np.int16(-7)


def write_layouts(libver):
    with new_file(f"layouts_{libver}.h5", libver) as f:
        f.create_dataset("contiguous", data=np.arange(20, dtype="<i2"))
        f.create_dataset("contiguous_unwritten", shape=(8,), dtype="<i4")
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple((6,))
        dsid = h5py.h5d.create(f.id, b"compact", h5py.h5t.NATIVE_INT32, space, dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, np.arange(6, dtype="<i4"))
        f.create_dataset("chunked", data=np.arange(100, dtype="<f4").reshape(10, 10), chunks=(4, 3))
        f.create_dataset("single_chunk", data=np.arange(12, dtype="<i4").reshape(3, 4), chunks=(3, 4))
        f.create_dataset("single_chunk_gzip", data=np.zeros((3, 4), dtype="<i4"), chunks=(3, 4), compression="gzip")
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((2, 2))
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        space = h5py.h5s.create_simple((4, 4))
        dsid = h5py.h5d.create(f.id, b"implicit", h5py.h5t.NATIVE_INT16, space, dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, np.arange(16, dtype="<i2").reshape(4, 4))
        f.create_dataset("extensible", data=np.arange(40, dtype="<i4"), chunks=(4,), maxshape=(None,))
        f.create_dataset("btree_v2", data=np.arange(36, dtype="<i4").reshape(6, 6), chunks=(2, 3),
                         maxshape=(None, None))
        f.create_dataset("fill_999", shape=(5,), dtype="<i4", fillvalue=-999, chunks=(2,))
        f.create_dataset("filters", data=np.arange(64, dtype="<i4").reshape(8, 8), chunks=(4, 4),
                         compression="gzip", compression_opts=6, shuffle=True, fletcher32=True)
        f.create_dataset("scaleoffset", data=np.arange(16, dtype="<i4"), chunks=(8,), scaleoffset=0)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((8,))
        dcpl.set_filter(5, 0)
        t = h5py.h5t.NATIVE_INT32.copy()
        t.set_precision(12)
        t.set_offset(4)
        space = h5py.h5s.create_simple((16,))
        dsid = h5py.h5d.create(f.id, b"nbit", t, space, dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, np.arange(16, dtype="<i4") * 3)


def write_continuation(libver):
    with new_file(f"continuation_{libver}.h5", libver) as f:
        ds = f.create_dataset("target", data=np.arange(5, dtype="<i4"))
        ds.attrs["a0"] = 0
        for i in range(30):
            f.create_dataset(f"other{i:02d}", data=np.arange(3, dtype="<i2"))
        for i in range(1, 8):
            ds.attrs[f"a{i}"] = np.arange(i, dtype="<i4")


def write_groups(out=None, large=False):
    out = out or OUT
    """Symbol-table groups (earliest) and compact/dense links (latest), soft/external links, attributes."""
    with h5py.File(os.path.join(out, "groups_earliest.h5"), "w", libver=("earliest", "latest")) as f:
        small = f.create_group("small")
        for i in range(5):
            small.create_dataset(f"m{i}", data=np.int32(i))
        # 300 names (hard links to one object keep the file small) need a two-level v1 B-tree
        # over several symbol-table nodes.
        big = f.create_group("big")
        shared = f.create_dataset("shared", data=np.int8(1))
        for i in range(300):
            big[f"member_{i:03d}"] = shared
        f["small"].attrs["count"] = np.int32(5)
    with h5py.File(os.path.join(out, "links_latest.h5"), "w", libver="latest") as f:
        target = f.create_dataset("target", data=np.arange(3, dtype="<i4"))
        sizes = (4, 20, 500, 2000) if not large else (4, 20, 500, 2000, 30000)
        for n in sizes:
            g = f.create_group(f"links_{n}")
            pad = "x" * (40 if n < 30000 else 60)
            for i in range(n):
                name = f"{pad}_{i:05d}" if n >= 2000 else f"l{i:04d}"
                if i % 97 == 1:
                    g[name] = h5py.SoftLink("/target")
                else:
                    g[name] = target
        f["alias"] = f["target"]
        f["soft_abs"] = h5py.SoftLink("/target")
        f["soft_root"] = h5py.SoftLink("/")
        f["soft_self"] = h5py.SoftLink("/soft_self")
        f["soft_a"] = h5py.SoftLink("/soft_b")
        f["soft_b"] = h5py.SoftLink("/soft_a")
        f["soft_missing"] = h5py.SoftLink("/nowhere")
        f["external"] = h5py.ExternalLink("other.h5", "/x")
        inner = f.create_group("grp")
        inner["rel"] = h5py.SoftLink("sub/leaf")
        inner.create_group("sub").create_dataset("leaf", data=np.float64(2.5))
    with h5py.File(os.path.join(out, "attrs_latest.h5"), "w", libver="latest") as f:
        d = f.create_dataset("compact", data=np.arange(4, dtype="<i2"))
        d.attrs["vlen_str"] = "hello world"
        d.attrs.create("nullterm", np.bytes_(b"ab"), dtype=h5py.string_dtype("ascii", 8))
        t = h5py.h5t.C_S1.copy()
        t.set_size(8)
        t.set_strpad(h5py.h5t.STR_NULLPAD)
        d.attrs.create("nullpad", np.bytes_(b"ab"), dtype=h5py.Datatype(t))
        t2 = h5py.h5t.C_S1.copy()
        t2.set_size(8)
        t2.set_strpad(h5py.h5t.STR_SPACEPAD)
        d.attrs.create("spacepad", np.bytes_(b"ab      "), dtype=h5py.Datatype(t2))
        d.attrs["ints"] = np.array([1, -2, 3], dtype="<i4")
        d.attrs["be_u16"] = np.array([1, 65535], dtype=">u2")
        d.attrs["f8"] = 3.25
        d.attrs["strings"] = np.array([b"one", b"three"], dtype="S5")
        dense = f.create_dataset("dense", data=np.arange(2, dtype="<f4"))
        for i in range(20):
            dense.attrs[f"attr_{i:02d}"] = np.float64(i) / 4
        dense.attrs["long_text"] = "z" * 6000
    with h5py.File(os.path.join(out, "attrs_earliest.h5"), "w", libver="earliest") as f:
        d = f.create_dataset("compact", data=np.arange(4, dtype="<i2"))
        d.attrs["vlen_str"] = "hello world"
        d.attrs["ints"] = np.array([1, -2, 3], dtype="<i4")
        d.attrs["strings"] = np.array([b"one", b"three"], dtype="S5")
        d.attrs["f8"] = 3.25


def write_netcdf(out=None):
    out = out or OUT
    import netCDF4
    with netCDF4.Dataset(os.path.join(out, "nc4_attrs.nc"), "w", format="NETCDF4") as nc:
        nc.createDimension("x", 6)
        nc.createDimension("t", None)
        v = nc.createVariable("var", "f4", ("t", "x"), zlib=True, fill_value=np.float32(-1.5))
        for i in range(18):
            v.setncattr(f"a{i:02d}", np.int32(i))
        v.setncattr("long_comment", "c" * 6000)
        v[0:2, :] = np.arange(12, dtype="f4").reshape(2, 6)
        nc.title = "netCDF-4 fixture"


def write_chunks():
    """Every chunk index and filter combination, with values given by formulas the C++ tests repeat:
    v(i) = (i * 7) % 1000 - 300 over the flattened index i of the dataset (written parts only)."""
    def values(shape, dtype):
        n = int(np.prod(shape))
        return ((np.arange(n, dtype="i8") * 7) % 1000 - 300).astype(dtype).reshape(shape)

    with h5py.File(os.path.join(OUT, "chunks_latest.h5"), "w", libver="latest") as f:
        # Fixed array, paged (2,000 chunks, 1,024 per page); only two ranges are written.
        d = f.create_dataset("fa_paged", shape=(2000,), chunks=(1,), dtype="<i2", fillvalue=-7)
        full = values((2000,), "<i2")
        d[0:100] = full[0:100]
        d[1500:1600] = full[1500:1600]
        f.create_dataset("fa_filtered", data=values((64, 64), "<i4"), chunks=(8, 8), compression="gzip")
        # Extensible arrays: more than 36 chunks reach the secondary blocks; the unlimited
        # dimension second exercises the index's dimension order.
        f.create_dataset("ea", data=values((1200,), "<i2"), chunks=(4,), maxshape=(None,), compression="gzip")
        f.create_dataset("ea_second", data=values((5, 40), ">i4"), chunks=(2, 3), maxshape=(5, None))
        # Version-2 B-trees: unfiltered 1x1 chunks (several levels) and filtered ones.
        f.create_dataset("bt2", data=values((40, 40), "<i4"), chunks=(1, 1), maxshape=(None, None))
        f.create_dataset("bt2_filtered", data=values((30, 30), "<f8"), chunks=(2, 2), maxshape=(None, None),
                         compression="gzip", shuffle=True)
        g = f.create_dataset("bt2_partial", shape=(20, 20), dtype="<f4", chunks=(4, 4), maxshape=(None, None),
                             fillvalue=np.float32(-1.5))
        g[0:4, 0:8] = values((4, 8), "<f4")
        for size in ("<i1", "<i2", "<i4", "<f8"):
            f.create_dataset(f"shuffle_{size[1:]}", data=values((10, 10), size), chunks=(3, 4), shuffle=True,
                             compression="gzip", compression_opts=1)
        f.create_dataset("fletcher_odd", data=values((5, 5), "u1"), chunks=(5, 5), fletcher32=True)
        f.create_dataset("fletcher_even", data=values((6, 6), "<i2"), chunks=(3, 3), fletcher32=True)
        f.create_dataset("scaleoffset_f4", data=values((50,), "<f4") / 8, chunks=(10,), scaleoffset=2)
        f.create_dataset("scaleoffset_f8", data=values((50,), "<f8") / 16, chunks=(10,), scaleoffset=3)
        f.create_dataset("scaleoffset_i2", data=values((50,), ">i2"), chunks=(10,), scaleoffset=0)
    with h5py.File(os.path.join(OUT, "chunks_earliest.h5"), "w", libver="earliest") as f:
        # A v1 B-tree of several levels (400 chunks), deflated, partly written.
        d = f.create_dataset("btree_v1", shape=(100, 100), dtype="<i4", chunks=(5, 5), compression="gzip",
                             fillvalue=-999)
        full = values((100, 100), "<i4")
        d[0:60, :] = full[0:60, :]
        f.create_dataset("btree_v1_be", data=values((30, 7), ">f4"), chunks=(4, 3))


def manifest_entry(name):
    path = os.path.join(OUT, name)
    with h5py.File(path, "r") as f:
        fcpl = f.id.get_create_plist()
        sizes = fcpl.get_sizes()
        entry = {"file": name, "superblock_version": fcpl.get_version()[0], "size_of_offsets": sizes[0],
                 "size_of_lengths": sizes[1], "userblock": fcpl.get_userblock(), "datasets": []}
        paths = []
        f.visititems(lambda p, o: paths.append(p) if isinstance(o, h5py.Dataset) else None)
        for p in sorted(paths):
            d = describe(f, p)
            d["attributes"] = sorted(f[p].attrs.keys())
            entry["datasets"].append(d)
    return entry


def main():
    global OUT
    if len(sys.argv) > 2 and sys.argv[1] == "--large":
        os.makedirs(sys.argv[2], exist_ok=True)
        write_groups(sys.argv[2], large=True)
        return 0
    # Files are written to a scratch folder and only those missing here are copied in, so
    # regenerating never churns committed fixtures (the library stamps times into headers).
    import shutil
    import tempfile
    final = OUT
    scratch = tempfile.mkdtemp()
    OUT = scratch
    os.makedirs(final, exist_ok=True)
    write_superblock_files()
    for libver in ("earliest", "latest"):
        write_types(libver)
        write_layouts(libver)
        write_continuation(libver)
    write_groups()
    write_netcdf()
    write_chunks()
    if len(sys.argv) > 2 and sys.argv[1] == "--large":
        # Structures too big to commit (a 30,000-link group: fractal heap with child indirect
        # blocks, name index of depth 2), written elsewhere for check_h5probe_tree.py.
        write_groups(sys.argv[2], large=True)
        return 0
    for n in os.listdir(scratch):
        if "--force" in sys.argv or not os.path.exists(os.path.join(final, n)):
            shutil.copy(os.path.join(scratch, n), os.path.join(final, n))
    shutil.rmtree(scratch)
    OUT = final
    names = sorted(n for n in os.listdir(OUT) if n.endswith((".h5", ".nc")) and not n.startswith("real_"))
    manifest = [manifest_entry(n) for n in names]
    with open(os.path.join(OUT, "manifest.json"), "w") as out:
        json.dump(manifest, out, indent=1)
        out.write("\n")


if __name__ == "__main__":
    sys.exit(main())
