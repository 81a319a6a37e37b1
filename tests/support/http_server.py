#!/usr/bin/env python3
"""Loopback HTTP/1.1 server for the network tests and benchmarks.

Serves the files of a folder on 127.0.0.1 (port chosen by the system, printed on stdout as the
first line) with GET and HEAD, single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n", 416 when
unsatisfiable), scripted behaviours per path, and a log of every request.

Control endpoints (never logged):
  GET  /__log     request log, one JSON object per line:
                  {"method", "path" (with query), "range" (or null), "t" (time.monotonic()), "status"}
  POST /__script  JSON object {path: behaviour, ...}; replaces the behaviour of each path given
  POST /__reset   forgets every behaviour and the log
  POST /__config  JSON object {"latency": s, "rate_cap": bytes_per_s, "page_size": keys};
                  conditions of every later answer (0 turns one off); not changed by /__reset

Conditions of a network (also --latency and --rate-cap on the command line):
  latency s       every answer (file, step or redirect) waits s seconds before its head
  rate_cap n      every connection sends bodies at most n bytes per second

A behaviour (keys are optional):
  "steps": [step, ...]       one step is used per request to the path (GET or HEAD), in order;
                             when they are used up the path is served normally
  "statuses": [503, 200]     shorthand for steps of bare statuses
  "redirect_hops": N, "final": "/target"
                             the path answers 302 with Location "<path>?hop=k+1" for hop k < N-1
                             and Location <final> at hop N-1: exactly N redirect answers
  "ignore_range": true       answer 200 with the whole file even when a range is asked
  "content_range": "text"    send this Content-Range on 206 answers instead of the true one
  "short_body": k            announce the full length but send k bytes less, then close
  "chunk": n, "chunk_delay": s
                             send the body n bytes at a time with a pause of s seconds in between
  "delay_head": s            pause s seconds before answering
  "endless": n               answer 200 without Content-Length and send zero bytes until n bytes
                             are out or the client hangs up (an endless body, bounded by n)
  "wait_requests": n         hold each answer (before its head) until n requests for the path have
                             arrived since its behaviour was set, at most 30 s: requests that
                             a client must have in flight together are then seen together, on a
                             loaded machine too

A step: {"status": N, "location": "...", "headers": {...}, "body": "text", "delay_head": s}
  ({"status": 200} or {"serve": true} without "body" serves the file, and may carry file options
  such as "ignore_range": false for that request only), or {"drop": true} to close the connection
  without any answer. A step with a body and "chunk": n, "chunk_delay": s announces the body's
  length and sends it n bytes at a time with a pause of s seconds in between (a dripping answer).
  A step that serves the file may also carry "body_after_served": n: its head
  is sent, and its body held until n other answers of the path have been sent in full (at most 30
  s), so those come before it whatever the machine's load.

Every logged request also carries "in_flight": how many requests for its path had arrived and not yet
begun to receive their last bytes when it arrived, itself included (an answer is counted out before
its body is sent, so a client that has it and asks again is never counted against a stale tally).

Object store (version-2 listing): a GET of /<bucket>/ whose query holds list-type=2 answers a
<ListBucketResult> of the files under root/<bucket>/ whose key (path below the bucket folder) starts
with prefix=P, in key order, at most max-keys (and at most --page-size) per page, each with <Key>,
<Size> and <LastModified>, and <NextContinuationToken> while more remain (tokens hold "=", "/" and
"+"). Scripted behaviours of the path /<bucket>/ apply to the listing. Keys are served as the files
they name, with the usual behaviours.
  --recent PRODUCT=DIR   a listing of any hour folder PRODUCT/YYYY/DDD/HH/ of any bucket also holds
                         the scan of DIR (its files share one start) copied to the starts hh:01,
                         hh:06, ..., hh:56 (seconds of the original start kept; names rewritten; a
                         GET of such a key serves the bytes of the original file), so discovery by
                         the wall clock finds scans.
  --recent-until YYYY-MM-DDTHH   hour folders after this UTC hour hold no such scans, so the newest
                         scan stays the same when a test runs past the top of an hour (its
                         requests then look back two hours)

The server stops by itself after --lifetime seconds, and with --watch-stdin as soon as its
standard input reaches end of file (so it never outlives the test process that started it).
"""

import argparse
import datetime
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape as xml_escape


