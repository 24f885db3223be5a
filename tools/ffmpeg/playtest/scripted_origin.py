#!/usr/bin/env python3
"""An HTTP origin that does what a test scripts: honest by default, and on
demand it ignores ranges, swaps to another version of the bytes, stalls,
breaks off (a close or a reset), lies in its Content-Range, sends more than
the range, changes the content's total, or sends no validators.

Python's standard library only: http.server's ThreadingHTTPServer on
127.0.0.1, HTTP/1.1 with keep-alive, every response with its Content-Length
and, for a range, its Content-Range. If-Range is honoured as RFC 9110 says: a
strong ETag must match the current one exactly, a date must be the current
Last-Modified; otherwise the range is ignored and the whole content comes
with a 200. Each URL path serves a list of versions of its bytes (the first
one at the start); each version has its own ETag and Last-Modified.

Every request is recorded (path, Range, If-Range, status, Content-Range,
body bytes planned and sent, connection, how it ended) for the test to
assert on. The test starts the origin in a thread of its own process on a
free port and stops it on every path out:

    origin = ScriptedOrigin().start()
    try:
        origin.add("/a.mp4", [version1_bytes, version2_bytes])
        origin.set_script(Script(stall_at=100000), "/a.mp4")
        mark = origin.mark()
        ... play origin.url("/a.mp4"), then look at origin.requests(since=mark) ...
    finally:
        origin.stop()

Run on its own, it serves a folder (NAME at /NAME, NAME.v2, NAME.v3 as its
later versions) with one script for every path until SIGINT or SIGTERM
(SIGUSR1 swaps every path to its next version), and prints the requests at
the end:

    scripted_origin.py --root DIR [--port N] [--script '{"ignore_ranges": true}']
"""

import argparse
import dataclasses
import email.utils
import fcntl
import hashlib
import http.server
import json
import mimetypes
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import typing
import urllib.parse

# Script.stall_at: hold the connection before the response's head.
STALL_BEFORE_HEAD = -1
# Script.lie: what the origin lies about in a range response.
LIE_LAST_PAST_TOTAL = "last_past_total"  # a range past the total, whatever was asked
LIE_OTHER_START = "other_start"          # starts its range later than asked
LIE_MORE_THAN_RANGE = "more_than_range"  # sends more bytes than its Content-Range
LIES = (LIE_LAST_PAST_TOTAL, LIE_OTHER_START, LIE_MORE_THAN_RANGE)
VALIDATORS = ("both", "last-modified", "none")

# The body goes out in pieces of this size, so that the bytes counted as
# sent are those the socket took, within a piece.
SEND_PIECE = 16 * 1024
# How far an other-start lie moves the start, and what a more-than-range lie adds.
LIE_SHIFT = 4096
LIE_EXTRA = 64 * 1024
# The least a range past the total claims: bytes 0-262143 of a 1,000-byte content.
LIE_PAST_TOTAL_BYTES = 256 * 1024
# Linux's ioctl for the bytes a socket has not had acknowledged, and how long
# a reset waits for them.
SIOCOUTQ = 0x5411
RESET_DRAIN_SECONDS = 1.0
# A held connection is let go at the latest after this, should a client never close it.
MAX_HOLD_SECONDS = 300
# Version N's Last-Modified: a day after version N-1's, far enough in the past
# to be a strong validator (RFC 9110 13.1.5: a second before the Date at least).
FIRST_MODIFIED = 1767225600  # 2026-01-01 00:00:00 UTC


@dataclasses.dataclass
class Script:
    """What the origin does to the requests of a path. The defaults are an
    honest origin. Counts (swap_after, total_after, a stall once) start when
    the script is set."""
    ignore_ranges: bool = False  # a 200 with the whole content to every request
    # From request swap_after + 1 on, the path's next version is served.
    swap_after: typing.Optional[int] = None
    # Holds the connection, sending nothing, after this many body bytes (or
    # STALL_BEFORE_HEAD), in the first stall_count responses that get there
    # (every one for None).
    stall_at: typing.Optional[int] = None
    stall_count: typing.Optional[int] = 1
    # Closes every response after this many body bytes: with a FIN, or with
    # break_reset a RST once the client has them (a reset connection).
    break_after: typing.Optional[int] = None
    break_reset: bool = False
    lie: typing.Optional[str] = None  # one of LIES, in every range response
    # From request total_after + 1 on, the content is total bytes long (cut,
    # or zeros added): its Content-Range states that total, past it a 416.
    total_after: typing.Optional[int] = None
    total: typing.Optional[int] = None
    validators: str = "both"  # ETag and Last-Modified, Last-Modified only, or none

    def __post_init__(self):
        if self.lie is not None and self.lie not in LIES:
            raise ValueError("unknown lie %r" % self.lie)
        if self.validators not in VALIDATORS:
            raise ValueError("unknown validators %r" % self.validators)
        if (self.total_after is None) != (self.total is None):
            raise ValueError("total_after and total go together")


