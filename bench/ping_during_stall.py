#!/usr/bin/env python3
"""PING latency on other connections while one connection runs heavy work.

    bench/ping_during_stall.py [--binary PATH] [--cpus 0-3] [--list-size 5000000]
                               [--range 3000000] [--pingers 30] [--rounds 3]
                               [--copy-delay-ms 20] [--scenarios "..."]

Starts pelorin pinned to --cpus (one poller thread per CPU, so the pingers share threads with
the heavy connection) with backups into a scratch folder, fills the list "big" with --list-size
one-byte elements and waits for the change-triggered snapshot. Then, while --pingers connections
each send PING, wait for the reply and send the next one a millisecond later, one more connection
runs each scenario:

  bgsave+lpush      BGSAVE, then LPUSH big x while the snapshot copies the list
  bgsave+batch999   BGSAVE, then PIPELINE, 999 x LPUSH big x, EXEC in one write
  lrange            LRANGE big 0 <range-1> (a reply of --range elements)
  bgsave+lrange     BGSAVE, then the same LRANGE while the snapshot copies the list
  batch-lrange      PIPELINE, 200 x LRANGE big 0 9999, EXEC: many lines of middling cost
  bgsave            BGSAVE alone, until the snapshot has been written (not run by default)

A command after BGSAVE is sent --copy-delay-ms after its reply, while the snapshot copies the
list. For each round it prints how long the heavy connection took (the delay included) and the
longest wait of any PING that was outstanding while the scenario ran; between rounds it waits
for the snapshots the round started. The goal is a PING maximum far below the heavy
connection's time.
Talks to 127.0.0.1 only; every wait is bounded.
"""

import argparse
import multiprocessing
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from loopback import connect, free_port

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_exactly(sock, count, scratch=bytearray(1 << 20)):
    """Reads and drops `count` bytes, into one reused buffer (no allocation per read)."""
    view = memoryview(scratch)
    while count > 0:
        got = sock.recv_into(view, min(count, len(scratch)))
        if got == 0:
            raise RuntimeError("server closed the connection")
        count -= got


def read_lines(sock, lines):
    """Reads until `lines` reply lines ("...\r\n") have arrived; returns them joined."""
    data = b""
    while data.count(b"\r\n") < lines:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("server closed the connection")
        data += chunk
    return data


def ping_loop(port, count, ready, stop, results):
    """In a process of its own, so that the heavy client never delays a PING: keeps one PING in
    flight on each of `count` connections, a millisecond apart, until `stop` is set; then sends
    the (sent, received) pairs and the sent times of unanswered PINGs through `results`."""
    sockets = [connect(port, timeout=60, nodelay=True) for _ in range(count)]
    selector = selectors.DefaultSelector()
    for s in sockets:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
    samples = []
    outstanding = {}
    next_send = {s: 0.0 for s in sockets}
    buffers = {s: b"" for s in sockets}
    ready.set()
    while not stop.is_set():
        now = time.monotonic()
        for s in sockets:
            if s not in outstanding and now >= next_send[s]:
                outstanding[s] = time.monotonic()
                s.send(b"PING\r\n")
        for key, _ in selector.select(timeout=0.0005):
            s = key.fileobj
            buffers[s] += s.recv(4096)
            while b"\r\n" in buffers[s]:
                _, buffers[s] = buffers[s].split(b"\r\n", 1)
                received = time.monotonic()
                samples.append((outstanding.pop(s), received))
                next_send[s] = received + 0.001
    results.send((samples, list(outstanding.values()), time.monotonic()))


def worst_between(samples, unanswered, stopped, start, end):
    """The longest wait of a PING outstanding at some moment in [start, end]."""
    worst = 0.0
    for sent, received in samples:
        if sent <= end and received >= start:
            worst = max(worst, received - sent)
    for sent in unanswered:
        if sent <= end:
            worst = max(worst, stopped - sent)
    return worst


def backups_completed(log_path):
    with open(log_path, "rb") as log:
        return log.read().count(b"Backup completed at")


