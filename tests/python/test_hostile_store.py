"""The satellite functions against a hostile loopback object store: a redirect is never an empty
listing, and a listing that drips its answer ends when the user presses Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

import corvane
from loopback_server import serving
from special_files import CTRL_C_AS_AT_A_TERMINAL

BUCKET_URL = "https://noaa-goes16.s3.amazonaws.com/"


def control(base, path, body=None):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    data = None if body is None else json.dumps(body).encode()
    with opener.open(urllib.request.Request(base + path, data=data, method="GET" if body is None else "POST"),
                     timeout=20) as answer:
        return answer.read().decode()


def request(tmp_path):
    return json.dumps({"satellite": "goes16", "sector": "meso1", "products": ["band_1"],
                       "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"),
                       "retry_sleep_ms": 0, "discovery_retries": 0, "scan_lookback_hours": 1})


@pytest.fixture
def store(tmp_path, monkeypatch):
    (tmp_path / "root").mkdir()
    with serving(tmp_path / "root") as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"{BUCKET_URL}={base}/noaa-goes16/")
        yield base


def test_a_redirect_without_location_fails_with_its_status(store, tmp_path):
    control(store, "/__script", {"/noaa-goes16/": {"statuses": [302]}})
    with pytest.raises(RuntimeError) as error:
        corvane.render_goes_satellite_json(request(tmp_path))
    text = str(error.value)
    assert text.startswith("no complete GOES ABI scan found for ABI-L2-CMIPM1 channels [1]: redirect response "
                           f"missing Location header for {BUCKET_URL}?list-type=2&prefix=ABI-L2-CMIPM%2F")
    assert text.endswith("(status 302 Found)")


def test_ctrl_c_ends_a_dripping_listing(store, tmp_path):
    # One byte a second: the listing would take an hour.
    drip = {"status": 200, "body": " " * 3600 + "<ListBucketResult></ListBucketResult>", "chunk": 1,
            "chunk_delay": 1.0}
    control(store, "/__script", {"/noaa-goes16/": {"steps": [drip]}})
    # The next call starts afresh: it lists the (empty) store and finds nothing.
    code = (f"{CTRL_C_AS_AT_A_TERMINAL}\n"
            "import corvane, sys\n"
            "try:\n"
            "    corvane.render_goes_satellite_json(sys.argv[1])\n"
            "except KeyboardInterrupt:\n"
            "    print('KeyboardInterrupt', flush=True)\n"
            "try:\n"
            "    corvane.render_goes_satellite_json(sys.argv[1])\n"
            "except RuntimeError as error:\n"
            "    print(str(error).rsplit(': ', 1)[1], flush=True)\n")
    proc = subprocess.Popen([sys.executable, "-c", code, request(tmp_path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while "list-type=2" not in control(store, "/__log") and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # well into the drip
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == "KeyboardInterrupt\nlisted recent ABI hours but did not find a complete channel set\n", err
    assert proc.returncode == 0
