"""Side by side with FFmpeg's cache: protocol and a direct read, through the
kernel's link in its profiles, one play at a time.

Three parts, in this order: on loopback, each player's CPU time and memory;
flat out through the link's profiles, `--passes 2 --seek MIDDLE --seek 1`
from an empty cache; and in real time (skipped with --no-realtime, alone with
--realtime-only), each small file through a link of 1.5 times its mean
bitrate at each round trip of REALTIME_ROUND_TRIPS, with two user seeks.
Every run's record (the player's JSON summary, nginx's requests, the link's
bytes) is kept under the output folder's runs/, so that redraw() writes the
tables and the chart again without playing. The figures of a table are
columns in one list (COLUMNS, REALTIME_COLUMNS): a column whose figure no run
has stays out of the table; the summary's rows are the goals, in one list
(GOALS).
"""

import collections
import glob
import json
import math
import os
import subprocess
import sys
import time

from . import MIB, Failure, Unavailable, log
from . import link as kernel_link
from .media import generate, make_probe_file, probe_duration, table
from .nginx import Nginx
from .player import Player

PLAYERS = [("localcache", []), ("ffmpeg-cache", ["--via", "ffmpeg-cache"]),
           ("no-cache", ["--no-cache"])]
NAMES = {"localcache": "localcache", "ffmpeg-cache": "FFmpeg `cache:`", "no-cache": "no cache",
         "replay": "localcache, replay"}
REFERENCE = "ffmpeg-cache"
# The chart is drawn by Debian's python3, which has python3-matplotlib; the
# test itself needs no matplotlib.
CHART_PYTHON = "/usr/bin/python3"

# The real-time part. The link's rate (on the wire, as every profile's) is
# this many times the file's mean bitrate: a margin a player streams through
# without a stall once its start buffer is in, and no more, so that what a
# seek costs shows.
REALTIME_RATE_FACTOR = 1.5
REALTIME_ROUND_TRIPS = (0.060, 0.150)
# The user's seeks, (wall seconds after the start, the position as a share of
# the duration, at most seconds). A user seeks once the playback runs: over
# these links an MPEG-TS file's first packet came after 3 s (its demuxer
# reads 250,000 bytes at the end and seconds of media for the stream
# information), and the start buffer (2.5 s of media) takes 2.5 / 1.5 = 1.7 s
# more. At 8 s, to 85 % of the duration: by then the link has brought at most
# 8 x 1.5 = 12 s of media from the start, less than 85 % of the shortest file
# (17 s of 20), and the end a demuxer reads (an MP4's moov box, MPEG-TS's last
# 250,000 bytes: 1.1 s of the 20 s clip) lies past 85 %: not cached. At 14 s
# back to 10 %, at most 2 s: played before the first seek, so cached; the 6 s
# between leave the first seek its latency (seconds for a demuxer that
# searches, as MPEG-TS's does) and a start buffer.
REALTIME_SEEKS = ((8.0, 0.85, None, False), (14.0, 0.10, 2.0, True))
# (wall, share, most, cached): cached says what the cache should hold there.


def shown_command(argv):
    """The command line as a report shows it: a path inside the working
    directory relative to it, any other by its last part, so that no report
    names one machine's folders."""
    here = os.getcwd()
    shown = [os.path.basename(argv[0])]
    for arg in argv[1:]:
        if os.path.isabs(arg):
            rel = os.path.relpath(arg, here)
            arg = rel if not rel.startswith("..") else os.path.join("...", os.path.basename(arg))
        shown.append(arg)
    return " ".join(shown)

def realtime_plan(duration):
    """The --seek-at seeks of a real-time play of a file of `duration`
    seconds: [(wall, position, cached)]."""
    plan = []
    for wall, share, most, cached in REALTIME_SEEKS:
        position = share * duration
        if most is not None:
            position = min(position, most)
        plan.append((wall, round(position, 3), cached))
    return plan


def realtime_part(round_trip):
    return "realtime-%gms" % (round_trip * 1000)


def _write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")


