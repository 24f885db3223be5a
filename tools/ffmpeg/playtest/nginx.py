"""The servers the test plays from: nginx with its own temporary configuration
and access log, started and stopped by the test, and a small server that does
not state a content's length (nginx always does)."""

import http.server
import os
import signal
import socket
import subprocess
import threading
import time

from . import Failure
from .scripted_origin import self_signed_certificate

# The MIME types of the generated media; players probe the bytes, but an
# origin sends the type, and so does this one.
TYPES = {"video/mp4": "mp4", "audio/mp4": "m4a", "video/x-matroska": "mkv", "video/webm": "webm",
         "video/mp2t": "ts", "audio/mpeg": "mp3", "audio/flac": "flac"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(pid, address, port):
    """Whether the process's network namespace has a socket listening on
    address:port (/proc/PID/net/tcp is the table of the namespace the process
    is in, so this works for an nginx in another namespace too)."""
    a = socket.inet_aton(address)
    wanted = "%02X%02X%02X%02X:%04X" % (a[3], a[2], a[1], a[0], port)
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == wanted and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


class Nginx:
    """nginx serving root on address:port, in the namespace the command
    prefix enters (none: this one), with its own configuration, error log and
    access log of the bytes it sent, under workdir/name. With tls, a second
    server on another port speaks https:// (HTTP/2) with a certificate of its
    own."""

    FORMAT = ("$connection\\t$connection_requests\\t$request_method\\t$uri\\t$status\\t"
              "$bytes_sent\\t$body_bytes_sent\\t$http_range\\t$msec\\t$request_time\\t"
              "$server_protocol")

    def __init__(self, workdir, root, name="nginx", address="127.0.0.1", port=None,
                 prefix=(), tls=False):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.root = root
        self.address = address
        self.port = port or free_port()
        self.prefix = list(prefix)
        self.tls_port = free_port() if tls else None
        self.log = os.path.join(self.dir, "access.log")
        self.process = None
        self.cert = None
        tls_server = ""
        if tls:
            self.cert, key = self_signed_certificate(self.dir, address)
            tls_server = """
  server {
    listen %s:%d ssl http2;
    ssl_certificate %s;
    ssl_certificate_key %s;
    root %s;
  }""" % (address, self.tls_port, self.cert, key, root)
        user = "user root root;" if os.geteuid() == 0 else ""
        temp = " ".join("%s_temp_path %s/%s;" % (k, self.dir, k)
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        types = " ".join("%s %s;" % (t, e) for t, e in TYPES.items())
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process on;
worker_processes 1;
%(user)s
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
  log_format bytes "%(format)s";
  access_log %(log)s bytes;
  %(temp)s
  keepalive_requests 100000;
  keepalive_timeout 60s;
  sendfile on;
  types { %(types)s }
  server {
    listen %(address)s:%(port)d;
    root %(root)s;
    location /noranges/ { alias %(root)s/; max_ranges 0; }
    location = /moved.mp4 { return 302 /faststart.mp4; }
  }%(tls_server)s
}
""" % dict(user=user, dir=self.dir, format=self.FORMAT, log=self.log, temp=temp, types=types,
           address=address, port=self.port, root=root, tls_server=tls_server))

    def start(self):
        self.process = subprocess.Popen(
            self.prefix + ["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
                           "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.process.poll() is not None:
                error = self.process.stderr.read().decode()
                self.process = None
                raise Failure("nginx did not start: " + error)
            if listening(self.process.pid, self.address, self.port):
                return
            time.sleep(0.02)
        self.stop()
        raise Failure("nginx does not listen on %s:%d" % (self.address, self.port))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        self.process = None

    def url(self, path):
        return "http://%s:%d/%s" % (self.address, self.port, path)

    def tls_url(self, path):
        return "https://%s:%d/%s" % (self.address, self.tls_port, path)

    def mark(self):
        """The current end of the access log."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def entries(self, mark):
        """The requests logged since mark, once the log has settled."""
        size = -1
        for _ in range(40):
            now = self.mark()
            if now == size:
                break
            size = now
            time.sleep(0.05)
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = f.read().decode().splitlines()
        result = []
        for line in lines:
            p = line.split("\t")
            result.append(dict(connection=p[0], method=p[2], uri=p[3], status=int(p[4]),
                               bytes_sent=int(p[5]), body_bytes=int(p[6]), range=p[7],
                               end=float(p[8]), duration=float(p[9]), protocol=p[10]))
        return result


def body_bytes(entries):
    return sum(e["body_bytes"] for e in entries)


class UnknownLengthServer(threading.Thread):
    """Answers every request with 206 and "Content-Range: bytes 0-0/*"."""

    def __init__(self):
        super().__init__(daemon=True)

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self):
                self.send_response(206)
                self.send_header("Content-Range", "bytes 0-0/*")
                self.send_header("Content-Length", "1")
                self.end_headers()
                return b"x"

            def do_HEAD(self):
                self.reply()

            def do_GET(self):
                body = self.reply()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the player stops at the head, which says enough

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def run(self):
        self.server.serve_forever()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
