"""The real-server test of localcache_play and its comparison, by job.

nginx.py    the servers: nginx with its own configuration, and a server of
            unknown length
link.py     the kernel's TCP through a wirefilter link between two network
            namespaces, and its profiles
probe.py    the link's measurement, run inside the player's namespace
media.py    the media of every kind, generated with the ffmpeg tool
player.py   runs localcache_play and compares framemd5 files
checks.py   the test: loopback, bad input, through the link
compare.py  side by side with FFmpeg's cache: protocol, as tables
chart.py    the comparison as a picture (run with Debian's python3 and matplotlib)
"""


MIB = 1024 * 1024


class Failure(Exception):
    """A check that does not hold, or a tool that fails; the test fails."""


class Unavailable(Exception):
    """What a part of the test needs is missing here; the part skips."""


def log(text):
    print(text, flush=True)
