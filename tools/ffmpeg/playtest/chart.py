#!/usr/bin/python3
"""Draws the comparison: chart.py DATA.json BASE writes BASE.png and BASE.svg.

Per link profile a row, per figure (pass 1, first packet) a column; per file
a pair of bars, localcache and no cache, each as a ratio against FFmpeg's
cache: protocol (the line at 1.0: below it is faster than FFmpeg's cache:).
Run with Debian's python3, which has python3-matplotlib."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

PLAYERS = [("localcache", "localcache", "#1f77b4"), ("no-cache", "no cache", "#bbbbbb")]
TICKS = [0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2, 3, 5, 7, 10, 20, 50]
FIGURES = [("pass1", "pass 1 / FFmpeg cache:"), ("first_packet", "first packet / FFmpeg cache:")]


def main():
    data_path, base = sys.argv[1], sys.argv[2]
    with open(data_path) as f:
        data = json.load(f)
    profiles = data["profiles"]
    count = max(len(p["files"]) for p in profiles)
    fig, axes = plt.subplots(len(profiles), len(FIGURES), squeeze=False,
                             figsize=(max(8, 0.55 * count * len(FIGURES)), 3.8 * len(profiles)))
    width = 0.4
    for row, profile in enumerate(profiles):
        names = [f["name"] for f in profile["files"]]
        for column, (key, label) in enumerate(FIGURES):
            ax = axes[row][column]
            shown_values = [1.0]
            for i, (player, shown, colour) in enumerate(PLAYERS):
                values = [f.get(player, {}).get(key) for f in profile["files"]]
                xs = [x + (i - 0.5) * width for x in range(len(names))]
                kept = [(x, v) for x, v in zip(xs, values) if v is not None]
                shown_values += [v for _, v in kept]
                # Each bar starts at 1.0: up is slower than FFmpeg's cache:,
                # down is faster.
                ax.bar([x for x, _ in kept], [v - 1.0 for _, v in kept], width, bottom=1.0,
                       label=shown, color=colour)
            ax.axhline(1.0, color="black", linewidth=0.8)
            ax.set_yscale("log")
            low, high = min(shown_values) / 1.15, max(shown_values) * 1.15
            ax.set_ylim(low, high)
            ax.yaxis.set_major_locator(ticker.FixedLocator(
                [t for t in TICKS if low <= t <= high]))
            ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
            ax.yaxis.set_minor_locator(ticker.NullLocator())
            ax.set_xticks(range(len(names)))
            ax.set_xticklabels(names, rotation=60, ha="right", fontsize=7)
            ax.set_title("%s: %s" % (profile["profile"], label), fontsize=9)
            ax.grid(axis="y", which="both", linewidth=0.3, alpha=0.5)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper right", fontsize=8)
    fig.suptitle("localcache_play and no cache against FFmpeg's cache: (%s)" % data["title"],
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(base + ".png", dpi=110)
    fig.savefig(base + ".svg")


if __name__ == "__main__":
    main()
