"""Special files for output-path tests: a FIFO with a reader in another process (so a writer that
holds the interpreter lock cannot stall it), and the reading of what it received; links that lead to
a user's file elsewhere; a writer cut short by the file-size limit; a writer stalled by a reader that
stops reading, then interrupted; a process interrupted once it says it waits."""

import contextlib
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time

# Opens the FIFO without waiting (so it counts as a reader at once), says so, then collects what one
# writer sends: reads see end of file until a writer comes, and again once it has closed.
_READER = r"""
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
print("ready", flush=True)
out = bytearray()
while True:
    try:
        data = os.read(fd, 1 << 16)
    except BlockingIOError:
        time.sleep(0.001)
        continue
    if data:
        out += data
    elif out:
        break
    else:
        time.sleep(0.005)
sys.stdout.buffer.write(out)
"""


@contextlib.contextmanager
def fifo_reader(path):
    """Yields a function that returns the bytes the FIFO at `path` received from one writer."""
    proc = subprocess.Popen([sys.executable, "-c", _READER, str(path)], stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"ready\n"
        yield lambda: proc.communicate(timeout=120)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def links_to_a_user_file(folder):
    """Output paths in `folder` that lead to a user's file in a folder of its own: a symbolic link to
    it, a dangling link into that folder and a hard link to it. Returns the paths and a function that
    asserts the user's folder is as it was."""
    user = folder / "user"
    user.mkdir()
    victim = user / "victim.txt"
    victim.write_bytes(b"the user's own file")
    paths = [folder / "link.png", folder / "dangling.png", folder / "hard.png"]
    paths[0].symlink_to(victim)
    paths[1].symlink_to(user / "made-there.png")
    os.link(victim, paths[2])

    def untouched():
        assert sorted(p.name for p in user.iterdir()) == ["victim.txt"]
        assert victim.read_bytes() == b"the user's own file"

    return paths, untouched


def write_under_a_size_limit(prelude, call, limit, killed, cwd):
    """Runs `prelude`, then `call` in another Python process whose files may not grow beyond `limit`
    bytes: the write that passes it fails (EFBIG), or with `killed` the process is ended there, as a
    process killed mid-write is. Returns the finished process; its output is the RuntimeError's text
    when the call raised one."""
    handler = "SIG_DFL" if killed else "SIG_IGN"
    script = "\n".join([
        "import resource, signal",
        prelude,
        "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))",
        f"signal.signal(signal.SIGXFSZ, signal.{handler})",
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))",
        "try:",
        f"    {call}",
        "except RuntimeError as error:",
        "    print(error)",
    ])
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=cwd, timeout=300)


# A process started with SIGINT ignored (a run in a background job) hands that on to its children,
# and Python then sets no KeyboardInterrupt handler: the child a test interrupts takes Ctrl-C as an
# interpreter at a terminal does, whatever the runner's disposition.
CTRL_C_AS_AT_A_TERMINAL = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)"


def interrupt_a_stalled_write(fifo, prelude, call, cwd):
    """Makes a FIFO at `fifo` that this process holds open for reading and never reads, runs `prelude`
    and then `call` (which writes into the FIFO) in another Python process, and once the pipe is full
    sends that process SIGINT. Returns what it printed: "KeyboardInterrupt" when the interrupt ended
    the call."""
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    script = "\n".join([CTRL_C_AS_AT_A_TERMINAL, prelude, "try:", f"    {call}", "except KeyboardInterrupt:",
                        "    print('KeyboardInterrupt')"])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, cwd=cwd)
    try:
        capacity = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
        pending = lambda: struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]
        give_up = time.monotonic() + 300
        while pending() < capacity and child.poll() is None and time.monotonic() < give_up:
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=120)[0].strip()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(reader)


def interrupt_once_said(args, said, env=None, preexec_fn=None):
    """Runs `args`, reads its standard error until a line holding `said`, sends SIGINT and waits for
    the process to end. Returns the process, the line, and what it printed on its two streams."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env or dict(os.environ),
                            preexec_fn=preexec_fn)
    try:
        seen, line = b"", None
        deadline = time.monotonic() + 120
        while line is None and time.monotonic() < deadline and proc.poll() is None:
            if select.select([proc.stderr], [], [], 0.1)[0]:
                seen += os.read(proc.stderr.fileno(), 65536)
                line = next((t for t in seen.decode(errors="replace").splitlines() if said in t), None)
        proc.send_signal(signal.SIGINT)
        # Every wait ends within a tenth of a second of the stop; the limit only keeps a regression
        # from hanging.
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc, line, out.decode(), (seen + err).decode(errors="replace")