def compare(args, workdir):
    if args.no_realtime and args.realtime_only:
        raise Failure("--no-realtime and --realtime-only leave nothing to play")
    out = os.path.abspath(args.out or os.path.join("comparison", "comparison.md"))
    folder = os.path.dirname(out)
    runs = os.path.join(folder, "runs")
    for old in glob.glob(os.path.join(runs, "*", "*.json")):
        os.remove(old)
    media_dir = args.media_dir or os.path.join(workdir, "media")
    entries = table(args.big_seconds)
    files = [m for m in entries if m.over_link]
    if args.only:
        files = [m for m in files if m.name in args.only]
        if not files:
            raise Failure("--only names none of %s" % ", ".join(m.name for m in entries))
    sources = {m.source for m in files if m.source}
    generate(media_dir, [m for m in entries if m in files or m.name in sources])
    flat = not args.realtime_only
    realtime = args.realtime_only or not args.no_realtime
    profiles = (args.profile or list(kernel_link.TEST_PROFILES)) if flat else []
    round_trips = ([ms / 1000.0 for ms in args.realtime_round_trip] or
                   list(REALTIME_ROUND_TRIPS)) if realtime else []
    durations = {m.name: probe_duration(os.path.join(media_dir, m.name)) for m in files}
    sizes = {m.name: os.path.getsize(os.path.join(media_dir, m.name)) for m in files}
    realtime_files = [m for m in files if m.size == "small"]
    if realtime and not realtime_files:
        log("real time: no small file among %s" % ", ".join(m.name for m in files))
    links = [(profile, kernel_link.profile_named(profile)) for profile in profiles]
    realtime_links = {}
    for round_trip in round_trips:
        for m in realtime_files:
            rate = REALTIME_RATE_FACTOR * sizes[m.name] * 8 / durations[m.name]
            realtime_links[(round_trip, m.name)] = kernel_link.make_profile(round_trip, rate)
    probe = make_probe_file(media_dir, max(
        kernel_link.measure_bytes(p) for _, p in links + list(realtime_links.values())))
    player = Player(args.player, args.cache_dir, workdir)
    extra = list(args.player_option)
    meta = dict(command=shown_command(sys.argv),
                date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                files=[dict(name=m.name, kind=m.kind, size=m.size, seek=m.seek,
                            bytes=sizes[m.name], duration=durations[m.name],
                            reads_end=m.reads_end)
                       for m in files],
                profiles=[], realtime=[], players=[p for p, _ in PLAYERS])
    # Kept up to date, so that --redraw shows what a run stopped part way played.
    _write_json(os.path.join(folder, "meta.json"), meta)

    if flat:
        _loopback(player, workdir, media_dir, files, extra, runs)
    for profile in profiles:
        with _LinkedOrigin(profile, kernel_link.profile_named(profile), workdir, media_dir) as (
                link, origin):
            log("through the kernel's link, %s:" % profile)
            meta["profiles"].append(link.measure(probe))
            _write_json(os.path.join(folder, "meta.json"), meta)
            for m in files:
                for name, flags in PLAYERS:
                    record = _play(player, link, origin, m, name, flags + extra)
                    _write_json(os.path.join(runs, profile, "%s.%s.json" % (m.name, name)),
                                record)
                    if name == "localcache":
                        # A new process on what the first one kept.
                        replay = _play(player, link, origin, m, "replay", extra, replay=True)
                        _write_json(os.path.join(runs, profile, "%s.replay.json" % m.name),
                                    replay)
                    player.empty_cache()
        player.empty_cache()

    # Real time: the options of the flat-out plays but their own pacing.
    paced = [o for o in extra if o != "--realtime"]
    for round_trip in round_trips:
        part = realtime_part(round_trip)
        entry = dict(part=part, round_trip=round_trip, links={})
        meta["realtime"].append(entry)
        log("in real time, %g ms round trip, each file through a link of %g times its mean "
            "bitrate:" % (round_trip * 1000, REALTIME_RATE_FACTOR))
        for m in realtime_files:
            name, profile = realtime_links[(round_trip, m.name)]
            with _LinkedOrigin(name, profile, workdir, media_dir) as (link, origin):
                figures = link.measure(probe)
                entry["links"][m.name] = figures
                _write_json(os.path.join(folder, "meta.json"), meta)
                plan = realtime_plan(durations[m.name])
                for player_name, flags in PLAYERS:
                    record = _play_realtime(player, link, origin, m, player_name,
                                            flags + paced, plan, durations[m.name], figures,
                                            part)
                    _write_json(os.path.join(runs, part, "%s.%s.json" % (m.name, player_name)),
                                record)
            player.empty_cache()
    _write_json(os.path.join(folder, "meta.json"), meta)
    redraw(folder, out)


def _loopback(player, workdir, media_dir, files, extra, runs):
    """On loopback, one pass, demux only: each player's CPU time and memory."""
    nginx = Nginx(workdir, media_dir)
    try:
        nginx.start()
        log("loopback, one pass, demux only (CPU and memory):")
        for m in files:
            for name, flags in PLAYERS:
                player.empty_cache()
                r = player.play(flags + extra + [nginx.url(m.name)], timeout=900)
                _write_json(os.path.join(runs, "loopback", "%s.%s.json" % (m.name, name)),
                            dict(file=m.name, player=name, cpu_seconds=r.cpu_seconds,
                                 peak_rss_kib=r.peak_rss_kib, summary=r.summary))
                log("  %-22s %-12s CPU %.2f s, peak resident %.1f MiB"
                    % (m.name, name, r.cpu_seconds, r.peak_rss_kib / 1024))
        player.empty_cache()
    finally:
        nginx.stop()


