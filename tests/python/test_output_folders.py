"""Output and cache folders that cannot be made, and requests that are refused, through the Skew-T
chart, the array map, render-maps, the lightning map, the satellite batch, the native sequence and the
point series: every error names the folder or the path and says what happened, and a refused request
or an unusable folder leaves no folder behind, not even one on the way to it."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import corvane
from special_files import CTRL_C_AS_AT_A_TERMINAL

COLUMN = Path(__file__).resolve().parents[1] / "data" / "sounding" / "gfs_2p50_32.5N_97.5W.json"
OFFLINE = "https://=http://127.0.0.1:9/,http://=http://127.0.0.1:9/"


def render_chart(path):
    corvane.render_sounding_column(json.loads(COLUMN.read_text()), str(path))


def render_map(path):
    spec = {"output_path": str(path), "product_key": "T2", "field_units": "K",
            "scale": {"kind": "palette", "palette": "temperature", "levels": [250, 260, 270, 280]},
            "projection": {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}}
    lat, lon = np.meshgrid(np.linspace(30, 45, 12), np.linspace(-110, -90, 16), indexing="ij")
    corvane.render_projected_map(spec, lat, lon, 250.0 + lat)


def render_maps(folder, **extra):
    corvane.render_maps_json(json.dumps({"date_yyyymmdd": "20240101", "cycle_utc": 12, "out_dir": str(folder),
                                         **extra}))


def render_satellite(folder):
    # The cache folder, in the current folder, is made before the output folder: one made for a call
    # refused for its output folder goes again.
    corvane.render_goes_satellite_json(json.dumps({"out_dir": str(folder), "cache_dir": "cache"}))


def render_native_sequence(folder):
    corvane.render_goes_native_sequence_json(json.dumps({"bounds": [0, 1, 30, 40], "out_dir": str(folder),
                                                         "cache_dir": "cache"}))


# Each writer given an unusable folder: the call, and the folder its error names.
WRITERS = {
    "chart": lambda folder: render_chart(folder / "chart.png"),
    "map": lambda folder: render_map(folder / "map.png"),
    "render-maps": render_maps,
    "satellite": render_satellite,
    "native sequence": render_native_sequence,
}


def errors_for(folder):
    """The message each writer raises for `folder` (RuntimeError expected), by writer name."""
    out = {}
    for name, write in WRITERS.items():
        try:
            write(Path(folder))
            out[name] = None
        except RuntimeError as error:
            out[name] = str(error)
    return out


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def check(errors, folder, reason):
    for name, message in errors.items():
        assert message is not None and message.startswith(f"cannot create output folder {folder}: {reason}"), (
            name, message)
        assert "\n" not in message


@pytest.mark.parametrize("kind", ["file as parent", "under /proc", "name too long"])
def test_an_unusable_output_folder_is_named_and_nothing_is_left(kind, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", OFFLINE)
    (tmp_path / "plain").write_bytes(b"a file")
    folder, reason = {
        "file as parent": (tmp_path / "plain" / "maps", "Not a directory"),
        "under /proc": (Path("/proc/corvane-nowhere/maps"), "No such file or directory"),
        "name too long": (tmp_path / ("d" * 256) / "maps", "File name too long"),
    }[kind]
    check(errors_for(folder), folder, reason)
    assert tree(tmp_path) == ["plain"]


def test_the_command_line_names_the_folder(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", OFFLINE)
    (tmp_path / "plain").write_bytes(b"a file")
    for folder, what in [(tmp_path / "plain" / "maps", "output"), (tmp_path / "plain/", "output")]:
        monkeypatch.setattr(sys, "argv", ["corvane", "render-maps", "--date", "20240101", "--cycle", "12",
                                          "--out-dir", str(folder)])
        assert corvane.cli_main() == 2
        assert capfd.readouterr() == ("", f"corvane: RuntimeError: cannot create {what} folder {folder}: "
                                          "Not a directory (os error 20)\n")
    # The cache folder is named as such, and judged before the output folders are made.
    monkeypatch.setattr(sys, "argv", ["corvane", "render-maps", "--date", "20240101", "--cycle", "12",
                                      "--out-dir", "out/maps", "--cache-dir", "plain/cache"])
    assert corvane.cli_main() == 2
    assert capfd.readouterr().err == ("corvane: RuntimeError: cannot create cache folder plain/cache: "
                                      "Not a directory (os error 20)\n")
    assert tree(tmp_path) == ["plain"]


LONG = "n" * 256  # one byte past the name limit of the usual file systems
GLM = Path(__file__).resolve().parents[1] / "data" / "satellite" / "glm"
MAPS = ["render-maps", "--date", "20240101", "--cycle", "12"]
HEAVY_MAPS = [*MAPS, "--derived-recipe", "sbecape"]
LIGHTNING = ["render-lightning", "--data-dir", "glm"]
SATELLITE = ["render-satellite"]
POINT = ["sample-point-timeseries", "--model", "gfs", "--date", "20170322", "--cycle", "0", "--source", "aws",
         "--lat", "35.2", "--lon", "-97.4", "--forecast-hour-end", "0"]


def warm_store(**folders):
    corvane.warm_point_timeseries_store_json(json.dumps({"model": "gfs", "date": "20170322", "cycle_utc": 0,
                                                         "source": "aws", "bounds": [-98, -97, 35, 36],
                                                         "forecast_hours": [0], **folders}))


def native_sequence(**folders):
    corvane.render_goes_native_sequence_json(json.dumps({"bounds": [0, 1, 30, 40], **folders}))


# A folder within the system's path limit (4,050 bytes of 199-byte names) whose files are not.
DEEP = "/".join(["d" * 199] * 20) + "/" + "e" * 50
DEEP_FILE = DEEP + "/" + "f" * 25 + "/chart.png"  # 4,086 bytes: its temporary is longer than the limit


# Calls refused for a path they cannot use: a console command (its arguments) or a Python call, and the
# whole text of its error. Under folders that do not exist yet, so that a folder made on the way shows.
REFUSED = {
    "chart, name too long": (lambda: render_chart(f"q/r/{LONG}.png"),
                             f"failed to write sounding chart to q/r/{LONG}.png: File name too long (os error 36)"),
    "map, name too long": (lambda: render_map(f"q/r/{LONG}.png"),
                           f"failed to write rendered PNG to q/r/{LONG}.png: File name too long (os error 36)"),
    "render-maps --out-dir": ([*MAPS, "--out-dir", f"m1/x/{LONG}"],
                              f"cannot create output folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-maps --cache-dir": ([*MAPS, "--out-dir", "out/maps", "--cache-dir", f"m1/x/{LONG}"],
                                f"cannot create cache folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-maps, heavy --out-dir": ([*HEAVY_MAPS, "--out-dir", f"m1/x/{LONG}"],
                                     f"cannot create output folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-maps, heavy --cache-dir": ([*HEAVY_MAPS, "--cache-dir", f"m1/x/{LONG}"],
                                       f"cannot create cache folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-maps, domain folder a file": ([*MAPS, "--out-dir", "out"],
                                          "cannot create output folder out/conus: Not a directory (os error 20)"),
    "render-maps, empty --out-dir": ([*MAPS, "--out-dir", ""], 'cannot create output folder "": the path is empty'),
    "render-maps, empty --cache-dir": ([*MAPS, "--out-dir", "out", "--cache-dir", ""],
                                       'cannot create cache folder "": the path is empty'),
    "render-lightning --out-dir": ([*LIGHTNING, "--out-dir", f"m1/x/{LONG}"],
                                   f"cannot create output folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-lightning, under a file": ([*LIGHTNING, "--out-dir", "plain/maps"],
                                       "cannot create output folder plain/maps: Not a directory (os error 20)"),
    "render-lightning, empty --out-dir": ([*LIGHTNING, "--out-dir", ""],
                                          'cannot create output folder "": the path is empty'),
    "render-satellite --out-dir": ([*SATELLITE, "--out-dir", f"m1/x/{LONG}", "--cache-dir", "cache"],
                                   f"cannot create output folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-satellite --cache-dir": ([*SATELLITE, "--out-dir", "out", "--cache-dir", f"m1/x/{LONG}"],
                                     f"cannot create cache folder m1/x/{LONG}: File name too long (os error 36)"),
    "render-satellite, under a file": ([*SATELLITE, "--out-dir", "plain/maps", "--cache-dir", "cache"],
                                       "cannot create output folder plain/maps: Not a directory (os error 20)"),
    "render-satellite, run folder under a file": ([*SATELLITE, "--out-dir", "out", "--cache-dir", "cache"],
                                                  "cannot create output folder out/satellite/g18/pacific_southwest: "
                                                  "Not a directory (os error 20)"),
    "render-satellite, empty --out-dir": ([*SATELLITE, "--out-dir", "", "--cache-dir", "cache"],
                                          'cannot create output folder "": the path is empty'),
    "native sequence, under a file": (lambda: native_sequence(out_dir="plain/maps", cache_dir="cache"),
                                      "cannot create output folder plain/maps: Not a directory (os error 20)"),
    "native sequence, name too long": (lambda: native_sequence(out_dir=f"m1/x/{LONG}", cache_dir="cache"),
                                       f"cannot create output folder m1/x/{LONG}: File name too long (os error 36)"),
    "native sequence, cache name too long": (lambda: native_sequence(out_dir="out", cache_dir=f"m1/x/{LONG}"),
                                             f"cannot create cache folder m1/x/{LONG}: File name too long (os error 36)"),
    "native sequence, empty out_dir": (lambda: native_sequence(out_dir="", cache_dir="cache"),
                                       'cannot create output folder "": the path is empty'),
    "chart, empty path": (lambda: render_chart(""), 'failed to write sounding chart to "": the path is empty'),
    "map, empty path": (lambda: render_map(""), 'failed to write rendered PNG to "": the path is empty'),
    "chart, file too long": (lambda: render_chart(DEEP_FILE),
                             f"failed to write sounding chart to {DEEP_FILE}: File name too long (os error 36)"),
    "map, file too long": (lambda: render_map(DEEP_FILE),
                           f"failed to write rendered PNG to {DEEP_FILE}: File name too long (os error 36)"),
    # The longest file of a domain's folder is this attempt's copy of the folder's record.
    "render-maps, files too long": ([*MAPS, "--domain", "conus", "--product", "mslp_10m_winds", "--out-dir", DEEP],
                                    re.compile(re.escape(f"cannot write {DEEP}/conus/corvane_hrrr_20240101_12z_f000_conus_"
                                                         "non_ecape_hour_run_manifest.") +
                                               r"[0-9a-f]{16}\.json: File name too long \(os error 36\)")),
    "render-maps, cache entries too long": ([*MAPS, "--out-dir", "out", "--cache-dir", DEEP],
                                            f"cannot create cache folder {DEEP}: File name too long (os error 36)"),
    "render-lightning, files too long": ([*LIGHTNING, "--out-dir", DEEP],
                                         f"cannot write {DEEP}/lightning/california/20230126T1900Z/raw/glm_flashes.json: "
                                         "File name too long (os error 36)"),
    "render-satellite, files too long": ([*SATELLITE, "--out-dir", DEEP, "--cache-dir", "cache"],
                                         f"cannot create output folder {DEEP}/satellite/g18/pacific_southwest: "
                                         "File name too long (os error 36)"),
    "render-satellite, cache entries too long": ([*SATELLITE, "--out-dir", "out", "--cache-dir", DEEP],
                                                 f"cannot create cache folder {DEEP}: File name too long (os error 36)"),
    "native sequence, files too long": (lambda: native_sequence(out_dir=DEEP, cache_dir="cache"),
                                        f"cannot create output folder {DEEP}/satellite/g18/native_sequence/native_crop: "
                                        "File name too long (os error 36)"),
    # Taken as it stands, an empty cache folder would put the cache in the current folder.
    "sample-point-timeseries, empty --cache-dir": ([*POINT, "--cache-dir", ""],
                                                  'cannot create cache folder "": the path is empty'),
    "point store warm, empty cache_dir": (lambda: warm_store(cache_dir=""),
                                          'cannot create cache folder "": the path is empty'),
    "sample-point-timeseries --cache-dir": ([*POINT, "--cache-dir", f"m1/x/{LONG}"],
                                            f"cannot create cache folder m1/x/{LONG}: File name too long (os error 36)"),
    "sample-point-timeseries, cache under a file": ([*POINT, "--cache-dir", "plain/cache"],
                                                    "cannot create cache folder plain/cache: Not a directory (os error 20)"),
    "point store warm, cache under a file": (lambda: warm_store(cache_dir="plain/cache"),
                                             "cannot create cache folder plain/cache: Not a directory (os error 20)"),
    # The longest file of an hour's entry is the record of its longest field.
    "sample-point-timeseries, cache entries too long": (
        [*POINT, "--cache-dir", DEEP],
        f"cannot write cache file {DEEP}/gfs/20170322/00z/f000/pgrb2_0p25/aws/full/fields/"
        "pressure_reduced_to_mean_sea_level_mean_sea_level.bin: File name too long (os error 36)"),
    "point store warm, cache entries too long": (
        lambda: warm_store(cache_dir=DEEP),
        f"cannot write cache file {DEEP}/gfs/20170322/00z/f000/pgrb2_0p25/aws/full/fields/"
        "pressure_reduced_to_mean_sea_level_mean_sea_level.bin: File name too long (os error 36)"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_refused_call_names_the_path_and_makes_no_folder(case, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", OFFLINE)
    monkeypatch.delenv("CORVANE_CACHE_DIR", raising=False)
    (tmp_path / "plain").write_bytes(b"a file")
    (tmp_path / "glm").mkdir()
    shutil.copy(next(GLM.glob("OR_GLM-L2-LCFA_*G18_s20230261900000*.nc")), tmp_path / "glm")
    # A file where the run would make a folder inside a usable output folder.
    in_the_way = {"render-satellite, run folder under a file": "out/satellite/g18",
                  "render-maps, domain folder a file": "out/conus"}.get(case)
    if in_the_way:
        (tmp_path / in_the_way).parent.mkdir(parents=True)
        (tmp_path / in_the_way).write_bytes(b"a file")
    before = tree(tmp_path)
    call, message = REFUSED[case]
    said = message.fullmatch if isinstance(message, re.Pattern) else message.__eq__
    if isinstance(call, list):
        monkeypatch.setattr(sys, "argv", ["corvane", *call])
        assert corvane.cli_main() == 2
        # Refused before any fetch: nothing but the one line.
        out, err = capfd.readouterr()
        assert out == "" and err.startswith("corvane: RuntimeError: ") and err.endswith("\n"), err
        assert said(err.removeprefix("corvane: RuntimeError: ").removesuffix("\n")), err
    else:
        with pytest.raises(RuntimeError) as error:
            call()
        assert said(str(error.value)), str(error.value)
    assert tree(tmp_path) == before


@pytest.mark.parametrize("writer", ["chart", "map"])
def test_the_longest_name_is_written_into_the_folders_made_for_it(writer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write = {"chart": render_chart, "map": render_map}[writer]
    name = "n" * 251 + ".png"
    write(f"q/r/{name}")
    assert tree(tmp_path) == ["q", "q/r", f"q/r/{name}"]


# A read-only file system exists only where one is mounted: a tmpfs mounted read-only in a mount
# namespace of a child process, where the writers run.
CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import test_output_folders as t
folder = sys.argv[2]
errors = t.errors_for(folder)
left = t.tree(t.Path(folder).parent) + [p for p in ["cache", "corvane_outputs"] if t.Path(p).exists()]
print(json.dumps({"errors": errors, "left": left}))
"""