HOLD_LIMIT = 30.0  # seconds: a held answer goes out after this even if its condition never comes


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.arrived = {}  # path -> requests since its behaviour was set (or the last reset)
        self.active = {}  # path -> requests being answered
        self.served = {}  # path -> answers sent in full
        self.latency = 0.0
        self.rate_cap = 0
        self.behaviours = {}
        self.used_steps = {}
        self.log = []

    def set_behaviours(self, mapping):
        with self.lock:
            for path, behaviour in mapping.items():
                behaviour = dict(behaviour)
                if "statuses" in behaviour:
                    behaviour["steps"] = [{"status": int(s)} for s in behaviour.pop("statuses")]
                self.behaviours[path] = behaviour
                self.used_steps[path] = 0
                self.arrived[path] = 0
                self.served[path] = 0

    def reset(self):
        with self.lock:
            self.behaviours.clear()
            self.used_steps.clear()
            self.log.clear()
            self.arrived.clear()
            self.served.clear()

    def take(self, path):
        """The behaviour of a path and the step this request uses (or None)."""
        with self.lock:
            behaviour = self.behaviours.get(path, {})
            steps = behaviour.get("steps", [])
            used = self.used_steps.get(path, 0)
            step = None
            if used < len(steps):
                step = steps[used]
                self.used_steps[path] = used + 1
            return behaviour, step

    def record(self, entry, path):
        with self.lock:
            self.arrived[path] = self.arrived.get(path, 0) + 1
            self.active[path] = self.active.get(path, 0) + 1
            entry["in_flight"] = self.active[path]
            self.log.append(entry)
            self.changed.notify_all()

    def finished(self, path, complete):
        with self.lock:
            self.active[path] = self.active.get(path, 1) - 1
            if complete:
                self.served[path] = self.served.get(path, 0) + 1
            self.changed.notify_all()

    def wait_until(self, count_of, path, n):
        """Waits until count_of[path] reaches n, at most HOLD_LIMIT seconds."""
        with self.lock:
            self.changed.wait_for(lambda: count_of.get(path, 0) >= n, timeout=HOLD_LIMIT)

    def set_config(self, mapping):
        with self.lock:
            if "latency" in mapping:
                self.latency = max(0.0, float(mapping["latency"]))
            if "rate_cap" in mapping:
                self.rate_cap = max(0, int(mapping["rate_cap"]))
            if "page_size" in mapping:
                global PAGE_SIZE
                PAGE_SIZE = max(0, int(mapping["page_size"]))

    def conditions(self):
        with self.lock:
            return self.latency, self.rate_cap

    def log_text(self):
        with self.lock:
            return "".join(json.dumps(e) + "\n" for e in self.log)


STATE = State()
ROOT = "."
PAGE_SIZE = 0
RECENT = {}  # product folder -> folder holding one scan
RECENT_UNTIL = None  # last hour (naive UTC datetime) whose folders hold synthetic scans, or None


def make_token(index):
    """A continuation token holding "=", "/" and "+", as the real store's do."""
    return f"ct+{index}/x=="


def read_token(token):
    if not token.startswith("ct+") or not token.endswith("/x=="):
        return None
    try:
        return int(token[3:-4])
    except ValueError:
        return None


def goes_stamp(moment):
    """sYYYYDDDHHMMSSt digits of a GOES file name for a datetime."""
    tenth = moment.microsecond // 100000
    return f"{moment.year:04}{moment.timetuple().tm_yday:03}{moment.hour:02}{moment.minute:02}{moment.second:02}{tenth}"


def parse_stamp(digits):
    base = datetime.datetime.strptime(digits[:13], "%Y%j%H%M%S")
    return base + datetime.timedelta(microseconds=int(digits[13]) * 100000)


def recent_objects(prefix):
    """(key, original path) of the synthetic scans of an hour folder prefix, or []."""
    for product, folder in RECENT.items():
        head = product + "/"
        if not prefix.startswith(head):
            continue
        parts = prefix[len(head):].split("/")
        if len(parts) < 3 or not all(p.isdigit() for p in parts[:3]):
            return []
        try:
            hour = datetime.datetime.strptime(f"{parts[0]}{parts[1]}{parts[2]}", "%Y%j%H")
        except ValueError:
            return []
        if RECENT_UNTIL is not None and hour > RECENT_UNTIL:
            return []
        hour_prefix = f"{head}{parts[0]}/{parts[1]}/{parts[2]}/"
        out = []
        for name in sorted(os.listdir(folder)):
            fields = name[:-3].split("_") if name.endswith(".nc") else []
            stamps = [f for f in fields if len(f) == 15 and f[0] in "sec" and f[1:].isdigit()]
            if len(stamps) != 3:
                continue
            start, end, created = (parse_stamp(f[1:]) for f in stamps)
            for minute in range(1, 60, 5):
                new_start = hour + datetime.timedelta(minutes=minute, seconds=start.second,
                                                      microseconds=start.microsecond)
                shift = new_start - start
                renamed = name
                for old, moment in zip(stamps, (start, end, created)):
                    renamed = renamed.replace(old, old[0] + goes_stamp(moment + shift))
                out.append((hour_prefix + renamed, os.path.join(folder, name)))
        return out
    return []