def wait_for_backups(log_path, count, timeout=120.0):
    end = time.monotonic() + timeout
    while backups_completed(log_path) < count:
        if time.monotonic() > end:
            raise RuntimeError("snapshot did not complete in time; see " + log_path)
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/pelorin"))
    parser.add_argument("--cpus", default="0-3")
    parser.add_argument("--list-size", type=int, default=5_000_000)
    parser.add_argument("--range", type=int, default=3_000_000)
    parser.add_argument("--pingers", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--copy-delay-ms", type=float, default=20)
    parser.add_argument("--scenarios",
                        default="bgsave+lpush bgsave+batch999 lrange bgsave+lrange batch-lrange")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pelorin-stall-")
    log_path = os.path.join(work, "pelorin.log")
    port = free_port()
    with open(log_path, "wb") as log:
        server = subprocess.Popen(
            ["taskset", "-c", args.cpus, args.binary, "-p", str(port)],
            cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        heavy = connect(port, timeout=60, nodelay=True)
        per_line = 10_000
        filled = 0
        while filled < args.list_size:
            n = min(per_line, args.list_size - filled)
            heavy.sendall(b"RPUSH big" + b" e" * n + b"\r\n")
            read_lines(heavy, 1)
            filled += n
        # The fill's change-triggered snapshot, so that none runs during the rounds.
        wait_for_backups(log_path, 1)
        snapshots = backups_completed(log_path)

        ready = multiprocessing.Event()
        stop = multiprocessing.Event()
        receiver, sender = multiprocessing.Pipe(duplex=False)
        pinger = multiprocessing.Process(
            target=ping_loop, args=(port, args.pingers, ready, stop, sender), daemon=True)
        pinger.start()
        if not ready.wait(30):
            raise RuntimeError("the pingers did not connect")
        time.sleep(0.2)

        range_reply = 3 + 4 * args.range  # "*\r\n", then "+e\r\n" or "+x\r\n" per element

        def bgsave():
            heavy.sendall(b"BGSAVE\r\n")
            read_lines(heavy, 1)
            # The snapshot thread wakes and starts copying the list, which takes a good 100 ms:
            # the command that follows lands in the middle of the copy.
            time.sleep(args.copy_delay_ms / 1000)

        def lrange():
            heavy.sendall(b"LRANGE big 0 %d\r\n" % (args.range - 1))
            read_exactly(heavy, range_reply)

        def bgsave_lpush():
            bgsave()
            heavy.sendall(b"LPUSH big x\r\n")
            read_lines(heavy, 1)

        def bgsave_batch():
            bgsave()
            heavy.sendall(b"PIPELINE\r\n" + b"LPUSH big x\r\n" * 999 + b"EXEC\r\n")
            read_lines(heavy, 1001)

        def bgsave_lrange():
            bgsave()
            lrange()

        def batch_of_ranges():
            heavy.sendall(b"PIPELINE\r\n" + b"LRANGE big 0 9999\r\n" * 200 + b"EXEC\r\n")
            read_exactly(heavy, 5 + 200 * (3 + 4 * 10_000) + 5)

        def bgsave_alone():
            bgsave()
            wait_for_backups(log_path, backups_completed(log_path) + 1)

        scenarios = {
            "bgsave+lpush": (bgsave_lpush, 2),
            "bgsave+batch999": (bgsave_batch, 2),
            "lrange": (lrange, 0),
            "bgsave+lrange": (bgsave_lrange, 1),
            "batch-lrange": (batch_of_ranges, 0),
            "bgsave": (bgsave_alone, 1),
        }
        print("server cpus %s, %d pingers, list of %d elements, range of %d"
              % (args.cpus, args.pingers, args.list_size, args.range))
        rounds = []  # (name, round, start, end)
        for name in args.scenarios.split():
            run, snapshots_started = scenarios[name]
            for round_number in range(args.rounds):
                start = time.monotonic()
                run()
                end = time.monotonic()
                rounds.append((name, round_number + 1, start, end))
                # The round's BGSAVE and, after its changes, one change-triggered snapshot.
                snapshots += snapshots_started
                wait_for_backups(log_path, snapshots)
        time.sleep(0.05)  # PINGs sent just before the last end get their answers
        stop.set()
        if not receiver.poll(30):
            raise RuntimeError("the pingers did not report")
        samples, unanswered, stopped = receiver.recv()
        pinger.join(timeout=10)

        print("%-16s %5s %12s %14s" % ("scenario", "round", "heavy ms", "worst PING ms"))
        worst = {}
        for name, round_number, start, end in rounds:
            ping = worst_between(samples, unanswered, stopped, start, end)
            worst.setdefault(name, []).append(ping)
            print("%-16s %5d %12.1f %14.1f"
                  % (name, round_number, (end - start) * 1000, ping * 1000))
        print("summary: worst PING latency on the other connections, median and max of rounds")
        for name, values in worst.items():
            print("  %-16s median %7.1f ms   max %7.1f ms"
                  % (name, statistics.median(values) * 1000, max(values) * 1000))
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
