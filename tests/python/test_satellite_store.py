"""The loopback object store of tests/support/http_server.py: version-2 listings with continuation
tokens, files served under their keys, and synthetic recent scans for discovery by the wall clock."""

import contextlib
import datetime
import subprocess
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

SERVER = Path(__file__).resolve().parents[1] / "support" / "http_server.py"
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"
SCAN = ("OR_ABI-L2-CMIPC-M6C01_G16_s20251221201173_e20251221203546_c20251221204005.nc",
        "OR_ABI-L2-CMIPC-M6C02_G16_s20251221201173_e20251221203546_c20251221204012.nc")


@contextlib.contextmanager
def store(root, *extra):
    proc = subprocess.Popen(
        [sys.executable, "-u", str(SERVER), "--root", str(root), "--lifetime", "300", "--watch-stdin", *extra],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}"
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def get(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=20) as answer:
        return answer.read()


def listing(base, bucket, prefix, token=None):
    query = {"list-type": "2", "prefix": prefix, "max-keys": "1000"}
    if token is not None:
        query["continuation-token"] = token
    root = ET.fromstring(get(f"{base}/{bucket}/?{urllib.parse.urlencode(query)}"))
    keys = [(c.find(NS + "Key").text, int(c.find(NS + "Size").text), c.find(NS + "LastModified").text)
            for c in root.iter(NS + "Contents")]
    next_token = root.find(NS + "NextContinuationToken")
    return keys, None if next_token is None else next_token.text


@pytest.fixture
def tree(tmp_path):
    hour = tmp_path / "noaa-goes16" / "ABI-L2-CMIPC" / "2025" / "122" / "12"
    hour.mkdir(parents=True)
    for i in range(5):
        (hour / f"f{i}.nc").write_bytes(b"x" * i)
    (hour / "a&b.nc").write_bytes(b"amp")
    (tmp_path / "noaa-goes16" / "ABI-L2-CMIPC" / "2025" / "122" / "13").mkdir()
    (tmp_path / "noaa-goes16" / "ABI-L2-CMIPC" / "2025" / "122" / "13" / "g.nc").write_bytes(b"g")
    return tmp_path


def test_pages_follow_tokens_in_key_order(tree):
    with store(tree, "--page-size", "4") as base:
        keys, token = listing(base, "noaa-goes16", "ABI-L2-CMIPC/2025/122/12/")
        assert [k for k, _, _ in keys] == ["ABI-L2-CMIPC/2025/122/12/" + n for n in ("a&b.nc", "f0.nc", "f1.nc", "f2.nc")]
        assert all(c in token for c in "=/+")
        rest, last = listing(base, "noaa-goes16", "ABI-L2-CMIPC/2025/122/12/", token)
        assert [(k.rsplit("/", 1)[1], s) for k, s, _ in rest] == [("f3.nc", 3), ("f4.nc", 4)]
        assert last is None
        assert datetime.datetime.strptime(rest[0][2], "%Y-%m-%dT%H:%M:%S.000Z")
        # The raw XML escapes the ampersand of a key.
        raw = get(f"{base}/noaa-goes16/?list-type=2&prefix=ABI-L2-CMIPC%2F2025%2F122%2F12%2Fa&max-keys=1000")
        assert b"<Key>ABI-L2-CMIPC/2025/122/12/a&amp;b.nc</Key>" in raw
        assert listing(base, "noaa-goes16", "ABI-L2-CMIPC/2025/122/14/") == ([], None)
        assert listing(base, "noaa-goes17", "ABI") == ([], None)
        # Keys are the files they name.
        assert get(f"{base}/noaa-goes16/ABI-L2-CMIPC/2025/122/13/g.nc") == b"g"


def test_recent_scans_in_every_hour_folder(tmp_path):
    scan = tmp_path / "scan"
    scan.mkdir()
    for i, name in enumerate(SCAN):
        (scan / name).write_bytes(bytes([i]) * (100 + i))
    (tmp_path / "root").mkdir()
    with store(tmp_path / "root", "--recent", f"ABI-L2-CMIPC={scan}") as base:
        keys, token = listing(base, "noaa-goes18", "ABI-L2-CMIPC/2026/001/00/")
        assert token is None
        assert len(keys) == 24
        starts = sorted({k.split("_s")[1][:14] for k, _, _ in keys})
        assert starts == [f"2026001{m:04}173" for m in range(1, 60, 5)]
        names = [k.rsplit("/", 1)[1] for k, _, _ in keys]
        assert "OR_ABI-L2-CMIPC-M6C01_G16_s20260010001173_e20260010003546_c20260010004005.nc" in names
        assert "OR_ABI-L2-CMIPC-M6C02_G16_s20260010056173_e20260010058546_c20260010059012.nc" in names
        key = "ABI-L2-CMIPC/2026/001/00/OR_ABI-L2-CMIPC-M6C02_G16_s20260010056173_e20260010058546_c20260010059012.nc"
        assert get(f"{base}/noaa-goes18/{key}") == bytes([1]) * 101
        assert dict((k, s) for k, s, _ in keys)[key] == 101
        assert listing(base, "noaa-goes18", "ABI-L2-CMIPF/2026/001/00/") == ([], None)


def test_scripted_faults_still_apply(tree):
    with store(tree) as base:
        body = b'{"/noaa-goes16/": {"statuses": [500]}}'
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            urllib.request.Request(f"{base}/__script", data=body, method="POST"), timeout=20).read()
        with pytest.raises(urllib.error.HTTPError) as failure:
            listing(base, "noaa-goes16", "ABI-L2-CMIPC/")
        assert failure.value.code == 500
        keys, _ = listing(base, "noaa-goes16", "ABI-L2-CMIPC/")
        assert len(keys) == 7
        with pytest.raises(urllib.error.HTTPError):
            listing(base, "noaa-goes16", "ABI-L2-CMIPC/", token="garbage")