def recent_original(key):
    """The original file behind a synthetic key, or None."""
    folder_key, _, name = key.rpartition("/")
    for original_key, path in recent_objects(folder_key + "/"):
        if original_key == key:
            return path
    return None


def listing_body(bucket, query):
    prefix = query.get("prefix", [""])[0]
    try:
        max_keys = int(query.get("max-keys", ["1000"])[0])
    except ValueError:
        max_keys = 1000
    max_keys = max(1, min(max_keys, 1000))
    if PAGE_SIZE > 0:
        max_keys = min(max_keys, PAGE_SIZE)
    base = os.path.join(ROOT, bucket)
    objects = {}
    if os.path.isdir(base):
        for folder, _, files in os.walk(base):
            for name in files:
                full = os.path.join(folder, name)
                key = os.path.relpath(full, base).replace(os.sep, "/")
                if key.startswith(prefix):
                    objects[key] = full
    for key, full in recent_objects(prefix):
        objects.setdefault(key, full)
    keys = sorted(objects)
    start = 0
    if "continuation-token" in query:
        start = read_token(query["continuation-token"][0])
        if start is None:
            return None
    page = keys[start:start + max_keys]
    more = start + max_keys < len(keys)
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
             f"<Name>{xml_escape(bucket)}</Name><Prefix>{xml_escape(prefix)}</Prefix>",
             f"<KeyCount>{len(page)}</KeyCount><MaxKeys>{max_keys}</MaxKeys>",
             f"<IsTruncated>{'true' if more else 'false'}</IsTruncated>"]
    if more:
        parts.append(f"<NextContinuationToken>{xml_escape(make_token(start + max_keys))}</NextContinuationToken>")
    for key in page:
        stat = os.stat(objects[key])
        modified = datetime.datetime.fromtimestamp(stat.st_mtime, datetime.timezone.utc)
        parts.append(f"<Contents><Key>{xml_escape(key)}</Key>"
                     f"<LastModified>{modified.strftime('%Y-%m-%dT%H:%M:%S.000Z')}</LastModified>"
                     f"<Size>{stat.st_size}</Size><StorageClass>STANDARD</StorageClass></Contents>")
    parts.append("</ListBucketResult>")
    return "".join(parts).encode()


