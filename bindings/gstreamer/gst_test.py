#!/usr/bin/env python3
"""localcachesrc, the GStreamer source element on the cache, under GStreamer's
own demuxers and decoders: localcache_gst_check plays with playbin into
appsinks and writes the MD5 of every decoded buffer and of its timestamps,
per stream, for the pass and each seek.

Generates the player's media of every kind with ffmpeg (the small files of
tools/ffmpeg/playtest/media.py; with --large the large ones too), serves each
file with the scripted origin (tools/ffmpeg/playtest/scripted_origin.py, in
this process) on 127.0.0.1, and checks for each:

- a play through the element from an empty cache, with a seek to the middle
  and one back to 1 s, decodes what the same file read with filesrc
  decodes, the element's pad in pull mode; the origin sent the content once,
  and what the responses closed part way had on their way;
- a play killed (SIGKILL) once the cache holds 30 % of the content, then a
  new process with keep-files: the same output, fetching what the cache
  lacked;
- the origin stopped: a new process plays the cached bytes, the same output,
  offline and said so.

Then a handful of origin_test.py's rows that apply to a source element, its
media and its scripts (a lie in Content-Range, a content that changed during
the play and after a killed one, a stall, a trickle, gzip, https trusted
through ca-file and redirected to http, an HLS playlist and a DASH manifest
whose entries are a local file, another host and an untrusted https host),
each judged by the outcome a user relies on (the output of the version the
origin serves, or an error that carries the engine's text), the play's time,
what the play opened (no entry of a playlist), and the cache directory (every
span holds what the origin serves now at its position, or none is left).

One line per file and per row; every one runs, and the failed ones say what
differed. Exit status 0 when all pass, 1 otherwise, 77 when ffmpeg, openssl,
the program, gst-inspect-1.0 or a GStreamer element the media need is
missing (ctest counts that as skipped; --require makes it a failure).
"""

import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# The player's test modules, which this test shares; ctest runs from the
# source tree, which keeps no compiled files.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "ffmpeg"))
import origin_test  # noqa: E402
import playtest.player  # noqa: E402
from playtest import MIB, Failure  # noqa: E402
from playtest.media import BUDGET, generate, table  # noqa: E402
from playtest.player import list_spans, player_environment  # noqa: E402
from playtest.scripted_origin import (  # noqa: E402
    Script, ScriptedOrigin, playlist_body, self_signed_certificate)

SKIP = 77
KIB = 1024
# The elements the media need besides the program's playbin and appsink:
# the demuxers and parsers of every kind, and a decoder for each codec.
ELEMENTS = ("playbin", "appsink", "qtdemux", "matroskademux", "tsdemux", "avidemux", "oggdemux",
            "flacparse", "mpegaudioparse", "avdec_h264", "avdec_h265", "vp9dec", "avdec_mpeg4",
            "avdec_mpeg2video", "opusdec", "flacdec", "avdec_aac", "mpg123audiodec",
            "avdec_mp2float")
# What a response closed part way may have had on its way: its socket's
# receive buffer, which Linux sizes to about twice what a round trip brings,
# under 1 MiB on loopback (the player's test allows the same).
CUT_SLACK = MIB
# The killed plays: at a third of the content a second (at least 1 MiB a
# second), killed once 30 % of it is cached (the rows': once the source gave
# 30 % of it, an MP4 read from its start), about a second in.
KILL_AT = 0.3
# A play of a small file takes under 2 s on loopback; this bounds a hang.
PLAY_SECONDS = 60
# The rows of origin_test.py this test plays through the element, by name.
ROW_NAMES = (
    "Content-Range starts other than asked",
    "other bytes after a killed play (ETag)",
    "other bytes from the third request on",
    "one response stalls after 100 KB",
    "a 206 head, then a byte every 1.9 s",
    "gzip ranges, Content-Range of the compressed bytes",
    "an honest origin over https (--ca-file)",
    "https redirected to http",
    "a playlist: local file, other host, untrusted https",
    "a DASH manifest: other host, untrusted https",
)


def log(text):
    print(text, flush=True)


@dataclasses.dataclass
class Run:
    status: int  # the exit status, -N for signal N
    output: str  # the program's own lines
    summary: dict  # its --json, or None
    seconds: float


