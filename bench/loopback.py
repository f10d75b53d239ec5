"""Loopback helpers shared by the benchmark scripts: a free port and a connection to a server
that may still be starting."""

import socket
import time


def free_port():
    """A port on 127.0.0.1 that nothing listens on at this moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port, deadline_s=10.0, timeout=30, nodelay=False):
    """Connects to 127.0.0.1:port, retrying until `deadline_s` while the server starts."""
    deadline = time.monotonic() + deadline_s
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            if nodelay:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
