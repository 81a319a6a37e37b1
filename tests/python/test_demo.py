"""The demo's own rules, on two cheap lanes and a lane that fails: the page it writes names only
pictures it made (PNG or GIF, relative links, no script, nothing fetched from elsewhere), a failed
lane is on the page with its blocker while the others finish and the exit code says so, and a folder
the demo did not make is refused untouched."""

import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))
import run_demo  # noqa: E402


def broken_lane(demo, corvane, ctx):
    raise run_demo.LaneFailed("no such file: demo/data/missing.grib2")


LANES = [lane for lane in run_demo.LANES if lane[0] in ("lightning", "array")] + [
    ("broken", "a lane whose input is missing", broken_lane)]


def test_the_page_names_only_the_pictures_made_and_a_failed_lane_fails_the_run(tmp_path, capsys):
    pytest.importorskip("netCDF4")
    out = tmp_path / "demo_output"
    assert run_demo.run(out, LANES) == 1
    printed = capsys.readouterr()
    assert "lanes failed: broken" in printed.err
    page = (out / "index.html").read_text(encoding="utf-8")
    assert "<script" not in page.lower() and "http://" not in page and "https://" not in page
    names = re.findall(r'(?:src|href)="([^"]+)"', page)
    images = re.findall(r'<img src="([^"]+)"', page)
    assert len(images) == 2
    for name in names:
        assert not name.startswith("/") and ".." not in Path(name).parts
        data = (out / name).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" or data[:6] in (b"GIF87a", b"GIF89a"), name
    assert "no such file: demo/data/missing.grib2" in page
    # Each picture is printed on a line of its own with its time.
    assert len(re.findall(r"^\s+\d+\.\d\d s  \S+\.png", printed.out, re.M)) == 2

    # A second run replaces the pictures and keeps the caches and prepared inputs.
    (out / "lightning" / "stale.png").write_bytes(b"x")
    assert run_demo.run(out, LANES[:2]) == 0
    assert not (out / "lightning" / "stale.png").exists() and (out / "work" / "glm").is_dir()


def test_a_half_written_stand_in_is_made_again_and_a_whole_one_reused(tmp_path, monkeypatch):
    # What a first run stopped while writing the channel-2 stand-in left in the kept work folder: the
    # first 61,446 bytes of the file (written in place by an older demo), and a temporary of a run
    # killed before its rename.
    pytest.importorskip("netCDF4")
    whole = tmp_path / "whole"
    subprocess.run([sys.executable, str(run_demo.C02_STANDIN), str(run_demo.C01), str(whole)], check=True,
                   stdout=subprocess.DEVNULL)
    (made,) = whole.iterdir()
    work = tmp_path / "out" / "work"
    standin = work / "goes" / made.name
    standin.parent.mkdir(parents=True)
    standin.write_bytes(made.read_bytes()[:61446])
    left = standin.with_name(f".{made.name}.tmp-12345")
    left.write_bytes(b"half")
    ctx = {"www": work / "www", "prepared": run_demo.Prepared(work)}
    run_demo.lay_out_goes(ctx)
    assert standin.read_bytes() == made.read_bytes() and not left.exists()
    (served,) = (work / "www").rglob(made.name.replace("2017193" + "18", "*"))
    assert served.read_bytes() == made.read_bytes()
    assert sorted(p.name for p in standin.parent.iterdir()) == [made.name]

    # A later run (with its records read afresh) reuses the whole files and makes nothing.
    def refused(*_):
        raise AssertionError("a whole input was made again")
    monkeypatch.setattr(run_demo, "make_standin", refused)
    monkeypatch.setattr(run_demo.shutil, "copyfile", refused)
    run_demo.lay_out_goes({"www": work / "www", "prepared": run_demo.Prepared(work)})


def test_a_prepared_input_is_only_ever_whole(tmp_path):
    work = tmp_path / "work"
    target = work / "www" / "file.grib2"
    prepared = run_demo.Prepared(work)

    def stopped(temporary):
        temporary.write_bytes(b"first half")
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        prepared.make(target, "the data", stopped)
    assert list(target.parent.iterdir()) == []
    prepared.write_bytes(target, b"the data, whole", "the data")
    assert target.read_bytes() == b"the data, whole"
    # Changed since it was recorded (same size): made again, by a later run too.
    target.write_bytes(b"the data, WHOLE")
    run_demo.Prepared(work).write_bytes(target, b"the data, whole", "the data")
    assert target.read_bytes() == b"the data, whole"
    # Asked for other bytes than were made: made again.
    run_demo.Prepared(work).write_bytes(target, b"other data", "the data")
    assert target.read_bytes() == b"other data"


def test_a_folder_the_demo_did_not_make_is_refused(tmp_path, capsys):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("keep")
    assert run_demo.run(out, LANES[:1]) == 2
    assert "not write" in capsys.readouterr().err
    assert [p.name for p in out.iterdir()] == ["notes.txt"]


def test_ctrl_c_ends_the_demos_loopback_server_quietly():
    # Ctrl-C at the terminal reaches the demo and its server together; the demo then closes the
    # server's standard input, which a daemon thread of the server reads until it ends.
    server = REPO / "tests" / "support" / "http_server.py"
    for pause in (0, 0.002, 0.02):
        proc = subprocess.Popen([sys.executable, "-u", str(server), "--root", str(REPO / "demo"), "--lifetime", "60",
                                 "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            int(proc.stdout.readline())
            time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            time.sleep(pause)
            proc.stdin.close()
            proc.wait(timeout=30)
            assert proc.stderr.read() == b""
            assert proc.returncode in (-signal.SIGINT, 0)  # 0: it saw its input end first
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