class Check:
    """Runs localcache_gst_check; the player's runner of the FFmpeg tests
    empties and watches the cache directory."""

    def __init__(self, path, cache_dir, workdir):
        self.path = path
        self.cache_dir = cache_dir
        self.workdir = workdir
        self.count = 0
        self.cache = playtest.player.Player(path, cache_dir, workdir)

    def run(self, args, timeout=PLAY_SECONDS):
        """Plays; a play still running after timeout seconds is killed (status None)."""
        self.count += 1
        base = os.path.join(self.workdir, "run%d" % self.count)
        command = [self.path, "--json", base + ".json", "--log-file", base + ".log"] + list(args)
        started = time.monotonic()
        with open(base + ".out", "wb") as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=player_environment())
            try:
                status = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                status = None
        seconds = time.monotonic() - started
        with open(base + ".out", "rb") as f:
            output = f.read().decode(errors="replace")
        summary = None
        if os.path.exists(base + ".json"):
            with open(base + ".json") as f:
                summary = json.load(f)
        return Run(status, output, summary, seconds)

    def kill_when_cached(self, args, cached):
        """A play killed (SIGKILL) once the cache holds `cached` bytes in
        whole span files, as the player's test kills it: what a demuxer
        that reads here and there has read says little of what the cache
        holds."""
        process = subprocess.Popen([self.path, "--log-file", os.devnull] + list(args),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=player_environment())
        self.cache.kill_when(process, cached, PLAY_SECONDS)

    def play(self, args, what, timeout=PLAY_SECONDS):
        """Plays and fails unless the play ended with exit status 0."""
        run = self.run(args, timeout)
        if run.status != 0:
            raise Failure("%s: exit %s:\n%s" % (what, run.status, run.output))
        return run

    def library_log(self):
        """The library's log lines of the last run."""
        with open(os.path.join(self.workdir, "run%d.log" % self.count), errors="replace") as f:
            return f.read()

    def empty_cache(self):
        self.cache.empty_cache()


def md5_lines(path, labels=None):
    """The checksum lines of a --md5 file, of the segments labels names (all by default)."""
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f]
    return [line for line in lines if labels is None or line.split(" ")[0] in labels]


def md5_difference(got, reference, labels=None):
    """None when the two agree, else where they part."""
    if not os.path.exists(got):
        return "no checksums written"
    a, b = md5_lines(got, labels), md5_lines(reference, labels)
    if a == b:
        return None
    for x, y in zip(a, b):
        if x != y:
            return "%s, filesrc: %s" % (x, y)
    return "%d lines, filesrc %d" % (len(a), len(b))


def sent(requests):
    return sum(r["sent"] for r in requests)


def seconds(value):
    return "-" if value is None else "%.3f" % value


