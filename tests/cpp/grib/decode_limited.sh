#!/bin/sh
# Runs `gribinfo stats FILE` with its address space limited and checks that it ends with the
# expected error (exit status 1, the message on standard error), not an abort.
#   decode_limited.sh GRIBINFO FILE EXPECTED_MESSAGE [LIMIT_KB]
gribinfo=$1 file=$2 expected=$3 limit=${4:-1048576}
err=$( (ulimit -v "$limit" && exec "$gribinfo" stats "$file") 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 1 ] || [ "$err" != "gribinfo: $expected" ]; then
  echo "status $status, message: $err" >&2
  echo "expected status 1, message: gribinfo: $expected" >&2
  exit 1
fi
