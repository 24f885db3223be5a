"""The media the test plays, of every common kind, generated with the ffmpeg
tool from lavfi sources (a test pattern and a tone; pink noise where a codec
would otherwise squeeze a tone to nothing).

Each entry says its kind, where the test seeks (the middle), and whether it is
small (at most about 5 MiB: played through the link in CI) or large (through
the link on demand and in the comparison). Generation uses the fastest
presets and small frames; the files are kept in the media directory for the
run (or across runs, with --media-dir), and a remux reuses an encoded file.
"""

import collections
import concurrent.futures
import os
import struct
import subprocess
import time

from . import MIB, Failure, log

BUDGET = 100 * MIB

Media = collections.namedtuple(
    "Media", "name kind seek size over_link layout arguments source reads_end",
    defaults=(False,))
# name: the file name; kind: what it is, for the output; seek: seconds, the
# middle; size: "small" or "large"; over_link: whether it plays through the
# link (the file past the budget exercises eviction, not the link); layout:
# what the top-level boxes of an MP4 must show ("moov-end", "moov-first",
# "fragmented", "fragmented-no-index") or None; arguments: ffmpeg's arguments,
# inputs included; source: the file a remux reads, or None; reads_end: whether
# FFmpeg's demuxer reads the content's end before its first packet, as nginx's
# log of a --no-cache play shows: an MP4's moov box at the end, the last 4
# bytes of a fragmented MP4 (where an mfro box would say where its mfra box
# is), MPEG-TS's last 250,000 bytes (for the duration), AVI's index, Ogg's
# last pages (for the duration).

VIDEO = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25"]
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
NOISE = ["-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100"]
# FFmpeg's AAC encoder with its fast coder: about four times the speed of the
# default one, on a sine tone that sounds the same.
AAC = ["-c:a", "aac", "-aac_coder", "fast"]
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25"]
# The fragmented MP4 of DASH and HLS: a fragment per key frame
# (frag_keyframe), no sample in the moov box (empty_moov), offsets from each
# moof box (default_base_moof) and a sidx box indexing the fragments
# (global_sidx), which seeks read.
FRAGMENTED = ["-c", "copy", "-movflags",
              "frag_keyframe+empty_moov+default_base_moof+global_sidx"]
# The fragmented MP4 of a live recording: no sidx box, so that a demuxer
# finds the fragments by reading each moof box in turn, in short hops.
FRAGMENTED_NO_INDEX = ["-c", "copy", "-movflags", "frag_keyframe+empty_moov"]
# The smallest moov box of the long file: its index must be far more than the
# few KiB a demuxer reads first.
LONG_MOOV = 512 * 1024


def _clip(*arguments):
    """20 s of the test pattern and the tone."""
    return VIDEO + TONE + ["-t", "20"] + list(arguments)


