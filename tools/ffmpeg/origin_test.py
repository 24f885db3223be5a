#!/usr/bin/env python3
"""localcache_play against an origin that lies, changes, stalls or attacks.

Generates with ffmpeg an MP4 of about 1.5 MiB (the moov box at the end) and a
second version with other bytes, both padded to one length with a trailing
top-level "free" box; the second one unpadded is a version of another
length. A 1,000-byte WAV file serves the short cases, and the MP4's first
seconds as MPEG-TS segments a playlist's entries. The scripted origin
(playtest/scripted_origin.py, in this process) serves them on free ports of
127.0.0.1, over http and over https with a self-signed certificate (given
to the player with --ca-file where a row trusts it), and over http on
127.0.0.2, another host; one table of rows scripts it. Each row may first
cache a part (a play killed with SIGKILL part way) or all of the content (a
full play with --keep, which ends without closing the cache, as a kill
would), may then swap the origin to the next version, and then plays once
more with --keep (and the row's arguments, umask, URL) under the row's
script and checks:

- the outcome: a byte-exact play of what the origin serves now (its
  framemd5 equals --no-cache on the local file of that version), or exit 1
  with the message the row names (for some rows either one), and what the
  output must or must not say;
- the cache directory: no span reaches past the content's end, and every
  span holds the bytes the origin serves now at its position (or no span is
  left, where the content changed during the play or the origin's bytes
  must not be cached); where the row says so, the directory is its owner's
  alone (0700, its files 0600);
- what was reached: no entry of a playlist (HLS, DASH, ffconcat) is opened
  (a local file, a FIFO watched for readers; another host; an https host
  nothing trusts; a path beside it), and no request reaches the paths the
  row names;
- where the row bounds them: the body bytes the origin sent, its requests,
  the requests answered 416, the If-Range and Accept-Encoding headers of the
  requests, the span renames per MiB of each pass (the player's --json), and
  the play's wall time (30 or 60 s for the stall and trickle rows; from the
  signal to the exit, 0.1 s, for the stop rows).

Beside the table, one case plays two contents at the same time in two
players on one cache directory, and checks that the validators file keeps
both ETags.

One line per row (what, outcome, the figures); every row runs, and the
failed ones say what differed. Exit status 0 when every row passes, 1
otherwise, 77 when ffmpeg or the player is missing (ctest counts that as
skipped; --require makes it a failure).
"""

import argparse
import dataclasses
import email.utils
import errno
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import typing
import wave

# The origin's module sits beside this file; ctest runs from the source tree,
# which keeps no compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import playtest  # noqa: E402
import playtest.player  # noqa: E402
from playtest.player import (  # noqa: E402
    SPAN_NAME, list_spans, md5_difference, player_environment)
from playtest.scripted_origin import (  # noqa: E402
    GZIP_ASKED_RANGE, GZIP_COMPRESSED_RANGE, LIE_LAST_PAST_TOTAL, LIE_MORE_THAN_RANGE,
    LIE_OTHER_START, PLAYLIST_DASH, PLAYLIST_FFCONCAT, PLAYLIST_HLS, STALL_BEFORE_HEAD, Script,
    ScriptedOrigin, playlist_body, self_signed_certificate)

SKIP = 77
KIB = 1024
MIB = 1024 * 1024
# What a row may fetch beyond what it needs: the bytes a response closed
# part way had on its way. A 200 closed right after its head had sent 32 to
# 80 KiB on loopback (a client that read the head of a 1.4 MiB response and
# closed, ten times); this allows three times the most.
CLOSED_SLACK = 256 * KIB
SHORT_SIZE = 1000
# Wall-time bounds against hangs (a row's play takes 0.1 to 0.2 s on
# loopback), for the stall rows what the player should manage, and for the
# stop rows from the signal to the exit.
ROW_SECONDS = 15
STALL_ROW_SECONDS = 30
STOP_SECONDS = 0.1
# A stall the stop rows interrupt: the player has waited this long in its read.
STOP_AFTER_STALL_SECONDS = 0.5
# The killed plays: a third of the content per second, killed once 30 %
# of it is cached, so that about a second goes by.
KILL_AT = 0.3
# One byte this often: just under the 2 s with no byte after which the
# player counts a response as stalled. The row's bound, against a read that
# waits for ever.
TRICKLE_SECONDS = 1.9
TRICKLE_ROW_SECONDS = 60
# The origin's other listeners: another host of the network, and https.
OTHER_HOST = "127.0.0.2"
# A playlist's entries (Row.entries): a local file (a FIFO), a path on
# another host, a path on the https listener with no --ca-file for it, a
# path beside the playlist (named relative to it).
ENTRY_LOCAL = "local file"
ENTRY_OTHER_HOST = "other host"
ENTRY_HTTPS = "untrusted https host"
ENTRY_BESIDE = "path beside it"
# The origin's listener of each entry at a host of its own.
ENTRY_LISTENERS = {ENTRY_OTHER_HOST: "other", ENTRY_HTTPS: "https"}
# The segments the entries serve, one each.
SEGMENTS = 3
# How often the FIFO is looked at for a reader.
FIFO_POLL_SECONDS = 0.005
# The player's files in the cache directory besides its spans, and the
# validators file's first line.
INDEX_NAME = "CachedContents.index"
VALIDATORS_NAME = "CachedAVIO.validators"
VALIDATORS_HEADER = "CachedAVIO validators 1"
# The span renames per MiB a row's pass may make over the same pass of an
# honest origin's play (Row.renames): the honest play's own figure moves by up
# to 1.5 per MiB between runs (a request more, and its partial chunks).
RENAMES_OVER_HONEST = 2
# What Row.private expects: the cache directory and its files its owner's alone.
PRIVATE_DIRECTORY_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


class SetUpFailure(Exception):
    """A row's preparation did not go as it must (not a finding about the row)."""


def log(text):
    print(text, flush=True)


def amount(n):
    if n < 10 * KIB:
        return "%d B" % n
    if n < MIB:
        return "%.0f KiB" % (n / KIB)
    return "%.2f MiB" % (n / MIB)


def describe_requests(requests):
    """The requests as the origin saw them, for a failure message."""
    return "; ".join("%s%s -> %d, %d of %d bytes sent, %s" % (
        r["range"] or "no range", ", If-Range" if r["if_range"] else "", r["status"], r["sent"],
        r["planned"], r["outcome"] or "in progress") for r in requests)


