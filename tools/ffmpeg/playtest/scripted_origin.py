#!/usr/bin/env python3
"""An HTTP origin that does what a test scripts: honest by default, and on
demand it ignores ranges, swaps to another version of the bytes, stalls,
breaks off (a close or a reset), ends each response short, trickles its
bytes, lies in its Content-Range, sends more than the range, caps its
ranges, compresses them, changes the content's total, sends no validators
or an overlong ETag or header line, redirects, or serves a playlist
(HLS, DASH, ffconcat) in place of the content.

Python's standard library only: http.server's ThreadingHTTPServer on
127.0.0.1, HTTP/1.1 with keep-alive, every response with its Content-Length
and, for a range, its Content-Range. If-Range is honoured as RFC 9110 says: a
strong ETag must match the current one exactly, a date must be the current
Last-Modified; otherwise the range is ignored and the whole content comes
with a 200. Each URL path serves a list of versions of its bytes (the first
one at the start); each version has its own ETag and Last-Modified.

More listeners serve the same paths under a name of their own: another
address (127.0.0.2, another host of the network) or https with a
self-signed certificate that only a client given it trusts (openssl makes
it). Every connection a listener accepts is recorded, before any TLS
handshake, and every request (listener, path, Range, If-Range,
Accept-Encoding, status, Content-Range, body bytes planned and sent,
connection, how it ended) for the test to assert on. The test starts the
origin in threads of its own process on free ports and stops it on every
path out:

    origin = ScriptedOrigin().start()
    try:
        origin.add("/a.mp4", [version1_bytes, version2_bytes])
        origin.listen("https", certificate=self_signed_certificate(workdir))
        origin.set_script(Script(stall_at=100000), "/a.mp4")
        mark = origin.mark()
        ... play origin.url("/a.mp4", "https"), then look at
        origin.requests(since=mark) and origin.connections(since=mark) ...
    finally:
        origin.stop()

Run on its own, it serves a folder (NAME at /NAME, NAME.v2, NAME.v3 as its
later versions) with one script for every path until SIGINT or SIGTERM
(SIGUSR1 swaps every path to its next version), and prints the requests at
the end; --https serves https on another port too:

    scripted_origin.py --root DIR [--port N] [--https] [--script '{"ignore_ranges": true}']
"""

import argparse
import collections
import dataclasses
import email.utils
import fcntl
import gzip
import hashlib
import http.server
import json
import mimetypes
import os
import re
import select
import signal
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import typing
import urllib.parse
import xml.sax.saxutils