class _LinkedOrigin:
    """A link of a profile and nginx in its origin's namespace, for a with
    block: both stop on every way out."""

    def __init__(self, name, profile, workdir, media_dir):
        self.link = kernel_link.Link(name, workdir, profile)
        self.workdir = workdir
        self.media_dir = media_dir
        self.origin = None

    def __enter__(self):
        try:
            try:
                self.link.start()
            except Unavailable as e:
                raise Failure("the link: %s" % e)
            self.origin = Nginx(self.workdir, self.media_dir, name="nginx-" + self.link.name,
                                address=self.link.origin_address, port=kernel_link.ORIGIN_PORT,
                                prefix=self.link.prefix("origin"))
            self.origin.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.link, self.origin

    def __exit__(self, *exception):
        if self.origin is not None:
            self.origin.stop()
            self.origin = None
        self.link.stop()
        return False


def _play(player, link, origin, media, name, flags, replay=False):
    """One play through the link; returns its record."""
    if replay:
        args = ["--passes", "1"]
    else:
        player.empty_cache()
        args = ["--passes", "2", "--seek", "%g" % media.seek, "--seek", "1"]
        if name == "localcache":
            args.append("--keep")
    mark = origin.mark()
    started = time.time()
    r = player.play(flags + args + [origin.url(media.name)], prefix=link.prefix("player"),
                    timeout=1800)
    ended = time.time()
    entries = origin.entries(mark)
    passes = r.summary["passes"]
    # Pass 1 is the first pass and its seeks; it ends where the last pass starts.
    end = passes[-1]["started_at"] if len(passes) > 1 else ended
    record = dict(profile=link.name, file=media.name, player=name, command=flags + args,
                  started_at=started, ended_at=ended,
                  requests_pass1=len([e for e in entries if e["end"] - e["duration"] < end]),
                  requests=len(entries),
                  link_bytes_pass1=link.bytes_towards_player(started, end),
                  link_bytes=link.bytes_towards_player(started, ended),
                  cpu_seconds=r.cpu_seconds, peak_rss_kib=r.peak_rss_kib, summary=r.summary)
    f = Figures(record)
    log("  %-22s %-12s pass 1 %.2f s, first packet %.3f s, %d requests, %.2f MiB over the link%s"
        % (media.name, name, f.pass1, f.first_packet, f.requests, f.mib,
           ", pass 2 %.2f s" % f.pass2 if f.pass2 is not None else ""))
    return record


def _play_realtime(player, link, origin, media, name, flags, plan, duration, figures, part):
    """One real-time play through the link from an empty cache, one pass
    with the plan's --seek-at seeks; returns its record."""
    player.empty_cache()
    args = ["--realtime", "--passes", "1"]
    for wall, position, _ in plan:
        args += ["--seek-at", "%g:%g" % (wall, position)]
    mark = origin.mark()
    started = time.time()
    r = player.play(flags + args + [origin.url(media.name)], prefix=link.prefix("player"),
                    timeout=1800)
    ended = time.time()
    segments = r.summary["passes"]
    bounds = [x["started_at"] for x in segments] + [ended]
    bounds[0] = started
    record = dict(part=part, profile=link.name, file=media.name, player=name,
                  command=flags + args, started_at=started, ended_at=ended, duration=duration,
                  rate=link.profile.rate, round_trip=link.profile.round_trip,
                  measured_round_trip=figures["round_trip"], measured_rate=figures["rate"],
                  seeks=[dict(wall=w, position=p, cached=c) for w, p, c in plan],
                  requests=len(origin.entries(mark)),
                  link_bytes=link.bytes_towards_player(started, ended),
                  link_bytes_segments=[link.bytes_towards_player(a, b)
                                       for a, b in zip(bounds, bounds[1:])],
                  cpu_seconds=r.cpu_seconds, peak_rss_kib=r.peak_rss_kib, summary=r.summary)
    f = RealtimeFigures(record)
    log("  %-22s %-12s first packet %s s, seek latency %s s, stalls %s (%s s), %.2f MiB over "
        "the link, %d requests%s"
        % (media.name, name, _seconds(f.first_packet),
           " / ".join(_seconds(x) for x in f.latencies),
           " / ".join(str(x) for x in f.stalls_by_segment),
           " / ".join("%.2f" % x for x in f.stall_seconds_by_segment), f.mib,
           record["requests"], "".join("; " + x for x in f.problems())))
    return record


