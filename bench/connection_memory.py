#!/usr/bin/env python3
"""Resident memory per idle connection.

    bench/connection_memory.py [--binary PATH] [--connections N]

Starts the release binary (build/release/pelorin by default) without backups on a free
loopback port, opens N connections (5,000 by default), sends one PING on each and waits for
its reply, and prints the growth of the server's resident memory (VmRSS) per connection.
Raises this process's descriptor limit as far as the hard limit allows; the server inherits it.
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

from loopback import connect, free_port

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for process %d" % pid)


def ping(sock):
    sock.sendall(b"PING\r\n")
    reply = b""
    while not reply.endswith(b"\r\n"):
        chunk = sock.recv(64)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        reply += chunk
    if reply != b"+PONG\r\n":
        raise RuntimeError("unexpected reply %r" % reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/pelorin"))
    parser.add_argument("--connections", type=int, default=5000)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.connections + 100
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            print("the descriptor limit %d is below %d" % (hard, wanted), file=sys.stderr)
            return 1
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    port = free_port()
    with tempfile.TemporaryDirectory() as work, open(os.path.join(work, "log"), "w") as log:
        server = subprocess.Popen([args.binary, "-nb", "-p", str(port)], cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        sockets = []
        try:
            first = connect(port)
            ping(first)
            before = resident_kb(server.pid)
            for _ in range(args.connections):
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                ping(sock)
                sockets.append(sock)
            after = resident_kb(server.pid)
        finally:
            for sock in sockets:
                sock.close()
            server.terminate()
            server.wait(timeout=30)
    print("connections: RSS %d kB before, %d kB after %d idle connections (one PING each): "
          "%.0f bytes per connection" % (before, after, args.connections,
                                         (after - before) * 1024 / args.connections))
    return 0


if __name__ == "__main__":
    sys.exit(main())
