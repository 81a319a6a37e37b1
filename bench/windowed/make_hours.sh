#!/usr/bin/env bash
# 24 HRRR surface hours for the windowed lane benchmark, built from real HRRR messages (CONUS
# 1799 x 1059 Lambert grid, their own packing and values) with the ecCodes grib_set/grib_copy tools:
# each message is relabelled as the field the lane reads and given the hour's time range.
#
#   make_hours.sh <folder of the NOAA GRIB2 test files> <output folder> [hours (24)]
#
# Hour F holds, in this order: APCP 0-F h and F-1..F h, 2-5 km UH 1-h max, 10 m wind 1-h max,
# 2 m temperature, relative humidity and dewpoint. Writes hrrr_fHHH.grib2 into the output folder.
set -euo pipefail
src=$1
out=$2
hours=${3:-24}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grib_copy -w count=3 "$src/hrrr.t11z.wrfsfcf12.grib2" "$work/m3.grib2" 2>/dev/null || true
grib_copy -w count=4 "$src/hrrr.t11z.wrfsfcf12.grib2" "$work/m4.grib2" 2>/dev/null || true
# Statistical (template 4.8) bases: the real template-8 message, and two instant ones converted.
cp "$src/hrrr.t00z.wrfprsf00-template8.grib2" "$work/t8_uvv.grib2"
grib_set -s productDefinitionTemplateNumber=8 "$work/m3.grib2" "$work/t8_m3.grib2"
grib_set -s productDefinitionTemplateNumber=8 "$work/m4.grib2" "$work/t8_m4.grib2"
grib_set -s productDefinitionTemplateNumber=8 "$src/hrrr.t06z.wrfsfcf01-UGRD.grib2" "$work/t8_ugrd.grib2"

stat() {  # base, out, discipline, category, number, surface type, level, statistic, start, length
  grib_set -s "discipline=$3,parameterCategory=$4,parameterNumber=$5,typeOfFirstFixedSurface=$6,typeOfSecondFixedSurface=255,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=$7,typeOfStatisticalProcessing=$8,indicatorOfUnitOfTimeRange=1,forecastTime=$9,indicatorOfUnitForTimeRange=1,lengthOfTimeRange=${10}" "$1" "$2"
}
instant() {  # base, out, category, number, forecast hour
  grib_set -s "discipline=0,parameterCategory=$3,parameterNumber=$4,typeOfFirstFixedSurface=103,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=2,indicatorOfUnitOfTimeRange=1,forecastTime=$5" "$1" "$2"
}

for ((h = 1; h <= hours; h++)); do
  p="$work/h$h"
  stat "$work/t8_m3.grib2" "$p.1" 0 1 8 1 0 1 0 "$h"
  stat "$work/t8_uvv.grib2" "$p.2" 0 1 8 1 0 1 $((h - 1)) 1
  stat "$work/t8_m4.grib2" "$p.3" 0 7 199 103 5000 2 $((h - 1)) 1
  stat "$work/t8_ugrd.grib2" "$p.4" 0 2 1 103 10 2 $((h - 1)) 1
  instant "$src/hrrr.t06z.wrfsfcf01-TMP.grib2" "$p.5" 0 0 "$h"
  instant "$work/m4.grib2" "$p.6" 1 1 "$h"
  instant "$src/dpt2m.grib2" "$p.7" 0 6 "$h"
  name=$(printf 'hrrr_f%03d.grib2' "$h")
  if ((h == 1)); then  # F000-F001 is one window: the 1-hour message alone
    cat "$p.2" "$p.3" "$p.4" "$p.5" "$p.6" "$p.7" >"$out/$name"
  else
    cat "$p.1" "$p.2" "$p.3" "$p.4" "$p.5" "$p.6" "$p.7" >"$out/$name"
  fi
  rm -f "$p".*
done
