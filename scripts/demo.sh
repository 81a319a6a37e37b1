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

import json
models = json.loads(corvane.list_models_json())
print(f"{len(models)} models:", ", ".join(m["id"] for m in models))
print("HRRR 12z f06 surface file, candidate sources in priority order:")
for row in json.loads(corvane.resolve_urls_json("hrrr", "20240101", 12, 6, "sfc")):
    print(f"  {row['source']:<7} {row['grib_url']}")
PY
