#!/usr/bin/env bash
# The temperature at 850, 700 and 500 hPa and the surface pressure of the GFS 2.5-degree analysis of
# demo/data, repacked with ecCodes as 32-bit IEEE values (template 5.4): a test rewrites single values
# of these messages in place and every other value stays bit for bit what it was.
#
#   make_fixture.sh <the GFS file> <output file>
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grib_copy -w shortName=t,typeOfLevel=isobaricInhPa,level=850/700/500 "$1" "$work/t.grib2"
grib_copy -w shortName=sp,typeOfLevel=surface "$1" "$work/sp.grib2"
cat "$work/t.grib2" "$work/sp.grib2" >"$work/both.grib2"
grib_set -r -s packingType=grid_ieee,precision=1 "$work/both.grib2" "$2"