def test_a_read_only_file_system_is_named(tmp_path):
    read_only = tmp_path / "ro"
    read_only.mkdir()
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("missing system feature: a read-only file system (no unshare command to mount one)")
    probe = subprocess.run([unshare, "--mount", "--map-root-user", "sh", "-c",
                            'mount -t tmpfs -o ro none "$1" && ! mkdir "$1/x" 2>/dev/null', "sh", str(read_only)],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"missing system feature: a read-only file system (unshare --mount: {probe.stderr.strip()})")
    folder = read_only / "maps"
    env = {**os.environ, "CORVANE_URL_REWRITE": OFFLINE}
    done = subprocess.run([unshare, "--mount", "--map-root-user", "sh", "-c",
                           'mount -t tmpfs -o ro none "$1" && shift && exec "$@"', "sh", str(read_only),
                           sys.executable, "-c", CHILD, str(Path(__file__).parent), str(folder)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    check(result["errors"], folder, "Read-only file system")
    assert result["left"] == []


@pytest.mark.parametrize("writer", ["chart", "map"])
def test_a_path_that_names_a_folder_is_refused_before_any_folder_is_made(writer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write = {"chart": render_chart, "map": render_map}[writer]
    for path in ["a/b/c/deep.png/", "a/b/c/."]:
        with pytest.raises(RuntimeError) as error:
            write(path)
        assert str(error.value).startswith(f"output path {path} names a folder: Is a directory"), str(error.value)
    assert tree(tmp_path) == []


def test_a_refused_render_maps_request_makes_no_folder(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", OFFLINE)
    monkeypatch.delenv("CORVANE_CACHE_DIR", raising=False)
    monkeypatch.setattr(sys, "argv", ["corvane", "render-maps", "--date", "20240101", "--cycle", "24"])
    assert corvane.cli_main() == 2
    assert capfd.readouterr().err == "corvane: RuntimeError: invalid cycle hour 24, expected 0..23\n"
    assert tree(tmp_path) == []


# Draws a chart once told to go; says how the call ended.
CHART_CHILD = CTRL_C_AS_AT_A_TERMINAL + """
import json, sys
import corvane
column = json.loads(open(sys.argv[1]).read())
print("ready", flush=True)
sys.stdin.readline()
try:
    corvane.render_sounding_column(column, sys.argv[2])
    print("written", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_a_chart_beside_an_interrupted_one_in_one_new_tree_is_written(tmp_path):
    # Two processes draw into one new tree; the first is stopped once the tree is made, at a point of
    # its drawing that differs from run to run. The folders it made stay: the other writes its chart.
    tree_made = tmp_path / "rI" / "x" / "y"
    charts = [subprocess.Popen([sys.executable, "-c", CHART_CHILD, str(COLUMN), str(tree_made / name)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for name in ("a.png", "b.png")]
    delay = random.uniform(0, 0.06)
    try:
        for chart in charts:
            assert chart.stdout.readline().strip() == "ready"
        for chart in charts:
            chart.stdin.write("go\n")
            chart.stdin.flush()
        deadline = time.monotonic() + 60
        while not tree_made.is_dir() and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(delay)
        charts[0].send_signal(signal.SIGINT)
        ended = [chart.communicate(timeout=120)[0].strip() for chart in charts]
    finally:
        for chart in charts:
            if chart.poll() is None:
                chart.kill()
                chart.wait()
    assert ended[0] in ("interrupted", "written") and ended[1] == "written", (delay, ended)
    assert (tree_made / "b.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
