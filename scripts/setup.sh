#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12/13 machine. Idempotent: a second run
# only checks what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git xz-utils
  libcurl4-openssl-dev ca-certificates libssl-dev nlohmann-json3-dev libtbb-dev
  libfreetype-dev libpng-dev zlib1g-dev libdeflate-dev liblz4-dev libgif-dev libshp-dev
  libopenjp2-7-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libaec-dev libaec-tools libeccodes-tools libeccodes-dev curl clang-format time
)

# A Debian system Python needs its venv module and headers as packages; a pyenv/official build has them.
PY=${PYTHON:-python3}
if ! "$PY" -c "import venv, ensurepip, sysconfig, os; assert os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))" 2>/dev/null; then
  APT_PACKAGES+=(python3-venv python3-dev)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
