#!/usr/bin/env python3
"""Regenerates the GRIB2 real-data fixtures of this folder.

Cuts the needed messages (or single fields, or grid-only heads) out of real files, and writes the
reference values and coordinates the decoding tests compare against:
  - values decoded by wgrib2 (`wgrib2 -d N -order raw -no_header -bin`), given as float32 files;
  - values and coordinates printed by ecCodes' `grib_get_data` (coordinates from a copy of the
    message with shapeOfTheEarth=6, the sphere of radius 6,371,229 m used by the decoder).
ecCodes only serves as an oracle here; nothing of it is linked into the library or the tests.

usage: make_fixtures.py SHARED_TESTDATA_DIR   (run from anywhere; writes next to this script)
"""
import gzip
import json
import lzma
import math
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_FULL_GZ = 64 * 1024   # references stored whole when they compress to this size
SAMPLES = 8000            # otherwise about this many points, at a fixed stride
COORD_SAMPLES = 2000


def read_source(path):
    if path.endswith(".xz"):
        return lzma.open(path).read()
    if path.endswith(".gz"):
        return gzip.open(path).read()
    return open(path, "rb").read()


def messages(data):
    out, p = [], 0
    while True:
        i = data.find(b"GRIB", p)
        if i < 0 or i + 16 > len(data):
            return out
        n = int.from_bytes(data[i + 8:i + 16], "big")
        out.append(data[i:i + n])
        p = i + n


def sections(msg):
    p, out = 16, []
    while p + 4 <= len(msg) and msg[p:p + 4] != b"7777":
        n = int.from_bytes(msg[p:p + 4], "big")
        out.append((msg[p + 4], msg[p:p + n]))
        p += n
    return out


def assemble(head, secs):
    body = b"".join(secs) + b"7777"
    total = 16 + len(body)
    return head[:8] + total.to_bytes(8, "big") + body


def first_fields(msg, count):
    """The message cut after the section 7 of its field number `count` - 1."""
    keep, seen = [], 0
    for num, sec in sections(msg):
        keep.append(sec)
        if num == 7:
            seen += 1
            if seen == count:
                break
    return assemble(msg[:16], keep)


def grid_head(msg):
    """Sections 1 to the first section 4 only: the grid and product without data."""
    keep = []
    for num, sec in sections(msg):
        keep.append(sec)
        if num == 4:
            break
    return assemble(msg[:16], keep)


def ecc_blocks(path, shape6=False):
    """grib_get_data output, one (lats, lons, values) triple per field."""
    src = path
    tmp = None
    if shape6:
        fd, tmp = tempfile.mkstemp(suffix=".grib2")
        os.close(fd)
        subprocess.run(["grib_set", "-s", "shapeOfTheEarth=6", path, tmp], check=True)
        src = tmp
    out = subprocess.run(["grib_get_data", "-m", "nan", "-L", "%.9f %.9f", "-F", "%.10g", src], check=True,
                         capture_output=True, text=True).stdout
    if tmp:
        os.unlink(tmp)
    blocks, cur = [], None
    for line in out.splitlines():
        if line.startswith("Latitude") or line.strip() == "Value":  # "Value" alone: no coordinates
            cur = ([], [], [])
            blocks.append(cur)
            continue
        a = line.split()
        if len(a) == 3:
            cur[0].append(float(a[0]))
            cur[1].append(float(a[1]))
            cur[2].append(float(a[2]))
        elif len(a) == 1:
            cur[2].append(float(a[0]))
    return blocks


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def write_gz(name, raw):
    with gzip.GzipFile(os.path.join(HERE, name), "wb", mtime=0) as f:
        f.write(raw)


def moments(values):
    finite = [v for v in values if not math.isnan(v)]
    return {
        "count": len(values),
        "missing": len(values) - len(finite),
        "min": min(finite) if finite else 0.0,
        "max": max(finite) if finite else 0.0,
        "sum": math.fsum(finite),
        "sumsq": math.fsum(v * v for v in finite),
    }


