"""The real-server test: every kind of media through the cache from nginx on
loopback, the bad-input cases, then through the kernel's link in its
profiles.

- the framemd5 of every pass and of a seek through the cache over HTTP equals
  that of --no-cache on the local file;
- nginx sent exactly the body bytes the player counted, on at most two
  connections; a second pass within the budget fetches no byte from the
  origin, and the file beyond the budget evicts and still plays byte-exact;
- after a SIGKILL part way through, a new process fetches what the cache
  lacks, measured in nginx's access log, and no more than what was on its way
  when a response reached bytes cached meanwhile;
- with nginx stopped, a content cached before the process ended plays from the
  cache;
- bad input gets a clear message and exit status 1, never a crash, and
  credentials in the URL never appear in the output; https:// goes over one
  HTTP/2 connection, and an untrusted certificate ends the play in every mode
  (--no-cache and --via ffmpeg-cache too);
- through the link, every play of two passes and two seeks stays byte-exact,
  pass 1 carries at most the content, what was on its way when a response was
  closed, and the response heads; pass 2 nothing.
"""

import json
import os
import time

from . import MIB, Failure, Unavailable, log
from . import link as kernel_link
from .media import BUDGET, generate, make_probe_file, table
from .nginx import Nginx, UnknownLengthServer, body_bytes, free_port
from .player import Player, same_md5

# What a response closed at cached bytes may have had on its way (see the
# kill-and-resume check).
CUT_SLACK = MIB
# What a sender sends again on the test's links: BBR's start-up sends at
# nearly three times the rate it has measured and its probes go on every few
# round trips, and wirefilter's queue of one bandwidth-delay product drops what
# overflows it; up to 5 % of the bytes (seen: 0.3 % at 40 Mbit/s, 2.4 % at
# 8 Mbit/s on a loaded machine).
RESENT = 1.05
# The most bytes libcurl hands the player at once (its receive buffer).
RECEIVE_PIECE = 64 * 1024
SPAN_LIMIT = 2 * MIB
# The file whose pass 1 through the link is held to its requests.
LARGE = "large-moov-end.mp4"
# Pass 1 of LARGE asks for the content from its start, makes a second
# connection ready with a HEAD, and asks for the index at the end when the
# demuxer looks there; the seeks find their bytes cached.
LARGE_REQUESTS = 3


