"""Calls on two threads, Ctrl-C and the end of the process, as a program meets them. The store warm
gives the interpreter lock up while it builds, so a program warms it on one thread while it works on
another: the two calls wait for each other only for the interpreter lock itself; a Ctrl-C, or whatever
else a program's handlers raise (Python runs them on the main thread), ends the main thread's call and
no other; a program whose main thread returns while a daemon thread is inside a call exits with Python's
status, its own atexit callbacks run as Python runs them, and a child it forks exits as its own.

Each case runs in a child process (threads, signals and exit belong to the process), offline: the
loopback server answers the NOMADS URLs with the GFS hour of tests/data/products (point series) and the
GFS 2.5 deg analysis (maps), and holds an answer back (or another host's lock holds an hour) where a
case needs a call to wait. The limits only keep a regression from hanging the run; nothing here is timed
but a forked child's exit, given a second where it needs none.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving
from special_files import CTRL_C_AS_AT_A_TERMINAL

REPO = Path(__file__).resolve().parents[2]
HOUR_FILE = REPO / "tests" / "data" / "products" / "gfs_hour_f000.grib2"
ANALYSIS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
SOUNDING = REPO / "tests" / "data" / "sounding" / "gfs_2p50_32.5N_97.5W.json"
POINT_DATE, MAPS_DATE = "20240305", "20170322"
HOURS = range(12)  # an hour of the point run per call of a case: no case meets another's answers


def nomads_path(date, hour):
    """The path the loopback server sees for the NOMADS URL of the run's hour."""
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", date, 0, hour, "pgrb2.0p25"))
               if u["source"] == "Nomads")
    return "/" + urlsplit(url).netloc + urlsplit(url).path


MAPS_PATH = nomads_path(MAPS_DATE, 0)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    for hour in HOURS:
        publish_at_nomads_url(root, "gfs", POINT_DATE, 0, hour, "pgrb2.0p25", HOUR_FILE.read_bytes())
    publish_at_nomads_url(root, "gfs", MAPS_DATE, 0, 0, "pgrb2.0p25", ANALYSIS.read_bytes())
    with serving(root) as base:
        yield base


def post(base, what, payload):
    urllib.request.urlopen(urllib.request.Request(f"{base}/__{what}", data=json.dumps(payload).encode()),
                           timeout=10).read()


def asked_for(base, path):
    log = urllib.request.urlopen(f"{base}/__log", timeout=10).read().decode().splitlines()
    return any(json.loads(line)["path"].split("?")[0] == path for line in log)


@pytest.fixture
def env(server, tmp_path):
    """The child's environment; holds nothing back until a case says so."""
    post(server, "reset", {})
    env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={server}/,http://={server}/",
               CORVANE_NOMADS_RATE_STATE=str(tmp_path / "nomads.state"), CORVANE_NOMADS_MIN_INTERVAL_MS="1")
    env.pop("PYTEST_CURRENT_TEST", None)
    return env


def hold(base, seconds, *paths):
    """The server answers each path only after `seconds`: a call fetching it waits that long."""
    post(base, "script", {path: {"delay_head": seconds} for path in paths})


def warm(cache, *hours):
    return ["warm_point_timeseries_store_json", json.dumps({
        "model": "gfs", "date": POINT_DATE, "cycle_utc": 0, "source": "nomads", "bounds": [-100.0, -95.0, 30.0, 40.0],
        "forecast_hours": list(hours), "variables": ["t2m", "wspd10m"], "cache_dir": str(cache)})]


def sample(cache, hour):
    return ["sample_point_timeseries_json", json.dumps({
        "model": "gfs", "date": POINT_DATE, "cycle_utc": 0, "source": "nomads", "point": [35.0, -97.5],
        "forecast_hours": [hour], "variables": ["t2m", "wspd10m"], "cache_dir": str(cache)})]


