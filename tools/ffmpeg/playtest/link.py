"""A link of the kernel's own TCP between two network namespaces.

    origin namespace                 host                       player namespace
    nginx ── veth ══ veth ─ bridge ─ tap ─ vde_switch ─ wirefilter ─ tap ─ bridge ─ veth ══ veth ── player

Each namespace holds one end of a veth pair; on the host, a bridge joins the
other end with a tap device. `vde_switch --hub` holds the origin's tap, and
`wirefilter` joins that switch to the player's tap, delaying each frame and
capping the rate in each direction (and losing frames, for a lossy profile).
Everything the kernel does between the two ends is real: slow start, receive
windows, congestion control, retransmissions. Every name carries the test's
process id, so parallel runs never clash; stop() removes what start() made,
and ends only the processes start() started.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

from . import Failure, Unavailable, log

Profile = collections.namedtuple("Profile", "round_trip rate loss")

# Link profiles: round trip in seconds, rate in bits per second on the wire
# (Ethernet frames, as wirefilter counts them), loss in percent each way.
PROFILES = {
    "60ms-40mbit": Profile(0.060, 40e6, 0.0),
    "150ms-8mbit": Profile(0.150, 8e6, 0.0),
    "60ms-40mbit-loss1": Profile(0.060, 40e6, 1.0),
}
# The profiles the test plays through; the lossy one is for the comparison on demand.
TEST_PROFILES = ("60ms-40mbit", "150ms-8mbit")


_PROFILE_NAME = re.compile(r"(\d+(?:\.\d+)?)ms-(\d+(?:\.\d+)?)mbit(?:-loss(\d+(?:\.\d+)?))?$")


def profile_named(name):
    """The profile of a name: one of PROFILES, or any other spelled the same
    way ("25ms-100mbit", "300ms-4mbit-loss0.5"), for links the tests do not
    hold. None when the name is neither."""
    if name in PROFILES:
        return PROFILES[name]
    m = _PROFILE_NAME.match(name)
    if not m:
        return None
    round_trip, rate, loss = float(m.group(1)), float(m.group(2)), float(m.group(3) or 0)
    if round_trip <= 0 or rate <= 0 or loss >= 100:
        return None
    return Profile(round_trip / 1000, rate * 1e6, loss)


def make_profile(round_trip, rate):
    """A lossless profile of a round trip (seconds) and a rate (bits per
    second on the wire), and its name: "60ms-2.93mbit"."""
    return "%gms-%.3gmbit" % (round_trip * 1000, rate / 1e6), Profile(round_trip, rate, 0.0)

# What the measurement allows: the round trip within 25 % and 5 ms (the
# scheduling of two user-space processes on a shared machine), the rate
# within 15 %.
ROUND_TRIP_TOLERANCE = (0.25, 0.005)
RATE_TOLERANCE = 0.15
# The download that measures the rate lasts about this long at the profile's
# rate, and the link's rate is its busiest half second: at least three round
# trips of the slowest profile, and a hundred of the counter's samples.
MEASURE_SECONDS = 3.0
RATE_WINDOW = 0.5


# The largest Ethernet frame (1500 bytes of payload and its 14-byte header)
# and TCP's initial window in segments (Linux's, RFC 6928).
FRAME_BYTES = 1514
INITIAL_WINDOW = 10


def queue_bytes(profile):
    """The bytes the link's queue holds: one bandwidth-delay product, the
    classic size of a router's buffer (without a bound a sender that grows its
    window past the link, as cubic does, queues seconds of bytes, and the
    round trip grows without end), but at least TCP's initial window of full
    frames: below that every connection's first flight loses segments, and a
    slow link (0.48 Mbit/s at 60 ms: 3.6 kB, two frames) carries 15 % less
    than its rate, which no access link's buffer does."""
    return max(int(profile.rate / 8 * profile.round_trip), INITIAL_WINDOW * FRAME_BYTES)


def measure_bytes(profile):
    """The size of the measurement's download for a profile: MEASURE_SECONDS
    at its rate, so that a slow link's measurement is as short as a fast one's."""
    return int(profile.rate / 8 * MEASURE_SECONDS)
# The port nginx listens on in the origin's namespace, which is its own.
ORIGIN_PORT = 80

# The kernel settings that shape a transfer, reported from both namespaces.
SETTINGS = ("net.ipv4.tcp_congestion_control", "net.ipv4.tcp_slow_start_after_idle",
            "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem")


