"""Runs localcache_play and reads what it wrote: its JSON summary, its framemd5
files, the span files of its cache directory."""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import Failure

SPAN_NAME = re.compile(r"^(\d+)_(\d+)_(\d+)_(\d+)\.span$")

# One run of the player: its output (stdout and stderr), its JSON summary (or
# None), its exit status, and from its rusage the CPU seconds (user and
# system) and the peak resident memory in KiB.
Run = collections.namedtuple("Run", "output summary status cpu_seconds peak_rss_kib")


def player_environment():
    """The environment without proxy settings: every server here is local."""
    return {k: v for k, v in os.environ.items()
            if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}


class Player:
    def __init__(self, path, cache_dir, workdir):
        self.path = path
        self.cache_dir = cache_dir
        self.workdir = workdir
        self.count = 0

    def play(self, args, expect=0, timeout=300, prefix=(), json_path=None):
        """Runs the player with args (and --json), under the command prefix
        (a network namespace's); returns a Run. Raises Failure when it dies of
        a signal or exits with another status than expect (None: any), and
        when it outlives timeout seconds (it is killed then)."""
        self.count += 1
        if json_path is None:
            json_path = os.path.join(self.workdir, "run%d.json" % self.count)
        if os.path.exists(json_path):
            os.remove(json_path)
        command = list(prefix) + [self.path] + list(args) + ["--json", json_path]
        with tempfile.TemporaryFile(dir=self.workdir) as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=player_environment())
            expired = []

            def kill():
                if process.returncode is None:
                    expired.append(True)
                    process.kill()

            timer = threading.Timer(timeout, kill)
            timer.start()
            try:
                # wait4, not wait: its rusage is the player's own (the
                # namespace prefix execs the player in the same process).
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)
            finally:
                timer.cancel()
                if process.returncode is None:
                    process.kill()
                    process.wait()
            out.seek(0)
            output = out.read().decode(errors="replace")
        shown = " ".join(args)
        if expired:
            raise Failure("%s did not end within %d s:\n%s" % (shown, timeout, output))
        if process.returncode < 0:
            raise Failure("%s died of signal %d:\n%s" % (shown, -process.returncode, output))
        if expect is not None and process.returncode != expect:
            raise Failure("%s exited with %d, expected %d:\n%s"
                          % (shown, process.returncode, expect, output))
        summary = None
        if os.path.exists(json_path):
            with open(json_path) as f:
                summary = json.load(f)
        return Run(output, summary, process.returncode, usage.ru_utime + usage.ru_stime,
                   usage.ru_maxrss)

    def run(self, args, expect=0, timeout=300, prefix=()):
        """Runs the player; returns (stdout + stderr, the JSON summary or None)."""
        r = self.play(args, expect=expect, timeout=timeout, prefix=prefix)
        return r.output, r.summary

    def start(self, args):
        return subprocess.Popen([self.path] + args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=player_environment())

    def kill_when(self, process, cached, timeout):
        """Kills a started play (SIGKILL) once its cache holds `cached` bytes
        (whole span files); Failure when it ends first or takes longer than
        timeout seconds."""
        try:
            deadline = time.monotonic() + timeout
            while self.cached_bytes(whole=True) < cached:
                if process.poll() is not None:
                    raise Failure("the play to be killed ended (exit %d) with %d bytes cached"
                                  % (process.returncode, self.cached_bytes(whole=True)))
                if time.monotonic() > deadline:
                    raise Failure("the play to be killed cached %d bytes in %d s"
                                  % (self.cached_bytes(whole=True), timeout))
                time.sleep(0.005)
            process.send_signal(signal.SIGKILL)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()

    def empty_cache(self):
        os.makedirs(self.cache_dir, exist_ok=True)
        for name in os.listdir(self.cache_dir):
            path = os.path.join(self.cache_dir, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def cached_bytes(self, whole=False):
        """The bytes the span file names in the cache directory claim, or
        with whole those of span files that hold all their bytes (a killed
        write can leave a file shorter than its name says)."""
        total = 0
        try:
            for _, _, length, path in list_spans(self.cache_dir):
                if not whole or os.path.getsize(path) == length:
                    total += length
        except OSError:
            pass  # a span renamed while we looked
        return total


def list_spans(cache_dir):
    """(name, position, length, path) of each span file in the directory."""
    spans = []
    for name in sorted(os.listdir(cache_dir)):
        m = SPAN_NAME.match(name)
        if m:
            spans.append((name, int(m.group(2)), int(m.group(3)), os.path.join(cache_dir, name)))
    return spans


def md5_lines(path):
    with open(path) as f:
        return [line for line in f if not line.startswith("#software")]


def md5_difference(got, reference):
    """None when the framemd5 files agree, else where they part."""
    if not os.path.exists(got):
        return "no framemd5 file %s" % got
    a, b = md5_lines(got), md5_lines(reference)
    if a == b:
        return None
    first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return "its framemd5 parts from the direct play's at line %d (%d vs %d lines)" % (
        first + 1, len(a), len(b))


def same_md5(got, reference, what):
    difference = md5_difference(got, reference)
    if difference is not None:
        raise Failure("%s: %s" % (what, difference))
