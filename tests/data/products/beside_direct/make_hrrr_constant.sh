#!/usr/bin/env bash
# Writes hrrr_constant_southerly.grib2 with the ecCodes tools: six messages on the real HRRR CONUS
# Lambert grid of ../windowed/hrrr_dpt2m.grib2 (its sections 3 and 4 kept, the parameter and level
# relabelled), each a constant in simple packing (no data section): surface pressure 100000 Pa,
# orography 0 m, 2 m temperature 300 K, 2 m dewpoint 290 K, and a 10 m wind from due south at
# 10 m/s given east and north (resolution and component flags 0).
set -euo pipefail
cd "$(dirname "$0")"
SRC=../windowed/hrrr_dpt2m.grib2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
one() {
  grib_set -s "$1" "$SRC" "$TMP/a.grib2"
  grib_set -s scaleValuesBy=0,offsetValuesBy="$2" "$TMP/a.grib2" "$TMP/b.grib2"
  grib_set -r -s packingType=grid_simple "$TMP/b.grib2" "$TMP/$3.grib2"
}
GROUND=typeOfFirstFixedSurface=1,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=0
one "parameterCategory=3,parameterNumber=0,$GROUND" 100000 sp
one "parameterCategory=3,parameterNumber=5,$GROUND" 0 orog
one parameterNumber=0 300 t2
one parameterNumber=6 290 td2
one parameterCategory=2,parameterNumber=2,scaledValueOfFirstFixedSurface=10,resolutionAndComponentFlags=0 0 u10
one parameterCategory=2,parameterNumber=3,scaledValueOfFirstFixedSurface=10,resolutionAndComponentFlags=0 10 v10
cat "$TMP"/sp.grib2 "$TMP"/orog.grib2 "$TMP"/t2.grib2 "$TMP"/td2.grib2 "$TMP"/u10.grib2 "$TMP"/v10.grib2 \
  > hrrr_constant_southerly.grib2
