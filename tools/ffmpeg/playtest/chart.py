#!/usr/bin/python3
"""Draws the comparison: chart.py DATA.json BASE writes BASE.png.

Per link profile a row, per figure (pass 1, first packet) a column; per file
a pair of bars, localcache and no cache, each as a ratio against FFmpeg's
cache: protocol (the line at 1.0: below it is faster than FFmpeg's cache:).
Then, when the data has the real-time part, a row per round trip: the seek
latencies of localcache (to a position not cached, and to a cached one), its
wait to play after the seek back, and no cache's seek latency (not cached),
against FFmpeg's cache:; and each player's stall seconds per file, with the
number of stalls above a bar.
The picture holds no date, nor anything else of the run that made it: the
page that shows it says when and how it was measured, so that the same data
draws the same picture. DATA's "title" is not drawn.
Run with Debian's python3, which has python3-matplotlib."""

import json
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

PLAYERS = [("localcache", "localcache", "#1f77b4"), ("no-cache", "no cache", "#bbbbbb")]
TICKS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2, 3, 5, 7,
         10, 20, 50, 100]
# Ticks closer than this share of the axis's span (on the log scale) to one
# kept are left out, so that their labels do not overlap: a label of the
# default font takes about a twentieth of a panel's height (rows of 3.8
# inches, less the title and the files' names).
MIN_TICK_SHARE = 0.06
FIGURES = [("pass1", "pass 1 / FFmpeg cache:"), ("first_packet", "first packet / FFmpeg cache:")]
# The real-time row's bars: (player, figure, label, colour).
SEEKS = [("localcache", "uncached", "localcache, seek not cached", "#1f77b4"),
         ("localcache", "cached", "localcache, seek cached", "#9ecae1"),
         ("localcache", "resume", "localcache, wait to play after the seek back", "#08306b"),
         ("no-cache", "uncached", "no cache, seek not cached", "#bbbbbb")]
STALLS = [("localcache", "localcache", "#1f77b4"), ("ffmpeg-cache", "FFmpeg cache:", "#ff7f0e"),
          ("no-cache", "no cache", "#bbbbbb")]


def ratio_panel(ax, names, series, title):
    """Bars of ratios against FFmpeg's cache: on a log scale, from 1.0; series
    is [(values per file, label, colour)]."""
    width = 0.8 / len(series)
    shown_values = [1.0]
    for i, (values, label, colour) in enumerate(series):
        xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(names))]
        kept = [(x, v) for x, v in zip(xs, values) if v is not None and v > 0]
        if not kept:
            continue  # an empty series would take a colour in the legend
        shown_values += [v for _, v in kept]
        # Each bar starts at 1.0: up is slower than FFmpeg's cache:, down is faster.
        ax.bar([x for x, _ in kept], [v - 1.0 for _, v in kept], width, bottom=1.0,
               label=label, color=colour)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    low, high = min(shown_values) / 1.15, max(shown_values) * 1.15
    ax.set_ylim(low, high)
    ax.yaxis.set_major_locator(ticker.FixedLocator(spaced_ticks(low, high)))
    ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    ax.yaxis.set_minor_locator(ticker.NullLocator())
    file_axis(ax, names, title)


def spaced_ticks(low, high):
    """The TICKS within [low, high], 1.0 always among them, each at least
    MIN_TICK_SHARE of the axis from its neighbours."""
    span = math.log(high / low)
    kept = [1.0]
    inside = [t for t in TICKS if low <= t <= high and t != 1.0]
    for t in sorted((t for t in inside if t > 1.0)) + sorted((t for t in inside if t < 1.0),
                                                              reverse=True):
        nearest = min(kept, key=lambda k: abs(math.log(t / k)))
        if abs(math.log(t / nearest)) >= MIN_TICK_SHARE * span:
            kept.append(t)
    return sorted(kept)


def file_axis(ax, names, title):
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels(names, rotation=60, ha="right", fontsize=7)
    ax.set_title(title, fontsize=9)
    ax.grid(axis="y", which="both", linewidth=0.3, alpha=0.5)
    ax.legend(fontsize=6, loc="upper left")


def stall_panel(ax, names, files, title):
    width = 0.8 / len(STALLS)
    for i, (player, label, colour) in enumerate(STALLS):
        xs = [x + (i - (len(STALLS) - 1) / 2) * width for x in range(len(names))]
        values = [f["stalls"].get(player) for f in files]
        kept = [(x, v) for x, v in zip(xs, values) if v is not None]
        if not kept:
            continue
        ax.bar([x for x, _ in kept], [v[1] for _, v in kept], width, label=label, color=colour)
        for x, (count, seconds) in kept:
            if count:
                ax.text(x, seconds, str(count), ha="center", va="bottom", fontsize=6)
    ax.set_ylabel("stall s", fontsize=7)
    ax.set_ylim(bottom=0)
    file_axis(ax, names, title)


def main():
    data_path, base = sys.argv[1], sys.argv[2]
    with open(data_path) as f:
        data = json.load(f)
    profiles = data["profiles"]
    realtime = [r for r in data.get("realtime", []) if r["files"]]
    rows = len(profiles) + len(realtime)
    if rows == 0:
        sys.exit("nothing to draw")
    count = max(len(p["files"]) for p in profiles + realtime)
    fig, axes = plt.subplots(rows, len(FIGURES), squeeze=False,
                             figsize=(max(8, 0.55 * count * len(FIGURES)), 3.8 * rows))
    for row, profile in enumerate(profiles):
        names = [f["name"] for f in profile["files"]]
        for column, (key, label) in enumerate(FIGURES):
            ratio_panel(axes[row][column], names,
                        [([f.get(player, {}).get(key) for f in profile["files"]], shown, colour)
                         for player, shown, colour in PLAYERS],
                        "%s: %s" % (profile["profile"], label))
    for row, part in enumerate(realtime, start=len(profiles)):
        names = [f["name"] for f in part["files"]]
        where = "real time, %g ms" % (part["round_trip"] * 1000)
        ratio_panel(axes[row][0], names,
                    [([f.get(player, {}).get(key) for f in part["files"]], label, colour)
                     for player, key, label, colour in SEEKS],
                    "%s: seek latency / FFmpeg cache:" % where)
        stall_panel(axes[row][1], names, part["files"],
                    "%s: stall s (stalls above a bar)" % where)
    fig.suptitle("localcache_play and no cache against FFmpeg's cache:", fontsize=10)
    fig.tight_layout()
    fig.savefig(base + ".png", dpi=110)


if __name__ == "__main__":
    main()