def _seconds(value):
    return "-" if value is None else "%.3f" % value


class Figures:
    """The figures of one run's record, by name; None where the run has no
    such figure."""

    def __init__(self, record):
        self.record = record
        passes = record["summary"]["passes"]
        self.passes = passes
        self.first = passes[:-1] if len(passes) > 1 else passes
        self.pass1 = sum(x["seconds"] for x in self.first)
        self.first_packet = passes[0].get("first_packet_seconds")
        self.requests = record["requests_pass1"]
        self.mib = record["link_bytes_pass1"] / MIB
        self.pass2 = passes[-1]["seconds"] if len(passes) > 1 else None
        renames = [x.get("renames_per_mib") for x in (passes[0], passes[-1])]
        self.renames = None if None in renames or len(passes) < 2 else renames

    def pass_sum(self, key):
        """The sum over pass 1 of a per-pass field, or None when the player
        does not report it."""
        values = [x.get(key) for x in self.first]
        if any(v is None for v in values):
            return None
        return sum(values)

    def seeks(self, key):
        """A per-pass field of each seek of pass 1, or None."""
        values = [x.get(key) for x in self.first[1:]]
        if not values or any(v is None for v in values):
            return None
        return values


class RealtimeFigures:
    """The figures of one real-time play's record: its segments are the pass
    up to the first seek and one per seek."""

    def __init__(self, record):
        self.record = record
        self.segments = record["summary"]["passes"]
        self.first_packet = self.segments[0].get("first_packet_seconds")
        self.latencies = [x.get("seek_latency_seconds") for x in self.segments[1:]]
        self.stalls_by_segment = [x.get("stalls") or 0 for x in self.segments]
        self.stall_seconds_by_segment = [x.get("stall_seconds") or 0.0 for x in self.segments]
        self.stalls = sum(self.stalls_by_segment)
        self.stall_seconds = sum(self.stall_seconds_by_segment)
        self.mib = record["link_bytes"] / MIB
        self.requests = record["requests"]
        # The last segment plays out: its seconds are the wait for its start
        # buffer, its stalls and the media from the position sought to the
        # end. The seek lands on the key frame at or before the position, so
        # the wait comes out short by at most a key frame's interval.
        last, seek = self.segments[-1], record["seeks"][-1]
        self.resume = max(0.0, last["seconds"] - self.stall_seconds_by_segment[-1] -
                          (record["duration"] - seek["position"]))
        if len(self.segments) >= 2 and self.segments[-2].get("first_packet_seconds") is None:
            self.resume = None

    def latency(self, cached):
        """The latency of the first seek to a position the cache should
        hold (cached) or not; None when there is none, no packet came, or
        the segment before it had no packet (the demuxer was still in that
        segment's read when the seek came, so its wait would be counted)."""
        for i, (seek, latency) in enumerate(zip(self.record["seeks"], self.latencies)):
            if seek["cached"] == cached:
                return latency if self.counted(i) else None
        return None

    def packet_before(self, i):
        """Whether the segment before seek i brought a packet."""
        return self.segments[i].get("first_packet_seconds") is not None

    def counted(self, i):
        """Whether seek i's latency says what the plan means it to: the
        segment before it brought a packet, and for a seek back to a position
        the pass played, the pass brought one too (a pass with none cached no
        byte of the position, and the seek waits for the origin)."""
        if not self.packet_before(i):
            return False
        return not self.record["seeks"][i]["cached"] or self.first_packet is not None

    def problems(self):
        """Where the play did not go as the plan says: no packet before a
        seek; a packet sooner than a round trip came from the cache, a
        position not cached takes a round trip at least, and the engine's
        origin bytes show it."""
        found = []
        if self.first_packet is None:
            found.append("no packet before the seek at %g s" % self.record["seeks"][0]["wall"])
        caching = self.record["player"] != "no-cache"
        round_trip = self.record["measured_round_trip"]
        for i, (seek, latency) in enumerate(zip(self.record["seeks"], self.latencies)):
            what = "the seek at %g s to %g s" % (seek["wall"], seek["position"])
            if latency is None:
                found.append("%s: no packet" % what)
            elif seek["cached"] and caching and latency >= round_trip:
                found.append("%s: %.3f s, a round trip or more: not from the cache"
                             % (what, latency))
            elif not seek["cached"] and latency < round_trip:
                found.append("%s: %.3f s, less than a round trip: cached already"
                             % (what, latency))
            origin = self.segments[i + 1].get("origin_bytes")
            if not seek["cached"] and origin is not None and origin <= 0:
                found.append("%s: no byte from the origin" % what)
        return found


