#!/bin/sh
# Runs ncprobe on a hostile file with its address space limited and checks that it ends with the
# expected error (exit status 1, the message on standard error), not an abort: `ncprobe header FILE`
# when VARIABLE is empty, else `ncprobe read FILE VARIABLE OUT`.
#   read_limited.sh NCPROBE FILE VARIABLE EXPECTED_MESSAGE [LIMIT_KB]
ncprobe=$1 file=$2 variable=$3 expected=$4 limit=${5:-1048576}
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
if [ -z "$variable" ]; then
  err=$( (ulimit -v "$limit" && exec "$ncprobe" header "$file") 2>&1 >/dev/null)
else
  err=$( (ulimit -v "$limit" && exec "$ncprobe" read "$file" "$variable" "$out/values.f64") 2>&1 >/dev/null)
fi
status=$?
if [ "$status" -ne 1 ] || [ "$err" != "$expected" ]; then
  echo "status $status, message: $err" >&2
  echo "expected status 1, message: $expected" >&2
  exit 1
fi
