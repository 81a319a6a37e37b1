#!/usr/bin/env bash
# Peak RSS and time of a derived CONUS request on a 0.25-degree GFS, one core and all cores in one run,
# pixels compared between the builds given.
#   bench/products/run_derived_quarter.sh QUARTER_GRIB2 ECCODES_PYTHON [LABEL=INTERPRETER ...]
# See bench/support/run_quarter.sh for the arguments.
exec "$(dirname "$0")/../support/run_quarter.sh" derived "$@"
