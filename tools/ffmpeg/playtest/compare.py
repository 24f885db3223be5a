"""Side by side with FFmpeg's cache: protocol and a direct read, through the
kernel's link in its profiles, one play at a time.

Each play is `--passes 2 --seek MIDDLE --seek 1` from an empty cache. Every
run's record (the player's JSON summary, nginx's requests, the link's bytes)
is kept under the output folder's runs/, so that redraw() writes the tables
and the chart again without playing. The figures of a table are columns in
one list (COLUMNS): a column whose figure no run has (the real-time ones of a
player that does not report them) stays out of the table.
"""

import collections
import glob
import json
import os
import subprocess
import sys
import time

from . import MIB, Failure, Unavailable, log
from . import link as kernel_link
from .media import generate, make_probe_file, table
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


def _write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")


def compare(args, workdir):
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
    profiles = args.profile or list(kernel_link.TEST_PROFILES)
    probe = make_probe_file(media_dir, max(
        kernel_link.measure_bytes(kernel_link.PROFILES[n]) for n in profiles))
    player = Player(args.player, args.cache_dir, workdir)
    extra = list(args.player_option)
    meta = dict(command=" ".join([os.path.basename(sys.argv[0])] + sys.argv[1:]),
                date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                files=[dict(name=m.name, kind=m.kind, size=m.size, seek=m.seek,
                            bytes=os.path.getsize(os.path.join(media_dir, m.name)))
                       for m in files],
                profiles=[], players=[p for p, _ in PLAYERS])

    # On loopback, one pass, demux only: each player's CPU time and memory.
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

    for profile in profiles:
        link = kernel_link.Link(profile, workdir)
        origin = None
        try:
            try:
                link.start()
            except Unavailable as e:
                raise Failure("the link: %s" % e)
            origin = Nginx(workdir, media_dir, name="nginx-" + profile,
                           address=link.origin_address, port=kernel_link.ORIGIN_PORT,
                           prefix=link.prefix("origin"))
            origin.start()
            log("through the kernel's link, %s:" % profile)
            figures = link.measure(probe)
            meta["profiles"].append(figures)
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
        finally:
            if origin is not None:
                origin.stop()
            link.stop()
            player.empty_cache()
    _write_json(os.path.join(folder, "meta.json"), meta)
    redraw(folder, out)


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
# localcache against FFmpeg's cache:, worst file per figure.
SUMMARY = [("pass 1", lambda f: f.pass1), ("first packet", lambda f: f.first_packet),
           ("MiB over the link", lambda f: f.mib), ("pass 2", lambda f: f.pass2),
           ("stall s, pass 1", lambda f: f.pass_sum("stall_seconds"))]


def _load(folder):
    with open(os.path.join(folder, "meta.json")) as f:
        meta = json.load(f)
    records = {}
    for path in glob.glob(os.path.join(folder, "runs", "*", "*.json")):
        with open(path) as f:
            r = json.load(f)
        records[(r.get("profile", "loopback"), r["file"], r["player"])] = r
    return meta, records


def _table(header, rows, left=(0,)):
    """A Markdown table; the columns in left are text, the others numbers."""
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i in left else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def redraw(folder, out=None):
    """Writes the tables (Markdown, to out or folder/comparison.md) and the
    chart (PNG and SVG beside it) from the records in folder."""
    folder = os.path.abspath(folder)
    out = os.path.abspath(out or os.path.join(folder, "comparison.md"))
    meta, records = _load(folder)
    files = meta["files"]
    lines = ["# localcache_play against FFmpeg's `cache:` through the kernel's link", "",
             "Command: `%s`  " % meta["command"], "Date: %s" % meta["date"], "",
             "Each play: `--passes 2 --seek MIDDLE --seek 1` from an empty cache, one at a "
             "time. Pass 1 s: the first pass and its seeks; first packet s: from the start of "
             "pass 1 to the first demuxed packet; requests: nginx's, started in pass 1; MiB "
             "over the link: the bytes that crossed towards the player in pass 1, frames with "
             "their headers; renames per MiB: this library's span renames per MiB served. "
             "The replay row: a new process on what the localcache play kept (`--keep`), "
             "one pass."]
    chart = []
    for figures in meta["profiles"]:
        profile = figures["profile"]
        p = kernel_link.PROFILES.get(profile)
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

    # Summary: the worst file per figure.
    lines += ["", "## localcache / FFmpeg `cache:`, the worst file per figure", ""]
    header = ["profile"] + [name for name, _ in SUMMARY]
    rows = []
    for figures in meta["profiles"]:
        profile = figures["profile"]
        row = [profile]
        for name, value in SUMMARY:
            worst = None
            for file in files:
                a = records.get((profile, file["name"], "localcache"))
                b = records.get((profile, file["name"], REFERENCE))
                if a is None or b is None:
                    continue
                x, y = value(Figures(a)), value(Figures(b))
                if x is None or not y:
                    continue
                if worst is None or x / y > worst[0]:
                    worst = (x / y, file["name"])
            row.append("-" if worst is None else "%.2f (%s)" % worst)
        rows.append(row)
    keep = [i for i in range(len(header)) if i == 0 or any(r[i] != "-" for r in rows)]
    lines += _table([header[i] for i in keep], [[r[i] for i in keep] for r in rows])

    # CPU and memory, on loopback.
    lines += ["", "## CPU and memory: loopback, one pass, demux only", "",
              "CPU s: user and system time of the process; peak MiB: its peak resident "
              "memory (rusage).", ""]
    rows = []
    for file in files:
        for player in meta["players"]:
            r = records.get(("loopback", file["name"], player))
            if r is not None:
                rows.append([file["name"], "%.1f" % (file["bytes"] / MIB), NAMES[player],
                             "%.2f" % r["cpu_seconds"], "%.1f" % (r["peak_rss_kib"] / 1024)])
    lines += _table(["file", "MiB", "player", "CPU s", "peak MiB"], rows, left=(0, 2))

    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    log("comparison written to %s" % out)
    base = os.path.splitext(out)[0]
    data = base + ".chart.json"
    with open(data, "w") as f:
        json.dump(dict(title=meta["date"], profiles=chart), f, indent=1)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.py")
    if not os.access(CHART_PYTHON, os.X_OK):
        log("no chart: %s not found" % CHART_PYTHON)
        return 0
    done = subprocess.run([CHART_PYTHON, script, data, base], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        log("no chart: %s" % done.stdout.decode(errors="replace").strip())
    else:
        log("chart drawn: %s.png, %s.svg" % (base, base))
    return 0