# The media.

def free_box(size):
    return struct.pack(">I4s", size, b"free") + bytes(size - 8)


def generate(media_dir):
    """v1.mp4 and v2.mp4 (other bytes, one length), v3.mp4 (v2 unpadded:
    another length) and short.wav (1,000 bytes), by name with their paths;
    and segment0.ts, segment1.ts, ... (v1's first seconds), among the files only."""
    os.makedirs(media_dir, exist_ok=True)
    # Constant bitrates, so that both come out at about 1.5 MiB for 6 s.
    sources = [("testsrc=size=640x360:rate=25", "sine=frequency=440:sample_rate=48000"),
               ("testsrc2=size=640x360:rate=25", "sine=frequency=880:sample_rate=48000")]
    raw = []
    for i, (video, audio) in enumerate(sources):
        path = os.path.join(media_dir, "raw%d.mp4" % (i + 1))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi",
                        "-i", audio, "-t", "6", "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "25", "-b:v", "1900k", "-minrate", "1900k", "-maxrate", "1900k",
                        "-bufsize", "1M", "-x264-params", "nal-hrd=cbr", "-c:a", "aac",
                        "-b:a", "96k", path], check=True)
        with open(path, "rb") as f:
            raw.append(f.read())
    # A free box takes 8 bytes at least: each version gets one.
    length = max(len(r) for r in raw) + 8
    files = {}
    for i, data in enumerate(raw):
        files["v%d" % (i + 1)] = data + free_box(length - len(data))
    files["v3"] = raw[1]
    # 8-bit mono PCM: a 44-byte header and 956 samples.
    short = os.path.join(media_dir, "short.wav")
    with wave.open(short, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(bytes((128 + (i % 32) * 4) % 256 for i in range(SHORT_SIZE - 44)))
    with open(short, "rb") as f:
        files["short"] = f.read()
    if len(files["short"]) != SHORT_SIZE:
        raise SetUpFailure("short.wav has %d bytes, not %d" % (len(files["short"]), SHORT_SIZE))
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(media_dir, name + (".wav" if name == "short" else ".mp4"))
        with open(paths[name], "wb") as f:
            f.write(data)
    # v1's first seconds as MPEG-TS segments of a second each, with their
    # timestamps: what a playlist's entries serve, one each (no row plays them).
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", paths["v1"], "-t", str(SEGMENTS),
                    "-c", "copy", "-f", "segment", "-segment_time", "1", "-segment_format",
                    "mpegts", os.path.join(media_dir, "segment%d.ts")], check=True)
    for i in range(SEGMENTS):
        with open(os.path.join(media_dir, "segment%d.ts" % i), "rb") as f:
            files["segment%d" % i] = f.read()
    return files, paths


# The player.

@dataclasses.dataclass
class Run:
    status: int  # the exit status, or -N for signal N; None when it had to be killed
    output: str
    seconds: float
    stop_seconds: float = None  # from the signal to the exit