def render(folder):
    return ["render_maps_json", json.dumps({
        "model": "gfs", "date": MAPS_DATE, "cycle": 0, "forecast_hour": 0, "source": "nomads",
        "domains": ["conus"], "products": ["mslp_10m_winds"], "width": 800, "height": 600,
        "out": str(folder / "maps"), "cache_dir": str(folder / "cache")})]


def entry_lock(cache, hour):
    return str(cache / "gfs" / POINT_DATE / "00z" / f"f{hour:03}" / "pgrb2_0p25" / "nomads" / "full" /
               "fetch.grib2.lock")


def lock_elsewhere(cache, hour):
    """Another host's live lock on the hour: a warm of it waits (up to 45 minutes) until it goes."""
    lock = Path(entry_lock(cache, hour))
    lock.parent.mkdir(parents=True)
    lock.write_text(f"pid=1 model=gfs date={POINT_DATE} cycle=00 forecast_hour={hour} host=elsewhere pidns=1:2\n")
    return lock


# The child: ARGS maps a role to [function, request]; call(role) runs it and says how it ended.
CHILD = CTRL_C_AS_AT_A_TERMINAL + r"""
import json, os, signal, sys, threading, time
import corvane
ARGS = json.loads(sys.argv[1])
said = {}

def call(role):
    function, request = ARGS[role]
    try:
        report = getattr(corvane, function)(request)
    except (KeyboardInterrupt, TimeoutError) as error:
        return {"ended": type(error).__name__}
    return {"ended": "finished", "report": json.loads(report)}

def on_thread(role, daemon=False):
    thread = threading.Thread(target=lambda: said.__setitem__(role, call(role)), daemon=daemon)
    thread.start()
    return thread

def wait_for_file(path):
    while not os.path.exists(path):
        time.sleep(0.001)

def cue(word):
    print(word, flush=True)
"""