def missing_requirements():
    """Why the link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    missing = [tool for tool in ("ip", "vde_switch", "wirefilter") if shutil.which(tool) is None]
    if missing:
        return "%s not found" % ", ".join(missing)
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun not found"
    return None


def run(command):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise Failure("%s: %s" % (" ".join(command), done.stdout.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


# The links started and not yet stopped, for stop_every_link.
_started = []


def stop_every_link():
    """Stops every link still up: the last way out, for an exit that skipped
    a link's own stop."""
    for started in list(_started):
        started.stop()


def remove_leftovers():
    """Removes the namespaces and interfaces of earlier runs of this test
    whose process is gone (a run ended by SIGKILL cannot remove its own);
    those of a live process are left alone."""
    def gone(pid):
        return not os.path.exists("/proc/%s" % pid)

    for line in run(["ip", "netns", "list"]).splitlines():
        m = re.match(r"lc-(origin|player)-(\d+)\b", line)
        if m and gone(m.group(2)):
            subprocess.run(["ip", "netns", "del", m.group(0)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    for name in os.listdir("/sys/class/net"):
        m = re.match(r"lc(\d+)[op][hb]$", name)
        if m and gone(m.group(1)):
            subprocess.run(["ip", "link", "del", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


class Link:
    """The link of one profile: one of PROFILES by its name, or any other
    (make_profile) given with its name. start() builds it and raises
    Unavailable when namespaces cannot be made; stop() tears it down, also
    after a failed or partial start, and may be called again."""

    def __init__(self, name, workdir, profile=None):
        self.name = name
        self.profile = profile or profile_named(name)
        pid = os.getpid()
        self.dir = os.path.join(workdir, "link-%d-%s" % (pid, name))
        self.namespaces = {"origin": "lc-origin-%d" % pid, "player": "lc-player-%d" % pid}
        # Interface names have at most 15 characters: "lc", the pid (at most
        # 7 digits), o/p for the side, then the veth end in the namespace (n),
        # on the host (h), the bridge (b) and the tap (t).
        self.ifname = lambda side, part: "lc%d%s%s" % (pid, side[0], part)
        # A private /24 from the pid (within 10.64.0.0/10). The namespaces
        # are this run's own, so any address would do; from the pid, two
        # parallel runs never show the same one in a log or a capture.
        n = pid % 16384
        self.subnet = "10.%d.%d" % (64 + n // 256, n % 256)
        self.address = {"origin": self.subnet + ".1", "player": self.subnet + ".2"}
        self.mac = {"origin": "02:4c:%02x:%02x:00:01" % (n // 256, n % 256),
                    "player": "02:4c:%02x:%02x:00:02" % (n // 256, n % 256)}
        self.processes = []
        self.made = []  # ("netns", name) and ("link", name), in the order made
        self.samples = []  # (wall-clock seconds, bytes towards the player)
        self.sampling = False
        self.sampler = None
        self.settings = {}

    @property
    def origin_address(self):
        return self.address["origin"]

    def prefix(self, side):
        """The command prefix that runs a process in the side's namespace."""
        return ["ip", "netns", "exec", self.namespaces[side]]

    def start(self):
        reason = missing_requirements()
        if reason:
            raise Unavailable(reason)
        os.makedirs(self.dir, exist_ok=True)
        _started.append(self)
        try:
            remove_leftovers()
            self._make()
        except Failure as e:
            self.stop()
            raise Unavailable("the link cannot be made: %s" % e)
        self.sampling = True
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()
        return self

    def _make(self):
        for side in ("origin", "player"):
            ns = self.namespaces[side]
            run(["ip", "netns", "add", ns])
            self.made.append(("netns", ns))
            host, inner, bridge = (self.ifname(side, p) for p in "hnb")
            run(["ip", "link", "add", host, "type", "veth", "peer", "name", inner])
            self.made.append(("link", host))
            run(["ip", "link", "set", inner, "netns", ns])
            run(["ip", "link", "add", bridge, "type", "bridge"])
            self.made.append(("link", bridge))
            run(["ip", "link", "set", host, "master", bridge])
        p = self.profile
        switch = os.path.join(self.dir, "switch")
        origin_tap, player_tap = self.ifname("origin", "t"), self.ifname("player", "t")
        self._spawn("vde_switch", ["vde_switch", "--hub", "--sock", switch, "--tap", origin_tap])
        self._wait_for_interface(origin_tap)
        # wirefilter's -d and -b apply to each direction: half the round trip
        # each way, the full rate each way (in bytes per second, of Ethernet
        # frames); -c bounds its queue (queue_bytes).
        delay_ms = p.round_trip / 2 * 1000
        command = ["wirefilter", "-v", "%s:tap://%s" % (switch, player_tap),
                   "-d", "%g" % delay_ms, "-b", "%d" % (p.rate / 8),
                   "-c", "%d" % queue_bytes(p)]
        if p.loss:
            command += ["-l", "%g" % p.loss]
        self._spawn("wirefilter", command)
        self._wait_for_interface(player_tap)
        for side, tap in (("origin", origin_tap), ("player", player_tap)):
            run(["ip", "link", "set", tap, "master", self.ifname(side, "b")])
        # No IPv6 on the link's interfaces: its router solicitations and
        # multicast reports would cross the link and count as its bytes.
        for side in ("origin", "player"):
            for interface in (self.ifname(side, p) for p in "hbt"):
                self._disable_ipv6_on_host(interface)
                run(["ip", "link", "set", interface, "up"])
        other = {"origin": "player", "player": "origin"}
        for side in ("origin", "player"):
            ns, inner = self.namespaces[side], self.ifname(side, "n")
            self._in_namespace(side, "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                                     "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6")
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "link", "set", inner, "address", self.mac[side]])
            run(["ip", "-n", ns, "addr", "add", self.address[side] + "/24", "dev", inner])
            run(["ip", "-n", ns, "link", "set", inner, "up"])
            # Static ARP: no ARP exchange on the first connection, none in
            # the link's byte counts.
            run(["ip", "-n", ns, "neigh", "replace", self.address[other[side]], "lladdr",
                 self.mac[other[side]], "dev", inner, "nud", "permanent"])
        for side in ("origin", "player"):
            values = self._in_namespace(side, "; ".join(
                "cat /proc/sys/%s" % s.replace(".", "/") for s in SETTINGS)).splitlines()
            self.settings[side] = dict(zip(SETTINGS, (" ".join(v.split()) for v in values)))

    def _spawn(self, what, command):
        output = open(os.path.join(self.dir, what + ".log"), "wb")
        # Both read their management console from stdin and end at its end:
        # a pipe the test holds open keeps them running, and ends them when
        # the test dies, even of SIGKILL.
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=output,
                                   stderr=subprocess.STDOUT)
        output.close()
        self.processes.append((what, process))

    def _wait_for_interface(self, name):
        deadline = time.time() + 10
        while not os.path.exists("/sys/class/net/" + name):
            for what, process in self.processes:
                if process.poll() is not None:
                    with open(os.path.join(self.dir, what + ".log"), errors="replace") as f:
                        raise Failure("%s ended: %s" % (what, f.read().strip()))
            if time.time() > deadline:
                raise Failure("no interface %s after 10 s" % name)
            time.sleep(0.02)

    def _disable_ipv6_on_host(self, interface):
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % interface, "w") as f:
                f.write("1")
        except OSError:
            pass  # no IPv6 in this kernel: nothing to keep off the link

    def _in_namespace(self, side, script):
        return run(self.prefix(side) + ["sh", "-c", script])

    def stop(self):
        self.sampling = False
        if self.sampler is not None:
            self.sampler.join(timeout=2)
            self.sampler = None
        for what, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            process.stdin.close()
        self.processes = []
        # The taps went with the processes; a namespace's veth end goes with
        # the namespace, and its peer with it.
        for kind, name in reversed(self.made):
            if kind == "link":
                subprocess.run(["ip", "link", "del", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            else:
                subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.made = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if self in _started:
            _started.remove(self)

    # The bytes towards the player: what the host's end of the player's veth
    # sent into the player's namespace, frames with their headers, the bytes
    # that crossed the link. A thread samples the counter every few
    # milliseconds, so that the bytes between two instants the player reports
    # afterwards can be read back.
    SAMPLE_SECONDS = 0.005

    def _counter(self):
        path = "/sys/class/net/%s/statistics/tx_bytes" % self.ifname("player", "h")
        with open(path) as f:
            return int(f.read())

    def _sample(self):
        while self.sampling:
            try:
                value = self._counter()
            except OSError:
                return
            self.samples.append((time.time(), value))
            time.sleep(self.SAMPLE_SECONDS)

    def _bytes_at(self, when):
        samples = self.samples
        if not samples:
            return 0
        lo, hi = 0, len(samples) - 1
        if when <= samples[0][0]:
            return samples[0][1]
        if when >= samples[hi][0]:
            return samples[hi][1]
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if samples[mid][0] <= when:
                lo = mid
            else:
                hi = mid
        (t0, b0), (t1, b1) = samples[lo], samples[hi]
        return b0 + (b1 - b0) * (when - t0) / (t1 - t0) if t1 > t0 else b1

    def bytes_towards_player(self, start, end):
        """The bytes that crossed towards the player between two wall-clock
        instants (seconds since the epoch), headers included."""
        deadline = time.time() + 1
        while (not self.samples or self.samples[-1][0] < end) and time.time() < deadline:
            time.sleep(self.SAMPLE_SECONDS)
        return int(round(self._bytes_at(end) - self._bytes_at(start)))

    def _busiest_rate(self, start, end, window):
        """The highest rate over `window` seconds between two instants, in
        bits per second, from the counter's samples."""
        samples = [x for x in self.samples if start <= x[0] <= end]
        best, j = 0.0, 0
        for i, (t0, b0) in enumerate(samples):
            j = max(j, i)
            while j < len(samples) and samples[j][0] - t0 < window:
                j += 1
            if j == len(samples):
                break
            t1, b1 = samples[j]
            best = max(best, (b1 - b0) * 8 / (t1 - t0))
        return best

    def measure(self, path):
        """Measures the link from the player's namespace against the origin's
        nginx: the round trip of TCP connects (the median of five), then a
        download of about MEASURE_SECONDS at the profile's rate. The link's
        rate is the busiest RATE_WINDOW of that download on the link's
        counter, where TCP kept the link's queue from running dry; the mean
        over the download's second half (past slow start) is what TCP made
        of it, and is reported beside. The client's own receive times are of
        no use for either: they come in bursts (a segment lost in the link's
        queue holds back what follows it until its retransmission arrives).
        Returns the figures; raises Failure when they are off the profile."""
        p = self.profile
        size = measure_bytes(p)
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe.py")
        out = run(self.prefix("player") + [sys.executable, probe, self.origin_address,
                                           str(ORIGIN_PORT), "/" + path, str(size)])
        r = json.loads(out)
        connects = sorted(r["connects"])
        round_trip = connects[len(connects) // 2]
        wire = self.bytes_towards_player(r["start_at"], r["end_at"])
        first = self._bytes_at(r["start_at"])
        half_at = next(t for t, b in self.samples if b >= first + wire / 2)
        mean = self.bytes_towards_player(half_at, r["end_at"]) * 8 / (r["end_at"] - half_at)
        rate = self._busiest_rate(r["start_at"], r["end_at"], RATE_WINDOW)
        figures = dict(profile=self.name, round_trip=round_trip, connects=r["connects"],
                       rate=rate, mean_rate=mean, overhead=wire / r["received"],
                       bytes=r["received"], seconds=r["end_at"] - r["start_at"],
                       settings=self.settings)
        log("  link %s measured: round trip %.1f ms (TCP connects: %s ms); a download of "
            "%.1f MB in %.2f s: the link's rate %.2f Mbit/s (its busiest %.1f s), TCP's mean "
            "%.2f Mbit/s over the second half; %.3f bytes on the wire per byte of TCP payload"
            % (self.name, round_trip * 1000,
               " ".join("%.1f" % (x * 1000) for x in r["connects"]), r["received"] / 1e6,
               figures["seconds"], rate / 1e6, RATE_WINDOW, mean / 1e6, figures["overhead"]))

        for side in ("origin", "player"):
            log("  kernel settings in the %s's namespace: %s" % (side, ", ".join(
                "%s = %s" % (k.split(".")[-1], v) for k, v in self.settings[side].items())))
        relative, absolute = ROUND_TRIP_TOLERANCE
        off = []
        if abs(round_trip - p.round_trip) > relative * p.round_trip + absolute:
            off.append("round trip %.1f ms, not %.0f ms" % (round_trip * 1000, p.round_trip * 1000))
        # Under loss, TCP's congestion control decides the rate: the link
        # only caps it.
        if (figures["rate"] > (1 + RATE_TOLERANCE) * p.rate or
                (not p.loss and figures["rate"] < (1 - RATE_TOLERANCE) * p.rate)):
            off.append("%.2f Mbit/s, not %.0f" % (figures["rate"] / 1e6, p.rate / 1e6))
        if off:
            raise Failure("the link %s is off its profile: %s" % (self.name, "; ".join(off)))
        return figures