def table(big_seconds=24):
    return [
        Media("moov-end.mp4", "MP4, H.264 + AAC, moov box at the end", 10.0, "small", True,
              "moov-end", _clip(*X264, "-b:v", "1450k", *AAC), None, reads_end=True),
        Media("faststart.mp4", "MP4, MPEG-4 Part 2 + AAC, moov box first", 10.0, "small", True,
              "moov-first", _clip("-c:v", "mpeg4", "-g", "25", "-b:v", "1450k", *AAC,
                                  "-movflags", "+faststart"), None),
        Media("clip.mkv", "Matroska, H.264 + FLAC", 10.0, "small", True, None,
              _clip(*X264, "-b:v", "1450k", "-c:a", "flac"), None),
        Media("clip.ts", "MPEG-TS, MPEG-2 + MP2", 10.0, "small", True, None,
              _clip("-c:v", "mpeg2video", "-g", "25", "-b:v", "1250k", "-c:a", "mp2"), None,
              reads_end=True),
        Media("clip.webm", "WebM, VP9 + Opus", 10.0, "small", True, None,
              _clip("-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                    "-row-mt", "1", "-g", "25", "-b:v", "2600k", "-c:a", "libopus"), None),
        Media("fragmented.mp4", "fragmented MP4, H.264 + AAC", 10.0, "small", True,
              "fragmented", FRAGMENTED, "moov-end.mp4", reads_end=True),
        Media("fragmented-no-index.mp4", "fragmented MP4, H.264 + AAC, no sidx box", 10.0,
              "small", True, "fragmented-no-index", FRAGMENTED_NO_INDEX, "moov-end.mp4"),
        Media("hevc.mp4", "MP4, HEVC + AAC", 10.0, "small", True, "moov-end",
              _clip("-c:v", "libx265", "-preset", "ultrafast", "-g", "25", "-b:v", "1500k",
                    "-x265-params", "log-level=error", "-tag:v", "hvc1", *AAC), None,
              reads_end=True),
        Media("hevc.ts", "MPEG-TS, HEVC + AAC", 10.0, "small", True, None,
              ["-c", "copy"], "hevc.mp4", reads_end=True),
        # The index (idx1) follows the frames.
        Media("clip.avi", "AVI, MPEG-4 Part 2 + MP3, index at the end", 10.0, "small", True,
              None, _clip("-c:v", "mpeg4", "-g", "25", "-b:v", "1450k", "-c:a", "libmp3lame"),
              None, reads_end=True),
        Media("clip.mp3", "MP3, 2 min at 320 kbit/s", 60.0, "small", True, None,
              TONE + ["-t", "120", "-c:a", "libmp3lame", "-b:a", "320k"], None),
        Media("clip.flac", "FLAC, 40 s", 20.0, "small", True, None,
              NOISE + ["-t", "40", "-ac", "2", "-c:a", "flac"], None),
        Media("audio-moov-end.m4a", "AAC in MP4, moov box at the end", 45.0, "small", True,
              "moov-end", NOISE + ["-t", "90", "-ac", "2"] + AAC + ["-b:a", "256k"], None,
              reads_end=True),
        # Ogg's demuxer reads the last pages for the duration.
        Media("clip.opus", "Opus in Ogg, 2 min", 60.0, "small", True, None,
              NOISE + ["-t", "120", "-ac", "2", "-c:a", "libopus", "-b:a", "160k"], None,
              reads_end=True),
        # A high, constant bitrate with x264's fastest preset; the moov box at the end.
        Media("large-moov-end.mp4", "MP4, H.264 + AAC at 21 Mbit/s, moov box at the end", 7.0,
              "large", True, "moov-end",
              ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"] + TONE +
              ["-t", "14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-b:v", "21M",
               "-minrate", "21M", "-maxrate", "21M", "-bufsize", "8M", "-x264-params",
               "nal-hrd=cbr"] + AAC, None, reads_end=True),
        Media("large-fragmented.mp4", "fragmented MP4, H.264 + AAC at 21 Mbit/s", 3.0, "large",
              True, "fragmented", ["-t", "6"] + FRAGMENTED, "large-moov-end.mp4", reads_end=True),
        # 25 video and 47 audio frames a second, 4 bytes each in the moov
        # box's tables, and more: 1100 s make a moov box of about 600 KiB.
        Media("long-low-bitrate.mp4", "MP4, H.264 + AAC, 18 min at 250 kbit/s, moov box of "
              "at least 512 KiB at the end", 550.0, "large", True, "moov-end",
              ["-f", "lavfi", "-i", "testsrc=size=192x108:rate=25"] + TONE +
              ["-t", "1100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "250",
               "-b:v", "220k"] + AAC + ["-b:a", "32k"], None, reads_end=True),
        Media("large.mp3", "MP3, 6 min at 320 kbit/s", 180.0, "large", True, None,
              TONE + ["-t", "359", "-c:a", "libmp3lame", "-b:a", "320k"], None),
        Media("large.flac", "FLAC, 92 s", 46.0, "large", True, None,
              NOISE + ["-t", "92", "-ac", "2", "-c:a", "flac"], None),
        # Past the budget: a high, constant bitrate that mpeg2video encodes fast.
        Media("big.mp4", "MP4, MPEG-2 at 45 Mbit/s, past the cache's budget", big_seconds / 2.0,
              "large", False, None,
              ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", str(big_seconds),
               "-c:v", "mpeg2video", "-b:v", "45M", "-minrate", "45M", "-maxrate", "45M",
               "-bufsize", "4M"], None),
    ]


def top_level_boxes(path):
    """The top-level boxes of an ISO media file: (type, offset, size)."""
    boxes = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        offset = 0
        while offset + 8 <= size:
            f.seek(offset)
            head = f.read(16)
            length, kind = struct.unpack(">I4s", head[:8])
            if length == 1:
                length = struct.unpack(">Q", head[8:16])[0]
            elif length == 0:
                length = size - offset
            if length < 8:
                raise Failure("%s: a box of %d bytes at %d" % (path, length, offset))
            boxes.append((kind.decode("latin-1"), offset, length))
            offset += length
    return boxes


def check_layout(media, path):
    """Fails when an MP4's top-level boxes do not show the entry's layout."""
    if media.layout is None:
        return
    boxes = top_level_boxes(path)
    kinds = [b[0] for b in boxes]
    if "moov" not in kinds or "mdat" not in kinds:
        raise Failure("%s: no moov or mdat box among %s" % (media.name, kinds))
    moov = boxes[kinds.index("moov")]
    mdat = kinds.index("mdat")
    if media.layout == "moov-end" and kinds.index("moov") < mdat:
        raise Failure("%s: the moov box is not at the end: %s" % (media.name, kinds))
    if media.layout == "moov-first" and kinds.index("moov") > mdat:
        raise Failure("%s: the moov box is not first: %s" % (media.name, kinds))
    if media.layout == "fragmented" and ("moof" not in kinds or "sidx" not in kinds):
        raise Failure("%s: no moof or no sidx box: %s" % (media.name, kinds))
    if media.layout == "fragmented-no-index" and ("moof" not in kinds or "sidx" in kinds):
        raise Failure("%s: no moof box, or a sidx box: %s" % (media.name, kinds))
    if media.name == "long-low-bitrate.mp4" and moov[2] < LONG_MOOV:
        raise Failure("%s: a moov box of %d bytes, less than %d"
                      % (media.name, moov[2], LONG_MOOV))
    return moov[2]


def generate(media_dir, entries, workers=2):
    """Generates the entries' files in media_dir, those not there yet; encodes
    `workers` at a time (a 2-core machine's CI), then the remuxes. Checks each
    file's layout and the file past the budget's size; writes "notmedia.bin".
    Logs what it made and how long it took."""
    os.makedirs(media_dir, exist_ok=True)
    started = time.time()
    made = {}

    def make(media):
        path = os.path.join(media_dir, media.name)
        if not os.path.exists(path):
            t = time.time()
            # A partial file never takes the final name, so a kept media
            # directory holds only complete files.
            partial = os.path.join(media_dir, "partial-" + media.name)
            inputs = ["-i", os.path.join(media_dir, media.source)] if media.source else []
            done = subprocess.run(["ffmpeg", "-v", "error", "-y"] + inputs + media.arguments +
                                  [partial], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            if done.returncode != 0:
                raise Failure("ffmpeg could not make %s: %s"
                              % (media.name, done.stdout.decode(errors="replace").strip()))
            os.rename(partial, path)
            made[media.name] = time.time() - t
        check_layout(media, path)

    wanted = list(entries)
    sources = {m.name for m in wanted if m.source is None}
    for m in wanted:
        if m.source and m.source not in sources:
            raise Failure("%s needs %s in the same run" % (m.name, m.source))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for phase in ([m for m in wanted if m.source is None], [m for m in wanted if m.source]):
            for future in [pool.submit(make, m) for m in phase]:
                future.result()
    for m in wanted:
        size = os.path.getsize(os.path.join(media_dir, m.name))
        if m.name == "big.mp4" and size <= BUDGET:
            raise Failure("%s has only %d bytes, not more than the budget" % (m.name, size))
        if m.size == "small" and size > 5.5 * MIB:
            raise Failure("%s has %.1f MiB, too many for a small file" % (m.name, size / MIB))
    with open(os.path.join(media_dir, "notmedia.bin"), "wb") as f:
        f.write(b"this is not a media file\n" * 4000)
    log("media in %.1f s (%d made, %d kept from before):" % (time.time() - started, len(made),
                                                           len(wanted) - len(made)))
    for m in wanted:
        path = os.path.join(media_dir, m.name)
        moov = check_layout(m, path)
        log("  %-22s %6.1f MiB  %-5s %s%s%s" % (
            m.name, os.path.getsize(path) / MIB, m.size, m.kind,
            ", moov box %d KiB" % (moov // 1024) if moov and m.layout == "moov-end" else "",
            ", made in %.1f s" % made[m.name] if m.name in made else ""))


def probe_duration(path):
    """The file's duration in seconds, as ffprobe reads it from the container."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                           "-of", "default=noprint_wrappers=1:nokey=1", path],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    text = done.stdout.decode(errors="replace").strip()
    try:
        return float(text)
    except ValueError:
        raise Failure("ffprobe found no duration in %s: %s" % (path, text))


def make_probe_file(media_dir, size):
    """A file of `size` zero bytes (sparse) for the link's measurement.

    Named by its size and put in place by a rename, so that runs sharing a
    media directory never serve each other a file being cut to another size."""
    name = "probe-%d.bin" % size
    path = os.path.join(media_dir, name)
    if os.path.exists(path) and os.path.getsize(path) == size:
        return name
    partial = "%s.%d.partial" % (path, os.getpid())
    with open(partial, "wb") as f:
        f.truncate(size)
    os.rename(partial, path)
    return name
