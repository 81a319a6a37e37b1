"""Special files for output-path tests: a FIFO with a reader in another process (so a writer that
holds the interpreter lock cannot stall it), and the reading of what it received."""

import contextlib
import subprocess
import sys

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
