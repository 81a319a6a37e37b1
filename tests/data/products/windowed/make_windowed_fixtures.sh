#!/bin/sh
# Writes the windowed-input GRIB2 fixtures and their value oracles with the ecCodes tools
# (libeccodes-tools). Run once by hand from this folder; the build never runs it.
#
#   usage: make_windowed_fixtures.sh TESTDATA_GRIB2_NOAA_DIR
#
# Bases: eta.grb (NAM 93x65, rows south to north), the HRRR template-8 message (real values,
# rows south to north) and the two constant-field HRRR messages of tests/data/grib (template 4.8
# and template 4.0). Oracles list "field index value" with index in rows-north-first order.
set -eu
SRC=$1
HERE=$(cd "$(dirname "$0")" && pwd)
GRIB=$HERE/../../grib
T8=$GRIB/hrrr_hydrology_constant.grib2   # template 4.8, constant
T0=$GRIB/hrrr_cfrzr_constant.grib2       # template 4.0, constant
cd "$HERE"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Real data: the 2 m temperature, 2 m relative humidity and the 12-24 h APCP of eta.grb.
grib_copy -w count=10/11/14 "$SRC/eta.grb" eta_apcp_t_rh.grib2
# The same APCP with its range stated in minutes (15: no whole hour) and in days (1: 24 h).
grib_copy -w count=14 "$SRC/eta.grb" "$TMP/apcp.grib2"
grib_set -s indicatorOfUnitForTimeRange=0,lengthOfTimeRange=15 "$TMP/apcp.grib2" eta_apcp_15min.grib2
grib_set -s indicatorOfUnitForTimeRange=2,lengthOfTimeRange=1 "$TMP/apcp.grib2" eta_apcp_1day.grib2
cp "$SRC/dpt2m.grib2" hrrr_dpt2m.grib2

# Real HRRR values as a 2-5 km UH hourly maximum at 103 @ 5000 m.
grib_set -s discipline=0,parameterCategory=7,parameterNumber=199,typeOfFirstFixedSurface=103,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=5000,typeOfSecondFixedSurface=255,lengthOfTimeRange=1 \
  "$SRC/hrrr.t00z.wrfprsf00-template8.grib2" hrrr_uh_103_5000.grib2

# Constant fields: `c8 VALUE KEYS OUT` and `c0 VALUE KEYS OUT` from the template-8 and template-0 bases.
c8() { grib_set -d "$1" -s "$2" "$T8" "$3"; }
c0() { grib_set -d "$1" -s "$2" "$T0" "$3"; }
UH="discipline=0,parameterCategory=7,typeOfFirstFixedSurface"
c8 11 "$UH=118,parameterNumber=15,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=5000,lengthOfTimeRange=1" "$TMP/uh118.grib2"
c8 12 "$UH=103,parameterNumber=199,scaleFactorOfFirstFixedSurface=2,scaledValueOfFirstFixedSurface=500025,lengthOfTimeRange=1" "$TMP/uh500025.grib2"
c0 13 "$UH=103,parameterNumber=199,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=5000" "$TMP/uh_nowindow.grib2"
cp "$TMP/uh118.grib2" uh_118_5000.grib2
cp "$TMP/uh500025.grib2" uh_5000_25.grib2
cat "$TMP/uh500025.grib2" "$TMP/uh_nowindow.grib2" > uh_without_window.grib2

AP="discipline=0,parameterCategory=1,parameterNumber=8,typeOfFirstFixedSurface=1,indicatorOfUnitForTimeRange=1"
c8 6 "$AP,forecastTime=0,lengthOfTimeRange=6" "$TMP/apcp_0_6.grib2"
c8 1.5 "$AP,forecastTime=5,lengthOfTimeRange=1" "$TMP/apcp_5_6.grib2"
c8 99 "$AP,forecastTime=5,lengthOfTimeRange=1" "$TMP/apcp_5_6_dup.grib2"
cat "$TMP/apcp_0_6.grib2" "$TMP/apcp_5_6.grib2" "$TMP/apcp_5_6_dup.grib2" > apcp_f6_windows.grib2

WD="discipline=0,parameterCategory=2,parameterNumber=1,typeOfFirstFixedSurface=103,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=10"
c0 20 "$WD" "$TMP/wind_instant.grib2"
c8 25 "$WD,lengthOfTimeRange=1,typeOfStatisticalProcessing=2" "$TMP/wind_max.grib2"
cat "$TMP/wind_instant.grib2" "$TMP/wind_max.grib2" > wind10m_instant_then_max.grib2
cp "$TMP/wind_instant.grib2" wind10m_instant_only.grib2

SN="discipline=0,typeOfFirstFixedSurface=103,scaleFactorOfFirstFixedSurface=0,scaledValueOfFirstFixedSurface=2"
c0 280 "$SN,parameterCategory=0,parameterNumber=0" "$TMP/t_a.grib2"
c0 290 "$SN,parameterCategory=0,parameterNumber=0" "$TMP/t_b.grib2"
c0 50 "$SN,parameterCategory=1,parameterNumber=1,scaledValueOfFirstFixedSurface=10" "$TMP/rh_10m.grib2"
cat "$TMP/t_a.grib2" "$TMP/t_b.grib2" "$TMP/rh_10m.grib2" > snapshot_t_twice.grib2
cp "$TMP/rh_10m.grib2" snapshot_none.grib2

# Oracles: grib_get_data lists points in the stored order (rows south to north here), so stored
# row j is row nj-1-j north first.
oracle() {  # FILE FIELD NI NJ STEP
  grib_copy -w count="$2" "$1" "$TMP/one.grib2"
  grib_get_data -F "%.17g" "$TMP/one.grib2" | awk -v ni="$3" -v nj="$4" -v step="$5" -v f="$2" '
    NR > 1 { k = NR - 2; j = int(k / ni); i = k % ni; idx = (nj - 1 - j) * ni + i;
             if (idx % step == 0 || idx == ni * nj - 1) print f, idx, $3 }' | sort -n -k2
}
{ oracle eta_apcp_t_rh.grib2 1 93 65 61; oracle eta_apcp_t_rh.grib2 2 93 65 61; oracle eta_apcp_t_rh.grib2 3 93 65 61; } > eta_apcp_t_rh.oracle
oracle hrrr_dpt2m.grib2 1 1799 1059 9973 > hrrr_dpt2m.oracle
oracle hrrr_uh_103_5000.grib2 1 1799 1059 997 > hrrr_uh_103_5000.oracle
