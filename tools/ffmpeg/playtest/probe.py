#!/usr/bin/env python3
"""Measures a link from the client's side, run in the player's namespace:
probe.py ADDRESS PORT PATH BYTES.

Times five TCP connects (each one round trip: SYN out, SYN-ACK back), then
downloads the first BYTES of PATH with one HTTP range request and notes when
the download started, when half its body had arrived and when it ended
(wall-clock seconds, to be matched against the link's byte counters). Prints
the figures as one JSON object."""

import json
import socket
import sys
import time

CONNECTS = 5


def main():
    address, port, path, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    connects = []
    for _ in range(CONNECTS):
        t = time.monotonic()
        with socket.create_connection((address, port), timeout=30):
            connects.append(time.monotonic() - t)
        time.sleep(0.05)
    with socket.create_connection((address, port), timeout=30) as s:
        start_at = time.time()
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nRange: bytes=0-%d\r\nConnection: close\r\n\r\n"
                   % (path, address, size - 1)).encode())
        received = 0
        head = b""
        body = -1  # until the response's head is complete
        half_at = None
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            received += len(data)
            if body < 0:
                head += data
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                body = len(head) - end - 4
            else:
                body += len(data)
            if half_at is None and body >= size // 2:
                half_at, half_body = time.time(), body
        end_at = time.time()
    if body != size:
        sys.exit("%s: %d body bytes, asked for %d" % (path, body, size))
    print(json.dumps(dict(connects=connects, start_at=start_at, half_at=half_at, end_at=end_at,
                          received=received, half_bytes=body - half_body)))


if __name__ == "__main__":
    main()