def _number(digits):
    return lambda v: "%.*f" % (digits, v)


Column = collections.namedtuple("Column", "header value show")
# header; value(figures, reference figures) -> a number, text or None; show
# (value) -> text. A column no row has a value for is left out.
COLUMNS = [
    Column("pass 1 s", lambda f, r: f.pass1, _number(2)),
    Column("first packet s", lambda f, r: f.first_packet, _number(3)),
    Column("requests", lambda f, r: f.requests, str),
    Column("MiB over the link", lambda f, r: f.mib, _number(2)),
    Column("pass 2 s", lambda f, r: f.pass2, _number(2)),
    Column("renames per MiB, pass 1 / pass 2", lambda f, r: f.renames,
           lambda v: "%.2f / %.2f" % tuple(v)),
    # Real-time play (a player that reports stalls and seek latencies).
    Column("stalls, pass 1", lambda f, r: f.pass_sum("stalls"), str),
    Column("stall s, pass 1", lambda f, r: f.pass_sum("stall_seconds"), _number(2)),
    Column("seek latency s", lambda f, r: f.seeks("seek_latency_seconds"),
           lambda v: " / ".join("%.3f" % x for x in v)),
    Column("player's link MiB, pass 1", lambda f, r: f.pass_sum("link_bytes"),
           lambda v: "%.2f" % (v / MIB)),
    Column("pass 1 vs `cache:`", lambda f, r: f.pass1 / r.pass1 if r and r.pass1 else None,
           _number(2)),
    Column("first packet vs `cache:`",
           lambda f, r: f.first_packet / r.first_packet
           if r and r.first_packet and f.first_packet is not None else None, _number(2)),
]


def _versus(value):
    """A column's value as a ratio against the reference's, or None."""
    def ratio(f, r):
        x, y = value(f), value(r) if r else None
        return x / y if x is not None and y else None
    return ratio


REALTIME_COLUMNS = [
    Column("first packet s", lambda f, r: f.first_packet, _number(3)),
    Column("seek latency s, not cached", lambda f, r: f.latency(False), _number(3)),
    Column("seek latency s, cached", lambda f, r: f.latency(True), _number(3)),
    Column("wait to play after the last seek s", lambda f, r: f.resume, _number(2)),
    Column("stalls: pass / seeks", lambda f, r: f.stalls_by_segment,
           lambda v: " / ".join(str(x) for x in v)),
    Column("stall s: pass / seeks", lambda f, r: f.stall_seconds_by_segment,
           lambda v: " / ".join("%.2f" % x for x in v)),
    Column("MiB over the link", lambda f, r: f.mib, _number(2)),
    Column("requests", lambda f, r: f.requests, str),
    Column("seek latency, not cached, vs `cache:`", _versus(lambda f: f.latency(False)),
           _number(2)),
    Column("first packet vs `cache:`", _versus(lambda f: f.first_packet), _number(2)),
]


def _load(folder):
    with open(os.path.join(folder, "meta.json")) as f:
        meta = json.load(f)
    records = {}
    for path in glob.glob(os.path.join(folder, "runs", "*", "*.json")):
        with open(path) as f:
            r = json.load(f)
        part = r.get("part") or r.get("profile", "loopback")
        records[(part, r["file"], r["player"])] = r
    # Records of a comparison before the real-time part: no reads_end.
    marks = {m.name: m.reads_end for m in table()}
    for file in meta["files"]:
        file.setdefault("reads_end", marks.get(file["name"], False))
    meta.setdefault("realtime", [])
    return meta, records


def _table(header, rows, left=(0,)):
    """A Markdown table; the columns in left are text, the others numbers."""
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i in left else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


# The summary: one row per goal, localcache against FFmpeg's cache:, the
# worst file, per profile. A goal's values(records, part, files) is a list of
# (value, file name); a ratio goal's value is localcache's figure over
# FFmpeg's, another goal's a figure of its own.
Goal = collections.namedtuple("Goal", "name part kind values")
# part: "flat" (each flat-out profile), "realtime" (each real-time round trip)
# or "loopback"; kind: "ratio", "seconds" or "players" (a figure of
# localcache's and one of FFmpeg's cache:, each of its worst file: values are
# (player, text, file name)).

SMALL_BYTES = 5 * MIB


def _pairs(records, part, files, player=REFERENCE):
    """(localcache's record, the player's, file name) per file that has both."""
    for file in files:
        a = records.get((part, file["name"], "localcache"))
        b = records.get((part, file["name"], player))
        if a is not None and b is not None:
            yield a, b, file["name"]


