#!/usr/bin/env python3
"""localcache_play --realtime on a local file: pacing, a user's seek, a stop.

Generates a 10 s clip with the ffmpeg tool, plays it from the file (no
network) and checks:

- a pass lasts about the media's duration (within 15 %) without a stall, and
  the demuxer stays within --buffer of the playback clock;
- a --seek-at row reports its seek latency and plays on in real time from the
  position sought;
- SIGINT and SIGTERM stop the play within 0.5 s, with exit status 1 and
  "localcache_play: stopped", through the cache and with --no-cache.

The bounds are wide against a loaded machine: the media's own time is what is
measured, and the stop's 0.5 s is what a user would call at once.

Exit status 0 on success, 1 on a failed check, 77 when ffmpeg or ffprobe is
missing (ctest counts that as skipped).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
CLIP_SECONDS = 10
DURATION_TOLERANCE = 0.15
STOP_SECONDS = 0.5
HANG_SECONDS = 60  # a bound against hangs, not a measurement
# A small buffer, so that the demuxer is held back for most of the clip.
PACING = ["--realtime", "--buffer", "2", "--start-buffer", "1"]
BUFFER_SECONDS = 2
MODES = [("localcache", []), ("no-cache", ["--no-cache"])]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def generate(path):
    """A 10 s MP4, a key frame every second, so that a seek lands where it asks."""
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(CLIP_SECONDS), "-c:v", "mpeg4", "-g", "25", "-q:v", "5",
                    "-c:a", "aac", path], check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                            "-of", "default=noprint_wrappers=1:nokey=1", path],
                           check=True, stdout=subprocess.PIPE)
    return float(probe.stdout)


def play(player, args, json_path):
    """Runs the player to its end; returns its JSON summary."""
    done = subprocess.run([player] + args + ["--json", json_path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=HANG_SECONDS)
    output = done.stdout.decode(errors="replace")
    check(done.returncode == 0, "%s exited with %d:\n%s" % (" ".join(args), done.returncode,
                                                           output))
    with open(json_path) as f:
        return json.load(f)


def check_pass(player, clip, duration, workdir):
    """Returns the packets of the whole clip."""
    summary = play(player, PACING + [clip], os.path.join(workdir, "pass.json"))
    row = summary["passes"][0]
    check(abs(row["seconds"] - duration) <= DURATION_TOLERANCE * duration,
          "the pass lasted %.2f s for %.2f s of media" % (row["seconds"], duration))
    check(row["stalls"] == 0 and row["stall_seconds"] == 0,
          "%d stalls, %.3f s" % (row["stalls"], row["stall_seconds"]))
    check(row["seek_latency_seconds"] is None, "a seek latency for a pass")
    check(summary["cpu_seconds"] is not None and summary["peak_rss_kib"] > 0,
          "no CPU time or peak RSS")
    print("ok   a pass of %.2f s for %.2f s of media, no stall" % (row["seconds"], duration))
    return row["packets"]


def check_user_seek(player, clip, duration, packets, workdir):
    wall, position = 2.0, 6.0
    summary = play(player, PACING + ["--seek-at", "%g:%g" % (wall, position), clip],
                   os.path.join(workdir, "seek.json"))
    check(len(summary["passes"]) == 2, "rows: %s" % [r["label"] for r in summary["passes"]])
    played, sought = summary["passes"]
    # At the seek the clock shows about `wall` seconds of media, and the
    # demuxer is at most the buffer ahead (and a packet per stream).
    check(played["packets"] <= packets * (wall + BUFFER_SECONDS + 0.5) / duration,
          "pass 1 demuxed %d of %d packets in %.1f s with a buffer of %d s"
          % (played["packets"], packets, wall, BUFFER_SECONDS))
    check(abs(played["seconds"] - wall) <= DURATION_TOLERANCE * duration,
          "pass 1 ended after %.2f s, the seek was due at %.1f s" % (played["seconds"], wall))
    check(sought["seek"] == position and sought["seek_at"] == wall,
          "the seek row: %s" % json.dumps(sought))
    latency = sought["seek_latency_seconds"]
    check(latency is not None and 0 <= latency <= sought["seconds"],
          "the seek row's latency: %s" % latency)
    check(abs(sought["seconds"] - (duration - position)) <= DURATION_TOLERANCE * duration,
          "the seek row lasted %.2f s for %.2f s of media after %.1f s"
          % (sought["seconds"], duration - position, position))
    print("ok   --seek-at %g:%g: latency %.4f s, then %.2f s of play"
          % (wall, position, latency, sought["seconds"]))


def check_stop(player, clip):
    for mode, flags in MODES:
        for sig in (signal.SIGINT, signal.SIGTERM):
            name = "%s, %s" % (mode, signal.Signals(sig).name)
            process = subprocess.Popen([player] + PACING + flags + [clip],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                time.sleep(1.5)  # past the start buffer: playing, the demuxer held back
                check(process.poll() is None, name + ": ended before the signal")
                sent = time.monotonic()
                process.send_signal(sig)
                _, errors = process.communicate(timeout=HANG_SECONDS)
                took = time.monotonic() - sent
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            errors = errors.decode(errors="replace")
            check(process.returncode == 1, name + ": exit status %d" % process.returncode)
            check("localcache_play: stopped\n" in errors, name + ": printed " + repr(errors))
            check(took <= STOP_SECONDS, name + ": stopped after %.3f s" % took)
            print("ok   %s: stopped after %.3f s" % (name, took))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--player", required=True, help="the localcache_play binary")
    parser.add_argument("--require", action="store_true",
                        help="fail instead of skipping when ffmpeg or ffprobe is missing")
    args = parser.parse_args()
    missing = [tool for tool in ("ffmpeg", "ffprobe") if shutil.which(tool) is None]
    if missing or not os.access(args.player, os.X_OK):
        print("%s: %s not found" % ("FAILED" if args.require else "skipped",
                                     ", ".join(missing or [args.player])))
        return 1 if args.require else SKIP
    workdir = tempfile.mkdtemp(prefix="realtime_check.%d." % os.getpid())
    try:
        clip = os.path.join(workdir, "clip.mp4")
        duration = generate(clip)
        packets = check_pass(args.player, clip, duration, workdir)
        check_user_seek(args.player, clip, duration, packets, workdir)
        check_stop(args.player, clip)
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
