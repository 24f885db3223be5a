#!/usr/bin/env python3
"""Real media over real HTTP through the cache.

Generates media of every common kind with the ffmpeg tool, serves it with
nginx on a free port of 127.0.0.1 and checks localcache_play against it (every
pass and seek byte-exact, the bytes fetched, a kill and a resume, an offline
play, bad input, https://), then through the kernel's own TCP over a
wirefilter link between two network namespaces, in two profiles (60 ms round
trip at 40 Mbit/s, 150 ms at 8 Mbit/s). The parts live in playtest/ (see its
__init__.py).

With --compare it instead measures localcache_play against FFmpeg's cache:
protocol (--via ffmpeg-cache) and --no-cache through the link, flat out and
then in real time with a user's seeks, and writes Markdown tables, a summary
of the ratios, a chart and the JSON of every run.

Exit status 0 on success, 1 on a failed check, 77 when ffmpeg or nginx is
missing (ctest counts that as skipped). Without root or vde2 the link part
skips with a message, unless --require.
"""

import argparse
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from playtest import Failure, link
from playtest.checks import Test
from playtest.compare import compare, redraw
from playtest.media import table
from playtest.nginx import Nginx

SKIP = 77


def demo(args, workdir):
    """Plays one generated file served by nginx, the way a user would."""
    media = os.path.join(workdir, "media")
    os.makedirs(media)
    entry = table()[0]
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + entry.arguments +
                   [os.path.join(media, entry.name)], check=True)
    nginx = Nginx(workdir, media)
    try:
        nginx.start()
        command = [args.player, "--passes", "2", "--seek", str(entry.seek), nginx.url(entry.name)]
        print("$ " + " ".join(command), flush=True)
        status = subprocess.run(command).returncode
        print("\nnginx's access log (method, range asked for, body bytes sent):")
        for e in nginx.entries(0):
            print("  %-4s %-22s %9d" % (e["method"], e["range"], e["body_bytes"]))
        return status
    finally:
        nginx.stop()


def profile_name(name):
    if link.profile_named(name) is None:
        raise argparse.ArgumentTypeError("not a profile: %s" % name)
    return name


def end_on_signal(number, frame):
    # Unwinds through every finally: the link, nginx and the player stop.
    raise SystemExit("stopped by signal %d" % number)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--player", help="the localcache_play binary")
    parser.add_argument("--cache-dir", help="the cache directory it was built with (tests)")
    parser.add_argument("--big-seconds", type=int, default=24,
                        help="seconds of the file beyond the budget (45 Mbit/s)")
    parser.add_argument("--require", action="store_true",
                        help="fail instead of skipping when ffmpeg, nginx or the link is missing")
    parser.add_argument("--large", action="store_true",
                        help="through the link, the large files too")
    parser.add_argument("--no-link", action="store_true",
                        help="loopback only: no play through the kernel's link")
    parser.add_argument("--profile", action="append", metavar="NAME", type=profile_name,
                        help="the link's profiles instead of %s (repeatable; also %s, or any "
                        "ROUNDTRIPms-RATEmbit[-lossPERCENT])"
                        % (" and ".join(link.TEST_PROFILES),
                           ", ".join(n for n in link.PROFILES if n not in link.TEST_PROFILES)))
    parser.add_argument("--media-dir", default=os.environ.get("LOCALCACHE_PLAY_MEDIA_DIR"),
                        help="keep the generated media there, for later runs (default: "
                        "$LOCALCACHE_PLAY_MEDIA_DIR, else a folder of the run's own)")
    parser.add_argument("--compare", action="store_true",
                        help="measure against FFmpeg's cache: protocol instead of testing")
    parser.add_argument("--out", help="with --compare: the Markdown file (the chart and the runs' "
                        "JSON beside it; default comparison/comparison.md)")
    parser.add_argument("--only", action="append", metavar="FILE",
                        help="with --compare: only this file (repeatable), for quick runs")
    parser.add_argument("--player-option", action="append", default=[], metavar="OPTION",
                        help="with --compare: one more option for every play (repeatable)")
    parser.add_argument("--no-realtime", action="store_true",
                        help="with --compare: without the real-time part")
    parser.add_argument("--realtime-only", action="store_true",
                        help="with --compare: only the real-time part")
    parser.add_argument("--realtime-round-trip", action="append", default=[], type=float,
                        metavar="MS", help="with --compare: a round trip of the real-time part "
                        "instead of 60 and 150 ms (repeatable)")
    parser.add_argument("--redraw", metavar="DIR",
                        help="write the comparison's tables and chart again from the JSON in DIR")
    parser.add_argument("--demo", action="store_true",
                        help="play one generated file served by nginx and show the log")
    parser.add_argument("--keep-workdir", action="store_true")
    args = parser.parse_args()
    if args.redraw:
        return redraw(args.redraw, args.out)
    if not args.player:
        parser.error("--player is needed")
    missing = [tool for tool in ("ffmpeg", "nginx", "openssl") if shutil.which(tool) is None]
    if missing or not os.access(args.player, os.X_OK):
        print("%s: %s not found" % ("FAILED" if args.require else "skipped",
                                     ", ".join(missing or [args.player])))
        return 1 if args.require else SKIP
    if not args.demo and not args.cache_dir:
        parser.error("--cache-dir is needed for the test and the comparison")
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, end_on_signal)
    workdir = tempfile.mkdtemp(prefix="localcache_play_test.%d." % os.getpid())
    # The links and servers stop in their own finally blocks; this catches
    # an exit that skips them.
    atexit.register(link.stop_every_link)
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
        link.stop_every_link()
        if args.keep_workdir:
            print("work directory kept: " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
