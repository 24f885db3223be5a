#!/usr/bin/env python3
"""Real media over real HTTP through the cache.

Generates media with the ffmpeg command-line tool (MP4 with the moov box at the
end and at the start, Matroska, MPEG-TS, and an MP4 larger than the cache's
100 MiB budget), serves it with nginx on a free port of 127.0.0.1 (its own
temporary configuration, an access log of the bytes it sent), and checks
localcache_play against it:

- the framemd5 of every pass and of a seek through the cache over HTTP equals
  that of --no-cache on the local file;
- a second pass within the budget fetches no byte from the origin, and the file
  beyond the budget evicts and still plays byte-exact;
- after a SIGKILL part way through, a new process fetches only what the cache
  lacks, measured in nginx's access log;
- with nginx stopped, a content cached before the process ended plays from the
  cache;
- bad input gets a clear message and exit status 1, never a crash, and
  credentials in the URL never appear in the output.

- through a modelled link (a delaying TCP proxy started by the test, in two
  profiles: 60 ms round trip at 40 Mbit/s and 150 ms at 8 Mbit/s) every play
  stays byte-exact, pass 1 takes at most the content and one window over the
  link, pass 2 nothing, and the 35 MiB file's pass 1 stays within the
  requests its doubling windows need plus four.

With --compare it instead measures localcache_play against FFmpeg's cache:
protocol (--via ffmpeg-cache) and --no-cache through both link profiles, and
prints Markdown tables.

Exit status 0 on success, 1 on a failed check, 77 when ffmpeg or nginx is
missing (ctest counts that as skipped).
"""

import argparse
import collections
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
MIB = 1024 * 1024
BUDGET = 100 * MIB
SPAN_LIMIT = 2 * MIB
SPAN_NAME = re.compile(r"^(\d+)_(\d+)_(\d+)_(\d+)\.span$")