def _ratios(figures, value, select=lambda file: True):
    def values(records, part, files):
        found = []
        for a, b, name in _pairs(records, part, [f for f in files if select(f)]):
            x, y = value(figures(a)), value(figures(b))
            if x is not None and y:
                found.append((x / y, name))
        return found
    return values


def _own(figures, value, player="localcache"):
    def values(records, part, files):
        found = []
        for file in files:
            r = records.get((part, file["name"], player))
            v = value(figures(r)) if r is not None else None
            if v is not None:
                found.append((v, file["name"]))
        return found
    return values


def _tuple(value):
    return value if isinstance(value, tuple) else (value,)


def _worst_per_player(figures, value, show):
    """Per player (localcache, FFmpeg's cache:), the file with the highest
    value: (player, show(value), file name)."""
    def values(records, part, files):
        found = []
        for player in ("localcache", REFERENCE):
            plays = _own(figures, value, player)(records, part, files)
            if plays:
                v, name = max(plays)
                # A worst of nothing (no stall in any play) names no file.
                found.append((player, show(v), name if any(_tuple(v)) else None))
        return found
    return values


GOALS = [
    Goal("pass 1 (2 seeks), every file", "flat", "ratio", _ratios(Figures, lambda f: f.pass1)),
    Goal("pass 1 (2 seeks), files of at most 5 MiB whose demuxer reads the end", "flat",
         "ratio", _ratios(Figures, lambda f: f.pass1,
                          lambda file: file["reads_end"] and file["bytes"] <= SMALL_BYTES)),
    Goal("first packet, every file", "flat", "ratio", _ratios(Figures, lambda f: f.first_packet)),
    Goal("first packet of a replay in a new process, s", "flat", "seconds",
         _own(Figures, lambda f: f.first_packet, "replay")),
    Goal("MiB over the link, pass 1", "flat", "ratio", _ratios(Figures, lambda f: f.mib)),
    Goal("pass 2", "flat", "ratio", _ratios(Figures, lambda f: f.pass2)),
    Goal("stall s, pass 1 (--player-option=--realtime)", "flat", "ratio",
         _ratios(Figures, lambda f: f.pass_sum("stall_seconds"))),
    Goal("real time at %g times the bitrate: stalls, the play with the most"
         % REALTIME_RATE_FACTOR, "realtime", "players",
         _worst_per_player(RealtimeFigures, lambda f: (f.stall_seconds, f.stalls),
                           lambda v: "%d, %.2f s" % (v[1], v[0]))),
    Goal("seek latency to a position not cached", "realtime", "ratio",
         _ratios(RealtimeFigures, lambda f: f.latency(False))),
    Goal("seek latency to a cached position, s (localcache)", "realtime", "seconds",
         _own(RealtimeFigures, lambda f: f.latency(True))),
    Goal("wait to play after the seek back to a cached position, s", "realtime", "players",
         _worst_per_player(RealtimeFigures, lambda f: f.resume, lambda v: "%.2f" % v)),
    Goal("CPU s, one pass on loopback", "loopback", "ratio",
         _ratios(lambda r: r, lambda r: r["cpu_seconds"])),
    Goal("peak RSS, one pass on loopback", "loopback", "ratio",
         _ratios(lambda r: r, lambda r: r["peak_rss_kib"])),
]


def _geometric_mean(values):
    values = [v for v in values if v > 0]
    if not values:
        return None
    return math.exp(sum(math.log(v) for v in values) / len(values))


