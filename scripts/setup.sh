#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12/13 machine. Idempotent: a second run
# only checks what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the build, the tests, the demo or the developer tools use. A name Debian 12 and 13 spell
# differently is written "first|second": the first the release offers is installed.
APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git xz-utils
  libcurl4-openssl-dev ca-certificates libssl-dev nlohmann-json3-dev libtbb-dev
  libfreetype-dev libpng-dev zlib1g-dev libdeflate-dev liblz4-dev libgif-dev libshp-dev
  libopenjp2-7-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libaec-dev libeccodes-tools libeccodes-dev curl clang-format time
  # The font lookup's tests read a system face beside the carried one; a place-table test unpacks
  # the Census state outlines.
  fonts-dejavu-core unzip
)

# A Debian system Python needs its venv module and headers as packages; a pyenv/official build has them.
PY=${PYTHON:-python3}
if ! "$PY" -c "import venv, ensurepip, sysconfig, os; assert os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))" 2>/dev/null; then
  APT_PACKAGES+=(python3-venv python3-dev)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
offered() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

missing=()
for entry in "${APT_PACKAGES[@]}"; do
  IFS='|' read -r -a names <<< "$entry"
  have=0
  for p in "${names[@]}"; do installed "$p" && have=1 && break; done
  [ "$have" = 1 ] || missing+=("$entry")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  release=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}" || true)
  [ -n "$release" ] || release="this system"
  wanted=()
  for entry in "${missing[@]}"; do
    IFS='|' read -r -a names <<< "$entry"
    chosen=""
    for p in "${names[@]}"; do offered "$p" && chosen=$p && break; done
    if [ -z "$chosen" ]; then
      echo "set-up stopped: $release offers no package ${entry//|/ or } (needed by this project)" >&2
      exit 1
    fi
    wanted+=("$chosen")
  done
  $SUDO apt-get install -y -qq --no-install-recommends "${wanted[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
stamp=.venv/.deps-stamp
want="pytest pytest-xdist pytest-timeout numpy h5py netCDF4 Pillow pyproj scikit-build-core cmake ninja"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  # pip warns about optional local index folders some machines configure; they are noise here. Only
  # the filter may find nothing to print: pip's own failure ends the script (pipefail).
  .venv/bin/python -m pip install -q --upgrade pip 2>&1 | { grep -v "^WARNING: Location" || true; }
  .venv/bin/python -m pip install -q $want 2>&1 | { grep -v "^WARNING: Location" || true; }
  .venv/bin/python -c "import pytest, pytest_timeout, xdist, numpy, h5py, netCDF4, PIL, pyproj"
  echo "$want" > "$stamp"
fi
