"""The loopback HTTP server of tests/support, run for the length of a fixture."""

import contextlib
import subprocess
import sys
from pathlib import Path

SERVER = Path(__file__).resolve().parents[1] / "support" / "http_server.py"


@contextlib.contextmanager
def serving(root):
    """Serves the folder `root` on a free loopback port; yields the base URL and stops the server
    (it also stops on its own when this process dies, as it watches its standard input)."""
    proc = subprocess.Popen(
        [sys.executable, "-u", str(SERVER), "--root", str(root), "--lifetime", "600", "--watch-stdin"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}"
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def publish_at_nomads_url(root, model, date, cycle, hour, product, data):
    """Puts `data` under `root` at the path of the NOMADS URL of the run's `product` file, where the
    server of `serving(root)` answers for that URL."""
    import json
    from urllib.parse import urlsplit

    import corvane

    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json(model, date, cycle, hour, product))
               if u["source"] == "Nomads")
    target = Path(root) / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)


def use_loopback(monkeypatch, base, state_dir):
    """Sends every download to the server at `base`, with the NOMADS pacing state in `state_dir` and
    no pause between requests."""
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(Path(state_dir) / "nomads.state"))
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
