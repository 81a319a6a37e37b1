#!/bin/sh
# Makes the large GRIB2 fixtures that are not kept in the repository by re-packing small ones
# with the ecCodes tools (an oracle only):
#   mrms_png24.grib2       the MRMS PNG field (7000 x 3500) re-packed as 24-bit PNG
#   mrms_png24_ieee.grib2  ecCodes' own decode of that field, written as 32-bit IEEE floats
# Without the tools nothing is made and the tests that need the files skip.
#   repack_fixtures.sh SOURCE_DATA_DIR OUTPUT_DIR
set -eu
src=$1 out=$2
if ! command -v grib_set >/dev/null 2>&1; then
  echo "grib_set not found: large fixtures not made" >&2
  exit 0
fi
mkdir -p "$out"
if [ ! -s "$out/mrms_png24_ieee.grib2" ]; then
  grib_set -r -s bitsPerValue=24 "$src/grib/mrms_png.grib2" "$out/mrms_png24.grib2.tmp"
  grib_set -r -s packingType=grid_ieee "$out/mrms_png24.grib2.tmp" "$out/mrms_png24_ieee.grib2.tmp"
  mv "$out/mrms_png24.grib2.tmp" "$out/mrms_png24.grib2"
  mv "$out/mrms_png24_ieee.grib2.tmp" "$out/mrms_png24_ieee.grib2"
fi
