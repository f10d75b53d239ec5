#!/usr/bin/env python3
"""How fast large replies reach a plain client.

    bench/large_reply.py [--binary PATH] [--elements N] [--value-bytes B] [--rounds R]

Starts the release binary (build/release/pelorin by default) without backups on a free
loopback port, fills one list with N elements (1,000,000 by default; "LRANGE big 0 -1" then
answers about 17 MB) and one string of B bytes (1 MiB by default), and times R rounds of each
reply as a client that sets no socket option at all receives it: from the request's send to the
reply's last byte. Prints the median and the spread of the rounds, in ms and MB/s.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from loopback import connect, free_port

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_exactly(sock, count):
    """Receives exactly `count` bytes into one buffer; returns the buffer."""
    buffer = bytearray(count)
    view = memoryview(buffer)
    got = 0
    while got < count:
        n = sock.recv_into(view[got:], count - got)
        if n == 0:
            raise ConnectionError("the server closed the connection")
        got += n
    return buffer


def read_line(sock):
    line = bytearray()
    while not line.endswith(b"\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        line += chunk
    return bytes(line)


def fill(sock, elements, value_bytes):
    chunk = 10000
    for first in range(0, elements, chunk):
        values = " ".join("e%013d" % i for i in range(first, min(first + chunk, elements)))
        sock.sendall(b"RPUSH big " + values.encode() + b"\r\n")
        read_line(sock)
    sock.sendall(b"SET blob " + b"v" * value_bytes + b"\r\n")
    if read_line(sock) != b"+OK\r\n":
        raise RuntimeError("SET blob failed")


def time_reply(sock, request, expected):
    start = time.perf_counter()
    sock.sendall(request)
    reply = read_exactly(sock, expected)
    elapsed = time.perf_counter() - start
    return elapsed, reply


def report(name, size, times):
    ms = sorted(t * 1000 for t in times)
    rate = size / statistics.median(times) / 1e6
    print("%-22s %10d bytes: median %8.2f ms (min %.2f, max %.2f) = %7.1f MB/s"
          % (name, size, statistics.median(ms), ms[0], ms[-1], rate))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/pelorin"))
    parser.add_argument("--elements", type=int, default=1000000)
    parser.add_argument("--value-bytes", type=int, default=1 << 20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    port = free_port()
    with tempfile.TemporaryDirectory() as work, open(os.path.join(work, "log"), "w") as log:
        server = subprocess.Popen([args.binary, "-nb", "-p", str(port)], cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            sock = connect(port)
            fill(sock, args.elements, args.value_bytes)
            list_bytes = 3 + args.elements * 17  # "*\r\n", then "+" 14 bytes "\r\n" each
            get_bytes = 1 + args.value_bytes + 2  # "+" value "\r\n"
            lrange_times, get_times = [], []
            for _ in range(args.rounds):
                elapsed, reply = time_reply(sock, b"LRANGE big 0 -1\r\n", list_bytes)
                if not reply.startswith(b"*\r\n+e0000000000000\r\n"):
                    raise RuntimeError("unexpected LRANGE reply")
                lrange_times.append(elapsed)
                elapsed, reply = time_reply(sock, b"GET blob\r\n", get_bytes)
                if not reply.startswith(b"+v") or not reply.endswith(b"v\r\n"):
                    raise RuntimeError("unexpected GET reply")
                get_times.append(elapsed)
            sock.close()
        finally:
            server.terminate()
            server.wait(timeout=30)
    report("LRANGE big 0 -1", list_bytes, lrange_times)
    report("GET blob", get_bytes, get_times)
    return 0


if __name__ == "__main__":
    sys.exit(main())