class Test:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.media_dir = args.media_dir or os.path.join(workdir, "media")
        self.out = os.path.join(workdir, "out")
        os.makedirs(self.out, exist_ok=True)
        self.player = Player(args.player, args.cache_dir, workdir)
        self.media = table(args.big_seconds)
        self.nginx = None
        self.unknown = None
        self.checks = 0

    def check(self, condition, text):
        self.checks += 1
        if not condition:
            raise Failure(text)

    def path(self, name):
        return os.path.join(self.media_dir, name)

    def reference(self, name, seek, *more_seeks):
        base = os.path.join(self.out, name + ".ref" + "".join("-%g" % x for x in more_seeks))
        seeks = []
        for x in (seek,) + more_seeks:
            seeks += ["--seek", str(x)]
        self.player.run(["--no-cache"] + seeks + ["--framemd5", base, self.path(name)])
        return base

    def play_file(self, media):
        name, seek = media.name, media.seek
        size = os.path.getsize(self.path(name))
        within = size <= BUDGET
        url = self.nginx.url(name)
        ref = self.reference(name, seek)
        p = self.player

        # Two passes and a seek, from an empty cache.
        p.empty_cache()
        base = os.path.join(self.out, name + ".http")
        mark = self.nginx.mark()
        t = time.time()
        _, s = p.run(["--passes", "2", "--seek", str(seek), "--framemd5", base, url])
        seconds = time.time() - t
        entries = self.nginx.entries(mark)
        same_md5(base, ref, name + " pass 1")
        same_md5(base + ".seek1", ref + ".seek1", name + " seek")
        same_md5(base + ".pass2", ref, name + " pass 2")
        passes = s["passes"]
        # A response closed part way (at bytes cached meanwhile, or left for
        # good) had bytes on their way that nginx counts and the player never
        # received (see CUT_SLACK); the player counts the piece libcurl
        # handed it whole (RECEIVE_PIECE), past the cached bytes too.
        closed = sum((x["cut_responses"] or 0) + (x["dropped_responses"] or 0) for x in passes)
        counted = sum(x["origin_bytes"] for x in passes)
        self.check(counted <= body_bytes(entries) <= counted + closed * CUT_SLACK,
                   "%s: nginx sent %d body bytes, the player counted %d (%d responses closed "
                   "part way)" % (name, body_bytes(entries), counted, closed))
        connections = len(set(e["connection"] for e in entries))
        self.check(connections <= 2, "%s: %d requests took %d connections"
                   % (name, len(entries), connections))
        if within:
            self.check(size <= passes[0]["origin_bytes"] <= size + closed * RECEIVE_PIECE,
                       "%s: pass 1 fetched %d bytes of %d (%d responses closed part way)"
                       % (name, passes[0]["origin_bytes"], size, closed))
            self.check(passes[1]["origin_bytes"] == 0 and passes[2]["origin_bytes"] == 0,
                       "%s: the seek and pass 2 fetched %d and %d bytes, not 0"
                       % (name, passes[1]["origin_bytes"], passes[2]["origin_bytes"]))
        else:
            self.check(s["evictions"] > 0, "%s: nothing was evicted" % name)
            self.check(s["peak_disk_bytes"] <= BUDGET, "%s: the cache held %d bytes"
                       % (name, s["peak_disk_bytes"]))
        log("  %-20s %6.1f MiB  passes + seek byte-exact, %d requests on %d connection(s), "
            "pass 2 fetched %.1f MiB, %d evictions (%.1f s)"
            % (name, size / MIB, len(entries), connections, passes[2]["origin_bytes"] / MIB,
               s["evictions"], seconds))

        # Killed part way through, then a new process on the same URL.
        p.empty_cache()
        rate = max(MIB, size // 2)
        mark = self.nginx.mark()
        try:
            p.kill_when(p.start(["--limit-rate", str(rate), url]), size * 0.3, 60)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
        self.nginx.entries(mark)
        library_log = os.path.join(self.workdir, "resume.log")
        mark = self.nginx.mark()
        _, s = p.run(["--framemd5", base + ".resumed", "--keep", "--log-file", library_log, url])
        fetched = body_bytes(self.nginx.entries(mark))
        same_md5(base + ".resumed", ref, name + " after the kill")
        # Bytes fetched again because the evictor took them count apart.
        missing = size - s["cached_at_open"] + s["passes"][0]["refetched_bytes"]
        with open(library_log) as f:
            damaged = "is damaged and thus is removed" in f.read()
        self.check(not within or s["passes"][0]["refetched_bytes"] == 0,
                   "%s: %d bytes fetched again" % (name, s["passes"][0]["refetched_bytes"]))
        self.check(0 < s["cached_at_open"] < size,
                   "%s: %d bytes cached after the kill" % (name, s["cached_at_open"]))
        # A response that runs into bytes another request cached meanwhile
        # (the index at the end, asked for when the demuxer looked there) is
        # closed there, as is one the reader left for good: what was on its
        # way then came for nothing, at most its
        # socket's receive buffer, which Linux sizes to about twice what a
        # round trip brings: under 1 MiB on loopback and on the test's links.
        cut = sum((x["cut_responses"] or 0) + (x["dropped_responses"] or 0) for x in s["passes"])
        if not within:
            # Past the budget the index at the end is evicted before the
            # response from the start reaches it, and that response is in
            # flight when the demuxer's last packet ends the play.
            cut += 1
        slack = cut * CUT_SLACK + (SPAN_LIMIT if damaged else 0)
        self.check(missing <= fetched <= missing + slack,
                   "%s: the new process fetched %d bytes, the cache lacked %d (%d responses "
                   "closed part way%s)" % (name, fetched, missing, cut,
                                                  ", a span the kill left damaged" if damaged
                                                  else ""))
        refetched = s["passes"][0]["refetched_bytes"]
        log("  %-20s killed with %.1f MiB cached; the new process fetched %.1f MiB, "
            "what was missing%s%s%s"
            % ("", s["cached_at_open"] / MIB, fetched / MIB,
               " and %d bytes on their way when a response reached cached ones"
               % (fetched - missing) if fetched != missing and not damaged else "",
               " (plus a span the kill left damaged)" if damaged else "",
               " and %d bytes fetched again after evictions" % refetched if refetched else ""))

        # nginx stopped: what the kept cache holds plays from it.
        self.nginx.stop()
        try:
            if within:
                _, s = p.run(["--framemd5", base + ".offline", url])
                same_md5(base + ".offline", ref, name + " with nginx stopped")
                self.check(s["offline"] and s["passes"][0]["origin_bytes"] == 0,
                           "%s: the offline play was not offline" % name)
                log("  %-20s nginx stopped: played byte-exact from the cache" % "")
            else:
                output, _ = p.run([url], expect=1)
                self.check("is not cached and the origin cannot be reached" in output,
                           "%s: no clear message for bytes missing offline:\n%s" % (name, output))
                log("  %-20s nginx stopped: stops with \"%s\""
                    % ("", output.strip().splitlines()[-1]))
        finally:
            self.nginx.start()
        p.empty_cache()

    def bad_input(self):
        p = self.player
        ref = self.reference("moov-end.mp4", 4.0)
        cases = [
            # what, URL, expected exit status, text expected in the output
            ("unreachable origin, nothing cached", "http://127.0.0.1:%d/x.mp4" % free_port(), 1,
             "cannot be reached"),
            ("404", self.nginx.url("missing.mp4"), 1, "HTTP 404"),
            ("not media", self.nginx.url("notmedia.bin"), 1, "Invalid data"),
            ("unknown length", "http://127.0.0.1:%d/x.mp4" % self.unknown.port, 1,
             "does not state the content's length"),
            ("not http", "ftp://127.0.0.1/x.mp4", 1, "only http:// and https:// URLs"),
        ]
        for what, url, status, text in cases:
            p.empty_cache()
            output, _ = p.run([url], expect=status)
            self.check(text in output, "%s: expected \"%s\" in:\n%s" % (what, text, output))
            log("  %-34s exit %d: %s" % (what, status, output.strip().splitlines()[-1]))

        # A server that ignores ranges: played through the cache, and said so.
        p.empty_cache()
        base = os.path.join(self.out, "noranges")
        output, s = p.run(["--passes", "2", "--seek", "4", "--framemd5", base,
                           self.nginx.url("noranges/moov-end.mp4")])
        same_md5(base, ref, "ignored ranges")
        same_md5(base + ".seek1", ref + ".seek1", "ignored ranges, seek")
        # Its whole-content responses go to the cache: pass 2 fetches nothing.
        self.check("ignores range requests" in output and s["caching"] and
                   s["passes"][-1]["origin_bytes"] == 0,
                   "ignored ranges: not said, or not cached:\n" + output)
        log("  %-34s exit 0, byte-exact: %s" % ("server ignoring ranges", s["notice"]))

        # A redirect is followed; --decode decodes every packet it demuxes.
        p.empty_cache()
        ref = self.reference("faststart.mp4", 4.0)
        base = os.path.join(self.out, "moved")
        output, s = p.run(["--decode", "--framemd5", base, self.nginx.url("moved.mp4")])
        same_md5(base, ref, "redirected")
        self.check(s["caching"] and s["passes"][0]["frames"] > 0,
                   "redirected: not cached or nothing decoded:\n" + output)
        log("  %-34s exit 0, byte-exact through the cache, %d frames decoded"
            % ("redirect, --decode", s["passes"][0]["frames"]))

        # https://: the certificate is verified; trusted, it plays through the cache.
        p.empty_cache()
        ref = self.reference("clip.mkv", 4.0)
        base = os.path.join(self.out, "tls")
        mark = self.nginx.mark()
        output, s = p.run(["--ca-file", self.nginx.cert, "--passes", "2", "--framemd5", base,
                           self.nginx.tls_url("clip.mkv")])
        entries = self.nginx.entries(mark)
        same_md5(base, ref, "https")
        same_md5(base + ".pass2", ref, "https, pass 2")
        connections = len(set(e["connection"] for e in entries))
        protocols = set(e["protocol"] for e in entries)
        # Over HTTP/2 every request waits for the first connection and shares it.
        self.check(s["caching"] and s["passes"][1]["origin_bytes"] == 0 and connections == 1 and
                   protocols == {"HTTP/2.0"},
                   "https: not cached, more than one connection or not HTTP/2 (%s):\n%s"
                   % (", ".join(sorted(protocols)), output))
        log("  %-34s exit 0, byte-exact through the cache, %d requests over HTTP/2 on %d "
            "connection(s)" % ("https, certificate trusted", len(entries), connections))
        # Not trusted, the play ends in every mode; trusted, the reference
        # modes play it byte-exact too.
        for what, mode in [("", []), (", --no-cache", ["--no-cache"]),
                           (", ffmpeg-cache", ["--via", "ffmpeg-cache"])]:
            p.empty_cache()
            output, _ = p.run(mode + [self.nginx.tls_url("clip.mkv")], expect=1)
            self.check("TLS connection to the origin failed" in output,
                       "https, untrusted%s: no clear message:\n%s" % (what, output))
            log("  %-34s exit 1: %s" % ("https, certificate not trusted" + what,
                                        " / ".join(output.strip().splitlines())))
            if mode:
                trusted = base + mode[-1]
                p.run(mode + ["--ca-file", self.nginx.cert, "--framemd5", trusted,
                              self.nginx.tls_url("clip.mkv")])
                same_md5(trusted, ref, "https, trusted" + what)
                log("  %-34s exit 0, byte-exact" % ("https, certificate trusted" + what))

        # Credentials and tokens never appear in the tool's output.
        secrets = ["hunter2", "s3cr3t-token", "alice"]
        for what, url, status in [
                ("credentials, 404", self.nginx.url("missing.mp4"), 1),
                ("credentials, played", self.nginx.url("faststart.mp4"), 0),
                ("credentials, unreachable", "http://127.0.0.1:%d/x.mp4" % free_port(), 1)]:
            secret_url = url.replace("http://", "http://alice:hunter2@") + "?token=s3cr3t-token"
            p.empty_cache()
            output, s = p.run(["--log", secret_url], expect=status)
            shown = output + (json.dumps(s) if s else "")
            leaked = [x for x in secrets if x in shown]
            self.check(not leaked, "%s: %s shown:\n%s" % (what, leaked, shown))
            log("  %-34s exit %d, no secret shown" % (what, status))
        p.empty_cache()

    def play_link(self, link, origin, overhead, media):
        """Two passes and two seeks through the link, from an empty cache."""
        name, seek = media.name, media.seek
        size = os.path.getsize(self.path(name))
        ref = self.reference(name, seek, 1.0)
        p = self.player
        p.empty_cache()
        base = os.path.join(self.out, "%s.%s" % (name, link.name))
        started = time.time()
        _, s = p.run(["--passes", "2", "--seek", str(seek), "--seek", "1", "--framemd5", base,
                      origin.url(name)], prefix=link.prefix("player"), timeout=600)
        for suffix in ("", ".seek1", ".seek2", ".pass2"):
            same_md5(base + suffix, ref + (suffix if suffix != ".pass2" else ""),
                     "%s through the link%s" % (name, suffix))
        passes = s["passes"]
        first = passes[:-1]
        link_bytes = link.bytes_towards_player(started, passes[-1]["started_at"])
        requests = sum(x["origin_requests"] for x in first)
        # The content, and for each response dropped or closed at cached bytes
        # what was on its way then (CUT_SLACK), and the response heads with the
        # connections' handshakes, in TCP payload; the link's counter sees them
        # in frames, headers included, so the bound is scaled by the bytes on
        # the wire per byte of payload that the link's measurement found (its
        # download's segments were full ones, as a response's are), and by
        # RESENT for the frames a sender sends again after its probe of the
        # link's queue overflowed it.
        closed = sum((x["dropped_responses"] or 0) + (x["cut_responses"] or 0) for x in first)
        bound = (size + closed * CUT_SLACK + 2048 * requests) * overhead * RESENT
        self.check(link_bytes <= bound, "%s: %d bytes over the link in pass 1, more than %d"
                   % (name, link_bytes, bound))
        self.check(passes[-1]["origin_bytes"] == 0, "%s: pass 2 fetched %d bytes"
                   % (name, passes[-1]["origin_bytes"]))
        most = LARGE_REQUESTS
        if name == LARGE:
            self.check(requests <= most, "%s: %d requests in pass 1, more than %d"
                       % (name, requests, most))
        log("  %-20s %5.1f MiB  byte-exact, pass 1 %.2f s, %d requests%s, %.2f MiB over the "
            "link (at most %.2f), largest request %.1f MiB, %d dropped, %d finished; pass 2 "
            "%.2f s" % (name, size / MIB, sum(x["seconds"] for x in first), requests,
                        " (at most %d)" % most if name == LARGE else "", link_bytes / MIB,
                        bound / MIB, max(x["largest_window"] for x in first) / MIB,
                        sum(x["dropped_responses"] for x in first),
                        sum(x["finished_responses"] for x in first), passes[-1]["seconds"]))

    def link_part(self):
        profiles = self.args.profile or list(kernel_link.TEST_PROFILES)
        sizes = ("small", "large") if self.args.large else ("small",)
        files = [m for m in self.media if m.over_link and m.size in sizes]
        probe = make_probe_file(self.media_dir, max(
            kernel_link.measure_bytes(kernel_link.profile_named(n)) for n in profiles))
        for name in profiles:
            t = time.time()
            link = kernel_link.Link(name, self.workdir)
            origin = None
            try:
                try:
                    link.start()
                except Unavailable as e:
                    if self.args.require:
                        raise Failure("the link: %s" % e)
                    log("through the kernel's link: skipped, %s" % e)
                    return
                origin = Nginx(self.workdir, self.media_dir, name="nginx-" + name,
                               address=link.origin_address, port=kernel_link.ORIGIN_PORT,
                               prefix=link.prefix("origin"))
                origin.start()
                log("through the kernel's link, %s (nginx on %s in the origin's namespace):"
                    % (name, link.origin_address))
                figures = link.measure(probe)
                self.checks += 1
                for media in files:
                    self.play_link(link, origin, figures["overhead"], media)
            finally:
                if origin is not None:
                    origin.stop()
                link.stop()
            log("  (%s: %.1f s)" % (name, time.time() - t))

    def run(self):
        t = time.time()
        generate(self.media_dir, self.media)
        log("(media: %.1f s)" % (time.time() - t))
        self.unknown = UnknownLengthServer()
        self.unknown.start()
        self.nginx = Nginx(self.workdir, self.media_dir, tls=True)
        try:
            part = time.time()
            self.nginx.start()
            log("nginx on 127.0.0.1:%d, every kind through the cache:" % self.nginx.port)
            for media in self.media:
                self.play_file(media)
            log("(loopback: %.1f s)" % (time.time() - part))
            part = time.time()
            log("bad input:")
            self.bad_input()
            log("(bad input: %.1f s)" % (time.time() - part))
        finally:
            self.nginx.stop()
            self.unknown.stop()
            self.player.empty_cache()
        if self.args.no_link:
            log("through the kernel's link: not asked for (--no-link)")
        else:
            try:
                self.link_part()
            finally:
                self.player.empty_cache()
        log("all %d checks passed in %.1f s" % (self.checks, time.time() - t))