# Script.stall_at: hold the connection before the response's head.
STALL_BEFORE_HEAD = -1
# Script.lie: what the origin lies about in a range response.
LIE_LAST_PAST_TOTAL = "last_past_total"  # a range past the total, whatever was asked
LIE_OTHER_START = "other_start"          # starts its range later than asked
LIE_MORE_THAN_RANGE = "more_than_range"  # sends more bytes than its Content-Range
LIES = (LIE_LAST_PAST_TOTAL, LIE_OTHER_START, LIE_MORE_THAN_RANGE)
VALIDATORS = ("both", "last-modified", "none")
# Script.gzip: what the Content-Range of a compressed range states.
GZIP_COMPRESSED_RANGE = "compressed range"  # the compressed length from the first byte asked
GZIP_ASKED_RANGE = "asked range"            # the range asked, whatever the body's length
GZIPS = (GZIP_COMPRESSED_RANGE, GZIP_ASKED_RANGE)
# Script.playlist_format: the kinds of playlist, and the type each is served as.
PLAYLIST_HLS = "hls"            # an HLS media playlist (RFC 8216 4)
PLAYLIST_DASH = "dash"          # a DASH manifest (ISO/IEC 23009-1 C.1)
PLAYLIST_FFCONCAT = "ffconcat"  # FFmpeg's concat script
PLAYLIST_TYPES = {PLAYLIST_HLS: "application/vnd.apple.mpegurl",
                  PLAYLIST_DASH: "application/dash+xml", PLAYLIST_FFCONCAT: "text/plain"}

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
# A TLS client that neither completes nor gives up its handshake is let go after this.
HANDSHAKE_SECONDS = 10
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
    # The ETags padded to this many characters, quotes included.
    etag_length: typing.Optional[int] = None
    # Every response carries one more header line, X-Padding, with a value of this many bytes.
    header_line: typing.Optional[int] = None
    # Closes every response (with a FIN) this many body bytes before the end
    # its Content-Length states.
    short_by: typing.Optional[int] = None
    # After the head, every response sends one body byte each time this many
    # seconds have gone by.
    trickle: typing.Optional[float] = None
    # Every range response holds at most this many bytes, from the first one
    # asked, and its Content-Range says so.
    range_cap: typing.Optional[int] = None
    # One of GZIPS: the body of every 200 and range response is gzip-compressed
    # and sent with Content-Encoding: gzip (a 200 states no range).
    gzip: typing.Optional[str] = None
    # Request N is answered 302 with a Location of redirect[N - 1] (the last
    # one for every later request): a URL reference, resolved against the
    # request's URL ("other.mp4" is a path of the same folder).
    redirect: tuple = ()
    # An https request is answered 302 to the same path on the origin's plain
    # http listener, which serves the bytes.
    downgrade: bool = False
    # Every request is answered with a playlist (see playlist_body) of the
    # format playlist_format that names these URLs, in place of the bytes.
    playlist: typing.Optional[tuple] = None
    playlist_format: str = PLAYLIST_HLS

    def __post_init__(self):
        if self.lie is not None and self.lie not in LIES:
            raise ValueError("unknown lie %r" % self.lie)
        if self.validators not in VALIDATORS:
            raise ValueError("unknown validators %r" % self.validators)
        if (self.total_after is None) != (self.total is None):
            raise ValueError("total_after and total go together")
        if self.gzip is not None and self.gzip not in GZIPS:
            raise ValueError("unknown gzip %r" % self.gzip)
        if self.range_cap is not None and self.range_cap < 1:
            raise ValueError("range_cap must be 1 at least")
        if self.trickle is not None and self.trickle <= 0:
            raise ValueError("trickle must be more than 0 s")
        if self.playlist_format not in PLAYLIST_TYPES:
            raise ValueError("unknown playlist_format %r" % self.playlist_format)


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
    trickle: typing.Optional[float] = None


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

    def etag(self, version, script):
        tag = self.etags[version]
        if script.etag_length is not None and script.etag_length > len(tag):
            tag = tag[:-1] + "x" * (script.etag_length - len(tag)) + '"'
        return tag


def playlist_body(entries, playlist_format=PLAYLIST_HLS):
    """The playlist served for Script.playlist: for HLS one segment of a
    second for each entry, in order; for DASH one adaptation set for each,
    whose representation's BaseURL is the entry; for ffconcat one file line
    for each."""
    if playlist_format == PLAYLIST_HLS:
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1",
                 "#EXT-X-MEDIA-SEQUENCE:0"]
        for entry in entries:
            lines += ["#EXTINF:1.0,", entry]
        lines.append("#EXT-X-ENDLIST")
    elif playlist_format == PLAYLIST_DASH:
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" '
                 'mediaPresentationDuration="PT1S" minBufferTime="PT1S" '
                 'profiles="urn:mpeg:dash:profile:full:2011">', "<Period>"]
        for i, entry in enumerate(entries):
            lines.append('<AdaptationSet mimeType="video/mp2t"><Representation id="%d" '
                         'bandwidth="1000000"><BaseURL>%s</BaseURL></Representation>'
                         '</AdaptationSet>' % (i + 1, xml.sax.saxutils.escape(entry)))
        lines += ["</Period>", "</MPD>"]
    else:
        lines = ["ffconcat version 1.0"] + ["file '%s'" % e.replace("'", "'\\''")
                                            for e in entries]
    return ("\n".join(lines) + "\n").encode()


