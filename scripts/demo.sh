#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs corvane into .venv, then runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
.venv/bin/python - <<'PY'
import corvane
print(corvane.workspace_name())
for name in corvane.__all__:
    print(" ", name)
PY