def _summary(meta, records):
    """The summary table's lines: one row per goal and profile."""
    parts = {"flat": [(f["profile"], f["profile"]) for f in meta["profiles"]],
             "realtime": [(e["part"], "%g times the bitrate, %g ms"
                           % (REALTIME_RATE_FACTOR, e["round_trip"] * 1000))
                          for e in meta["realtime"]],
             "loopback": [("loopback", "loopback")]}
    rows = []
    for goal in GOALS:
        for part, shown in parts[goal.part]:
            values = goal.values(records, part, meta["files"])
            if not values:
                continue
            if goal.kind == "players":
                # Files played by both.
                compared = len([f for f in meta["files"]
                                if (part, f["name"], "localcache") in records and
                                (part, f["name"], REFERENCE) in records])
                worst = "; ".join("%s %s%s" % (NAMES[player], text,
                                               " (%s)" % name if name else "")
                                  for player, text, name in values)
                mean = None
            else:
                compared = len(values)
                worst = "%.*f (%s)" % (((3 if goal.kind == "seconds" else 2),) + max(values))
                mean = _geometric_mean([v for v, _ in values]) if goal.kind == "ratio" else None
            rows.append([goal.name, shown, worst, "-" if mean is None else "%.2f" % mean,
                         str(compared)])
    lines = _table(["goal", "link", "localcache / FFmpeg `cache:`, worst file",
                    "geometric mean over files", "files"], rows, left=(0, 1, 2))
    # A seek whose packet never came has no latency: its file is left out of
    # that ratio, and said so.
    missing = []
    for part, shown in parts["realtime"]:
        for file in meta["files"]:
            for player in ("localcache", REFERENCE):
                r = records.get((part, file["name"], player))
                if r is None:
                    continue
                f = RealtimeFigures(r)
                for i, (seek, latency) in enumerate(zip(r["seeks"], f.latencies)):
                    if latency is None:
                        missing.append("%s, %s, %s: no packet after the seek at %g s before "
                                       "the next" % (shown, file["name"], NAMES[player],
                                                     seek["wall"]))
                    elif not f.packet_before(i):
                        missing.append("%s, %s, %s: the seek at %g s came before a packet of "
                                       "the segment before it, whose wait it would count"
                                       % (shown, file["name"], NAMES[player], seek["wall"]))
                    elif not f.counted(i):
                        missing.append("%s, %s, %s: the seek at %g s goes back to where the "
                                       "pass played, and the pass brought no packet"
                                       % (shown, file["name"], NAMES[player], seek["wall"]))
    if missing:
        lines += ["", "Left out of the seek latencies:", ""] + ["- " + x for x in missing]
    return lines