@dataclasses.dataclass
class Plan:
    """One response, decided under the origin's lock and sent outside it."""
    status: int
    headers: list
    body: bytes
    version: int
    stall_at: typing.Optional[int] = None
    break_after: typing.Optional[int] = None
    break_reset: bool = False


class Resource:
    def __init__(self, path, versions):
        self.path = path
        self.versions = [bytes(v) for v in versions]
        self.etags = ['"v%d-%s"' % (i + 1, hashlib.sha1(v).hexdigest()[:16])
                      for i, v in enumerate(self.versions)]
        self.modified = [email.utils.formatdate(FIRST_MODIFIED + 86400 * i, usegmt=True)
                         for i in range(len(self.versions))]
        self.current = 0
        self.script = None
        self.reset_counts()

    def reset_counts(self):
        self.requests = 0
        self.swapped = False
        self.stalls = 0

    def swap(self):
        self.current = min(self.current + 1, len(self.versions) - 1)


def parse_range(value):
    """A single "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" as
    (first, last), last None when open, first None for a suffix; None when
    absent or not understood (then ignored, as RFC 9110 allows)."""
    if value is None:
        return None
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if m is None or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        return (None, int(m.group(2)))
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) != "" else None
    if last is not None and last < first:
        return None
    return (first, last)


def if_range_holds(value, etag, modified):
    """RFC 9110 13.1.5: an entity tag must match the current strong ETag
    exactly (a weak one never matches); a date must equal the current
    Last-Modified."""
    value = value.strip()
    if value.startswith('"') or value.startswith("W/"):
        return etag is not None and not value.startswith("W/") and value == etag
    if modified is None:
        return False
    try:
        return email.utils.parsedate_to_datetime(value) == \
            email.utils.parsedate_to_datetime(modified)
    except (TypeError, ValueError):
        return False


def not_modified(if_none_match, if_modified_since, etag, modified):
    """RFC 9110 13.1.2 and 13.1.3: whether a GET's conditions say the client's
    copy is current (answered 304): If-None-Match compares entity tags weakly;
    If-Modified-Since counts only without it."""
    if if_none_match is not None:
        if etag is None:
            return False
        tags = [t.strip() for t in if_none_match.split(",")]
        weak = etag[2:] if etag.startswith("W/") else etag
        return "*" in tags or any((t[2:] if t.startswith("W/") else t) == weak for t in tags)
    if if_modified_since is None or modified is None:
        return False
    try:
        return email.utils.parsedate_to_datetime(modified) <= \
            email.utils.parsedate_to_datetime(if_modified_since)
    except (TypeError, ValueError):
        return False


