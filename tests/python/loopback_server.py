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