class Test:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.out = os.path.join(workdir, "out")
        os.makedirs(self.out)
        self.media_dir = args.media_dir or os.path.join(workdir, "media")
        self.check = Check(args.check, args.cache_dir, workdir)
        self.port = None
        self.failed = []

    def reference(self, path, name, seeks=()):
        """The checksums of the file read with filesrc, with the seeks."""
        base = os.path.join(self.out, name + ".filesrc")
        args = ["--via", "filesrc", "--md5", base]
        for s in seeks:
            args += ["--seek", "%g" % s]
        run = self.check.play(args + [path], "filesrc on %s" % name)
        return base, run.summary

    def serve(self, name, data):
        """The scripted origin on the test's port, serving data at /name."""
        origin = ScriptedOrigin(self.port)
        origin.add("/" + name, [data])
        origin.start()
        return origin

    # The media.

    def play_file(self, media):
        name = media.name
        path = os.path.join(self.media_dir, name)
        size = os.path.getsize(path)
        within = size <= BUDGET
        with open(path, "rb") as f:
            data = f.read()
        seeks = (media.seek, 1.0)
        ref, ref_summary = self.reference(path, name, seeks)
        seek_args = []
        for s in seeks:
            seek_args += ["--seek", "%g" % s]
        c = self.check
        origin = self.serve(name, data)
        url = origin.url("/" + name)
        figures = []
        try:
            c.empty_cache()
            mark = origin.mark()
            md5 = os.path.join(self.out, name + ".element")
            run = c.play(seek_args + ["--md5", md5, url], name)
            d = md5_difference(md5, ref)
            if d is not None:
                raise Failure("%s through the element: %s" % (name, d))
            s = run.summary
            if s["pull_mode"] is not True:
                raise Failure("%s: the element's pad ran in push mode" % name)
            stats = s["stats"]
            requests = origin.requests(since=mark)
            closed = stats["dropped-responses"] + stats["cut-responses"]
            if within and not size <= sent(requests) <= size + closed * CUT_SLACK:
                raise Failure("%s: the origin sent %d bytes of %d (%d responses closed part way)"
                              % (name, sent(requests), size, closed))
            if not within and stats["evictions"] == 0:
                raise Failure("%s: nothing was evicted" % name)
            figures.append("equal to filesrc, first buffer %s s (filesrc %s), seeks %s s, "
                           "%.1f MiB in %d requests" % (
                               seconds(s["first_buffer_seconds"]),
                               seconds(ref_summary["first_buffer_seconds"]),
                               " / ".join(seconds(x["first_buffer_seconds"])
                                          for x in s["segments"][1:]),
                               sent(requests) / MIB, len(requests)))
            if not within:
                return figures

            # Killed part way, then a new process on the same URL.
            c.empty_cache()
            c.kill_when_cached(["--limit-rate", str(max(MIB, size // 3)), url], size * KILL_AT)
            mark = origin.mark()
            md5 = os.path.join(self.out, name + ".resumed")
            run = c.play(["--keep-files", "--md5", md5, url], name + " after the kill")
            d = md5_difference(md5, ref, ["pass"])
            if d is not None:
                raise Failure("%s after the kill: %s" % (name, d))
            stats = run.summary["stats"]
            cached = stats["cached-at-open"]
            if not 0 < cached < size:
                raise Failure("%s: %d bytes cached after the kill, of %d" % (name, cached, size))
            fetched = sent(origin.requests(since=mark))
            missing = size - cached + stats["refetched-bytes"]
            closed = stats["dropped-responses"] + stats["cut-responses"]
            # A write the kill cut short leaves a span the next open removes.
            damaged = "is damaged and thus is removed" in c.library_log()
            slack = closed * CUT_SLACK + (2 * MIB if damaged else 0)
            if not missing <= fetched <= missing + slack:
                raise Failure("%s: the new process fetched %d bytes, the cache lacked %d (%d "
                              "responses closed part way%s)" % (
                                  name, fetched, missing, closed,
                                  ", a span the kill left damaged" if damaged else ""))
            figures.append("killed with %.1f MiB cached, the new process fetched %.1f MiB"
                           % (cached / MIB, fetched / MIB))
        finally:
            origin.stop()

        # The origin stopped: the cached bytes play.
        md5 = os.path.join(self.out, name + ".offline")
        run = c.play(["--md5", md5, url], name + " with the origin stopped")
        d = md5_difference(md5, ref, ["pass"])
        if d is not None:
            raise Failure("%s with the origin stopped: %s" % (name, d))
        stats = run.summary["stats"]
        if not stats["offline"] or stats["origin-bytes"] != 0 or not any(
                "playing what the cache holds" in w for w in run.summary["warnings"]):
            raise Failure("%s: the play with the origin stopped was not offline, or did not "
                          "say so: %s" % (name, run.output))
        figures.append("origin stopped: offline, first buffer %s s"
                       % seconds(run.summary["first_buffer_seconds"]))
        c.empty_cache()
        return figures

    # The scripted origin's rows.

    def play_row(self, number, row, files, refs, certificate):
        """Plays a row of origin_test.py through the element; its figures and
        what differed."""
        versions = origin_test.VERSIONS[row.media]
        origin = ScriptedOrigin(self.port)
        c = self.check
        watch = None
        opened = []
        try:
            origin.listen("https", certificate=certificate)
            origin.listen("other", address=origin_test.OTHER_HOST)
            origin.start()
            folder = "/row%02d/" % number
            path = folder + origin_test.path_name(row)
            url = origin.url(path, row.scheme)
            tls = ["--ca-file", certificate[0]] if row.scheme == "https" and row.trusted else []
            origin.add(path, [files[v] for v in versions])
            script = row.script
            if row.entries:
                # Entry i names segment i: a local file (a FIFO that tells
                # whether a reader opened it), or at another listener.
                urls = []
                for i, entry in enumerate(row.entries):
                    name = "segment%d.ts" % i
                    origin.add(folder + name, [files["segment%d" % i]])
                    if entry == origin_test.ENTRY_LOCAL:
                        local = os.path.join(self.workdir, "row%02d-%s" % (number, name))
                        watch = origin_test.FifoWatch(local)
                        urls.append("file://" + local)
                    else:
                        urls.append(origin.url(folder + name,
                                               origin_test.ENTRY_LISTENERS[entry]))
                script = dataclasses.replace(script, playlist=tuple(urls),
                                             playlist_format=row.playlist)
            c.empty_cache()
            if row.before == "kill":
                origin.set_script(Script(validators=row.script.validators), path)
                size = len(files[versions[0]])
                run = c.run(["--limit-rate", str(size // 3), "--kill-after",
                             str(int(size * KILL_AT))] + tls + [url])
                if run.status != -9:
                    return "could not be set up", ["the play to be killed ended with exit %s"
                                                   % run.status]
            if row.swap:
                origin.swap(path)
            current = row.serves or (versions[-1] if row.swap else versions[0])
            origin.set_script(script, path)
            mark = origin.mark()
            md5 = os.path.join(self.out, "row%02d" % number)
            run = c.run(["--keep-files", "--md5", md5] + tls + [url], timeout=row.seconds)
            requests = origin.requests(since=mark, folder=folder)
            opened += ["the %s (%d connection%s)" % (entry, len(connections),
                                                     "" if len(connections) == 1 else "s")
                       for entry, connections in (
                           (e, origin.connections(since=mark, listener=listener))
                           for e, listener in origin_test.ENTRY_LISTENERS.items())
                       if connections]
        finally:
            if watch is not None and watch.stop():
                opened.append("the local file")
            origin.stop()
        figures, differences = [], []
        output = run.output.strip()
        last = output.splitlines()[-1] if output else "(no output)"
        if run.status is None:
            differences.append("still playing after %d s" % row.seconds)
        elif row.fails is not None:
            figures.append("exit %d: %s" % (run.status, last))
            if run.status != 1 or row.fails not in run.output:
                differences.append("exit %d, expected exit 1 with \"%s\"" % (run.status,
                                                                          row.fails))
        elif run.status != 0:
            differences.append("exit %d, expected the output of %s: %s" % (run.status, current,
                                                                        last))
        else:
            d = md5_difference(md5, refs[current])
            figures.append("exit 0, %s" % ("equal to filesrc on " + current if d is None
                                           else "not equal"))
            if d is not None:
                differences.append("not the output of %s, the version served: %s"
                                   % (current, d))
            if row.says is not None and row.says not in run.output:
                differences.append("the output does not say \"%s\": %s" % (row.says, last))
        figures.append("%.1f s" % run.seconds)
        figures.append("origin sent %.2f MiB in %d requests" % (sent(requests) / MIB,
                                                                 len(requests)))
        if row.entries:
            figures.append("opened %s" % (", ".join(opened) if opened else "no entry"))
            differences += ["the play opened %s, an entry of the playlist" % what
                            for what in opened]
        if row.identity:
            wrong = [r for r in requests
                     if (r["accept_encoding"] or "").strip().lower() != "identity"]
            if wrong:
                differences.append("%d of %d requests did not ask for identity bytes"
                                   % (len(wrong), len(requests)))
        data = files[current]
        if script.playlist is not None:
            data = playlist_body(script.playlist, script.playlist_format)
        differences += self.span_differences(row.spans, data)
        return "; ".join(figures), differences

    def span_differences(self, expected, data):
        """What differs in the cache directory from what the origin serves now."""
        if expected is None:
            return []
        spans = list_spans(self.check.cache_dir)
        if expected == "none":
            return ["%d spans left, expected none" % len(spans)] if spans else []
        differences = []
        for name, position, length, path in spans:
            with open(path, "rb") as f:
                held = f.read()
            if position + len(held) > len(data) or held != data[position:position + len(held)]:
                differences.append("span %s holds other bytes than the origin serves" % name)
        return differences

    def rows(self):
        chosen = [(n, r) for n, r in enumerate(origin_test.ROWS) if r.what in ROW_NAMES]
        missing = set(ROW_NAMES) - {r.what for _, r in chosen}
        if missing:
            raise Failure("origin_test.py has no rows %s" % ", ".join(sorted(missing)))
        files, paths = origin_test.generate(os.path.join(self.workdir, "rows"))
        certificate = self_signed_certificate(os.path.join(self.workdir, "tls"))
        refs = {}
        for version in ("v1", "v2"):
            refs[version], _ = self.reference(paths[version], version)
        for number, row in chosen:
            if self.args.only and not any(t in row.what for t in self.args.only):
                continue
            # What these rows may use of a row: no player arguments.
            assert not row.args and row.before in (None, "kill"), row.what
            line, differences = self.play_row(number, row, files, refs, certificate)
            self.report(row.what, line, differences)

    def report(self, what, line, differences):
        log("  %-4s %-52s %s" % ("FAIL" if differences else "ok", what, line))
        for d in differences:
            log("         - " + d)
        if differences:
            self.failed.append(what)

    def run(self):
        started = time.monotonic()
        sizes = ("small", "large") if self.args.large else ("small",)
        media = [m for m in table() if m.size in sizes]
        generate(self.media_dir, media)
        # A free port for every origin of the run: a content's URL, the cache's
        # key, stays the same when its origin stops and starts again.
        probe = ScriptedOrigin()
        self.port = probe.port
        probe.stop()
        log("every kind through the element (scripted origin on 127.0.0.1:%d):" % self.port)
        for m in media:
            if self.args.only and not any(t in m.name for t in self.args.only):
                continue
            try:
                self.report(m.name, "; ".join(self.play_file(m)), [])
            except Failure as e:
                self.report(m.name, "", [str(e)])
            finally:
                self.check.empty_cache()
        log("the scripted origin's rows through the element:")
        try:
            self.rows()
        finally:
            self.check.empty_cache()
        log("%s (%.1f s)" % ("failed: " + "; ".join(self.failed) if self.failed
                             else "all passed", time.monotonic() - started))
        return not self.failed


def missing_tools(check_path, registry):
    """What the test needs and does not find. GStreamer's elements are looked
    for without this build's plugin, which also makes the registry of the
    installed plugins: the plays then add this build's plugin alone, in their
    own process (a plugin built with a sanitizer loads only into a program
    built with it, not into GStreamer's plugin scanner)."""
    missing = [t for t in ("ffmpeg", "openssl", "gst-inspect-1.0") if shutil.which(t) is None]
    if not os.access(check_path, os.X_OK):
        missing.append(check_path)
    if missing:
        return missing
    environment = dict(player_environment(), GST_REGISTRY=registry)
    for element in ELEMENTS:
        if subprocess.run(["gst-inspect-1.0", "--exists", element], env=environment,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            missing.append("GStreamer's " + element)
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", required=True, help="the localcache_gst_check binary")
    parser.add_argument("--plugin-dir", required=True, help="the folder of libgstlocalcache.so")
    parser.add_argument("--cache-dir", required=True, help="the cache directory it was built with")
    parser.add_argument("--registry", help="GStreamer's registry file for the run (default: one "
                        "in the run's own folder)")
    parser.add_argument("--require", action="store_true",
                        help="fail instead of skipping when a tool or element is missing")
    parser.add_argument("--large", action="store_true", help="the large files too")
    parser.add_argument("--media-dir", default=os.environ.get("LOCALCACHE_PLAY_MEDIA_DIR"),
                        help="keep the generated media there, for later runs (default: "
                        "$LOCALCACHE_PLAY_MEDIA_DIR, else a folder of the run's own)")
    parser.add_argument("--only", action="append", metavar="TEXT",
                        help="only the files and rows whose name holds TEXT (repeatable)")
    parser.add_argument("--keep-workdir", action="store_true")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="localcache_gst_test.%d." % os.getpid())
    # A registry that is not the user's.
    registry = args.registry or os.path.join(workdir, "registry.bin")
    missing = missing_tools(args.check, registry)
    # The plugin of this build first.
    os.environ["GST_PLUGIN_PATH"] = os.pathsep.join(
        [os.path.abspath(args.plugin_dir)] +
        [p for p in os.environ.get("GST_PLUGIN_PATH", "").split(os.pathsep) if p])
    os.environ["GST_REGISTRY"] = registry
    os.environ["GST_REGISTRY_FORK"] = "no"
    try:
        if missing:
            print("%s: %s not found" % ("FAILED" if args.require else "skipped",
                                         ", ".join(missing)))
            return 1 if args.require else SKIP
        return 0 if Test(args, workdir).run() else 1
    except (Failure, subprocess.CalledProcessError) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if args.keep_workdir:
            print("work directory kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