class ScriptedOrigin:
    """The origin: resources by path, their scripts, the request log."""

    def __init__(self, port=0):
        self._lock = threading.Condition()
        self._resources = {}
        self._default = Script()
        self._log = []
        self._connections = set()
        self._connection_count = 0
        self.stopping = threading.Event()
        origin = self

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # Clients that close or reset a connection are what the tests do.
                if not isinstance(sys.exc_info()[1], OSError):
                    super().handle_error(request, client_address)

        class Handler(_Handler):
            pass
        Handler.origin = origin
        self._server = Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True,
                                        name="scripted-origin-%d" % self.port)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        """Stops serving and closes every connection, held ones included."""
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def add(self, path, versions):
        """Serves versions (a list of bytes, the first one now) at path."""
        with self._lock:
            self._resources[path] = Resource(path, versions)

    def add_folder(self, root):
        """NAME at /NAME for every file in root; NAME.v2, NAME.v3, ... are its
        later versions."""
        names = sorted(os.listdir(root))
        for name in names:
            if re.search(r"\.v\d+$", name) or not os.path.isfile(os.path.join(root, name)):
                continue
            versions = [name] + sorted((n for n in names if re.fullmatch(
                re.escape(name) + r"\.v(\d+)", n)), key=lambda n: int(n.rsplit(".v", 1)[1]))
            data = []
            for n in versions:
                with open(os.path.join(root, n), "rb") as f:
                    data.append(f.read())
            self.add("/" + urllib.parse.quote(name), data)

    def set_script(self, script, path=None):
        """The script of path, or of every path without one of its own."""
        with self._lock:
            if path is None:
                self._default = script
                for r in self._resources.values():
                    if r.script is None:
                        r.reset_counts()
            else:
                r = self._resources[path]
                r.script = script
                r.reset_counts()

    def paths(self):
        with self._lock:
            return sorted(self._resources)

    def swap(self, path):
        """Serves the next version of path from now on."""
        with self._lock:
            self._resources[path].swap()

    def validators(self, path, version=None):
        """(ETag, Last-Modified) of a version of path, the current one by default."""
        with self._lock:
            r = self._resources[path]
            i = r.current if version is None else version
            return r.etags[i], r.modified[i]

    def mark(self):
        """The position in the request log, for requests(since=...)."""
        with self._lock:
            return len(self._log)

    def requests(self, since=0, path=None):
        """Copies of the requests recorded since a mark, in the order they came:
        dicts with path, range, if_range, status, content_range, planned (body
        bytes), sent, connection, version (0 for the first), outcome
        ("complete", "broke", "stalled", "client closed", or None while in
        progress), started and ended (time.monotonic())."""
        with self._lock:
            return [dict(r) for r in self._log[since:] if path is None or r["path"] == path]

    def wait_for_stall(self, path, count=1, timeout=10):
        """True once count responses of path have started to stall."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                held = sum(1 for r in self._log if r["path"] == path and
                           r["stalled_at"] is not None)
                if held >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)

    # The handler's side.

    def _connected(self, sock):
        with self._lock:
            self._connections.add(sock)
            self._connection_count += 1
            return self._connection_count

    def _disconnected(self, sock):
        with self._lock:
            self._connections.discard(sock)

    def _record(self, record):
        with self._lock:
            self._log.append(record)
            return record

    def _stalled(self, record):
        with self._lock:
            record["stalled_at"] = time.monotonic()
            self._lock.notify_all()

    def _plan(self, path, range_header, if_range, if_none_match=None, if_modified_since=None):
        """What to answer, under the lock: the scripts' counts move here."""
        with self._lock:
            r = self._resources.get(path)
            if r is None:
                return Plan(404, [("Content-Type", "text/plain")], b"not found\n", -1)
            script = r.script if r.script is not None else self._default
            r.requests += 1
            if script.swap_after is not None and r.requests > script.swap_after and not r.swapped:
                r.swapped = True
                r.swap()
            data = r.versions[r.current]
            if script.total_after is not None and r.requests > script.total_after:
                data = data[:script.total] + bytes(max(0, script.total - len(data)))
            length = len(data)
            etag = r.etags[r.current] if script.validators == "both" else None
            modified = r.modified[r.current] if script.validators != "none" else None
            headers = [("Accept-Ranges", "bytes"),
                       ("Content-Type", mimetypes.guess_type(path)[0] or
                        "application/octet-stream")]
            if etag is not None:
                headers.append(("ETag", etag))
            if modified is not None:
                headers.append(("Last-Modified", modified))

            if not_modified(if_none_match, if_modified_since, etag, modified):
                return Plan(304, headers, b"", r.current)
            asked = parse_range(range_header)
            if asked is not None and if_range is not None and \
                    not if_range_holds(if_range, etag, modified):
                asked = None
            if script.ignore_ranges:
                asked = None
            if asked is None:
                plan = Plan(200, headers, data, r.current)
            else:
                plan = self._plan_range(asked, data, length, script, headers, r.current)

            if script.stall_at is not None and \
                    (script.stall_count is None or r.stalls < script.stall_count) and \
                    (script.stall_at == STALL_BEFORE_HEAD or script.stall_at < len(plan.body)):
                r.stalls += 1
                plan.stall_at = script.stall_at
            if script.break_after is not None and script.break_after < len(plan.body):
                plan.break_after = script.break_after
                plan.break_reset = script.break_reset
            return plan

    @staticmethod
    def _plan_range(asked, data, length, script, headers, version):
        first, last = asked
        if first is None:  # the last bytes
            first, last = max(0, length - last), length - 1 if last > 0 else -1
        asked_last = last if last is not None else length - 1
        lie = script.lie
        if lie == LIE_LAST_PAST_TOTAL:
            # A range past the end, at least 256 KiB, whatever was asked;
            # zeros where there are no bytes.
            last = max(asked_last, first + LIE_PAST_TOTAL_BYTES - 1)
            body = data[first:last + 1]
            body += bytes(last + 1 - first - len(body))
            return Plan(206, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, length))],
                        body, version)
        if first >= length or first > asked_last:
            return Plan(416, headers + [("Content-Range", "bytes */%d" % length)], b"", version)
        last = min(asked_last, length - 1)
        if lie == LIE_OTHER_START:
            start = min(first + LIE_SHIFT, last)
            return Plan(206, headers + [("Content-Range", "bytes %d-%d/%d" % (start, last, length))],
                        data[start:last + 1], version)
        body = data[first:last + 1]
        if lie == LIE_MORE_THAN_RANGE:
            more = data[last + 1:last + 1 + LIE_EXTRA]
            body += more + bytes(LIE_EXTRA - len(more))
        return Plan(206, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, length))],
                    body, version)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    origin = None  # set by ScriptedOrigin

    def setup(self):
        super().setup()
        self.connection_id = self.origin._connected(self.connection)

    def finish(self):
        self.origin._disconnected(self.connection)
        super().finish()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer(with_body=True)

    def do_HEAD(self):
        self._answer(with_body=False)

    def _answer(self, with_body):
        path = urllib.parse.urlsplit(self.path).path
        range_header = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        plan = self.origin._plan(path, range_header, if_range, self.headers.get("If-None-Match"),
                                 self.headers.get("If-Modified-Since"))
        content_range = next((v for k, v in plan.headers if k == "Content-Range"), None)
        body = plan.body if with_body else b""
        record = self.origin._record(dict(
            path=path, method=self.command, range=range_header, if_range=if_range,
            if_none_match=self.headers.get("If-None-Match"),
            if_modified_since=self.headers.get("If-Modified-Since"),
            status=plan.status, content_range=content_range, planned=len(body), sent=0,
            connection=self.connection_id, version=plan.version, outcome=None,
            started=time.monotonic(), ended=None, stalled_at=None))
        try:
            if plan.stall_at == STALL_BEFORE_HEAD:
                self._hold(record)
                return
            self.send_response(plan.status)
            for name, value in plan.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(plan.body)))
            self.end_headers()
            offset = 0
            while offset < len(body):
                if plan.stall_at is not None and offset == plan.stall_at:
                    self._hold(record)
                    return
                end = min(len(body), offset + SEND_PIECE)
                for limit in (plan.stall_at, plan.break_after):
                    if limit is not None and offset < limit < end:
                        end = limit
                self.wfile.write(body[offset:end])
                offset = end
                record["sent"] = offset
                if plan.break_after is not None and offset >= plan.break_after:
                    record["outcome"] = "broke"
                    self.close_connection = True
                    if plan.break_reset:
                        record["sent"] = offset - self._reset()
                    return
            record["outcome"] = "complete"
        except OSError:
            record["outcome"] = "client closed"
            self.close_connection = True
        finally:
            record["ended"] = time.monotonic()

    def _reset(self):
        """Resets the connection once the client's kernel holds what was sent
        (a RST discards what is still queued), waiting a second at most; the
        bytes lost that way, 0 when not known."""
        queued = 0
        deadline = time.monotonic() + RESET_DRAIN_SECONDS
        try:
            while True:
                queued = struct.unpack("i", fcntl.ioctl(self.connection, SIOCOUTQ, b"\0" * 4))[0]
                if queued == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.001)
        except OSError:
            queued = 0  # the client went first
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        return queued

    def _hold(self, record):
        """Sends nothing more until the client closes or the origin stops."""
        record["outcome"] = "stalled"
        self.origin._stalled(record)
        self.close_connection = True
        deadline = time.monotonic() + MAX_HOLD_SECONDS
        while not self.origin.stopping.is_set() and time.monotonic() < deadline:
            try:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable and not self.connection.recv(64 * 1024):
                    return
            except (OSError, ValueError):
                return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the folder to serve")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument("--script", default="{}",
                        help="the script for every path, as JSON (the fields of Script)")
    args = parser.parse_args()
    origin = ScriptedOrigin(args.port)
    origin.add_folder(args.root)
    origin.set_script(Script(**json.loads(args.script)))
    origin.start()
    print("serving %s at %s" % (args.root, origin.url("/")), flush=True)
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: [origin.swap(p) for p in origin.paths()])
    stop.wait()
    origin.stop()
    for r in origin.requests():
        print("%s %s range=%s if-range=%s -> %d %s, %d of %d bytes, connection %d, %s" % (
            r["method"], r["path"], r["range"], r["if_range"], r["status"],
            r["content_range"] or "", r["sent"], r["planned"], r["connection"], r["outcome"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