# name, ffmpeg arguments after the inputs, seek seconds
MEDIA = [
    ("moov-end.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "4M", "-c:a", "aac"], 4.0),
    ("faststart.mp4", ["-c:v", "mpeg4", "-g", "25", "-q:v", "3", "-c:a", "aac", "-movflags", "+faststart"], 4.0),
    ("clip.mkv", ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "3M", "-c:a", "flac"], 4.0),
    ("clip.ts", ["-c:v", "mpeg2video", "-g", "25", "-q:v", "3", "-c:a", "mp2"], 4.0),
]
BIG = "big.mp4"
# About 35 MiB within the budget, high bitrate, the moov box at the end.
LARGE = "large-moov-end.mp4"
LARGE_SEEK = 7.0
# Link profiles: name, round trip in seconds, bits per second.
PROFILES = {"60ms-40mbit": (0.060, 40e6), "150ms-8mbit": (0.150, 8e6)}
# What the fetch policy may ask for at most in one request.
MAX_WINDOW = 4 * MIB
FETCH_SIZE = 256 * 1024


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on 127.0.0.1:port serving root, with its own configuration."""

    FORMAT = ("$connection\\t$connection_requests\\t$request_method\\t$uri\\t$status\\t"
              "$bytes_sent\\t$body_bytes_sent\\t$http_range\\t$msec\\t$request_time\\t"
              "$server_protocol")

    def __init__(self, workdir, root):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.root = root
        self.port = free_port()
        self.tls_port = free_port()
        self.log = os.path.join(self.dir, "access.log")
        # A certificate of its own for the https:// server.
        self.cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = None
        user = "user root root;" if os.geteuid() == 0 else ""
        temp = " ".join("%s_temp_path %s/%s;" % (k, self.dir, k)
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process on;
worker_processes 1;
%(user)s
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
  log_format bytes "%(format)s";
  access_log %(log)s bytes;
  %(temp)s
  keepalive_requests 100000;
  keepalive_timeout 60s;
  sendfile on;
  types { video/mp4 mp4; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location /noranges/ { alias %(root)s/; max_ranges 0; }
    location = /moved.mp4 { return 302 /faststart.mp4; }
  }
  server {
    listen 127.0.0.1:%(tls_port)d ssl http2;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
  }
}
""" % dict(user=user, dir=self.dir, format=self.FORMAT, log=self.log, temp=temp,
           port=self.port, root=root, tls_port=self.tls_port, cert=self.cert, key=key))

    def start(self):
        self.process = subprocess.Popen(
            ["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
             "-e", os.path.join(self.dir, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise Failure("nginx did not start: " + self.process.stderr.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise Failure("nginx does not listen on port %d" % self.port)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        self.process = None

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def tls_url(self, path):
        return "https://127.0.0.1:%d/%s" % (self.tls_port, path)

    def mark(self):
        """The current end of the access log."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def entries(self, mark):
        """The requests logged since mark, once the log has settled."""
        size = -1
        for _ in range(40):
            now = self.mark()
            if now == size:
                break
            size = now
            time.sleep(0.05)
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = f.read().decode().splitlines()
        result = []
        for line in lines:
            p = line.split("\t")
            result.append(dict(connection=p[0], method=p[2], uri=p[3], status=int(p[4]),
                               bytes_sent=int(p[5]), body_bytes=int(p[6]), range=p[7],
                               end=float(p[8]), duration=float(p[9]), protocol=p[10]))
        return result


class Link:
    """A modelled link in front of a server: a TCP proxy on a free port of
    127.0.0.1. Every chunk waits half the round trip in each direction; a new
    connection's first bytes wait one round trip more, for the handshake that
    a loopback connect does not take; each direction sends at most rate bits
    per second, shared by every connection through it. A sender is held back
    while the link has more than about 50 ms of bytes queued, as a router's
    buffer would."""

    QUEUE_SECONDS = 0.05
    CHUNK = 16 * 1024

    class Direction:
        def __init__(self, rate):
            self.bytes_per_second = rate / 8.0
            self.lock = threading.Lock()
            self.free_at = 0.0
            self.bytes = 0
            self.timeline = []  # (time, bytes so far) as bytes enter the link

    def __init__(self, upstream_port, round_trip, rate):
        self.upstream_port = upstream_port
        self.round_trip = round_trip
        self.rate = rate
        self.down = Link.Direction(rate)
        self.up = Link.Direction(rate)
        self.connections = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for s in list(self.sockets):
            try:
                s.close()
            except OSError:
                pass
        self.thread.join(timeout=5)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def bytes_down_between(self, start, end):
        """Bytes sent towards the player that entered the link in [start, end),
        wall-clock seconds."""
        def before(t):
            with self.down.lock:
                line = list(self.down.timeline)
            total = 0
            for when, count in line:
                if when >= t:
                    break
                total = count
            return total
        return before(end) - before(start)

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                client.close()
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # Small buffers on the server side, so that the server feels the link.
            server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            self.connections += 1
            self.sockets += [client, server]
            opened = time.monotonic()
            for source, target, direction, extra in ((client, server, self.up, self.round_trip),
                                                     (server, client, self.down, 0.0)):
                pipe = Link.Pipe()
                threading.Thread(target=self._read, daemon=True,
                                 args=(source, direction, pipe, opened + extra)).start()
                threading.Thread(target=self._write, daemon=True,
                                 args=(target, source, pipe)).start()

    class Pipe:
        """One direction of one connection: chunks on their way, and their bytes."""
        def __init__(self):
            self.queue = collections.deque()
            self.ready = threading.Condition()
            self.bytes = 0

    def _read(self, source, direction, pipe, not_before):
        # A receiver that does not read stops its sender once its receive
        # buffer is full, as its TCP window would: a bandwidth-delay product
        # and 1 MiB, as a receive buffer grows to.
        window = direction.bytes_per_second * self.round_trip + MIB
        while True:
            with pipe.ready:
                while pipe.bytes > window and not self.stopping:
                    pipe.ready.wait(0.5)
            try:
                data = source.recv(self.CHUNK)
            except OSError:
                data = b""
            now = time.monotonic()
            if data:
                with direction.lock:
                    start = max(now, direction.free_at)
                    direction.free_at = start + len(data) / direction.bytes_per_second
                    done = direction.free_at
                    direction.bytes += len(data)
                    direction.timeline.append((time.time(), direction.bytes))
                deliver = max(done + self.round_trip / 2, not_before + self.round_trip / 2)
            else:
                deliver = now + self.round_trip / 2
            with pipe.ready:
                pipe.queue.append((deliver, data))
                pipe.bytes += len(data)
                pipe.ready.notify_all()
            if not data:
                return
            # Held back while the link is full.
            wait = direction.free_at - time.monotonic() - self.QUEUE_SECONDS
            if wait > 0:
                time.sleep(wait)

    def _write(self, target, source, pipe):
        while True:
            with pipe.ready:
                while not pipe.queue:
                    pipe.ready.wait()
                deliver, data = pipe.queue.popleft()
            wait = deliver - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if data:
                    target.sendall(data)
                    with pipe.ready:
                        pipe.bytes -= len(data)
                        pipe.ready.notify_all()
                else:
                    target.shutdown(socket.SHUT_WR)
                    return
            except OSError:
                # The other end is gone: so is the connection.
                for sock in (target, source):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return


def measure_link(link, path, size):
    """The round trip and the bandwidth a client sees through the link."""
    conn = http.client.HTTPConnection("127.0.0.1", link.port, timeout=60)
    t = time.monotonic()
    conn.request("GET", "/" + path, headers={"Range": "bytes=0-0"})
    conn.getresponse().read()
    first = time.monotonic() - t
    t = time.monotonic()
    conn.request("GET", "/" + path, headers={"Range": "bytes=0-0"})
    conn.getresponse().read()
    round_trip = time.monotonic() - t
    want = min(size, int(link.rate / 8 * 1.5))
    t = time.monotonic()
    conn.request("GET", "/" + path, headers={"Range": "bytes=0-%d" % (want - 1)})
    got = len(conn.getresponse().read())
    seconds = time.monotonic() - t - round_trip
    conn.close()
    return first, round_trip, got * 8 / seconds


class UnknownLengthServer(threading.Thread):
    """Answers every request with 206 and "Content-Range: bytes 0-0/*"."""

    def __init__(self):
        super().__init__(daemon=True)

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self):
                self.send_response(206)
                self.send_header("Content-Range", "bytes 0-0/*")
                self.send_header("Content-Length", "1")
                self.end_headers()
                return b"x"

            def do_HEAD(self):
                self.reply()

            def do_GET(self):
                self.wfile.write(self.reply())

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def run(self):
        self.server.serve_forever()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def player_environment():
    """The environment without proxy settings: every server here is local."""
    return {k: v for k, v in os.environ.items()
            if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}


def sequential_requests(size):
    """The requests of a read of size bytes from the start, windows doubling
    from FETCH_SIZE up to MAX_WINDOW."""
    count, covered, window = 0, 0, FETCH_SIZE
    while covered < size:
        covered += window
        window = min(2 * window, MAX_WINDOW)
        count += 1
    return count


class Player:
    def __init__(self, path, cache_dir, workdir):
        self.path = path
        self.cache_dir = cache_dir
        self.workdir = workdir
        self.count = 0

    def run(self, args, expect=0, timeout=300):
        """Runs the player; returns (stdout + stderr, the JSON summary or None)."""
        self.count += 1
        json_path = os.path.join(self.workdir, "run%d.json" % self.count)
        command = [self.path] + args + ["--json", json_path]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, env=player_environment())
        output = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
        if done.returncode < 0:
            raise Failure("%s died of signal %d:\n%s" % (" ".join(args), -done.returncode, output))
        if expect is not None and done.returncode != expect:
            raise Failure("%s exited with %d, expected %d:\n%s"
                          % (" ".join(args), done.returncode, expect, output))
        summary = None
        if os.path.exists(json_path):
            with open(json_path) as f:
                summary = json.load(f)
        return output, summary

    def start(self, args):
        return subprocess.Popen([self.path] + args, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=player_environment())

    def empty_cache(self):
        os.makedirs(self.cache_dir, exist_ok=True)
        for name in os.listdir(self.cache_dir):
            path = os.path.join(self.cache_dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def cached_bytes(self):
        """The bytes the span file names in the cache directory claim."""
        total = 0
        for name in os.listdir(self.cache_dir):
            m = SPAN_NAME.match(name)
            if m:
                total += int(m.group(3))
        return total


def generate(media_dir, big_seconds):
    os.makedirs(media_dir, exist_ok=True)
    sources = ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    jobs = []
    for name, codec, _ in MEDIA:
        jobs.append((name, sources + ["-t", "20"] + codec))
    # Past the budget: a high, constant bitrate that mpeg2video encodes fast.
    jobs.append((BIG, ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                       "-t", str(big_seconds), "-c:v", "mpeg2video", "-b:v", "45M",
                       "-minrate", "45M", "-maxrate", "45M", "-bufsize", "4M"]))
    # A high, constant bitrate with x264's fastest preset; the moov box at the end.
    jobs.append((LARGE, ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                         "-t", "14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                         "-b:v", "21M", "-minrate", "21M", "-maxrate", "21M", "-bufsize", "8M",
                         "-x264-params", "nal-hrd=cbr", "-c:a", "aac"]))
    for name, arguments in jobs:
        path = os.path.join(media_dir, name)
        subprocess.run(["ffmpeg", "-v", "error", "-y"] + arguments + [path], check=True)
    size = os.path.getsize(os.path.join(media_dir, BIG))
    if size <= BUDGET:
        raise Failure("%s has only %d bytes, not more than the budget" % (BIG, size))
    with open(os.path.join(media_dir, "notmedia.bin"), "wb") as f:
        f.write(b"this is not a media file\n" * 4000)


def md5_lines(path):
    with open(path) as f:
        return [line for line in f if not line.startswith("#software")]


def same_md5(got, reference, what):
    if not os.path.exists(got):
        raise Failure("%s: no framemd5 file %s" % (what, got))
    a, b = md5_lines(got), md5_lines(reference)
    if a != b:
        first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        raise Failure("%s: framemd5 differs from the direct play at line %d (%d vs %d lines)"
                      % (what, first + 1, len(a), len(b)))


def body_bytes(entries):
    return sum(e["body_bytes"] for e in entries)


class Test:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.media = os.path.join(workdir, "media")
        self.out = os.path.join(workdir, "out")
        os.makedirs(self.out, exist_ok=True)
        self.player = Player(args.player, args.cache_dir, workdir)
        self.nginx = None
        self.checks = 0

    def check(self, condition, text):
        self.checks += 1
        if not condition:
            raise Failure(text)

    def reference(self, name, seek, *more_seeks):
        base = os.path.join(self.out, name + ".ref" + "".join("-%g" % x for x in more_seeks))
        seeks = []
        for x in (seek,) + more_seeks:
            seeks += ["--seek", str(x)]
        self.player.run(["--no-cache"] + seeks + ["--framemd5", base,
                                                  os.path.join(self.media, name)])
        return base

    def measure(self, link, name):
        first, round_trip, rate = measure_link(link, name, os.path.getsize(
            os.path.join(self.media, name)))
        self.check(abs(round_trip - link.round_trip) < 0.25 * link.round_trip + 0.005 and
                   abs(rate - link.rate) < 0.15 * link.rate,
                   "the link does not keep its profile: %.0f ms, %.1f Mbit/s"
                   % (round_trip * 1000, rate / 1e6))
        log("  measured: a new connection's first request %.0f ms, then a round trip of "
            "%.0f ms and %.1f Mbit/s" % (first * 1000, round_trip * 1000, rate / 1e6))

    def play_link(self, link, name, seek):
        """Two passes and two seeks through the link, from an empty cache."""
        size = os.path.getsize(os.path.join(self.media, name))
        ref = self.reference(name, seek, 1.0)
        p = self.player
        p.empty_cache()
        base = os.path.join(self.out, name + ".link")
        started = time.time()
        _, s = p.run(["--passes", "2", "--seek", str(seek), "--seek", "1", "--framemd5", base,
                      link.url(name)])
        for suffix in ("", ".seek1", ".seek2", ".pass2"):
            same_md5(base + suffix, ref + (suffix if suffix != ".pass2" else ""),
                     "%s through the link%s" % (name, suffix))
        passes = s["passes"]
        first = passes[:-1]
        link_bytes = link.bytes_down_between(started, passes[-1]["started_at"])
        requests = sum(x["origin_requests"] for x in first)
        # The content, one window dropped at most, and the response heads.
        bound = size + MAX_WINDOW + 2048 * requests
        self.check(link_bytes <= bound, "%s: %d bytes over the link in pass 1, more than %d"
                   % (name, link_bytes, bound))
        self.check(passes[-1]["origin_bytes"] == 0, "%s: pass 2 fetched %d bytes"
                   % (name, passes[-1]["origin_bytes"]))
        # A read from the start in doubling windows, plus the first window
        # again and the index at the end for a demuxer that reads it there,
        # plus one for each of the two seeks.
        most = sequential_requests(size) + 4
        if name == LARGE:
            self.check(requests <= most, "%s: %d requests in pass 1, more than %d"
                       % (name, requests, most))
        log("  %-20s %5.1f MiB  byte-exact, pass 1 %d requests (at most %d), %.1f MiB over "
            "the link, largest window %.1f MiB, %d dropped, %d finished; pass 2 %.2f s"
            % (name, size / MIB, requests, most, link_bytes / MIB,
               max(x["largest_window"] for x in first) / MIB,
               sum(x["dropped_responses"] for x in first),
               sum(x["finished_responses"] for x in first), passes[-1]["seconds"]))

    def play_file(self, name, seek):
        size = os.path.getsize(os.path.join(self.media, name))
        within = size <= BUDGET
        url = self.nginx.url(name)
        ref = self.reference(name, seek)
        p = self.player

        # Two passes and a seek, from an empty cache.
        p.empty_cache()
        base = os.path.join(self.out, name + ".http")
        mark = self.nginx.mark()
        t = time.time()
        _, s = p.run(["--passes", "2", "--seek", str(seek), "--framemd5", base, url])
        seconds = time.time() - t
        entries = self.nginx.entries(mark)
        same_md5(base, ref, name + " pass 1")
        same_md5(base + ".seek1", ref + ".seek1", name + " seek")
        same_md5(base + ".pass2", ref, name + " pass 2")
        passes = s["passes"]
        self.check(body_bytes(entries) == sum(x["origin_bytes"] for x in passes),
                   "%s: nginx sent %d body bytes, the player counted %d"
                   % (name, body_bytes(entries), sum(x["origin_bytes"] for x in passes)))
        connections = len(set(e["connection"] for e in entries))
        self.check(connections <= 2, "%s: %d requests took %d connections"
                   % (name, len(entries), connections))
        if within:
            self.check(passes[0]["origin_bytes"] == size,
                       "%s: pass 1 fetched %d bytes of %d" % (name, passes[0]["origin_bytes"], size))
            self.check(passes[1]["origin_bytes"] == 0 and passes[2]["origin_bytes"] == 0,
                       "%s: the seek and pass 2 fetched %d and %d bytes, not 0"
                       % (name, passes[1]["origin_bytes"], passes[2]["origin_bytes"]))
        else:
            self.check(s["evictions"] > 0, "%s: nothing was evicted" % name)
            self.check(s["peak_span_bytes"] <= BUDGET, "%s: the cache held %d bytes"
                       % (name, s["peak_span_bytes"]))
        log("  %-14s %6.1f MiB  passes + seek byte-exact, %d requests on %d connection(s), "
            "pass 2 fetched %.1f MiB, %d evictions (%.1f s)"
            % (name, size / MIB, len(entries), connections, passes[2]["origin_bytes"] / MIB,
               s["evictions"], seconds))

        # Killed part way through, then a new process on the same URL.
        p.empty_cache()
        rate = max(MIB, size // 2)
        mark = self.nginx.mark()
        killed = p.start(["--limit-rate", str(rate), url])
        try:
            deadline = time.time() + 60
            while p.cached_bytes() < size * 0.3 and time.time() < deadline:
                if killed.poll() is not None:
                    raise Failure("%s: the player ended before it was killed" % name)
                time.sleep(0.01)
            killed.send_signal(signal.SIGKILL)
        finally:
            if killed.poll() is None:
                killed.kill()
            killed.wait()
        self.nginx.entries(mark)
        library_log = os.path.join(self.workdir, "resume.log")
        mark = self.nginx.mark()
        _, s = p.run(["--framemd5", base + ".resumed", "--keep", "--log-file", library_log, url])
        fetched = body_bytes(self.nginx.entries(mark))
        same_md5(base + ".resumed", ref, name + " after the kill")
        # Bytes fetched again because the evictor took them count apart.
        missing = size - s["cached_at_open"] + s["passes"][0]["refetched_bytes"]
        with open(library_log) as f:
            damaged = "is damaged and thus is removed" in f.read()
        self.check(not within or s["passes"][0]["refetched_bytes"] == 0,
                   "%s: %d bytes fetched again" % (name, s["passes"][0]["refetched_bytes"]))
        self.check(0 < s["cached_at_open"] < size,
                   "%s: %d bytes cached after the kill" % (name, s["cached_at_open"]))
        self.check(fetched == missing or (damaged and missing < fetched <= missing + SPAN_LIMIT),
                   "%s: the new process fetched %d bytes, the cache lacked %d"
                   % (name, fetched, missing))
        refetched = s["passes"][0]["refetched_bytes"]
        log("  %-14s killed with %.1f MiB cached; the new process fetched %.1f MiB, "
            "exactly what was missing%s%s"
            % ("", s["cached_at_open"] / MIB, fetched / MIB,
               " (plus a span the kill left damaged)" if fetched != missing else "",
               " and %d bytes fetched again after evictions" % refetched if refetched else ""))

        # nginx stopped: what the kept cache holds plays from it.
        self.nginx.stop()
        try:
            if within:
                _, s = p.run(["--framemd5", base + ".offline", url])
                same_md5(base + ".offline", ref, name + " with nginx stopped")
                self.check(s["offline"] and s["passes"][0]["origin_bytes"] == 0,
                           "%s: the offline play was not offline" % name)
                log("  %-14s nginx stopped: played byte-exact from the cache" % "")
            else:
                output, _ = p.run([url], expect=1)
                self.check("is not cached and the origin cannot be reached" in output,
                           "%s: no clear message for bytes missing offline:\n%s" % (name, output))
                log("  %-14s nginx stopped: stops with \"%s\"" % ("", output.strip().splitlines()[-1]))
        finally:
            self.nginx.start()
        p.empty_cache()

    def bad_input(self):
        p = self.player
        ref = self.reference("moov-end.mp4", 4.0)
        cases = [
            # what, URL, expected exit status, text expected in the output
            ("unreachable origin, nothing cached", "http://127.0.0.1:%d/x.mp4" % free_port(), 1,
             "cannot be reached"),
            ("404", self.nginx.url("missing.mp4"), 1, "HTTP 404"),
            ("not media", self.nginx.url("notmedia.bin"), 1, "Invalid data"),
            ("unknown length", "http://127.0.0.1:%d/x.mp4" % self.unknown.port, 1,
             "does not state the content's length"),
            ("not http", "ftp://127.0.0.1/x.mp4", 1, "only http:// and https:// URLs"),
        ]
        for what, url, status, text in cases:
            p.empty_cache()
            output, _ = p.run([url], expect=status)
            self.check(text in output, "%s: expected \"%s\" in:\n%s" % (what, text, output))
            log("  %-34s exit %d: %s" % (what, status, output.strip().splitlines()[-1]))

        # A server that ignores ranges: played without the cache, and said so.
        p.empty_cache()
        base = os.path.join(self.out, "noranges")
        output, s = p.run(["--passes", "2", "--seek", "4", "--framemd5", base,
                           self.nginx.url("noranges/moov-end.mp4")])
        same_md5(base, ref, "ignored ranges")
        same_md5(base + ".seek1", ref + ".seek1", "ignored ranges, seek")
        self.check("ignores range requests" in output and not s["caching"],
                   "ignored ranges: not said:\n" + output)
        log("  %-34s exit 0, byte-exact: %s" % ("server ignoring ranges", s["notice"]))

        # A redirect is followed; --decode decodes every packet it demuxes.
        p.empty_cache()
        ref = self.reference("faststart.mp4", 4.0)
        base = os.path.join(self.out, "moved")
        output, s = p.run(["--decode", "--framemd5", base, self.nginx.url("moved.mp4")])
        same_md5(base, ref, "redirected")
        self.check(s["caching"] and s["passes"][0]["frames"] > 0,
                   "redirected: not cached or nothing decoded:\n" + output)
        log("  %-34s exit 0, byte-exact through the cache, %d frames decoded"
            % ("redirect, --decode", s["passes"][0]["frames"]))

        # https://: the certificate is verified; trusted, it plays through the cache.
        p.empty_cache()
        ref = self.reference("clip.mkv", 4.0)
        base = os.path.join(self.out, "tls")
        mark = self.nginx.mark()
        output, s = p.run(["--ca-file", self.nginx.cert, "--passes", "2", "--framemd5", base,
                           self.nginx.tls_url("clip.mkv")])
        entries = self.nginx.entries(mark)
        same_md5(base, ref, "https")
        same_md5(base + ".pass2", ref, "https, pass 2")
        connections = len(set(e["connection"] for e in entries))
        protocols = set(e["protocol"] for e in entries)
        # A second connection carries the requests ahead.
        self.check(s["caching"] and s["passes"][1]["origin_bytes"] == 0 and connections <= 2 and
                   protocols == {"HTTP/2.0"},
                   "https: not cached, more than two connections or not HTTP/2 (%s):\n%s"
                   % (", ".join(sorted(protocols)), output))
        log("  %-34s exit 0, byte-exact through the cache, %d requests over HTTP/2 on %d "
            "connection(s)" % ("https, certificate trusted", len(entries), connections))
        p.empty_cache()
        output, _ = p.run([self.nginx.tls_url("clip.mkv")], expect=1)
        self.check("TLS connection to the origin failed" in output,
                   "https, untrusted: no clear message:\n" + output)
        log("  %-34s exit 1: %s" % ("https, certificate not trusted",
                                    " / ".join(output.strip().splitlines())))

        # Credentials and tokens never appear in the tool's output.
        secrets = ["hunter2", "s3cr3t-token", "alice"]
        for what, url, status in [
                ("credentials, 404", self.nginx.url("missing.mp4"), 1),
                ("credentials, played", self.nginx.url("faststart.mp4"), 0),
                ("credentials, unreachable", "http://127.0.0.1:%d/x.mp4" % free_port(), 1)]:
            secret_url = url.replace("http://", "http://alice:hunter2@") + "?token=s3cr3t-token"
            p.empty_cache()
            output, s = p.run(["--log", secret_url], expect=status)
            shown = output + (json.dumps(s) if s else "")
            leaked = [x for x in secrets if x in shown]
            self.check(not leaked, "%s: %s shown:\n%s" % (what, leaked, shown))
            log("  %-34s exit %d, no secret shown" % (what, status))
        p.empty_cache()

    def run(self):
        t = time.time()
        generate(self.media, self.args.big_seconds)
        log("generated the media in %.1f s: %s" % (time.time() - t, ", ".join(
            "%s %.1f MiB" % (n, os.path.getsize(os.path.join(self.media, n)) / MIB)
            for n in sorted(os.listdir(self.media)))))
        self.unknown = UnknownLengthServer()
        self.unknown.start()
        self.nginx = Nginx(self.workdir, self.media)
        try:
            self.nginx.start()
            log("nginx on 127.0.0.1:%d" % self.nginx.port)
            for name, _, seek in MEDIA + [(BIG, None, 8.0)]:
                self.play_file(name, seek)
            log("bad input:")
            self.bad_input()
            for profile, (round_trip, rate) in PROFILES.items():
                link = Link(self.nginx.port, round_trip, rate).start()
                try:
                    log("through a link of %s:" % profile)
                    self.measure(link, MEDIA[0][0])
                    files = [(n, x) for n, _, x in MEDIA]
                    if profile == "60ms-40mbit" and not self.args.quick_link:
                        files.append((LARGE, LARGE_SEEK))
                    for name, seek in files:
                        self.play_link(link, name, seek)
                finally:
                    link.stop()
        finally:
            self.nginx.stop()
            self.unknown.stop()
            self.player.empty_cache()
        log("all %d checks passed in %.1f s" % (self.checks, time.time() - t))


def compare(args, workdir):
    """Side by side with FFmpeg's cache: protocol and a direct read, through
    both link profiles, in one run; prints Markdown tables."""
    test = Test(args, workdir)
    generate(test.media, args.big_seconds)
    nginx = Nginx(workdir, test.media)
    p = test.player
    players = [("localcache", []), ("ffmpeg-cache", ["--via", "ffmpeg-cache"]),
               ("no-cache", ["--no-cache"])]
    files = [(n, x) for n, _, x in MEDIA] + [(LARGE, LARGE_SEEK)]
    if args.only:
        files = [f for f in files if f[0] in args.only]
    results = {}
    try:
        nginx.start()
        for profile, (round_trip, rate) in PROFILES.items():
            link = Link(nginx.port, round_trip, rate).start()
            try:
                first, measured_rtt, measured_rate = measure_link(
                    link, MEDIA[0][0], os.path.getsize(os.path.join(test.media, MEDIA[0][0])))
                print("%s: measured through the link: a new connection's first request %.0f ms, "
                      "round trip %.0f ms, %.1f Mbit/s" % (profile, first * 1000,
                                                           measured_rtt * 1000,
                                                           measured_rate / 1e6), flush=True)
                for name, seek in files:
                    for player, flags in players:
                        p.empty_cache()
                        mark = nginx.mark()
                        started = time.time()
                        _, s = p.run(flags + ["--passes", "2", "--seek", str(seek),
                                              "--seek", "1", link.url(name)], timeout=900)
                        entries = nginx.entries(mark)
                        passes = s["passes"]
                        second = passes[-1]["started_at"]
                        results[(profile, name, player)] = dict(
                            size=os.path.getsize(os.path.join(test.media, name)),
                            pass1=sum(x["seconds"] for x in passes[:-1]),
                            first_packet=passes[0]["first_packet_seconds"],
                            requests=len([e for e in entries if e["end"] - e["duration"] < second]),
                            mib=link.bytes_down_between(started, second) / MIB,
                            pass2=passes[-1]["seconds"],
                            renames=[x["renames_per_mib"] for x in passes],
                            window=max((x["largest_window"] or 0) for x in passes[:-1]),
                            dropped=sum((x["dropped_responses"] or 0) for x in passes[:-1]),
                            finished=sum((x["finished_responses"] or 0) for x in passes[:-1]))
                        r = results[(profile, name, player)]
                        print("  %-20s %-12s pass 1 %.2f s, first packet %.3f s, %d requests, "
                              "%.1f MiB, pass 2 %.2f s" % (name, player, r["pass1"],
                                                          r["first_packet"], r["requests"],
                                                          r["mib"], r["pass2"]), flush=True)
                        p.empty_cache()
            finally:
                link.stop()
    finally:
        nginx.stop()
        p.empty_cache()

    print()
    print("Command: %s" % " ".join(sys.argv))
    print("Date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    names = {"localcache": "localcache", "ffmpeg-cache": "FFmpeg `cache:`",
             "no-cache": "no cache"}
    for profile in PROFILES:
        print()
        print("Link %s (round trip %d ms, %d Mbit/s), pass 1 = first pass + seeks to the "
              "middle and to 1 s:" % (profile, PROFILES[profile][0] * 1000,
                                      PROFILES[profile][1] / 1e6))
        print()
        print("| file | MiB | player | pass 1 s | first packet s | requests | MiB over the "
              "link | pass 2 s | renames per MiB, pass 1 / pass 2 | pass 1 vs `cache:` |")
        print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, _ in files:
            reference = results[(profile, name, "ffmpeg-cache")]
            for player, _ in players:
                r = results[(profile, name, player)]
                renames = ("%.2f / %.2f" % (r["renames"][0], r["renames"][-1])
                           if r["renames"][0] is not None else "-")
                print("| %s | %.1f | %s | %.2f | %.3f | %d | %.1f | %.2f | %s | %.2f |" % (
                    name, r["size"] / MIB, names[player], r["pass1"], r["first_packet"],
                    r["requests"], r["mib"], r["pass2"], renames,
                    r["pass1"] / reference["pass1"]))
    print()
    print("localcache / FFmpeg `cache:`, worst file per profile:")
    print()
    print("| profile | pass 1, every file | pass 1, moov-end.mp4 and clip.ts | first packet | "
          "MiB over the link | requests of pass 1, %s |" % LARGE)
    print("|---|---:|---:|---:|---:|---:|")
    for profile in PROFILES:
        def ratio(key, only=None):
            return max(results[(profile, n, "localcache")][key] /
                       results[(profile, n, "ffmpeg-cache")][key]
                       for n, _ in files if only is None or n in only)
        large = results.get((profile, LARGE, "localcache"))
        print("| %s | %.2f | %.2f | %.2f | %.2f | %s |" % (
            profile, ratio("pass1"), ratio("pass1", ("moov-end.mp4", "clip.ts")),
            ratio("first_packet"), ratio("mib"),
            "%d" % large["requests"] if large is not None else "-"))


def demo(args, workdir):
    """Plays one generated file served by nginx, the way a user would."""
    media = os.path.join(workdir, "media")
    os.makedirs(media)
    name, codec, seek = MEDIA[0]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "20"] + codec +
                   [os.path.join(media, name)], check=True)
    nginx = Nginx(workdir, media)
    try:
        nginx.start()
        command = [args.player, "--passes", "2", "--seek", str(seek), nginx.url(name)]
        print("$ " + " ".join(command), flush=True)
        status = subprocess.run(command).returncode
        print("\nnginx's access log (method, range asked for, body bytes sent):")
        for e in nginx.entries(0):
            print("  %-4s %-22s %9d" % (e["method"], e["range"], e["body_bytes"]))
        return status
    finally:
        nginx.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--player", required=True, help="the localcache_play binary")
    parser.add_argument("--cache-dir", help="the cache directory it was built with (tests)")
    parser.add_argument("--big-seconds", type=int, default=24,
                        help="seconds of the file beyond the budget (45 Mbit/s)")
    parser.add_argument("--compare", action="store_true",
                        help="measure against FFmpeg's cache: protocol instead of testing")
    parser.add_argument("--require", action="store_true",
                        help="fail instead of skipping when ffmpeg or nginx is missing")
    parser.add_argument("--demo", action="store_true",
                        help="play one generated file served by nginx and show the log")
    parser.add_argument("--quick-link", action="store_true",
                        help="through the link, the small files only")
    parser.add_argument("--only", action="append", metavar="FILE",
                        help="with --compare: only this file (repeatable), for quick runs")
    parser.add_argument("--keep-workdir", action="store_true")
    args = parser.parse_args()
    missing = [tool for tool in ("ffmpeg", "nginx", "openssl") if shutil.which(tool) is None]
    if missing or not os.access(args.player, os.X_OK):
        print("%s: %s not found" % ("FAILED" if args.require else "skipped",
                                     ", ".join(missing or [args.player])))
        return 1 if args.require else SKIP
    if not args.demo and not args.cache_dir:
        parser.error("--cache-dir is needed for the test and the comparison")
    workdir = tempfile.mkdtemp(prefix="localcache_play_test.")
    try:
        if args.demo:
            return demo(args, workdir)
        if args.compare:
            compare(args, workdir)
        else:
            Test(args, workdir).run()
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if args.keep_workdir:
            print("work directory kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