def parse_range(header, size):
    """(start, end) inclusive, "unsatisfiable", or None to ignore the header."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    range_text = header[len("bytes="):].strip()
    first, sep, last = range_text.partition("-")
    if not sep:
        return None
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1) if size > 0 else "unsatisfiable"
        start = int(first)
        end = int(last) if last != "" else size - 1
    except ValueError:
        return None
    if start < 0 or (last != "" and end < start):
        return None
    if start >= size:
        return "unsatisfiable"
    return (start, min(end, size - 1))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "loopback-test-server/1"
    # Without TCP_NODELAY the last short segment of an answer waits for the client's delayed
    # acknowledgement (about 40 ms on Linux): every tool would be timed with that stall.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    # --- control -------------------------------------------------------------------------------
    def _control(self):
        path = urlsplit(self.path).path
        if self.command == "GET" and path == "/__log":
            self._send_simple(200, STATE.log_text().encode(), "application/x-ndjson")
            return True
        if self.command == "POST" and path in ("/__script", "/__reset", "/__config"):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if path == "/__reset":
                STATE.reset()
            elif path == "/__config":
                try:
                    STATE.set_config(json.loads(body or b"{}"))
                except (ValueError, TypeError, AttributeError) as e:
                    self._send_simple(400, str(e).encode())
                    return True
            else:
                try:
                    STATE.set_behaviours(json.loads(body or b"{}"))
                except (ValueError, AttributeError) as e:
                    self._send_simple(400, str(e).encode())
                    return True
            self._send_simple(200, b"ok")
            return True
        if path.startswith("/__"):
            self._send_simple(404, b"unknown control endpoint")
            return True
        return False

    def _send_simple(self, status, body, content_type="text/plain", extra=None, head=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    # --- requests ------------------------------------------------------------------------------
    def do_POST(self):
        if not self._control():
            self._send_simple(405, b"method not allowed")

    def do_GET(self):
        if self._control():
            return
        self._serve(head=False)

    def do_HEAD(self):
        self._serve(head=True)

    def _serve(self, head):
        split = urlsplit(self.path)
        path = unquote(split.path)
        entry = {
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "t": time.monotonic(),
            "status": None,
        }
        STATE.record(entry, path)
        self._answered = False
        try:
            self._serve_recorded(head, split, path, entry)
        finally:
            if not self._answered:
                STATE.finished(path, False)

    def _answering_in_full(self, path):
        """Counts this answer as served (and no longer in flight) before its last bytes go out, so
        a client that has them and asks again is never counted against a stale tally."""
        self._answered = True
        STATE.finished(path, True)

    def _serve_recorded(self, head, split, path, entry):
        behaviour, step = STATE.take(path)
        if behaviour.get("wait_requests"):
            STATE.wait_until(STATE.arrived, path, int(behaviour["wait_requests"]))

        latency, _ = STATE.conditions()
        delay = (step or {}).get("delay_head", behaviour.get("delay_head"))
        if delay or latency:
            time.sleep(float(delay or 0) + latency)

        if step is not None:
            if step.get("drop"):
                entry["status"] = "drop"
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            status = int(step.get("status", 200))
            serve_file = step.get("serve") or (status in (200, 206) and "body" not in step)
            if not serve_file:
                extra = dict(step.get("headers", {}))
                if "location" in step:
                    extra["Location"] = step["location"]
                entry["status"] = status
                body = str(step.get("body", "")).encode()
                if int(step.get("chunk", 0)) > 0 and not head:
                    self._send_dripped(status, body, extra, int(step["chunk"]), float(step.get("chunk_delay", 0)))
                else:
                    self._send_simple(status, body, extra=extra, head=head)
                return

        hops = behaviour.get("redirect_hops")
        if hops:
            hop = int(parse_qs(split.query).get("hop", ["0"])[0])
            if hop < int(hops):
                target = behaviour.get("final", "/") if hop == int(hops) - 1 else f"{split.path}?hop={hop + 1}"
                entry["status"] = 302
                self._send_simple(302, b"", extra={"Location": target}, head=head)
                return

        # A step that serves the file may override the path's file options for that one request.
        options = dict(behaviour)
        options.update(step or {})
        if options.get("endless"):
            self._serve_endless(int(options["endless"]), entry, head)
            return
        query = parse_qs(split.query, keep_blank_values=True)
        segments = path.strip("/").split("/")
        if query.get("list-type") == ["2"] and len(segments) == 1 and segments[0]:
            body = listing_body(segments[0], query)
            if body is None:
                entry["status"] = 400
                self._send_simple(400, b"invalid continuation token", head=head)
            else:
                entry["status"] = 200
                self._send_simple(200, body, "application/xml", head=head)
            return
        full = None
        if RECENT and len(segments) > 1:
            original = recent_original("/".join(segments[1:]))
            if original is not None:
                full = original
        self._serve_file(path, options, entry, head, full)

    def _send_dripped(self, status, body, extra, chunk, pause):
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        try:
            for start in range(0, len(body), chunk):
                if start and pause:
                    time.sleep(pause)
                self.wfile.write(body[start:start + chunk])
        except OSError:
            self.close_connection = True  # the client hung up

    def _serve_endless(self, limit, entry, head):
        entry["status"] = 200
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        if head:
            return
        block = bytes(64 * 1024)
        sent = 0
        try:
            while sent < limit:
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            pass

    def _serve_file(self, path, behaviour, entry, head, resolved=None):
        full = resolved or os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not resolved and not (full == ROOT or full.startswith(ROOT + os.sep)) or not os.path.isfile(full):
            entry["status"] = 404
            self._send_simple(404, b"not found", head=head)
            return
        size = os.path.getsize(full)
        wanted = None if behaviour.get("ignore_range") else parse_range(self.headers.get("Range"), size)
        if wanted == "unsatisfiable":
            entry["status"] = 416
            self._send_simple(416, b"", extra={"Content-Range": f"bytes */{size}"}, head=head)
            return
        if wanted is None:
            status, start, end = 200, 0, size - 1
        else:
            status, (start, end) = 206, wanted
        count = end - start + 1 if size > 0 else 0
        entry["status"] = status
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(count))
        if status == 206:
            self.send_header("Content-Range", behaviour.get("content_range", f"bytes {start}-{end}/{size}"))
        if head or count == 0:
            self._answering_in_full(path)
        self.end_headers()
        if head or count == 0:
            return
        if behaviour.get("body_after_served"):
            self.wfile.flush()
            STATE.wait_until(STATE.served, path, int(behaviour["body_after_served"]))
        short = int(behaviour.get("short_body", 0))
        if not short:
            self._answering_in_full(path)
        to_send = max(0, count - short)
        chunk = int(behaviour.get("chunk", 0))
        pause = float(behaviour.get("chunk_delay", 0))
        _, rate_cap = STATE.conditions()
        with open(full, "rb") as f:
            if rate_cap > 0 and chunk <= 0:
                self._send_capped(f, start, to_send, rate_cap)
            elif chunk > 0:
                f.seek(start)
                left = to_send
                while left > 0:
                    data = f.read(min(chunk, left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)
                    if left > 0 and pause:
                        time.sleep(pause)
            else:
                self.connection.sendfile(f, start, to_send)
        if short:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


    def _send_capped(self, f, start, count, rate):
        """Sends count bytes from start no faster than rate bytes per second on this connection."""
        block = max(1024, min(64 * 1024, rate // 20))
        began = time.monotonic()
        sent = 0
        while sent < count:
            n = min(block, count - sent)
            done = self.connection.sendfile(f, start + sent, n)
            if not done:
                break
            sent += done
            ahead = began + sent / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early (time-out tests, aborted redirect bodies) are expected.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    global ROOT, RECENT_UNTIL
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=".", help="folder to serve")
    parser.add_argument("--script", help="JSON file of behaviours per path")
    parser.add_argument("--lifetime", type=float, default=900.0, help="seconds before stopping by itself")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    parser.add_argument("--latency", type=float, default=0.0, help="seconds before every answer")
    parser.add_argument("--rate-cap", type=int, default=0, help="bytes per second per connection")
    parser.add_argument("--page-size", type=int, default=0, help="most keys per listing page (0: max-keys)")
    parser.add_argument("--recent", action="append", default=[], metavar="PRODUCT=DIR",
                        help="synthetic scans of DIR in every hour folder of PRODUCT")
    parser.add_argument("--recent-until", metavar="YYYY-MM-DDTHH",
                        help="last UTC hour whose folders hold the synthetic scans")
    args = parser.parse_args()

    STATE.set_config({"page_size": args.page_size})
    for item in args.recent:
        product, sep, folder = item.partition("=")
        if not sep or not product or not os.path.isdir(folder):
            parser.error(f"--recent wants PRODUCT=DIR with an existing folder: {item}")
        RECENT[product.strip("/")] = os.path.realpath(folder)
    if args.recent_until:
        try:
            RECENT_UNTIL = datetime.datetime.strptime(args.recent_until, "%Y-%m-%dT%H")
        except ValueError:
            parser.error(f"--recent-until wants YYYY-MM-DDTHH: {args.recent_until}")
    ROOT = os.path.realpath(args.root)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            STATE.set_behaviours(json.load(f))
    STATE.set_config({"latency": args.latency, "rate_cap": args.rate_cap})

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)

    def stop_after_lifetime():
        time.sleep(args.lifetime)
        os._exit(0)

    threading.Thread(target=stop_after_lifetime, daemon=True).start()
    if args.watch_stdin:
        def watch():
            # The descriptor, not sys.stdin: a daemon thread blocked inside the buffered reader holds
            # its lock, and the interpreter's shutdown (after a Ctrl-C) then dies on that lock.
            try:
                while os.read(0, 4096):
                    pass
            finally:
                os._exit(0)

        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.1)


def end_as_interrupted():
    """Ends the process as an interrupted program ends (killed by SIGINT), without the traceback of
    wherever the Ctrl-C happened to land and without the shutdown that daemon threads would meet."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
    os._exit(128 + signal.SIGINT)  # should the signal be blocked


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        end_as_interrupted()
