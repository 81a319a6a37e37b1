#!/usr/bin/env bash
# Prepares the benchmark inputs from a folder of GRIB2 test files and runs grib_bench on them:
#   bench/grib/run.sh <folder> [build-dir] [--reps N]
# The folder is searched for the HRRR 2 m temperature field (spatial differencing), the HRRR
# 10 m u-wind (simple packing), the CMC RDPA field (JPEG 2000), the MRMS reflectivity (PNG) and
# the ECMWF open-data file (CCSDS); compressed copies (.xz, .gz) are unpacked into a temporary
# folder. The benchmark is built in build-dir (default build/bench) when missing.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <folder> [build-dir] [--reps N]" >&2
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
if [ ! -x "$build/bench/grib/grib_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" --target grib_bench -j4
fi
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

inputs=()
inputs+=("$(prepare hrrr.t06z.wrfsfcf01-TMP.grib2)")
inputs+=("$(prepare hrrr.t06z.wrfsfcf01-UGRD.grib2)")
inputs+=("$(prepare CMC_RDPA_APCP-024-0100cutoff_SFC_0_ps10km_2023121806_000.grib2)")
inputs+=("$(prepare MRMS_ReflectivityAtLowestAltitude_00.50_20230406-120039.grib2)")
inputs+=("$(prepare 20240101000000-0h-oper-fc.grib2.0-10)")
"$build/bench/grib/grib_bench" "$@" "${inputs[@]}"
