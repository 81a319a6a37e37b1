"""What the Python benchmarks print beside their timings: the machine's load, since a busy machine
explains a slow run, and the peak resident memory."""
import resource
from pathlib import Path


def load():
    """The 1-, 5- and 15-minute load averages as the system gives them."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def peak_rss_mb(who=resource.RUSAGE_SELF):
    """The most resident memory this process (or, with RUSAGE_CHILDREN, its largest waited-for child)
    has held so far, in MiB."""
    return resource.getrusage(who).ru_maxrss / 1024.0