def redraw(folder, out=None):
    """Writes the tables (Markdown, to out or folder/comparison.md) and the
    chart (a PNG beside it) from the records in folder."""
    folder = os.path.abspath(folder)
    out = os.path.abspath(out or os.path.join(folder, "comparison.md"))
    meta, records = _load(folder)
    files = meta["files"]
    lines = ["# localcache_play against FFmpeg's `cache:` through the kernel's link", "",
             "Command: `%s`  " % meta["command"], "Date: %s" % meta["date"]]
    if meta["profiles"]:
        lines += ["", "Each play flat out: `--passes 2 --seek MIDDLE --seek 1` from an empty "
                  "cache, one at a time. Pass 1 s: the first pass and its seeks; first packet "
                  "s: from the start of pass 1 to the first demuxed packet; requests: nginx's, "
                  "started in pass 1; MiB over the link: the bytes that crossed towards the "
                  "player in pass 1, frames with their headers; renames per MiB: this "
                  "library's span renames per MiB served. The replay row: a new process on "
                  "what the localcache play kept (`--keep`), one pass."]
    if meta["realtime"]:
        plan = ", ".join("at %g s to %d %% of the duration%s" % (
            wall, share * 100, " (at most %g s)" % most if most else "")
            for wall, share, most, _ in REALTIME_SEEKS)
        lines += ["", "In real time: one play `--realtime` (buffer and start buffer the "
                  "player's own) from an empty cache, one pass with two user seeks (%s), "
                  "through a link of %g times the file's mean bitrate (size x 8 / duration, "
                  "on the wire)." % (plan, REALTIME_RATE_FACTOR)]
    chart = []
    for figures in meta["profiles"]:
        profile = figures["profile"]
        p = kernel_link.profile_named(profile)
        lines += ["", "## Link %s" % profile, "",
                  "Measured: round trip %.1f ms, %.2f Mbit/s on the wire (TCP's mean %.2f); "
                  "kernel: %s." % (figures["round_trip"] * 1000, figures["rate"] / 1e6,
                                   figures["mean_rate"] / 1e6, ", ".join(
                                       "%s = %s" % (k.split(".")[-1], v) for k, v in
                                       figures["settings"]["player"].items()))]
        if p is not None and p.loss:
            lines[-1] += " Loss: %g %% each way." % p.loss
        rows = []
        for file in files:
            ref = records.get((profile, file["name"], REFERENCE))
            ref = Figures(ref) if ref else None
            for player in meta["players"] + ["replay"]:
                r = records.get((profile, file["name"], player))
                if r is not None:
                    # A replay is no first play: no ratio against one.
                    rows.append((file, player, Figures(r), ref if player != "replay" else None))
        shown = [c for c in COLUMNS if any(c.value(f, ref) is not None for _, _, f, ref in rows)]
        lines.append("")
        lines += _table(["file", "MiB", "player"] + [c.header for c in shown], [
            [file["name"], "%.1f" % (file["bytes"] / MIB), NAMES.get(player, player)] +
            [("-" if v is None else c.show(v)) for c, v in
             ((c, c.value(f, ref)) for c in shown)] for file, player, f, ref in rows],
            left=(0, 2))
        ratios = []
        for file in files:
            ref = records.get((profile, file["name"], REFERENCE))
            if ref is None:
                continue
            ref = Figures(ref)
            entry = dict(name=file["name"])
            for player in ("localcache", "no-cache"):
                r = records.get((profile, file["name"], player))
                if r is not None:
                    f = Figures(r)
                    entry[player] = dict(pass1=f.pass1 / ref.pass1,
                                         first_packet=f.first_packet / ref.first_packet)
            ratios.append(entry)
        chart.append(dict(profile=profile, files=ratios))

    realtime_chart = []
    for entry in meta["realtime"]:
        part = entry["part"]
        lines += ["", "## In real time, %g ms round trip, %g times each file's bitrate"
                  % (entry["round_trip"] * 1000, REALTIME_RATE_FACTOR), "",
                  "Stalls and stall s per segment: the pass up to the first seek, then each "
                  "seek's; seek latency: from the user's seek to the first packet demuxed "
                  "after it; wait to play: the last seek's segment less its stalls and the "
                  "media from the position to the end, the time before the picture moves "
                  "again; MiB over the link: the whole play's. † marks a play that did not go "
                  "as planned (below the table).", ""]
        rows, notes, chart_files = [], [], []
        for file in files:
            link = entry["links"].get(file["name"])
            ref = records.get((part, file["name"], REFERENCE))
            ref = RealtimeFigures(ref) if ref else None
            chart_entry = dict(name=file["name"], stalls={})
            for player in meta["players"]:
                r = records.get((part, file["name"], player))
                if r is None:
                    continue
                f = RealtimeFigures(r)
                problems = f.problems()
                notes += ["%s, %s: %s" % (file["name"], NAMES[player], x) for x in problems]
                rows.append((file, link, player, bool(problems), f, ref))
                chart_entry["stalls"][player] = [f.stalls, f.stall_seconds]
                if ref is not None and player != REFERENCE:
                    chart_entry[player] = dict(
                        uncached=_versus(lambda x: x.latency(False))(f, ref),
                        cached=_versus(lambda x: x.latency(True))(f, ref),
                        resume=_versus(lambda x: x.resume)(f, ref))
            if chart_entry["stalls"]:
                chart_files.append(chart_entry)
        shown = [c for c in REALTIME_COLUMNS
                 if any(c.value(f, ref) is not None for _, _, _, _, f, ref in rows)]
        lines += _table(["file", "MiB", "s", "link Mbit/s, ms", "player"] +
                        [c.header for c in shown], [
            [file["name"], "%.1f" % (file["bytes"] / MIB), "%.1f" % f.record["duration"],
             "%.2f, %.0f" % (link["rate"] / 1e6, link["round_trip"] * 1000) if link else "-",
             NAMES[player] + (" †" if marked else "")] +
            [("-" if v is None else c.show(v)) for c, v in
             ((c, c.value(f, ref)) for c in shown)]
            for file, link, player, marked, f, ref in rows], left=(0, 3, 4))
        if notes:
            lines += [""] + ["† %s" % x for x in notes]
        realtime_chart.append(dict(part=part, round_trip=entry["round_trip"],
                                   files=chart_files))

    lines += ["", "## Summary: localcache / FFmpeg `cache:`, the worst file per goal", "",
              "A ratio below 1 is in localcache's favour; the worst file is the one with the "
              "highest. Rows in seconds or stalls are figures of their own, not ratios.", ""]
    lines += _summary(meta, records)

    # CPU and memory, on loopback.
    rows = []
    for file in files:
        for player in meta["players"]:
            r = records.get(("loopback", file["name"], player))
            if r is not None:
                rows.append([file["name"], "%.1f" % (file["bytes"] / MIB), NAMES[player],
                             "%.2f" % r["cpu_seconds"], "%.1f" % (r["peak_rss_kib"] / 1024)])
    if rows:
        lines += ["", "## CPU and memory: loopback, one pass, demux only", "",
                  "CPU s: user and system time of the process; peak MiB: its peak resident "
                  "memory (rusage).", ""]
        lines += _table(["file", "MiB", "player", "CPU s", "peak MiB"], rows, left=(0, 2))

    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    log("comparison written to %s" % out)
    base = os.path.splitext(out)[0]
    data = base + ".chart.json"
    with open(data, "w") as f:
        json.dump(dict(profiles=chart, realtime=realtime_chart), f, indent=1)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.py")
    if not os.access(CHART_PYTHON, os.X_OK):
        log("no chart: %s not found" % CHART_PYTHON)
        return 0
    done = subprocess.run([CHART_PYTHON, script, data, base], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        log("no chart: %s" % done.stdout.decode(errors="replace").strip())
    else:
        log("chart drawn: %s.png" % base)
    return 0