class Player(playtest.player.Player):
    """The real-server test's runner, with a play's exit status and output
    kept whatever they are, a stop by a signal and a kill part way."""

    def _files(self):
        self.count += 1
        base = os.path.join(self.workdir, "run%d" % self.count)
        return base + ".out", base + ".log"

    def start(self, args, umask=None):
        out_path, log_path = self._files()
        out = open(out_path, "wb")
        try:
            process = subprocess.Popen([self.path, "--log-file", log_path] + args, stdout=out,
                                       stderr=subprocess.STDOUT, env=player_environment(),
                                       umask=-1 if umask is None else umask)
        finally:
            out.close()
        process.out_path = out_path
        return process

    @staticmethod
    def finish(process, started, killed):
        with open(process.out_path, "rb") as f:
            output = f.read().decode(errors="replace")
        status = None if killed else process.returncode
        return Run(status, output, time.monotonic() - started)

    def run(self, args, timeout, umask=None):
        """Plays; a play still running after timeout seconds is killed."""
        return self.run_together([args], timeout, umask)[0]

    def run_together(self, arg_lists, timeout, umask=None):
        """Plays with each list of arguments in a process of its own, all at
        once; a play still running after timeout seconds is killed."""
        started = time.monotonic()
        processes = []
        try:
            for args in arg_lists:
                processes.append(self.start(args, umask))
            runs = []
            for process in processes:
                killed = False
                try:
                    process.wait(timeout=max(0, started + timeout - time.monotonic()))
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    killed = True
                runs.append(self.finish(process, started, killed))
            return runs
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()

    def stop_during_stall(self, args, origin, path, sig, timeout):
        """Plays, and sends sig once a response of path has stalled; the time
        from the signal to the exit, measured here with a blocking wait."""
        started = time.monotonic()
        process = self.start(args)
        try:
            if not origin.wait_for_stall(path, timeout=timeout):
                raise SetUpFailure("no response stalled within %d s" % timeout)
            time.sleep(STOP_AFTER_STALL_SECONDS)
            if process.poll() is not None:
                raise SetUpFailure("the play ended (exit %d) before the signal"
                                   % process.returncode)
            # A watchdog ends a player that does not stop, so that the wait returns.
            watchdog = threading.Timer(5, process.kill)
            watchdog.start()
            signalled = time.monotonic()
            process.send_signal(sig)
            process.wait()
            stop_seconds = time.monotonic() - signalled
            watchdog.cancel()
            run = self.finish(process, started, False)
            run.stop_seconds = stop_seconds
            return run
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def kill_part_way(self, url, size, args=()):
        """A play slowed by --limit-rate and killed (SIGKILL) once KILL_AT of
        the content is cached."""
        try:
            self.kill_when(self.start(["--limit-rate", str(size // 3)] + list(args) + [url]),
                           size * KILL_AT, 30)
        except playtest.Failure as e:
            raise SetUpFailure(str(e))


# The table.

def resume_bound(size, cached):
    return (size - cached + CLOSED_SLACK,
            "what the cache lacked and what a closed response had on its way")


def content_bound(size, cached):
    return (size + CLOSED_SLACK, "the content once and what a closed response had on its way")


def closed_at_once(size, cached):
    return (CLOSED_SLACK, "a 200 closed at once")


# The versions of each kind of row content (Row.media), and the name of its
# path (of a playlist's, by its format).
VERSIONS = {"mp4": ["v1", "v2"], "mp4-length": ["v1", "v3"], "short": ["short"],
            "playlist": ["segment0"]}
NAMES = {"mp4": "clip.mp4", "mp4-length": "clip.mp4", "short": "short.wav",
         PLAYLIST_HLS: "list.m3u8", PLAYLIST_DASH: "manifest.mpd",
         PLAYLIST_FFCONCAT: "list.ffconcat"}


def path_name(row):
    return NAMES[row.playlist if row.media == "playlist" else row.media]


@dataclasses.dataclass
class Row:
    what: str
    # "mp4": v1, then v2 (same length, other bytes); "mp4-length": v1, then v3
    # (another length); "short": the 1,000-byte file.
    media: str = "mp4"
    # Before the row's play, with an honest origin (the row's validators):
    # "kill", a play killed part way; "keep", a full play ended with --keep.
    before: typing.Optional[str] = None
    swap: bool = False  # then the origin serves the next version
    script: Script = dataclasses.field(default_factory=Script)
    fails: typing.Optional[str] = None  # exit 1 with this text; else byte-exact
    says: typing.Optional[str] = None   # byte-exact, and the output holds this text
    serves: typing.Optional[str] = None  # the version served at the end, when the script swaps
    # (size, cached bytes) -> (the most body bytes the origin may send, why)
    origin_bytes: typing.Optional[typing.Callable] = None
    no_416: bool = False
    # "first": the first request carries the validator of the version cached
    # before; "all": every range request carries the current one; "none": no
    # request carries one (the origin gave none).
    if_range: typing.Optional[str] = None
    # "match": every span holds what the origin serves now; "none": no span
    # is left; None: not looked at (a stop closes the cache, deleting its files).
    spans: typing.Optional[str] = "match"
    seconds: float = ROW_SECONDS
    stop: typing.Optional[int] = None  # the signal sent during a stalled read
    # The listener of the row's URL: "http", or "https" (the player given its
    # certificate with --ca-file, unless trusted is False).
    scheme: str = "http"
    trusted: bool = True
    args: tuple = ()      # more arguments of the row's play (--no-cache, --passes 2, ...)
    url_suffix: str = ""  # appended to the URL the player is given
    # With media "playlist", the row's path serves a playlist of this format
    # (PLAYLIST_HLS, PLAYLIST_DASH, PLAYLIST_FFCONCAT) whose entries (ENTRY_LOCAL,
    # ENTRY_OTHER_HOST, ENTRY_HTTPS, ENTRY_BESIDE) may none be opened.
    playlist: str = PLAYLIST_HLS
    entries: tuple = ()
    # More paths of the row's folder, (name, version), under the row's script
    # without its redirects.
    others: tuple = ()
    unasked: tuple = ()  # names in the row's folder that no request may reach
    # The most requests the play may make, on every listener; with or_plays,
    # the most of a play that fails.
    requests: typing.Optional[int] = None
    or_plays: bool = False  # a byte-exact play is as good as the exit 1 of fails
    # The most span renames per MiB in each pass over those of the same pass
    # when an honest origin serves the content (played with the row's args).
    renames: typing.Optional[float] = None
    identity: bool = False  # every request carries Accept-Encoding: identity
    not_says: typing.Optional[str] = None  # the output never holds this text
    umask: typing.Optional[int] = None     # the play's umask
    new_cache_dir: bool = False  # the cache directory is removed before the play
    # Afterwards the cache directory is PRIVATE_DIRECTORY_MODE and every file
    # in it (spans, the index, the validators file) PRIVATE_FILE_MODE.
    private: bool = False


ROWS = [
    Row("an honest origin, nothing cached", origin_bytes=content_bound, no_416=True),

    # Every response is checked against its request.
    Row("Content-Range starts other than asked", script=Script(lie=LIE_OTHER_START),
        fails="the origin sent another range than asked for"),
    Row("a body longer than its range", script=Script(lie=LIE_MORE_THAN_RANGE),
        fails="the origin sent more bytes than asked for"),
    Row("Content-Range bytes 0-262143/1000", media="short",
        script=Script(lie=LIE_LAST_PAST_TOTAL), fails="past the content's end"),
    # A change found after bytes reached the demuxer stops the play, which
    # starts over once on what the origin serves now. Responses that break
    # off make the requests the change needs.
    Row("the total grows between requests",
        script=Script(total_after=2, total=2 * MIB, break_after=256 * KIB),
        says="the content changed at the origin"),
    # An MP4 cut short has lost its index: the new version does not play.
    Row("the total shrinks between requests",
        script=Script(total_after=2, total=MIB, break_after=256 * KIB),
        fails="the content changed at the origin"),

    # Validators and If-Range.
    Row("a prefix cached, the origin unchanged", before="kill", origin_bytes=resume_bound,
        if_range="all"),
    Row("a prefix cached, the origin gives no validators", before="kill",
        script=Script(validators="none"), origin_bytes=resume_bound, if_range="none"),
    Row("other bytes after a killed play (ETag)", before="kill", swap=True,
        origin_bytes=content_bound, if_range="first"),
    Row("other bytes after a killed play (Last-Modified only)", before="kill", swap=True,
        script=Script(validators="last-modified"), origin_bytes=content_bound,
        if_range="first"),
    Row("other bytes after a full play kept", before="keep", swap=True,
        origin_bytes=content_bound, if_range="first"),
    Row("another length after a killed play", media="mp4-length", before="kill", swap=True,
        origin_bytes=content_bound, if_range="first"),
    Row("other bytes from the third request on",
        script=Script(swap_after=2, break_after=256 * KIB), serves="v2",
        says="the content changed at the origin"),

    # A 200 to a range request.
    Row("fully cached (--keep), then 200 to every range", before="keep",
        script=Script(ignore_ranges=True), origin_bytes=closed_at_once, if_range="first"),
    Row("a prefix cached, then 200 to every range", before="kill",
        script=Script(ignore_ranges=True), origin_bytes=content_bound, if_range="first"),
    Row("nothing cached, 200 to every range", script=Script(ignore_ranges=True),
        origin_bytes=content_bound),

    # Stalls.
    Row("one response stalls after 100 KB", script=Script(stall_at=100000),
        origin_bytes=content_bound, seconds=STALL_ROW_SECONDS),
    # Each stalled attempt brings bytes: none of them counts against the retries.
    Row("three responses stall after 100 KB each", script=Script(stall_at=100000, stall_count=3),
        origin_bytes=content_bound, seconds=STALL_ROW_SECONDS),
    Row("the first response stalls before any byte", script=Script(stall_at=STALL_BEFORE_HEAD),
        origin_bytes=content_bound, seconds=STALL_ROW_SECONDS),
    Row("every response stalls before any byte",
        script=Script(stall_at=STALL_BEFORE_HEAD, stall_count=None),
        fails="the origin's response stalled", seconds=STALL_ROW_SECONDS),
    Row("SIGINT during a stalled read", script=Script(stall_at=100000, stall_count=None),
        fails="stopped", stop=signal.SIGINT, spans=None),
    Row("SIGTERM during a stalled read", script=Script(stall_at=100000, stall_count=None),
        fails="stopped", stop=signal.SIGTERM, spans=None),

    # Breaks.
    Row("every response breaks off after 64 KiB", script=Script(break_after=64 * KIB),
        origin_bytes=content_bound),
    Row("every response is reset after 64 KiB",
        script=Script(break_after=64 * KIB, break_reset=True), origin_bytes=content_bound),

    # Short contents.
    Row("a content of 1,000 bytes: nothing asked past its end", media="short", no_416=True),

    # Only the content is opened: a playlist's entries are not.
    Row("a playlist: local file, other host, untrusted https", media="playlist",
        entries=(ENTRY_LOCAL, ENTRY_OTHER_HOST, ENTRY_HTTPS), fails="is a playlist or manifest"),
    Row("a DASH manifest: other host, untrusted https", media="playlist",
        playlist=PLAYLIST_DASH, entries=(ENTRY_OTHER_HOST, ENTRY_HTTPS),
        fails="is a playlist or manifest"),
    Row("an ffconcat script: two paths beside it", media="playlist",
        playlist=PLAYLIST_FFCONCAT, entries=(ENTRY_BESIDE, ENTRY_BESIDE),
        fails="is a playlist or manifest"),

    # Progress is bytes not seen before, and no read waits for ever.
    Row("every 200 ends 100 KB before its Content-Length",
        script=Script(ignore_ranges=True, short_by=100000),
        fails="the origin's whole-content response ended at byte", requests=10,
        seconds=STALL_ROW_SECONDS),
    Row("a 206 head, then a byte every 1.9 s", script=Script(trickle=TRICKLE_SECONDS),
        fails="too slow", seconds=TRICKLE_ROW_SECONDS),

    # https stays https; the URL the first response came from stays the content's.
    Row("an honest origin over https (--ca-file)", scheme="https", origin_bytes=content_bound,
        no_416=True),
    Row("https redirected to http", scheme="https", script=Script(downgrade=True),
        fails="not https://", spans="none"),
    # Responses that break off make the later requests.
    Row("no validators; first request to A, later ones to B",
        script=Script(validators="none", redirect=("a.mp4", "b.mp4"), break_after=256 * KIB),
        others=(("a.mp4", "v1"), ("b.mp4", "v2")), unasked=("b.mp4",)),

    # Identity bytes only.
    Row("gzip ranges, Content-Range of the compressed bytes",
        script=Script(gzip=GZIP_COMPRESSED_RANGE), fails="Content-Encoding: gzip", spans="none",
        identity=True),
    Row("gzip ranges, Content-Range of the range asked",
        script=Script(gzip=GZIP_ASKED_RANGE), fails="Content-Encoding: gzip", spans="none",
        identity=True),
    Row("gzip 200s, the whole content, to every range",
        script=Script(ignore_ranges=True, gzip=GZIP_ASKED_RANGE), fails="Content-Encoding: gzip",
        spans="none", identity=True),

    # The cost is bounded whatever the responses' sizes; pass 2 reads what pass 1 cached.
    Row("every range answered with one byte", script=Script(range_cap=1),
        fails="responses are too short", or_plays=True, requests=64,
        renames=RENAMES_OVER_HONEST),
    Row("every range answered with 2,000 bytes at most", script=Script(range_cap=2000),
        args=("--passes", "2"), origin_bytes=content_bound, renames=RENAMES_OVER_HONEST),

    # The reference modes check certificates as the cache does.
    Row("--no-cache on https, not trusted", scheme="https", trusted=False,
        args=("--no-cache",), fails="", requests=0),
    Row("--via ffmpeg-cache on https, not trusted", scheme="https", trusted=False,
        args=("--via", "ffmpeg-cache"), fails="", requests=0),
    Row("--no-cache on https (--ca-file)", scheme="https", args=("--no-cache",)),
    Row("--via ffmpeg-cache on https (--ca-file)", scheme="https",
        args=("--via", "ffmpeg-cache")),

    # Files only their owner can write.
    Row("umask 000, the cache directory made by the player", umask=0, new_cache_dir=True,
        private=True),

    # Overlong values, and a URL that would add a header line.
    Row("an ETag of 600 characters", script=Script(etag_length=600), says="ETag"),
    Row("a header line of 150 KiB", script=Script(header_line=150 * KIB), fails="header",
        not_says="Out of memory"),
    Row("a URL with CR/LF", url_suffix="\r\nX-Injected: 1", fails="control character",
        requests=0),
]


class FifoWatch:
    """A FIFO where a local file would be, and a thread that notes whether a
    reader opened it: opening the write end without blocking fails (ENXIO)
    while no reader has it open. A reader found gets an end of file at once,
    so that it does not wait for bytes."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.opened = False
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True, name="fifo-watch")
        self._thread.start()

    def _watch(self):
        while not self._done.wait(FIFO_POLL_SECONDS):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                continue
            self.opened = True
            os.close(fd)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.opened


@dataclasses.dataclass
class Played:
    """A row's play, and what the origin and the cache saw of it."""
    run: Run
    versions: list          # the names of the versions the origin has for the row
    current: str            # the one it serves at the end
    data: bytes             # its bytes
    cached: int             # bytes cached before the play
    cached_validators: tuple  # (ETag, Last-Modified) of the version cached before
    validators: tuple       # and of the one served at the end
    requests: list          # the origin's records of the play's requests, in the row's folder
    md5: str                # the play's framemd5 file
    folder: str = ""        # the row's folder of paths at the origin
    summary: typing.Optional[dict] = None  # the play's --json summary
    opened: list = dataclasses.field(default_factory=list)  # the entries opened, with figures
    honest_renames: typing.Optional[list] = None  # of each pass, from an honest origin


class Test:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.out = os.path.join(workdir, "out")
        os.makedirs(self.out)
        self.player = Player(args.player, args.cache_dir, workdir)
        self.origin = None
        self.files = None
        self.refs = None
        self.honest = {}  # Test.honest_renames's, by content and arguments

    def references(self, paths):
        """The framemd5 of --no-cache on each local file."""
        refs = {}
        for name, path in paths.items():
            base = os.path.join(self.out, name + ".ref")
            run = self.player.run(["--no-cache", "--framemd5", base, path], timeout=60)
            if run.status != 0:
                raise SetUpFailure("--no-cache on %s: exit %s\n%s" % (path, run.status,
                                                                       run.output))
            refs[name] = base
        return refs

    def run(self):
        started = time.monotonic()
        self.files, paths = generate(os.path.join(self.workdir, "media"))
        self.refs = self.references(paths)
        log("generated v1 and v2 of %d bytes, v3 of %d, short.wav of %d, in %.1f s"
            % (len(self.files["v1"]), len(self.files["v3"]), len(self.files["short"]),
               time.monotonic() - started))
        chosen = [(n, r) for n, r in enumerate(ROWS) if not self.args.only or
                  any(text in r.what for text in self.args.only)]
        cases = [(what, case) for what, case in CASES if not self.args.only or
                 any(text in what for text in self.args.only)]
        failed = []
        certificate = self_signed_certificate(os.path.join(self.workdir, "tls"))
        self.ca_file = certificate[0]
        self.origin = ScriptedOrigin()
        try:
            https_port = self.origin.listen("https", certificate=certificate)
            other_port = self.origin.listen("other", address=OTHER_HOST)
            self.origin.start()
            log("scripted origin on 127.0.0.1:%d, https on 127.0.0.1:%d, another host on %s:%d"
                % (self.origin.port, https_port, OTHER_HOST, other_port))
            for number, row in chosen:
                self.player.empty_cache()
                try:
                    line, differences = self.judge(row, self.play_row(number, row))
                except SetUpFailure as e:
                    line, differences = "could not be set up", [str(e)]
                log("  %-4s %-52s %s" % ("FAIL" if differences else "ok", row.what, line))
                for d in differences:
                    log("         - " + d)
                if differences:
                    failed.append(row.what)
            for what, case in cases:
                self.player.empty_cache()
                try:
                    line, differences = case(self)
                except SetUpFailure as e:
                    line, differences = "could not be set up", [str(e)]
                log("  %-4s %-52s %s" % ("FAIL" if differences else "ok", what, line))
                for d in differences:
                    log("         - " + d)
                if differences:
                    failed.append(what)
        finally:
            self.origin.stop()
            self.player.empty_cache()
        log("%d of %d rows pass (%.1f s)%s" % (
            len(chosen) + len(cases) - len(failed), len(chosen) + len(cases),
            time.monotonic() - started, "; failed: " + "; ".join(failed) if failed else ""))
        return not failed

    def play_row(self, number, row):
        """Prepares the cache and the origin as the row says, then plays."""
        versions = VERSIONS[row.media]
        honest = self.honest_renames(row) if row.renames is not None else None
        folder = "/row%02d/" % number
        path = folder + path_name(row)
        url = self.origin.url(path, row.scheme)
        tls = ["--ca-file", self.ca_file] if row.scheme == "https" and row.trusted else []
        origin = self.origin
        p = self.player
        origin.add(path, [self.files[v] for v in versions])
        for name, version in row.others:
            origin.add(folder + name, [self.files[version]])
            origin.set_script(dataclasses.replace(row.script, redirect=()), folder + name)
        script = row.script
        watch = None
        if row.entries:
            # Entry i names segment i: at another host, on the https listener,
            # beside the playlist, or a FIFO in place of a local file.
            urls = []
            for i, entry in enumerate(row.entries):
                name = "segment%d.ts" % i
                origin.add(folder + name, [self.files["segment%d" % i]])
                if entry == ENTRY_LOCAL:
                    local = os.path.join(self.workdir, "row%02d-%s" % (number, name))
                    urls.append("file://" + local)
                elif entry == ENTRY_BESIDE:
                    urls.append(name)
                else:
                    urls.append(origin.url(folder + name, ENTRY_LISTENERS[entry]))
            script = dataclasses.replace(script, playlist=tuple(urls),
                                         playlist_format=row.playlist)
        if row.before is not None:
            # Honest, with the validators of the row's script.
            origin.set_script(Script(validators=row.script.validators), path)
            size = len(self.files[versions[0]])
            if row.before == "kill":
                p.kill_part_way(url, size, tls)
            else:
                run = p.run(["--keep"] + tls + [url], timeout=ROW_SECONDS)
                if run.status != 0:
                    raise SetUpFailure("the play kept with --keep: exit %s\n%s"
                                       % (run.status, run.output))
        cached_validators = origin.validators(path)
        if row.swap:
            origin.swap(path)
        current = row.serves or (versions[-1] if row.swap else versions[0])
        data = self.files[current]
        if script.playlist is not None:
            data = playlist_body(script.playlist, script.playlist_format)
        if row.script.total is not None:
            # What the origin serves once its total changed: cut, or zeros added.
            data = data[:row.script.total] + bytes(max(0, row.script.total - len(data)))
        cached = p.cached_bytes(whole=True)
        if row.new_cache_dir:
            shutil.rmtree(p.cache_dir)

        origin.set_script(script, path)
        if ENTRY_LOCAL in row.entries:
            watch = FifoWatch(local)
        mark = origin.mark()
        md5 = os.path.join(self.out, "row%02d" % number)
        summary_path = md5 + ".json"
        try:
            if row.stop is not None:
                # A user's stop closes the cache: no --keep.
                run = p.stop_during_stall(["--framemd5", md5] + tls + list(row.args) + [url],
                                          origin, path, row.stop, timeout=ROW_SECONDS)
            else:
                run = p.run(["--keep", "--json", summary_path, "--framemd5", md5] + tls +
                            list(row.args) + [url + row.url_suffix], timeout=row.seconds,
                            umask=row.umask)
        finally:
            local_opened = watch.stop() if watch is not None else False
        summary = None
        if os.path.exists(summary_path):
            with open(summary_path) as f:
                summary = json.load(f)
        opened = []
        for i, entry in enumerate(row.entries):
            if entry == ENTRY_LOCAL:
                if local_opened:
                    opened.append("the local file")
            elif entry == ENTRY_BESIDE:
                asked = origin.requests(since=mark, path=folder + "segment%d.ts" % i)
                if asked:
                    opened.append("segment%d.ts beside it (%d request%s)" % (
                        i, len(asked), "" if len(asked) == 1 else "s"))
            else:
                connections = origin.connections(since=mark, listener=ENTRY_LISTENERS[entry])
                asked = origin.requests(since=mark, listener=ENTRY_LISTENERS[entry])
                if connections:
                    opened.append("the %s (%d connection%s, %d request%s)" % (
                        entry, len(connections), "" if len(connections) == 1 else "s",
                        len(asked), "" if len(asked) == 1 else "s"))
        return Played(run, versions, current, data, cached, cached_validators,
                      origin.validators(path), origin.requests(since=mark, folder=folder), md5,
                      folder, summary, opened, honest)

    def honest_renames(self, row):
        """The span renames per MiB of each pass when an honest origin serves
        the row's content, played with the row's arguments from an empty cache
        (left empty); measured once for each content and arguments."""
        key = (row.media, row.args)
        if key not in self.honest:
            n = len(self.honest)
            path = "/honest%d/%s" % (n, path_name(row))
            self.origin.add(path, [self.files[VERSIONS[row.media][0]]])
            summary_path = os.path.join(self.out, "honest%d.json" % n)
            run = self.player.run(["--keep", "--json", summary_path] + list(row.args) +
                                  [self.origin.url(path)], timeout=ROW_SECONDS)
            self.player.empty_cache()
            if run.status != 0 or not os.path.exists(summary_path):
                raise SetUpFailure("the honest origin's play: exit %s\n%s"
                                   % (run.status, run.output))
            with open(summary_path) as f:
                self.honest[key] = [x.get("renames_per_mib") for x in json.load(f)["passes"]]
        return self.honest[key]

    def judge(self, row, played):
        """The row's line (its outcome and figures) and what differed."""
        figures, differences = [], []
        for check in (self.check_outcome, check_time, check_origin, check_if_range,
                      check_identity, check_reached, check_renames, self.check_spans,
                      self.check_modes):
            figure, found = check(row, played)
            if figure:
                figures.append(figure)
            differences += found
        return "; ".join(figures), differences

    def check_outcome(self, row, played):
        run = played.run
        output = run.output.strip()
        last = output.splitlines()[-1] if output else "(no output)"
        if run.status is None:
            return ("still playing after %d s, killed" % row.seconds,
                    ["the play neither ended nor failed within %d s" % row.seconds])
        playing = "a byte-exact play of %s" % played.current
        failing = "exit 1" + (" with \"%s\"" % row.fails if row.fails else "")
        expected = playing if row.fails is None else \
            failing + (" or " + playing if row.or_plays else "")
        outcome, differences = self.outcome(row, played, expected, last)
        if row.not_says is not None and row.not_says in run.output:
            differences.append("the output says \"%s\": %s" % (row.not_says, last))
        return outcome, differences

    def outcome(self, row, played, expected, last):
        run = played.run
        if run.status < 0:
            outcome = "ended by signal %s" % signal.Signals(-run.status).name
            return outcome, ["%s, expected %s" % (outcome, expected)]
        if run.status != 0:
            outcome = "exit %d: %s" % (run.status, last)
            if row.fails is not None and run.status == 1 and row.fails in run.output:
                return outcome, []
            return outcome, ["exit %d, expected %s; the output ends: %s"
                             % (run.status, expected, last)]
        if row.fails is not None and not row.or_plays:
            return "exit 0", ["exit 0, expected %s" % expected]
        d = md5_difference(played.md5, self.refs[played.current])
        if d is None and row.says is not None and row.says not in run.output:
            return "exit 0, byte-exact", ["the output does not say \"%s\": %s" % (row.says, last)]
        if d is None:
            return "exit 0, byte-exact", []
        others = [v for v in played.versions if v != played.current and
                  md5_difference(played.md5, self.refs[v]) is None]
        if others:
            what = "; it equals %s, the version cached before" % others[0]
        elif len(played.versions) > 1:
            what = "; it equals neither version: they mixed"
        else:
            what = ""
        return "exit 0, not byte-exact", [
            "the play is not byte-exact with %s, the version the origin serves: %s%s"
            % (played.current, d, what)]

    def check_spans(self, row, played):
        """What differs in the cache directory from what the origin serves now."""
        if row.spans is None:
            return None, []
        # The player may not have made a directory it was to make; check_modes says so.
        spans = list_spans(self.player.cache_dir) if os.path.isdir(self.player.cache_dir) else []
        if row.spans == "none":
            if not spans:
                return None, []
            return None, ["%d span%s left (%s), expected the content's spans to go" % (
                len(spans), "" if len(spans) == 1 else "s",
                ", ".join(s[0] for s in spans[:3]) + (", ..." if len(spans) > 3 else ""))]
        data = played.data
        differences = []
        for name, position, length, path in spans:
            if position + length > len(data):
                differences.append("span %s reaches byte %d, past the content's end (%d)"
                                   % (name, position + length, len(data)))
                continue
            with open(path, "rb") as f:
                held = f.read()
            if len(held) != length:
                differences.append("span %s holds %d bytes, its name says %d"
                                   % (name, len(held), length))
            want = data[position:position + len(held)]
            if held != want:
                at = next(i for i, (x, y) in enumerate(zip(held, want)) if x != y)
                differences.append("span %s holds other bytes than the origin serves, from "
                                   "byte %d on" % (name, position + at))
        return None, differences

    def check_modes(self, row, played):
        """Whether the cache directory and its files are their owner's alone."""
        if not row.private:
            return None, []
        directory = self.player.cache_dir
        if not os.path.isdir(directory):
            return "no cache directory", ["the player made no cache directory %s" % directory]
        mode = stat.S_IMODE(os.stat(directory).st_mode)
        differences = []
        if mode != PRIVATE_DIRECTORY_MODE:
            differences.append("the cache directory is %04o, expected %04o"
                               % (mode, PRIVATE_DIRECTORY_MODE))
        names = sorted(os.listdir(directory))
        for name in (INDEX_NAME, VALIDATORS_NAME):
            if name not in names:
                differences.append("no %s in the cache directory" % name)
        if not any(SPAN_NAME.match(n) for n in names):
            differences.append("no span file in the cache directory")
        # The figure: the modes of the directory and of each kind of file.
        kinds = {}
        for name in names:
            file_mode = stat.S_IMODE(os.lstat(os.path.join(directory, name)).st_mode)
            kind = "spans" if SPAN_NAME.match(name) else name
            kinds.setdefault(kind, set()).add(file_mode)
            if file_mode != PRIVATE_FILE_MODE:
                differences.append("%s is %04o, expected %04o" % (name, file_mode,
                                                                   PRIVATE_FILE_MODE))
        figure = "modes: directory %04o, %s" % (mode, ", ".join(
            "%s %s" % (kind, "/".join("%04o" % m for m in sorted(modes)))
            for kind, modes in sorted(kinds.items())))
        return figure, differences

    def two_processes(self):
        """Two contents played at the same time by two players with --keep on
        one cache directory: afterwards the validators file holds the ETag of
        each. The figures say what else the directory holds: the spans of
        each content, and the index."""
        folder = "/together/"
        contents = [("a.mp4", "v1"), ("b.mp4", "v2")]
        arg_lists = []
        for name, version in contents:
            self.origin.add(folder + name, [self.files[version]])
            # At a second each, the two plays overlap whatever their start-up takes.
            arg_lists.append(["--keep", "--limit-rate", str(len(self.files[version])),
                              "--framemd5", os.path.join(self.out, "together-" + version),
                              self.origin.url(folder + name)])
        runs = self.player.run_together(arg_lists, ROW_SECONDS)
        differences = []
        for (name, version), run in zip(contents, runs):
            output = run.output.strip()
            if run.status != 0:
                differences.append("the play of %s: exit %s, expected a byte-exact play; the "
                                   "output ends: %s" % (name, run.status, output.splitlines()[-1]
                                                        if output else "(no output)"))
                continue
            d = md5_difference(os.path.join(self.out, "together-" + version), self.refs[version])
            if d is not None:
                differences.append("the play of %s is not byte-exact: %s" % (name, d))
        etags = {name: self.origin.validators(folder + name)[0] for name, _ in contents}
        kept = read_validators(self.player.cache_dir)
        lost = [name for name, _ in contents if etags[name] not in kept.values()]
        for name in lost:
            differences.append("the validators file holds no record with the ETag of %s, %s "
                               "(it holds %d record%s)" % (
                                   name, etags[name], len(kept), "" if len(kept) == 1 else "s"))
        # What the spans of each content (by the key in their names) hold.
        held = {}
        for span, position, length, path in list_spans(self.player.cache_dir):
            key = SPAN_NAME.match(span).group(1)
            with open(path, "rb") as f:
                part = f.read()
            holds = [version for _, version in contents
                     if self.files[version][position:position + len(part)] == part]
            entry = held.setdefault(key, dict(bytes=0, spans=0, of=set(holds)))
            entry["bytes"] += len(part)
            entry["spans"] += 1
            entry["of"] &= set(holds)
        for key, entry in sorted(held.items()):
            if not entry["of"]:
                differences.append("the spans of content %s hold bytes of neither content" % key)
        index = os.path.join(self.player.cache_dir, INDEX_NAME)
        figure = "exit %s; validators: %d of %d ETags kept; spans of %d content%s (%s); %s" % (
            " and ".join(str(r.status) for r in runs), len(contents) - len(lost), len(contents),
            len(held), "" if len(held) == 1 else "s", ", ".join(
                "%s of %s" % (amount(e["bytes"]), "/".join(sorted(e["of"])) or "neither")
                for _, e in sorted(held.items())),
            "index %d B" % os.path.getsize(index) if os.path.exists(index) else "no index")
        return figure, differences


def read_validators(cache_dir):
    """The validators file's records, {key: ETag}; {} when it is missing or
    its first line is not the one it begins with."""
    try:
        with open(os.path.join(cache_dir, VALIDATORS_NAME), "rb") as f:
            lines = f.read().decode(errors="replace").split("\n")
    except FileNotFoundError:
        return {}
    if lines[0] != VALIDATORS_HEADER:
        return {}
    records = {}
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) == 3:
            records[fields[0]] = fields[1]
    return records


# The cases beside the table: (what, the method of Test that plays and judges it).
CASES = [("two players of two contents at once, one directory", Test.two_processes)]


def check_time(row, played):
    run = played.run
    if run.stop_seconds is not None:
        figure = "signal to exit %.0f ms" % (run.stop_seconds * 1000)
        if run.stop_seconds > STOP_SECONDS:
            return figure, ["the player took %.0f ms from %s to its exit, more than %.0f ms"
                            % (run.stop_seconds * 1000, signal.Signals(row.stop).name,
                               STOP_SECONDS * 1000)]
        return figure, []
    figure = "%.1f s" % run.seconds
    stalled = [r for r in played.requests if r["stalled_at"] is not None]
    if stalled:
        # How long the player held on to a stalled response before it closed it.
        held = [r["ended"] - r["stalled_at"] for r in stalled if r["ended"] is not None]
        figure += ", %d stall%s" % (len(stalled), "" if len(stalled) == 1 else "s")
        if held:
            figure += " held %.1f to %.1f s" % (min(held), max(held))
    if run.status is not None and run.seconds > row.seconds:
        return figure, ["the play took %.1f s, more than %d s" % (run.seconds, row.seconds)]
    return figure, []


def check_origin(row, played):
    """The origin's bytes and its 416s, against the row's bounds."""
    requests = played.requests
    sent = sum(r["sent"] for r in requests)
    figure = "origin sent %s in %d request%s" % (amount(sent), len(requests),
                                                 "" if len(requests) == 1 else "s")
    differences = []
    if row.origin_bytes is not None:
        bound, why = row.origin_bytes(len(played.data), played.cached)
        figure += " (at most %s)" % amount(bound)
        if sent > bound:
            differences.append("the origin sent %d bytes, more than %d (%s; %d were cached "
                               "before the play): %s" % (sent, bound, why, played.cached,
                                                         describe_requests(requests)))
    if row.requests is not None and not (row.or_plays and played.run.status == 0):
        figure += " (at most %d request%s)" % (row.requests, "" if row.requests == 1 else "s")
        if len(requests) > row.requests:
            differences.append("the play made %d requests, more than %d: %s" % (
                len(requests), row.requests, describe_requests(requests[:5]) +
                ("; ..." if len(requests) > 5 else "")))
    refused = [r for r in requests if r["status"] == 416]
    if refused:
        figure += ", %d answered 416" % len(refused)
        if row.no_416:
            differences.append("%d request%s answered 416: %s" % (
                len(refused), "" if len(refused) == 1 else "s",
                ", ".join(str(r["range"]) for r in refused)))
    return figure, differences


def check_if_range(row, played):
    """What differs in the requests' If-Range headers."""
    if row.if_range is None:
        return None, []
    use_etag = row.script.validators == "both"
    kind = "ETag" if use_etag else "Last-Modified"

    def same(header, expected):
        if header is None:
            return False
        if use_etag:
            return header == expected
        try:
            return email.utils.parsedate_to_datetime(header) == \
                email.utils.parsedate_to_datetime(expected)
        except (TypeError, ValueError):
            return False

    ranged = [r for r in played.requests if r["range"] is not None]
    if not ranged:
        return None, ["no range request was made, so none carried If-Range to be checked"]
    if row.if_range == "none":
        carrying = [r for r in ranged if r["if_range"] is not None]
        if carrying:
            return None, ["%d request%s carried If-Range (%s), yet the origin gave no "
                          "validator" % (len(carrying), "" if len(carrying) == 1 else "s",
                                         carrying[0]["if_range"])]
        return None, []
    if row.if_range == "first":
        expected = played.cached_validators[0 if use_etag else 1]
        first = ranged[0]
        # With every byte cached, the check asks on the condition that the
        # content changed (If-None-Match, or If-Modified-Since without an ETag).
        condition = first["if_none_match"] if use_etag else first["if_modified_since"]
        if same(condition, expected):
            return None, []
        if not same(first["if_range"], expected):
            return None, ["the first request (%s) carried %s, expected If-Range: %s, the %s "
                          "of the bytes cached" % (
                              first["range"], "If-Range: " + first["if_range"]
                              if first["if_range"] else "no If-Range", expected, kind)]
        return None, []
    expected = played.validators[0 if use_etag else 1]
    wrong = [r for r in ranged if not same(r["if_range"], expected)]
    if wrong:
        return None, ["%d of %d range requests did not carry If-Range: %s (the %s); the "
                      "first of them, %s, carried %s" % (
                          len(wrong), len(ranged), expected, kind, wrong[0]["range"],
                          "If-Range: " + wrong[0]["if_range"] if wrong[0]["if_range"]
                          else "none")]
    return None, []


def check_identity(row, played):
    """Whether every request asked for the bytes as they are (no encoding)."""
    if not row.identity:
        return None, []
    wrong = [r for r in played.requests
             if (r["accept_encoding"] or "").strip().lower() != "identity"]
    if wrong:
        return None, ["%d of %d requests did not carry Accept-Encoding: identity; the first of "
                      "them carried %s" % (len(wrong), len(played.requests),
                                           "Accept-Encoding: " + wrong[0]["accept_encoding"]
                                           if wrong[0]["accept_encoding"] else "none")]
    return None, []


def check_reached(row, played):
    """What the play reached that it must not: a playlist's entries, and the
    paths the row names."""
    figure, differences = None, []
    if row.entries:
        figure = "opened %s" % (", ".join(played.opened) if played.opened else "no entry")
        differences += ["the play opened %s, an entry of the playlist" % what
                        for what in played.opened]
    for name in row.unasked:
        asked = [r for r in played.requests if r["path"] == played.folder + name]
        if asked:
            differences.append("%d request%s reached %s: %s" % (
                len(asked), "" if len(asked) == 1 else "s", name, describe_requests(asked[:3])))
    return figure, differences


def check_renames(row, played):
    """The span renames per MiB of each pass of a play, against an honest
    origin's and the row's bound."""
    if row.renames is None or played.run.status != 0:
        return None, []
    if played.summary is None:
        return None, ["the play wrote no --json summary"]
    renames = [x.get("renames_per_mib") for x in played.summary["passes"]]
    honest = played.honest_renames

    def shown(values):
        return ", ".join("-" if r is None else "%.1f" % r for r in values)
    figure = "renames per MiB %s (an honest origin's %s, at most %g more)" % (
        shown(renames), shown(honest), row.renames)
    differences = []
    for i, r in enumerate(renames):
        base = honest[i] if i < len(honest) else None
        if r is None or base is None or r > base + row.renames:
            differences.append("pass %d: %s renames per MiB, an honest origin's %s: more than "
                               "%g more" % (i + 1, r, base, row.renames))
    return figure, differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--player", required=True, help="the localcache_play binary")
    parser.add_argument("--cache-dir", required=True,
                        help="the cache directory it was built with")
    parser.add_argument("--require", action="store_true",
                        help="fail instead of skipping when ffmpeg or the player is missing")
    parser.add_argument("--only", action="append", metavar="TEXT",
                        help="only the rows whose name holds TEXT (repeatable)")
    parser.add_argument("--keep-workdir", action="store_true")
    args = parser.parse_args()
    missing = [tool for tool in ("ffmpeg",) if shutil.which(tool) is None]
    if missing or not os.access(args.player, os.X_OK):
        print("%s: %s not found" % ("FAILED" if args.require else "skipped",
                                     ", ".join(missing or [args.player])))
        return 1 if args.require else SKIP
    workdir = tempfile.mkdtemp(prefix="localcache_origin_test.%d." % os.getpid())
    try:
        return 0 if Test(args, workdir).run() else 1
    except (SetUpFailure, subprocess.CalledProcessError) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if args.keep_workdir:
            print("work directory kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
