#!/usr/bin/env python3
"""localcache_play against an origin that lies, changes or stalls.

Generates with ffmpeg an MP4 of about 1.5 MiB (the moov box at the end) and a
second version with other bytes, both padded to one length with a trailing
top-level "free" box; the second one unpadded is a version of another
length. A 1,000-byte WAV file serves the short cases. The scripted origin
(playtest/scripted_origin.py, in this process on a free port of 127.0.0.1)
serves them, and one table of rows scripts it. Each row may first cache a
part (a play killed with SIGKILL part way) or all of the content (a full
play with --keep, which ends without closing the cache, as a kill would),
may then swap the origin to the next version, and then plays once more with
--keep under the row's script and checks:

- the outcome: a byte-exact play of what the origin serves now (its
  framemd5 equals --no-cache on the local file of that version), or exit 1
  with the message the row names;
- the cache directory: no span reaches past the content's end, and every
  span holds the bytes the origin serves now at its position (or, where the
  content changed during the play, no span is left);
- where the row bounds them: the body bytes the origin sent, the requests
  answered 416, the If-Range headers of the requests, and the play's wall
  time (30 s for the stall rows; from the signal to the exit, 0.1 s, for the
  stop rows).

One line per row (what, outcome, the figures); every row runs, and the
failed ones say what differed. Exit status 0 when every row passes, 1
otherwise, 77 when ffmpeg or the player is missing (ctest counts that as
skipped; --require makes it a failure).
"""

import argparse
import dataclasses
import email.utils
import os
import shutil
import signal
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
    list_spans, md5_difference, player_environment)
from playtest.scripted_origin import (  # noqa: E402
    LIE_LAST_PAST_TOTAL, LIE_MORE_THAN_RANGE, LIE_OTHER_START, STALL_BEFORE_HEAD,
    Script, ScriptedOrigin)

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
    another length) and short.wav (1,000 bytes)."""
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

    def start(self, args):
        out_path, log_path = self._files()
        out = open(out_path, "wb")
        try:
            process = subprocess.Popen([self.path, "--log-file", log_path] + args, stdout=out,
                                       stderr=subprocess.STDOUT, env=player_environment())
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

    def run(self, args, timeout):
        """Plays; a play still running after timeout seconds is killed."""
        started = time.monotonic()
        process = self.start(args)
        killed = False
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            killed = True
        return self.finish(process, started, killed)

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

    def kill_part_way(self, url, size):
        """A play slowed by --limit-rate and killed (SIGKILL) once KILL_AT of
        the content is cached."""
        try:
            self.kill_when(self.start(["--limit-rate", str(size // 3), url]), size * KILL_AT, 30)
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
]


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
    requests: list          # the origin's records of the play's requests
    md5: str                # the play's framemd5 file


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
        failed = []
        self.origin = ScriptedOrigin().start()
        try:
            log("scripted origin on 127.0.0.1:%d" % self.origin.port)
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
        finally:
            self.origin.stop()
            self.player.empty_cache()
        log("%d of %d rows pass (%.1f s)%s" % (
            len(chosen) - len(failed), len(chosen), time.monotonic() - started,
            "; failed: " + "; ".join(failed) if failed else ""))
        return not failed

    def play_row(self, number, row):
        """Prepares the cache and the origin as the row says, then plays."""
        versions = {"mp4": ["v1", "v2"], "mp4-length": ["v1", "v3"], "short": ["short"]}[row.media]
        path = "/row%02d/%s" % (number, "short.wav" if row.media == "short" else "clip.mp4")
        url = self.origin.url(path)
        origin = self.origin
        p = self.player
        origin.add(path, [self.files[v] for v in versions])
        if row.before is not None:
            # Honest, with the validators of the row's script.
            origin.set_script(Script(validators=row.script.validators), path)
            size = len(self.files[versions[0]])
            if row.before == "kill":
                p.kill_part_way(url, size)
            else:
                run = p.run(["--keep", url], timeout=ROW_SECONDS)
                if run.status != 0:
                    raise SetUpFailure("the play kept with --keep: exit %s\n%s"
                                       % (run.status, run.output))
        cached_validators = origin.validators(path)
        if row.swap:
            origin.swap(path)
        current = row.serves or (versions[-1] if row.swap else versions[0])
        data = self.files[current]
        if row.script.total is not None:
            # What the origin serves once its total changed: cut, or zeros added.
            data = data[:row.script.total] + bytes(max(0, row.script.total - len(data)))
        cached = p.cached_bytes(whole=True)

        origin.set_script(row.script, path)
        mark = origin.mark()
        md5 = os.path.join(self.out, "row%02d" % number)
        if row.stop is not None:
            # A user's stop closes the cache: no --keep.
            run = p.stop_during_stall(["--framemd5", md5, url], origin, path, row.stop,
                                      timeout=ROW_SECONDS)
        else:
            run = p.run(["--keep", "--framemd5", md5, url], timeout=row.seconds)
        return Played(run, versions, current, data, cached, cached_validators,
                      origin.validators(path), origin.requests(since=mark, path=path), md5)

    def judge(self, row, played):
        """The row's line (its outcome and figures) and what differed."""
        figures, differences = [], []
        for check in (self.check_outcome, check_time, check_origin, check_if_range,
                      self.check_spans):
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
        expected = ("exit 1 with \"%s\"" % row.fails if row.fails is not None else
                    "a byte-exact play of %s" % played.current)
        if run.status < 0:
            outcome = "ended by signal %s" % signal.Signals(-run.status).name
            return outcome, ["%s, expected %s" % (outcome, expected)]
        if run.status != 0:
            outcome = "exit %d: %s" % (run.status, last)
            if row.fails is not None and run.status == 1 and row.fails in run.output:
                return outcome, []
            return outcome, ["exit %d, expected %s; the output ends: %s"
                             % (run.status, expected, last)]
        if row.fails is not None:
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
        spans = list_spans(self.player.cache_dir)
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
        return None, []  # nothing to carry it; the outcome and the bounds judge the play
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
