#!/usr/bin/env bash
# Writes the accumulated-precipitation fixtures with the ecCodes tools from the real NAM 12-24 h
# APCP message of ../windowed/eta_apcp_t_rh.grib2 (the shared sample eta.grb, run 2004-12-08 12Z).
set -euo pipefail
cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
grib_copy -w count=3 ../windowed/eta_apcp_t_rh.grib2 nam_apcp_12_24.grib2
# The run's total to hour 24: the bucket's message relabelled 0-24 h, its values 1.8 times the bucket's.
grib_set -s forecastTime=0,lengthOfTimeRange=24,scaleValuesBy=1.8 nam_apcp_12_24.grib2 nam_apcp_0_24.grib2
# A forecast file's order: the last bucket, then the total.
cat nam_apcp_12_24.grib2 nam_apcp_0_24.grib2 > nam_apcp_12_24_then_0_24.grib2
