"""The loopback test server standing in for a model's source in the Python benchmarks."""
import json
import shutil
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlsplit

SERVER = Path(__file__).resolve().parents[2] / "tests" / "support" / "http_server.py"


def serve_model_file(root, model, date, cycle, hour, product, source_file):
    """Puts `source_file` where the module's NOMADS address of that file points, under root/www, and
    starts the server there. Returns the server process (close its stdin to end it), the server's base
    URL and the file's URL on it."""
    import corvane

    urls = json.loads(corvane.resolve_urls_json(model, date, cycle, hour, product))
    parts = urlsplit(next(u["grib_url"] for u in urls if u["source"] == "Nomads"))
    www = Path(root) / "www"
    target = www / parts.netloc / parts.path.lstrip("/")
    target.parent.mkdir(parents=True)
    shutil.copyfile(source_file, target)
    server = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(www), "--lifetime", "3600",
                               "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    base = f"http://127.0.0.1:{int(server.stdout.readline())}"
    return server, base, base + "/" + parts.netloc + parts.path


def stop(server):
    """Ends a server started by serve_model_file (None: nothing was started) and waits for it."""
    if server is not None:
        server.stdin.close()
        server.wait(timeout=10)