def store_values(case, values):
    # Round through float32, as the references are float32.
    values = list(struct.unpack("<%df" % len(values), f32(values)))
    case.update(moments(values))
    full = gzip.compress(f32(values), mtime=0)
    stride = 1 if len(full) <= MAX_FULL_GZ else max(1, math.ceil(len(values) / SAMPLES))
    name = case["name"] + ".values.f32.gz"
    write_gz(name, f32(values[::stride]))
    case["values"] = name
    case["values_stride"] = stride


def store_latlon(case, lats, lons):
    stride = max(1, math.ceil(len(lats) / COORD_SAMPLES))
    inter = []
    for la, lo in zip(lats[::stride], lons[::stride]):
        inter += [la, lo]
    name = case["name"] + ".latlon.f32.gz"
    write_gz(name, f32(inter))
    case["latlon"] = name
    case["latlon_stride"] = stride
    case["latlon_count"] = len(lats)


def save(name, data):
    open(os.path.join(HERE, name), "wb").write(data)
    return name


def main(shared):
    g2 = os.path.join(shared, "grib2")
    noaa = os.path.join(shared, "grib2-noaa")
    wg = os.path.join(g2, "wgrib2-values")
    cases = []

    def wgrib2_ref(name):
        raw = read_source(os.path.join(wg, name))
        fmt = ">%df" if "-be" in name else "<%df"
        vals = struct.unpack(fmt % (len(raw) // 4), raw)
        return [math.nan if v >= 9.9989e20 else v for v in vals]

    def add(name, grib, field, oracle, values, coords=None):
        case = {"name": name, "grib": grib, "field": field, "oracle": oracle}
        store_values(case, values)
        if coords:
            store_latlon(case, *coords)
        cases.append(case)
        print(name, case["count"], case["values_stride"], file=sys.stderr)

    def coords_of(path, field=0):
        b = ecc_blocks(path, shape6=True)[field]
        return b[0], b[1]

    # --- wgrib2 references -------------------------------------------------------------------
    with tempfile.TemporaryDirectory() as tmp:
        def original(path, index=0):
            p = os.path.join(tmp, os.path.basename(path) + ".%d" % index)
            if not os.path.exists(p):
                open(p, "wb").write(messages(read_source(path))[index])
            return p

        src = os.path.join(g2, "CMC_glb_TMP_ISBL_1_latlon.24x.24_2021051800_P000.grib2")
        f = save("cmc_glb_jpeg2000.grib2", read_source(src))
        add("cmc_glb", f, 0, "wgrib2", wgrib2_ref("cmc-glb-wgrib2-le.bin.xz"), coords_of(original(src)))

        src = os.path.join(g2, "ds.critfireo.bin.xz")
        ms = messages(read_source(src))
        f = save("ndfd_critfireo_complex.grib2", ms[0] + ms[1])
        # NDFD rows alternate direction (scanning mode 0x50, which the data confirms: each row
        # continues its neighbour reversed); ecCodes' Lambert iterator lists every row west to
        # east, so its odd rows are reversed here to give the file's own order.
        lats, lons = coords_of(original(src))
        ni = 2145
        for r in range(1, len(lats) // ni, 2):
            lats[r * ni:(r + 1) * ni] = lats[r * ni:(r + 1) * ni][::-1]
            lons[r * ni:(r + 1) * ni] = lons[r * ni:(r + 1) * ni][::-1]
        co = (lats, lons)
        add("ndfd_critfireo_0", f, 0, "wgrib2", wgrib2_ref("ds.critfireo.bin.0.xz"), co)
        add("ndfd_critfireo_1", f, 1, "wgrib2", wgrib2_ref("ds.critfireo.bin.1.xz"))

        src = os.path.join(g2, "ds.minrh.bin.xz")
        f = save("ndfd_minrh_spatial.grib2", messages(read_source(src))[0])
        add("ndfd_minrh", f, 0, "wgrib2", wgrib2_ref("ds.minrh.bin.0.xz"))

        src = os.path.join(g2, "20240101000000-0h-oper-fc.grib2.0-10.xz")
        f = save("ecmwf_ccsds.grib2", messages(read_source(src))[0])
        add("ecmwf_ccsds", f, 0, "wgrib2", wgrib2_ref("ecmwf-realtime-oper-fc-0-le.bin.xz"),
            coords_of(original(src)))

        src = os.path.join(g2, "gdas.t12z.pgrb2.0p25.f000.12.xz")
        f = save("gdas_0p25_12.grib2", read_source(src))
        add("gdas_12", f, 0, "wgrib2", wgrib2_ref("gdas-12-wgrib2-le.bin.xz"), coords_of(original(src)))
        src = os.path.join(g2, "gdas.t12z.pgrb2.0p25.f000.46.xz")
        f = save("gdas_0p25_46.grib2", read_source(src))
        add("gdas_46", f, 0, "wgrib2", wgrib2_ref("gdas-46-wgrib2-le.bin.xz"))

        src = os.path.join(g2, "MRMS_ReflectivityAtLowestAltitude_00.50_20230406-120039.grib2.gz")
        f = save("mrms_png.grib2", read_source(src))
        add("mrms_png", f, 0, "wgrib2", wgrib2_ref("mrms-reflectivity-wgrib2-le.bin.xz"))

        # JMA files are single messages of many fields; the references are of field 0 (MSM
        # guidance), field 2 (MEPS temperature) and field 3 (yellow-sand analysis).
        jma = [
            ("jma_msmguid", "Z__C_RJTD_20190304000000_MSM_GUID_Rjp_P-all_FH03-39_Toorg_grib2.bin.xz", 0, "msmguid-wgrib2-le.bin.xz"),
            ("jma_meps", "Z__C_RJTD_20190605000000_MEPS_GPV_Rjp_L-pall_FH00-15_grib2.bin.0-20.xz", 2, "meps-wgrib2-le.bin.xz"),
            ("jma_kousa", "Z__C_RJTD_20170221120000_MSG_GPV_Gll0p5deg_Pys_B20170221120000_F2017022115-2017022212_grib2.bin.xz", 3, "kousa-wgrib2-le.bin.xz"),
        ]
        for name, s, field, ref in jma:
            src = os.path.join(g2, s)
            f = save(name + ".grib2", first_fields(messages(read_source(src))[0], field + 1))
            add(name, f, field, "wgrib2", wgrib2_ref(ref), coords_of(os.path.join(HERE, f), field))

        src = os.path.join(g2, "Z__C_RJTD_20160822020000_NOWC_GPV_Ggis10km_Pphw10_FH0000-0100_grib2.bin")
        f = save("jma_tornado_runlength.grib2", read_source(src))
        add("jma_tornado", f, 3, "wgrib2", wgrib2_ref("tornado-wgrib2-le.bin.xz"))

        src = os.path.join(g2, "wind_solar_ind_0.125_20240521_12Z.grib2.0.xz")
        f = save("ncmrwf_wind_solar.grib2", read_source(src))
        add("ncmrwf_wind_solar", f, 0, "wgrib2", wgrib2_ref("wind_solar_ind_0.125_20240521_12Z.wgrib2-le.bin.xz"),
            coords_of(original(src)))

        # --- grid-only heads: coordinates of large grids without their data ------------------
        grids = []
        for name, s, index in [
            ("cmc_rdpa_polar", os.path.join(g2, "CMC_RDPA_APCP-024-0100cutoff_SFC_0_ps10km_2023121806_000.grib2.xz"), 0),
            ("gdas_gaussian", os.path.join(g2, "gdas.t00z.sfluxgrbf000.grib2.0.xz"), 0),
            ("hrrr_lambert", os.path.join(noaa, "hrrr.t06z.wrfsfcf01-TMP.grib2"), 0),
        ]:
            msg = messages(read_source(s))[index]
            f = save(name + "_grid.grib2", grid_head(msg))
            case = {"name": name, "grib": f, "field": 0}
            lats, lons, _ = ecc_blocks(original(s, index), shape6=True)[0]
            store_latlon(case, lats, lons)
            grids.append(case)

        # Grids no real file here uses, from ecCodes' own sample messages: a global reduced
        # Gaussian grid and a rotated latitude/longitude grid (pole moved to -35, 15).
        samples = "/usr/share/eccodes/samples"
        rot = os.path.join(tmp, "rotated.grib2")
        subprocess.run(["grib_set", "-s", "latitudeOfSouthernPoleInDegrees=-35,longitudeOfSouthernPoleInDegrees=15",
                        os.path.join(samples, "rotated_ll_sfc_grib2.tmpl"), rot], check=True)
        for name, s in [("eccodes_reduced_gaussian", os.path.join(samples, "reduced_gg_pl_32_grib2.tmpl")),
                        ("eccodes_rotated", rot)]:
            f = save(name + "_grid.grib2", grid_head(messages(read_source(s))[0]))
            case = {"name": name, "grib": f, "field": 0}
            lats, lons, _ = ecc_blocks(s, shape6=True)[0]
            store_latlon(case, lats, lons)
            grids.append(case)

    # --- ecCodes references for the NOAA set ------------------------------------------------------
    def ecc_case(name, data, coords=True):
        f = save(name + ".grib2", data)
        blocks = ecc_blocks(os.path.join(HERE, f))
        cblocks = ecc_blocks(os.path.join(HERE, f), shape6=True) if coords else None
        for k, (lats, lons, vals) in enumerate(blocks):
            co = (cblocks[k][0], cblocks[k][1]) if coords else None
            add("%s_%d" % (name, k), f, k, "eccodes", vals, co)

    def noaa_file(n):
        return read_source(os.path.join(noaa, n))

    eta = messages(noaa_file("eta.grb"))
    multi = [m for m in eta if sum(1 for num, _ in sections(m) if num == 4) > 1]
    ecc_case("nam_eta_multifield", eta[0] + multi[0] + multi[1] + eta[16])
    ecc_case("nam_awp211_jpeg2000", b"".join(messages(noaa_file("fh.0012_tl.press_gr.awp211.grb2"))[:3]))
    ecc_case("gdaswave_jpeg2000_bitmap", messages(noaa_file("gdaswave.t00z.wcoast.0p16.f000.grib2"))[0])
    ecc_case("gfswave_jpeg2000_bitmap", messages(noaa_file("gfswave.t18z.atlocn.0p16.f001.grib2"))[0])
    ecc_case("gefs_soilw_ensemble", noaa_file("gec00_20250101_00_soilw.grib"))
    ecc_case("gfs_0p25_regional_simple", noaa_file("gfs.t00z.pgrb2.0p25.f001"))
    ecc_case("gfs_2p50_spatial", b"".join(messages(noaa_file("gfs.t00z.pgrb2.2p50.f000"))[:3]))
    ecc_case("gfs_pv_missing", noaa_file("gfs.t12z.pgrb2.0p25.f023-PV-TMP-missing.grib2"))
    ecc_case("gfs_rh_constant", noaa_file("gfs.t18z.pgrb2.0p25.f186-RH.grib2"))
    ecc_case("hrrr_echotop", noaa_file("hrrr.echotop.grib2"), coords=False)
    ecc_case("hrrr_template8", noaa_file("hrrr.t00z.wrfprsf00-template8.grib2"), coords=False)
    ecc_case("hrrr_hydrology_constant", noaa_file("hrrr.t00z.wrfprsf00-hydrology.grib2"), coords=False)
    ecc_case("hrrr_cfrzr_constant", noaa_file("hrrr.t06z.wrfsfcf01-CFRZR.grib2"), coords=False)
    trunc = messages(noaa_file("hrrr.t11z.wrfsfcf12.grib2"))
    ecc_case("hrrr_retop", trunc[1], coords=False)
    data = noaa_file("hrrr.t11z.wrfsfcf12.grib2")
    start = data.find(trunc[4][:64])
    save("hrrr_truncated.grib2", trunc[1] + data[start:start + 4096])
    ecc_case("rap_ncep32769", noaa_file("rap.tsoil.gdt32769.grib2"), coords=False)

    save("icon_unstructured.grib2", read_source(os.path.join(g2, "icon_global_icosahedral_single-level_2021112018_000_TOT_PREC.grib2")))

    manifest = {"fields": cases, "grids": grids}
    with open(os.path.join(HERE, "realdata.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    collection = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("CORVANE_SHARED_TESTDATA")
    if not collection:
        sys.exit("usage: make_fixtures.py COLLECTION (the folder holding grib2/ and grib2-noaa/)")
    main(collection)
