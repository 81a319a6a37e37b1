#!/usr/bin/env bash
# Regenerates the decoded-field fixtures and oracle values from the shared NOAA samples with the
# ecCodes command-line tools (oracles only; nothing here is linked). Run from any folder:
#   tests/data/products/make_fixtures.sh COLLECTION   (or CORVANE_SHARED_TESTDATA=COLLECTION)
# COLLECTION is the folder of the test-data collection (it holds grib2-noaa/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
collection="${1:-${CORVANE_SHARED_TESTDATA:-}}"
if [ -z "$collection" ]; then
  echo "usage: $0 COLLECTION (the folder holding grib2-noaa/)" >&2
  exit 2
fi
src="$collection/grib2-noaa"
nam="$src/fh.0012_tl.press_gr.awp211.grb2"
gfs="$src/gfs.t00z.pgrb2.2p50.f000"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$here"

# NAM 211 (Lambert 93x65, JPEG 2000): the surface bundle's messages.
grib_copy -w shortName=sp/orog/2t/2r/10u/10v "$nam" nam_surface.grib2
# 2 m temperature moved to 1.5 m above ground: no 2 m temperature any more.
grib_copy -w shortName=sp/orog/2r/10u/10v "$nam" "$tmp/rest.grib2"
grib_copy -w shortName=2t "$nam" "$tmp/t2.grib2"
grib_set -s scaleFactorOfFirstFixedSurface=1,scaledValueOfFirstFixedSurface=15 "$tmp/t2.grib2" "$tmp/t15.grib2"
cat "$tmp/rest.grib2" "$tmp/t15.grib2" > nam_surface_t15.grib2
# Second standard parallel 0.
grib_set -s Latin2InDegrees=0 nam_surface.grib2 nam_surface_latin2_0.grib2

# Every isobaric level of temperature, humidity, wind and height: with nam_surface.grib2 the whole
# file as the derived pass reads it (the map-against-chart check over every column).
grib_copy -w typeOfLevel=isobaricInhPa,shortName=t/r/u/v/gh "$nam" nam_211_isobaric.grib2
# Pressure bundle at 850, 500 and 300 hPa (RH moisture, like the whole file).
grib_copy -w typeOfLevel=isobaricInhPa,level=850/500/300,shortName=t/r/u/v/gh "$nam" nam_pressure.grib2
# 850 hPa u written at 85000.2 Pa (still the same level) and at 85000.3 Pa (another level).
grib_copy -w typeOfLevel=isobaricInhPa,level=500/300,shortName=t/r/u/v/gh "$nam" "$tmp/upper.grib2"
grib_copy -w typeOfLevel=isobaricInhPa,level=850,shortName=t/r/v/gh "$nam" "$tmp/low_rest.grib2"
grib_copy -w typeOfLevel=isobaricInhPa,level=850,shortName=u "$nam" "$tmp/u850.grib2"
for tenths in 2 3; do
  grib_set -s scaleFactorOfFirstFixedSurface=1,scaledValueOfFirstFixedSurface=85000$tenths \
    "$tmp/u850.grib2" "$tmp/u850_$tenths.grib2"
  cat "$tmp/upper.grib2" "$tmp/low_rest.grib2" "$tmp/u850_$tenths.grib2" > "nam_pressure_u85000_$tenths.grib2"
done
# Relative humidity at 850 hPa without temperature there.
grib_copy -w typeOfLevel=isobaricInhPa,level=850,shortName=r/u/v/gh "$nam" "$tmp/no_t850.grib2"
cat "$tmp/upper.grib2" "$tmp/no_t850.grib2" > nam_pressure_rh_without_t.grib2
# One GFS isobaric message (144x73) among the NAM ones.
grib_copy -w typeOfLevel=isobaricInhPa,level=500,shortName=t "$gfs" "$tmp/gfs_t500.grib2"
cat nam_pressure.grib2 "$tmp/gfs_t500.grib2" > nam_pressure_mixed_shapes.grib2

# Polar stereographic grid with each projection-centre flag.
polar="$here/../grib/cmc_rdpa_polar_grid.grib2"
# The grid-only sample has no data sections, so the flag octet (section 3, octet 64) is patched.
for flag in 0 64 128; do
  python3 - "$polar" "polar_flag_$flag.grib2" "$flag" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
pos = 16
while data[pos + 4] != 3:
    pos += int.from_bytes(data[pos:pos + 4], "big")
data[pos + 63] = int(sys.argv[3])
open(sys.argv[2], "wb").write(data)
PY
done

# Oracles: every 37th point of the GFS 2 m temperature and of the NAM 2 m temperature as
# grib_get_data reports them (latitude, longitude, value).
grib_copy -w shortName=2t "$gfs" "$tmp/gfs_2t.grib2"
grib_get_data -F "%.10g" "$tmp/gfs_2t.grib2" | awk 'NR > 1 && (NR - 2) % 37 == 0' > gfs_2t_oracle.txt
grib_get_data -F "%.10g" "$tmp/t2.grib2" | awk 'NR > 1 && (NR - 2) % 37 == 0' > nam_2t_oracle.txt