def self_signed_certificate(directory, address="127.0.0.1"):
    """A certificate for localhost and address that only a client given it
    trusts, made with openssl in directory: (certificate, key), PEM files."""
    os.makedirs(directory, exist_ok=True)
    certificate = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", certificate, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:%s" % address],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return certificate, key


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


# A position in the origin's records, for requests(since=...) and connections(since=...).
Mark = collections.namedtuple("Mark", "requests connections")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that close or reset a connection, or refuse a certificate,
        # are what the tests do.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class _Listener:
    """One server of the origin: its name, address, port and scheme."""

    def __init__(self, origin, name, address, port, certificate):
        self.name = name
        self.address = address
        self.scheme = "http" if certificate is None else "https"
        self.context = None
        if certificate is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*certificate)

        class Handler(_Handler):
            pass
        Handler.origin = origin
        Handler.listener = self
        self.server = _Server((address, port), Handler)
        self.port = self.server.server_address[1]
        # Polled often, so that stop() ends every listener in a moment.
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True,
                                       kwargs=dict(poll_interval=0.05),
                                       name="scripted-origin-%s-%d" % (name, self.port))


class ScriptedOrigin:
    """The origin: resources by path, their scripts, its listeners, the
    records of connections and requests."""

    def __init__(self, port=0):
        self._lock = threading.Condition()
        self._resources = {}
        self._default = Script()
        self._log = []
        self._accepted = []
        self._connections = set()
        self._connection_count = 0
        self._listeners = {}
        self._started = False
        self.stopping = threading.Event()
        self.listen("http", port=port)
        self.port = self._listeners["http"].port

    def listen(self, name, address="127.0.0.1", port=0, certificate=None):
        """Serves every path on one more listener, recorded under name: on
        address:port (a free port by default), over https with certificate,
        a (certificate, key) pair of files such as self_signed_certificate
        makes. Returns the port."""
        listener = _Listener(self, name, address, port, certificate)
        with self._lock:
            if name in self._listeners:
                listener.server.server_close()
                raise ValueError("a listener %r already" % name)
            self._listeners[name] = listener
            started = self._started
        if started:
            listener.thread.start()
        return listener.port

    def start(self):
        with self._lock:
            self._started = True
            listeners = list(self._listeners.values())
        for listener in listeners:
            listener.thread.start()
        return self

    def stop(self):
        """Stops serving and closes every connection, held ones included."""
        self.stopping.set()
        with self._lock:
            listeners = list(self._listeners.values())
            started = self._started
        for listener in listeners:
            if started:
                listener.server.shutdown()
            listener.server.server_close()
        with self._lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for listener in listeners:
            if listener.thread.is_alive():
                listener.thread.join(timeout=5)

    def url(self, path, listener="http"):
        with self._lock:
            l = self._listeners[listener]
        return "%s://%s:%d%s" % (l.scheme, l.address, l.port, path)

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
            return r.etag(i, r.script if r.script is not None else self._default), r.modified[i]

    def mark(self):
        """The position in the records, for requests(since=...) and connections(since=...)."""
        with self._lock:
            return Mark(len(self._log), len(self._accepted))

    def requests(self, since=None, path=None, folder=None, listener=None):
        """Copies of the requests recorded since a mark, in the order they came,
        of one path, or of the paths in one folder (a prefix ending in "/"),
        of one listener or of all: dicts with listener, path, method, range,
        if_range, if_none_match, if_modified_since, accept_encoding, status,
        content_range, planned (body bytes), sent, connection, version (0 for
        the first), outcome ("complete", "broke", "stalled", "client closed",
        or None while in progress), started, ended and stalled_at
        (time.monotonic(), None until then)."""
        with self._lock:
            return [dict(r) for r in self._log[since.requests if since else 0:]
                    if (path is None or r["path"] == path) and
                    (folder is None or r["path"].startswith(folder)) and
                    (listener is None or r["listener"] == listener)]

    def connections(self, since=None, listener=None):
        """The connections accepted since a mark, of one listener or of all:
        dicts with listener, connection (its number in the requests' records)
        and accepted (time.monotonic())."""
        with self._lock:
            return [dict(c) for c in self._accepted[since.connections if since else 0:]
                    if listener is None or c["listener"] == listener]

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

    def _connected(self, sock, listener):
        with self._lock:
            self._connections.add(sock)
            self._connection_count += 1
            self._accepted.append(dict(listener=listener, connection=self._connection_count,
                                       accepted=time.monotonic()))
            return self._connection_count

    def _connections_add(self, sock):
        with self._lock:
            self._connections.add(sock)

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

    def _plan(self, listener, path, request):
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
            if script.downgrade and listener.scheme == "https":
                plain = self._listeners["http"]
                return Plan(302, [("Location", "http://%s:%d%s" % (plain.address, plain.port,
                                                                    path))], b"", r.current)
            if script.redirect:
                target = script.redirect[min(r.requests, len(script.redirect)) - 1]
                return Plan(302, [("Location", target)], b"", r.current)
            if script.playlist is not None:
                data = playlist_body(script.playlist, script.playlist_format)
            else:
                data = r.versions[r.current]
            if script.total_after is not None and r.requests > script.total_after:
                data = data[:script.total] + bytes(max(0, script.total - len(data)))
            length = len(data)
            etag = r.etag(r.current, script) if script.validators == "both" else None
            modified = r.modified[r.current] if script.validators != "none" else None
            kind = PLAYLIST_TYPES[script.playlist_format] if script.playlist is not None else \
                mimetypes.guess_type(path)[0] or "application/octet-stream"
            headers = [("Accept-Ranges", "bytes"), ("Content-Type", kind)]
            if etag is not None:
                headers.append(("ETag", etag))
            if modified is not None:
                headers.append(("Last-Modified", modified))
            if script.header_line is not None:
                headers.append(("X-Padding", "p" * script.header_line))

            if not_modified(request.get("If-None-Match"), request.get("If-Modified-Since"),
                            etag, modified):
                return Plan(304, headers, b"", r.current)
            asked = parse_range(request.get("Range"))
            if_range = request.get("If-Range")
            if asked is not None and if_range is not None and \
                    not if_range_holds(if_range, etag, modified):
                asked = None
            if script.ignore_ranges:
                asked = None
            if asked is None and script.gzip is not None:
                plan = Plan(200, headers + [("Content-Encoding", "gzip")],
                            gzip.compress(data, mtime=0), r.current)
            elif asked is None:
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
            if script.short_by is not None and len(plan.body) > 0:
                end = max(0, len(plan.body) - script.short_by)
                if plan.break_after is None or end < plan.break_after:
                    plan.break_after = end
                    plan.break_reset = False
            plan.trickle = script.trickle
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
        if script.range_cap is not None:
            last = min(last, first + script.range_cap - 1)
        start = first
        if lie == LIE_OTHER_START:
            start = min(first + LIE_SHIFT, last)
        body = data[start:last + 1]
        if lie == LIE_MORE_THAN_RANGE:
            more = data[last + 1:last + 1 + LIE_EXTRA]
            body += more + bytes(LIE_EXTRA - len(more))
        if script.gzip is not None:
            body = gzip.compress(body, mtime=0)
            headers = headers + [("Content-Encoding", "gzip")]
            if script.gzip == GZIP_COMPRESSED_RANGE:
                last = start + len(body) - 1
        return Plan(206, headers + [("Content-Range", "bytes %d-%d/%d" % (start, last, length))],
                    body, version)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    origin = None    # set by ScriptedOrigin
    listener = None  # and the listener it serves

    def setup(self):
        sock = self.request
        self.connection_id = self.origin._connected(sock, self.listener.name)
        # Each piece goes out as it is written: a small body does not wait
        # for the ACK of the head (Nagle's algorithm against a delayed ACK).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.listener.context is not None:
            # The handshake runs here, in the connection's thread: a client
            # that refuses the certificate ends it with a connection recorded
            # and no request.
            self.origin._disconnected(sock)
            sock.settimeout(HANDSHAKE_SECONDS)
            self.request = self.listener.context.wrap_socket(sock, server_side=True)
            self.request.settimeout(None)
            self.origin._connections_add(self.request)
        super().setup()

    def finish(self):
        self.origin._disconnected(self.connection)
        super().finish()
        if self.listener.context is not None:
            # The server closes the socket it accepted, which the TLS one replaced.
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.connection.close()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer(with_body=True)

    def do_HEAD(self):
        self._answer(with_body=False)

    def _answer(self, with_body):
        path = urllib.parse.urlsplit(self.path).path
        plan = self.origin._plan(self.listener, path, self.headers)
        content_range = next((v for k, v in plan.headers if k == "Content-Range"), None)
        body = plan.body if with_body else b""
        record = self.origin._record(dict(
            listener=self.listener.name, path=path, method=self.command,
            range=self.headers.get("Range"), if_range=self.headers.get("If-Range"),
            if_none_match=self.headers.get("If-None-Match"),
            if_modified_since=self.headers.get("If-Modified-Since"),
            accept_encoding=self.headers.get("Accept-Encoding"),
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
                if plan.trickle is not None:
                    self.wfile.flush()
                    if not self._idle(plan.trickle):
                        record["outcome"] = "client closed"
                        self.close_connection = True
                        return
                    end = offset + 1
                else:
                    end = min(len(body), offset + SEND_PIECE)
                for limit in (plan.stall_at, plan.break_after):
                    if limit is not None and offset < limit < end:
                        end = limit
                if plan.break_after is not None and offset >= plan.break_after:
                    end = offset  # closed at once, after the head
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
        self._idle(MAX_HOLD_SECONDS)

    def _idle(self, seconds):
        """Sends nothing for seconds; False when the client closed or the
        origin stopped before."""
        deadline = time.monotonic() + seconds
        while not self.origin.stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            try:
                readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
                if readable and not self.connection.recv(64 * 1024):
                    return False
            except (OSError, ValueError):
                return False
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the folder to serve")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    parser.add_argument("--https", action="store_true",
                        help="serve https too, on another free port, with a self-signed "
                             "certificate")
    parser.add_argument("--script", default="{}",
                        help="the script for every path, as JSON (the fields of Script)")
    args = parser.parse_args()
    origin = ScriptedOrigin(args.port)
    origin.add_folder(args.root)
    origin.set_script(Script(**json.loads(args.script)))
    certificates = tempfile.mkdtemp(prefix="scripted_origin.") if args.https else None
    try:
        if args.https:
            origin.listen("https", certificate=self_signed_certificate(certificates))
        origin.start()
        print("serving %s at %s" % (args.root, origin.url("/")), flush=True)
        if args.https:
            print("and at %s (the certificate: %s)" % (
                origin.url("/", "https"), os.path.join(certificates, "cert.pem")), flush=True)
        stop = threading.Event()
        for s in (signal.SIGINT, signal.SIGTERM):
            signal.signal(s, lambda *_: stop.set())
        signal.signal(signal.SIGUSR1, lambda *_: [origin.swap(p) for p in origin.paths()])
        stop.wait()
    finally:
        origin.stop()
        if certificates is not None:
            shutil.rmtree(certificates, ignore_errors=True)
    for r in origin.requests():
        print("%s %s %s range=%s if-range=%s -> %d %s, %d of %d bytes, connection %d, %s" % (
            r["listener"], r["method"], r["path"], r["range"], r["if_range"], r["status"],
            r["content_range"] or "", r["sent"], r["planned"], r["connection"], r["outcome"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