def run_child(code, args, env, when=None, then=(), prelude=""):
    """Runs `prelude` (before the import), CHILD and `code` with `args`; once `when()` holds, sends it the
    signals of `then`, then closes its standard input. Returns the process, what the child said (the
    JSON it printed last), and its stderr."""
    proc = subprocess.Popen([sys.executable, "-c", prelude + CHILD + code, json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    try:
        if when is not None:
            give_up = time.monotonic() + 60
            while not when() and proc.poll() is None and time.monotonic() < give_up:
                time.sleep(0.005)
            for signo in then:
                proc.send_signal(signo)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.strip().splitlines()
    return proc, json.loads(lines[-1]) if lines else None, err


def talk(code, args, env, answers, prelude=""):
    """Runs `prelude` (before the import), CHILD and `code` with `args`, answering each cue the child
    gives (a word it prints before its JSON) with `answers[cue](proc)`, and closes its standard input once
    it says "over". Returns the process, what the child said (the JSON it printed last) and its stderr; a
    child silent for 60 s is ended."""
    proc = subprocess.Popen([sys.executable, "-c", prelude + CHILD + code, json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    lines, err = queue.Queue(), []
    readers = [threading.Thread(target=lambda: [*map(lines.put, proc.stdout), lines.put(None)], daemon=True),
               threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    said = None
    try:
        while (line := lines.get(timeout=60)) is not None:
            word = line.strip()
            if word == "over":
                proc.stdin.close()
            elif word in answers:
                answers[word](proc)
            else:
                said = json.loads(word)
        proc.wait(timeout=60)
    except queue.Empty:
        pass
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    for reader in readers:
        reader.join(timeout=10)
    return proc, said, "".join(err)


def warmed_whole(outcome, *hours):
    report = outcome.get("report", {})
    return report.get("loaded_forecast_hours") == list(hours) and "blockers" not in report


def sampled_whole(outcome, hour):
    hours = outcome.get("report", {}).get("hours", [])
    return [(h["forecast_hour"], h["values"]["temperature_2m_c"] is not None) for h in hours] == [(hour, True)]


def drew(outcome):
    return [d["summary"]["output_count"] for d in outcome.get("report", {}).get("domains", [])] == [1]


# NOMADS paced to one request a second, the last one just now: the warm sleeps out its turn on its
# thread (it has a fifth of a second to get there) while the main thread's sample waits for that turn,
# holding the interpreter lock.
def test_a_paced_warm_and_a_paced_sample_on_two_threads_both_return(env, tmp_path):
    env["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1000"
    code = f"""
open(os.environ["CORVANE_NOMADS_RATE_STATE"], "w").write(f"last_request_ms={{int(time.time() * 1000)}}\\n")
warming = on_thread("warm")
wait_for_file({entry_lock(tmp_path / "cache", 0)!r})
time.sleep(0.2)
said["sample"] = call("sample")
warming.join()
print(json.dumps(said))
"""
    proc, said, err = run_child(code, {"warm": warm(tmp_path / "cache", 0), "sample": sample(tmp_path / "cache", 1)},
                                env)
    assert proc.returncode == 0, err
    assert warmed_whole(said["warm"], 0) and sampled_whole(said["sample"], 1), said


# The warm's answer comes 0.2 s after the main thread has begun a render that waits 1.5 s for its own
# under the interpreter lock: the warm's build ends during the render.
def test_the_warm_builds_on_while_a_render_holds_the_interpreter_lock(env, server, tmp_path):
    hold(server, 0.2, nomads_path(POINT_DATE, 2))
    hold(server, 1.5, MAPS_PATH)
    code = f"""
warming = on_thread("warm")
wait_for_file({entry_lock(tmp_path / "cache", 2)!r})
building = time.monotonic()
said["render"] = call("render")
said["render_ended"] = time.monotonic()
warming.join()
said["warm_ended"] = building + said["warm"]["report"]["total_ms"] / 1000
print(json.dumps(said))
"""
    proc, said, err = run_child(code, {"warm": warm(tmp_path / "cache", 2), "render": render(tmp_path)}, env)
    assert proc.returncode == 0, err
    assert warmed_whole(said["warm"], 2) and drew(said["render"]), said
    assert said["warm_ended"] < said["render_ended"], said


# A Ctrl-C while the main thread's call and a worker thread's call both wait for their answers: the
# main thread's call raises KeyboardInterrupt (a warm there as soon as it has the interpreter lock back,
# after the worker's render), and the worker's call ends as if nothing had happened.
@pytest.mark.parametrize("main,worker", [("render", "warm"), ("warm", "warm"), ("warm", "render")])
def test_ctrl_c_ends_the_main_threads_call_and_no_other(env, server, tmp_path, main, worker):
    calls = {"warm": lambda role: warm(tmp_path / role, 3 if role == "main" else 4),
             "render": lambda role: render(tmp_path / role)}
    args = {"main": calls[main]("main"), "worker": calls[worker]("worker")}
    paths = {"main": nomads_path(POINT_DATE, 3) if main == "warm" else MAPS_PATH,
             "worker": nomads_path(POINT_DATE, 4) if worker == "warm" else MAPS_PATH}
    hold(server, 30, paths["main"])
    hold(server, 1.0, paths["worker"])
    # Each call begins before the other one holds the interpreter lock for its whole call: the worker's
    # render once the main thread's warm has given it up, the main thread's render once the worker's warm
    # has.
    code = f"""
go = threading.Event()
worker = threading.Thread(target=lambda: (go.wait(), said.__setitem__("worker", call("worker"))))
worker.start()
go.set()
if {worker == "warm"}:
    wait_for_file({entry_lock(tmp_path / "worker", 4)!r})
said["main"] = call("main")
worker.join()
print(json.dumps(said))
"""
    proc, said, err = run_child(code, args, env, when=lambda: all(asked_for(server, p) for p in paths.values()),
                                then=[signal.SIGINT])
    assert proc.returncode == 0, err
    assert said["main"] == {"ended": "KeyboardInterrupt"}, said
    assert (warmed_whole(said["worker"], 4) if worker == "warm" else drew(said["worker"])), said


# The same with the worker's call busy for longer than the main thread's, and each call's work on
# several threads: warms of three hours, each hour waiting on another host's lock, or Skew-T charts drawn
# one after another. The main thread's warm raises while the worker still waits or draws; the worker's
# warm then loads every hour once its locks go, and every chart is drawn.
@pytest.mark.parametrize("worker", ["warm", "charts"])
def test_ctrl_c_ends_the_main_threads_warm_while_the_worker_goes_on(env, tmp_path, worker):
    for hour in (0, 1, 2):
        lock_elsewhere(tmp_path / "main", hour)
    locks = [lock_elsewhere(tmp_path / "worker", hour) for hour in (3, 4, 5)] if worker == "warm" else []
    code = f"""
COLUMN, OUT = open({str(SOUNDING)!r}).read(), {str(tmp_path / "chart.png")!r}
done = threading.Event()
def draw():
    drawn = 0
    try:
        while not done.is_set():
            corvane.render_sounding_column_json(COLUMN, OUT)
            drawn += 1
    except BaseException as error:
        said["charts"] = {{"ended": type(error).__name__, "drawn": drawn}}
    else:
        said["charts"] = {{"ended": "finished", "drawn": drawn}}
work = draw if {worker == "charts"} else lambda: said.__setitem__("worker", call("worker"))
worker = threading.Thread(target=work)
worker.start()
cue("calling")
said["main"] = call("main")
cue("main ended")
done.set()
worker.join()
cue("over")
sys.stdin.read()
print(json.dumps(said))
"""

    def ctrl_c(proc):
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)

    args = {"main": warm(tmp_path / "main", 0, 1, 2), "worker": warm(tmp_path / "worker", 3, 4, 5)}
    proc, said, err = talk(code, args, env,
                           {"calling": ctrl_c, "main ended": lambda _: [lock.unlink() for lock in locks]})
    assert proc.returncode == 0, err
    assert said["main"] == {"ended": "KeyboardInterrupt"}, said
    if worker == "warm":
        assert warmed_whole(said["worker"], 3, 4, 5), said
    else:
        assert said["charts"]["ended"] == "finished" and said["charts"]["drawn"] >= 1, said


# What a program does with Ctrl-C and other signals, for a call that holds the interpreter lock (the
# sample) and for the warm, which gives it up: a handler that returns, SIG_IGN and a call on another
# thread let the call run to its end; a handler raising another exception ends the call with it; a
# second Ctrl-C during the first one's clean-up ends nothing more.
BAD_INPUT = {
    "default": ("", [signal.SIGINT], {"main": "KeyboardInterrupt"}),
    "twice": ("", [signal.SIGINT, signal.SIGINT], {"main": "KeyboardInterrupt"}),
    "returns": ("signal.signal(signal.SIGINT, lambda *_: None)", [signal.SIGINT], {"main": "finished"}),
    "ignored": ("signal.signal(signal.SIGINT, signal.SIG_IGN)", [signal.SIGINT], {"main": "finished"}),
    "alarm": ("def alarm(*_):\n    raise TimeoutError('alarm')\nsignal.signal(signal.SIGALRM, alarm)",
              [signal.SIGALRM], {"main": "TimeoutError"}),
    "thread": ("", [signal.SIGINT], {"main": "KeyboardInterrupt", "worker": "finished"}),
}


@pytest.mark.parametrize("function", ["sample", "warm"])
@pytest.mark.parametrize("case", list(BAD_INPUT))
def test_signals_as_a_program_has_them(env, server, tmp_path, function, case):
    setup, signals, expected = BAD_INPUT[case]
    hour = 5 + list(BAD_INPUT).index(case)
    role = "worker" if case == "thread" else "main"
    hold(server, 0.6, nomads_path(POINT_DATE, hour))
    # The main thread takes a Ctrl-C wherever it lands (starting the worker, waiting for it; the second
    # of two once the call has ended) and waits on (for an event: Thread.join, interrupted, takes the
    # thread for ended). Its calls over, it ignores Ctrl-C and waits for the test to have sent every
    # signal, so that none comes as the process ends.
    code = setup + """
done = threading.Event()
def work(role):
    said[role] = call(role)
    done.set()
while True:
    try:
        if "started" not in said:
            said["started"] = True
            if "worker" in ARGS:
                threading.Thread(target=work, args=("worker",)).start()
            else:
                work("main")
        if not (done.is_set() or "main" in ARGS and "main" in said):
            done.wait()
            continue
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        break
    except KeyboardInterrupt:
        said.setdefault("main", {"ended": "KeyboardInterrupt"})
sys.stdin.read()
del said["started"]
print(json.dumps(said))
"""
    args = {role: (warm if function == "warm" else sample)(tmp_path / "cache", hour)}
    proc, said, err = run_child(code, args, env, when=lambda: asked_for(server, nomads_path(POINT_DATE, hour)),
                                then=signals)
    assert proc.returncode == 0, err
    assert {r: o["ended"] for r, o in said.items()} == expected, said
    if expected[role] == "finished":
        assert (warmed_whole if function == "warm" else sampled_whole)(said[role], hour), said


# Whatever a program uses to end a call ends the warm on its main thread, whose hour another host's lock
# holds (the warm would wait for it up to 45 minutes), with what the program's handler raised; a
# handler that returns, SIG_IGN and handlers of other signals let the warm go on (it finishes once the
# lock goes); the program's handlers are as it left them afterwards.
RAISES_KEYBOARD_INTERRUPT = "def own(*_):\n    raise KeyboardInterrupt\nsignal.signal(signal.SIGINT, own)\n"
ASYNCIO = """import asyncio
async def in_loop():
    handler = signal.getsignal(signal.SIGINT)
    def told(*args):
        signal.signal(signal.SIGINT, handler)
        cue("handled")
        return handler(*args)
    signal.signal(signal.SIGINT, told)
    said["main"] = call("main")
run_main = lambda: asyncio.run(in_loop())
"""
HANDLERS = {
    # row: (the program's set-up, the signals the test sends once the call has begun, how the call ends)
    "own handler": (RAISES_KEYBOARD_INTERRUPT, [signal.SIGINT], "KeyboardInterrupt"),
    "own handler, two Ctrl-Cs": (RAISES_KEYBOARD_INTERRUPT, [signal.SIGINT, signal.SIGINT], "KeyboardInterrupt"),
    # asyncio's first Ctrl-C cancels the running task (its handler returns), the second raises: the
    # test sends it once the first has been handled (two before any handler runs are one).
    "asyncio, two Ctrl-Cs": (ASYNCIO, [signal.SIGINT], "KeyboardInterrupt"),
    "alarm": ("def alarm(*_):\n    raise TimeoutError('alarm')\nsignal.signal(signal.SIGALRM, alarm)\n"
              "signal.alarm(1)\n", [], "TimeoutError"),
    # No signal at all: Python only notes the interrupt.
    "interrupt_main": ("import _thread\nthreading.Timer(1.0, _thread.interrupt_main).start()\n", [],
                       "KeyboardInterrupt"),
    # Ctrl-C while the call still holds the interpreter lock, reading a request that takes long to read
    # (a list of three million numbers under a key no one reads): another process sends it 0.2 s in.
    "early Ctrl-C": ("import subprocess\nfunction, request = ARGS['main']\n"
                     "ARGS['main'] = [function, request[:-1] + ', \"padding\": [' + '0,' * 3_000_000 + '0]}']\n"
                     "def run_main():\n"
                     "    helper = subprocess.Popen(['sh', '-c', f'sleep 0.2; kill -INT {os.getpid()}'])\n"
                     "    said['main'] = call('main')\n", [], "KeyboardInterrupt"),
    # The SIGINT handler a program installs while the call runs (from its alarm's handler) is the one
    # that runs.
    "handler installed during the call": ("def own(*_):\n    raise TimeoutError('own')\ndef alarm(*_):\n"
                                          "    signal.signal(signal.SIGINT, own)\n    installed[signal.SIGINT] = own\n"
                                          "    os.kill(os.getpid(), signal.SIGINT)\n"
                                          "signal.signal(signal.SIGALRM, alarm)\nsignal.alarm(1)\n", [],
                                          "TimeoutError"),
    "returns": ("signal.signal(signal.SIGINT, lambda *_: None)\n", [signal.SIGINT], "finished"),
    "ignored": ("signal.signal(signal.SIGINT, signal.SIG_IGN)\n", [signal.SIGINT], "finished"),
    "other signals": ("for signo in (signal.SIGUSR1, signal.SIGALRM, signal.SIGWINCH, signal.SIGCHLD):\n"
                      "    signal.signal(signo, lambda *_: None)\n",
                      [signal.SIGUSR1, signal.SIGALRM, signal.SIGWINCH, signal.SIGCHLD], "finished"),
}


@pytest.mark.parametrize("case", list(HANDLERS))
def test_the_programs_handlers_end_the_warm_on_the_main_thread(env, tmp_path, case):
    setup, signals, ends = HANDLERS[case]
    lock = lock_elsewhere(tmp_path / "cache", 0)
    # A Ctrl-C may also land once the call is over (the second of two, even in the call's own except
    # clause): the program takes it wherever it lands, and ignores every signal of the case once it has
    # looked at its handlers.
    code = setup + """
WATCHED = (signal.SIGINT, signal.SIGALRM, signal.SIGUSR1, signal.SIGWINCH, signal.SIGCHLD)
installed = {signo: signal.getsignal(signo) for signo in WATCHED}
if "run_main" not in globals():
    def run_main():
        said["main"] = call("main")
began = False
while True:
    try:
        if not began:
            began = True
            cue("calling")
            run_main()
        said["handlers kept"] = all(signal.getsignal(signo) is installed[signo] for signo in WATCHED)
        for signo in WATCHED:
            signal.signal(signo, signal.SIG_IGN)
        break
    except KeyboardInterrupt:
        said.setdefault("main", {"ended": "KeyboardInterrupt"})
cue("over")
sys.stdin.read()
print(json.dumps(said))
"""

    def begun(proc):
        if signals:
            time.sleep(0.3)
        for signo in signals:
            proc.send_signal(signo)
            time.sleep(0.03)
        if ends == "finished":
            time.sleep(0.3)
            lock.unlink()

    proc, said, err = talk(code, {"main": warm(tmp_path / "cache", 0)}, env,
                           {"calling": begun, "handled": lambda proc: proc.send_signal(signal.SIGINT)})
    assert proc.returncode == 0, err
    assert said["main"]["ended"] == ends and said["handlers kept"], said
    if ends == "finished":
        assert warmed_whole(said["main"], 0), said


# The main thread returns while a daemon thread is inside a call: waiting on another host's lock,
# warming stores one after another (exits land while it works, fetches or returns), drawing charts
# (from JSON text, and from Python objects), reading an argument whose conversion runs Python code.
EXITS = {
    "waiting on a lock": ("on_thread('warm', daemon=True)", 0.2),
    "warming": ("threading.Thread(target=lambda: [call('warm') for _ in iter(int, 1)], daemon=True).start()", 0.05),
    "warming later": ("threading.Thread(target=lambda: [call('warm') for _ in iter(int, 1)], daemon=True).start()", 0.15),
    "drawing": ("threading.Thread(target=lambda: [corvane.render_sounding_column_json(COLUMN, OUT) "
                "for _ in iter(int, 1)], daemon=True).start()", 0.1),
    # The object form runs json.dumps and json.loads inside the call, where the lock may change hands.
    "drawing from objects": ("threading.Thread(target=lambda: [corvane.render_sounding_column(json.loads(COLUMN), "
                             "OUT) for _ in iter(int, 1)], daemon=True).start()", 0.1),
    # Python code of the program's own runs inside the call while the call reads its arguments.
    "reading an argument": ("threading.Thread(target=lambda: [corvane.resolve_urls_json('gfs', '20240305', 0, "
                            "SlowHour(), 'pgrb2.0p25') for _ in iter(int, 1)], daemon=True).start()", 0.1),
}


SLOW_HOUR_CLASS = """
class SlowHour:
    def __index__(self):
        time.sleep(0.002)
        return 0
"""


@pytest.mark.parametrize("case", list(EXITS))
def test_a_daemon_thread_inside_a_call_when_the_program_ends(env, tmp_path, case):
    start, after = EXITS[case]
    if case == "waiting on a lock":
        lock_elsewhere(tmp_path / "cache", 0)
    code = f"""
COLUMN, OUT = open({str(SOUNDING)!r}).read(), {str(tmp_path / "chart.png")!r}
{SLOW_HOUR_CLASS}
{start}
time.sleep({after})
sys.exit(3)
"""
    proc, _, err = run_child(code, {"warm": warm(tmp_path / "cache", 0)}, env)
    assert proc.returncode == 3, err
    assert "terminate" not in err and "Fatal" not in err, err


# A program's own atexit callback, registered before the import (so run after anything the module
# registers there), stops the daemon worker it started, which is inside a call, and joins it: a warm
# waiting on another host's lock (the callback removes the lock), Skew-T charts drawn until an event.
# The process exits with the program's status once the worker's call has returned.
STOPS_AND_JOINS_AT_EXIT = """import atexit, json
def stop_and_join():
    STOP()
    WORKER.join()
    print(json.dumps(said), flush=True)
atexit.register(stop_and_join)
"""
JOINED_AT_EXIT = {
    "a warm waiting on a lock": "WORKER = on_thread('warm', daemon=True)\nSTOP = lambda: os.remove(LOCK)\n",
    "drawing charts": ("done = threading.Event()\nSTOP = done.set\ndef draw():\n    while not done.is_set():\n"
                       "        for _ in range(3):\n            corvane.render_sounding_column_json(COLUMN, OUT)\n"
                       "            said['charts'] = said.get('charts', 0) + 1\n"
                       "WORKER = threading.Thread(target=draw, daemon=True)\nWORKER.start()\n"),
}


@pytest.mark.parametrize("case", list(JOINED_AT_EXIT))
def test_the_programs_atexit_callback_stops_and_joins_a_worker_inside_a_call(env, tmp_path, case):
    lock = lock_elsewhere(tmp_path / "cache", 0)
    code = f"""
COLUMN, OUT, LOCK = open({str(SOUNDING)!r}).read(), {str(tmp_path / "chart.png")!r}, {str(lock)!r}
{JOINED_AT_EXIT[case]}
time.sleep(0.2)
sys.exit(3)
"""
    proc, said, err = run_child(code, {"warm": warm(tmp_path / "cache", 0)}, env, prelude=STOPS_AND_JOINS_AT_EXIT)
    assert proc.returncode == 3, err
    assert warmed_whole(said["warm"], 0) if case.startswith("a warm") else said["charts"] >= 3, said


# A child forked while another thread of its parent is inside a warm (waiting on another host's lock)
# counts none of its parent's calls: it exits at once (within a second) with its own status.
def test_a_child_forked_beside_a_warm_exits_at_once(env, tmp_path):
    lock = lock_elsewhere(tmp_path / "cache", 0)
    code = f"""
worker = on_thread("warm")
time.sleep(0.2)
child = os.fork()
if child == 0:
    sys.exit(5)
for _ in range(100):
    done, status = os.waitpid(child, os.WNOHANG)
    if done:
        said["child"] = os.waitstatus_to_exitcode(status)
        break
    time.sleep(0.01)
else:
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    said["child"] = "still running after a second"
os.remove({str(lock)!r})
worker.join()
print(json.dumps(said))
"""
    proc, said, err = run_child(code, {"warm": warm(tmp_path / "cache", 0)}, env)
    assert proc.returncode == 0, err
    assert said["child"] == 5 and warmed_whole(said["warm"], 0), said
