#!/usr/bin/env bash
# Prepares the benchmark inputs from a folder of GRIB2 test files and runs grib_bench on them:
#   bench/grib/run.sh <folder> [build-dir] [--reps N] [--batch K]
# One field per packing and case, found by name under the folder (compressed copies, .xz or .gz,
# are unpacked into a temporary folder): simple packing, a constant field and a field with a
# bitmap; IEEE floats (32 and 64 bits, and 32 bits with a bitmap); complex packing with and
# without missing-value management; spatial differencing with and without it (NDFD fields with
# half their points missing); JPEG 2000; PNG of 16 and 24 bits (MRMS); CCSDS. Cases not found in
# their packing are re-packed with the ecCodes tools (when present). The benchmark is built in
# build-dir (default build/bench) when missing.
# grib_bench prints, per field, one core against one core, one field on the pool, and a batch on
# all cores against ecCodes on as many threads.
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
if [ $# -lt 1 ]; then
  echo "usage: $0 <folder> [build-dir] [--reps N] [--batch K]" >&2
  exit 2
fi
folder=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
bench_build "$build" grib_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Finds a file by name (plain or compressed) and leaves an uncompressed copy in $work.
prepare() {
  local name=$1 found
  found=$(find "$folder" -type f \( -name "$name" -o -name "$name.xz" -o -name "$name.gz" \) -print -quit)
  if [ -z "$found" ]; then
    echo "missing input: $name" >&2
    return 1
  fi
  case "$found" in
    *.xz) xz -dc -- "$found" >"$work/$name" ;;
    *.gz) gzip -dc -- "$found" >"$work/$name" ;;
    *) cp -- "$found" "$work/$name" ;;
  esac
  printf '%s\n' "$work/$name"
}

# Re-packs $2 (a prepared file) with the ecCodes setting $3 into $work/$1, when grib_set exists.
repack() {
  local name=$1 from=$2 setting=$3
  command -v grib_set >/dev/null 2>&1 || { echo "grib_set missing: no $name" >&2; return 1; }
  grib_set -r -s "$setting" "$from" "$work/$name" 2>/dev/null && printf '%s\n' "$work/$name"
}

inputs=()
add() { local f; f=$("$@") && inputs+=("$f"); }
ugrd=$(prepare hrrr.t06z.wrfsfcf01-UGRD.grib2)
tmp=$(prepare hrrr.t06z.wrfsfcf01-TMP.grib2)
inputs+=("$ugrd")
add prepare hrrr.t06z.wrfsfcf01-CFRZR.grib2
pv=$(prepare gfs.t12z.pgrb2.0p25.f023-PV-TMP-missing.grib2) || pv=
[ -n "$pv" ] && add repack gfs_pv_bitmap.grib2 "$pv" packingType=grid_simple,bitmapPresent=1
add repack hrrr_tmp_complex.grib2 "$tmp" packingType=grid_complex
add repack hrrr_tmp_ieee.grib2 "$tmp" packingType=grid_ieee
add repack hrrr_tmp_ieee64.grib2 "$tmp" packingType=grid_ieee,precision=2
[ -n "$pv" ] && add repack gfs_pv_ieee_bitmap.grib2 "$pv" bitmapPresent=1,packingType=grid_ieee
critfireo=$(prepare ds.critfireo.bin) && inputs+=("$critfireo" "$critfireo:1")
inputs+=("$tmp")
add prepare ds.minrh.bin
[ -n "$pv" ] && inputs+=("$pv")
add prepare CMC_RDPA_APCP-024-0100cutoff_SFC_0_ps10km_2023121806_000.grib2
mrms=$(prepare MRMS_ReflectivityAtLowestAltitude_00.50_20230406-120039.grib2) && inputs+=("$mrms")
[ -n "${mrms:-}" ] && add repack mrms_png24.grib2 "$mrms" bitsPerValue=24
add prepare 20240101000000-0h-oper-fc.grib2.0-10
"$build/bench/grib/grib_bench" "$@" "${inputs[@]}"
