"""A bounded flood on the real kernel: UDP datagrams as fast as a sender
process can write them into the incoming range of an N = 2 worker, bulk TCP
transfers through its outgoing range, and a new rule line every few
milliseconds. Afterwards the worker is alive and serving, every packet that
reached a queue got its verdict, its memory stayed flat and no receive loop
ended."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import nstest
from nstest import ADDR4, Topology, Udp, Worker, token


def sanitizer():
    """'thread', 'address' or '' for the worker under test: NFQ_SANITIZER when
    set, else what the binary was built with."""
    if "NFQ_SANITIZER" in os.environ:
        return os.environ["NFQ_SANITIZER"]
    with open(nstest.WORKER, "rb") as f:
        image = f.read()
    for name, marker in (("thread", b"__tsan_init"), ("address", b"__asan_init")):
        if marker in image:
            return name
    return ""


SANITIZER = sanitizer() if nstest.WORKER and os.path.exists(nstest.WORKER) else ""
# Sanitized workers judge packets 5 to 10 times slower; the sender's pace is
# the same, so fewer datagrams already saturate them, and the time cap keeps
# the whole test within about two minutes in any build.
DATAGRAMS = 300_000 if not SANITIZER else 100_000
SEND_SECONDS = 40 if not SANITIZER else 60
TCP_BYTES = 1 << 20 if not SANITIZER else 512 << 10
BLOCKED_EVERY = 500  # every 500th datagram carries the blacklisted word
RSS_BOUND_KIB = 2048

FLOOD_PORT, PROBE_PORT, TCP_PORTS = 5301, 5300, (8080, 8081, 8082, 8083)
SOURCES = [f"198.18.0.{100 + i}" for i in range(8)]  # spread over both queues

# Runs in the client namespace: sends `count` datagrams round-robin from the
# given source addresses, or fewer when `seconds` run out; prints the count.
SENDER = r"""
import socket, sys, time
dst, port, count, seconds, every = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
socks = []
for a in sys.argv[6:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, 0))
    socks.append(s)
ok = b"flood datagram with an ordinary payload, nothing to see here"
bad = b"flood datagram carrying the word forbidden"
deadline = time.monotonic() + seconds
n = len(socks)
sent = 0
while sent < count:
    if sent % 4096 == 0 and time.monotonic() > deadline:
        break
    try:
        socks[sent % n].sendto(bad if sent % every == 0 else ok, (dst, port))
    except OSError:
        pass
    sent += 1
print(sent, flush=True)
"""

# Runs in the server namespace: counts datagrams until none came for a while.
RECEIVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
s.settimeout(60)
n = 0
try:
    while True:
        s.recv(2048)
        n += 1
        s.settimeout(5)
except socket.timeout:
    pass
print(n, flush=True)
"""


def rule_line(k):
    """Rule line k: the blacklisted word in both directions, whitelists that
    every payload passes, and rules that never match, different for each k."""
    sets = (
        [token("i0", "forbidden"), token("o0", "forbidden"), token("i0", "never%d" % k)],
        [token("i0", "forbidden"), token("o1", ""), token("i1", "(?s)."),
         token("o0", "x{3}never%d\\d" % k)],
        [token("I0", "forbidden"), token("o0", "(never|nowhere)%d" % k), token("O1", "(?s)^.")],
    )
    return " ".join(sets[k % len(sets)])


def blocked_token(k):
    return token("I0" if k % 3 == 2 else "i0", "forbidden")


class Bulk:
    """One TCP transfer from the server namespace to the client namespace:
    the data goes out through the server's OUTPUT chain, into the outgoing
    queues. The receiver checks every byte."""

    def __init__(self, topo, src, port, size):
        self.size = size
        self.received = 0
        self.error = None
        self.cli, self.conn = topo.tcp_pair(port, timeout=30, src=src)
        self.threads = [threading.Thread(target=self._send), threading.Thread(target=self._recv)]
        for t in self.threads:
            t.start()

    @staticmethod
    def pattern(offset, n):
        block = bytes(range(251))  # a prime length: every offset is checked
        start = offset % 251
        reps = (start + n) // 251 + 1
        return (block * reps)[start:start + n]

    def _send(self):
        try:
            chunk = 1 << 16
            for off in range(0, self.size, chunk):
                self.conn.sendall(self.pattern(off, min(chunk, self.size - off)))
            self.conn.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = f"send: {e}"

    def _recv(self):
        try:
            while data := self.cli.recv(1 << 16):
                if data != self.pattern(self.received, len(data)):
                    self.error = f"bytes at {self.received} differ"
                    return
                self.received += len(data)
        except OSError as e:
            self.error = self.error or f"recv after {self.received} bytes: {e}"

    def join(self, timeout):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)

    def close(self):
        for s in (self.cli, self.conn):
            s.close()


@nstest.require_environment
class FloodTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def spawn_script(self, ns, script, *args):
        return self.topo.spawn(ns, (sys.executable, "-c", script) + tuple(str(a) for a in args),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_flood_with_changing_rules(self):
        topo = self.topo
        w = Worker(topo, 2)
        si, ei, so, eo = w.queue_line()
        queues = list(range(si, ei + 1)) + list(range(so, eo + 1))
        for port in (FLOOD_PORT, PROBE_PORT):
            topo.steer("INPUT", si, ei, "-p", "udp", "--dport", str(port))
        topo.steer("OUTPUT", so, eo, "-p", "tcp", "--sport", f"{TCP_PORTS[0]}:{TCP_PORTS[-1]}")
        for a in SOURCES:
            nstest.run("ip", "addr", "add", a + "/24", "dev", "veth0", ns=topo.c)
        w.send_rules(rule_line(0))
        pid = w.p.pid  # `ip netns exec` execs the worker in place
        self.assertEqual(os.path.realpath(f"/proc/{pid}/exe"), os.path.realpath(nstest.WORKER))

        receiver = self.spawn_script(topo.s, RECEIVER, ADDR4["s"], FLOOD_PORT)
        self.assertEqual(receiver.stdout.readline().strip(), "ready")
        bulks = [Bulk(topo, SOURCES[i], port, TCP_BYTES) for i, port in enumerate(TCP_PORTS)]
        for b in bulks:
            self.addCleanup(b.close)

        stop = threading.Event()
        lines_sent = [1]
        rss = []

        def rules():
            while not stop.wait(0.003):
                w.p.stdin.write(rule_line(lines_sent[0]).encode() + b"\n")
                w.p.stdin.flush()
                lines_sent[0] += 1

        def memory():
            while not stop.wait(0.05):
                rss.append((time.monotonic(), nstest.rss_kib(pid)))

        helpers = [threading.Thread(target=rules), threading.Thread(target=memory)]
        t0 = time.monotonic()
        for t in helpers:
            t.start()
        try:
            sender = self.spawn_script(topo.c, SENDER, ADDR4["s"], FLOOD_PORT, DATAGRAMS,
                                       SEND_SECONDS, BLOCKED_EVERY, *SOURCES)
            out, err = sender.communicate(timeout=SEND_SECONDS + 30)
            self.assertEqual(sender.returncode, 0, err)
            sent = int(out)
            send_seconds = time.monotonic() - t0
            for b in bulks:
                self.assertTrue(b.join(timeout=90), f"bulk transfer stalled at {b.received} bytes")
        finally:
            stop.set()
            for t in helpers:
                t.join(timeout=30)  # a worker that stopped reading would hold the writer
        self.assertFalse([t for t in helpers if t.is_alive()], "the worker stopped taking rule lines")
        run_seconds = time.monotonic() - t0
        received = int(receiver.communicate(timeout=30)[0])

        for b in bulks:
            self.assertIsNone(b.error)
            self.assertEqual(b.received, TCP_BYTES)

        # Memory: the worker's largest footprint in the first tenth of the run
        # against the largest in the last tenth. A packet or a table that is never
        # released would show as many megabytes here.
        first = [k for t, k in rss if t - t0 <= run_seconds / 10]
        last = [k for t, k in rss if t - t0 >= run_seconds * 9 / 10]
        self.assertTrue(first and last, "too few memory samples")
        growth = max(last) - max(first)

        # Every rule line was taken in and handed to every handler.
        def confirmed():
            with w.cv:
                return sum("[main] Regex filter rules updated!" in l for l in w.stderr_lines)
        deadline = time.monotonic() + 30
        while confirmed() < lines_sent[0] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(confirmed(), lines_sent[0])

        # Every packet that reached a queue got its verdict: none is waiting.
        deadline = time.monotonic() + 5
        while any(nstest.queue_stats(topo)[q][0] for q in queues) and time.monotonic() < deadline:
            time.sleep(0.1)
        stats = nstest.queue_stats(topo)
        blocked_during_flood = len(w.blocked())
        print(f"\nflood: {sent} datagrams in {send_seconds:.1f} s ({sent / send_seconds:.0f}/s), "
              f"{received} delivered, {blocked_during_flood} BLOCKED lines, "
              f"{lines_sent[0]} rule lines, {len(bulks)} x {TCP_BYTES >> 10} KiB TCP, "
              f"run {run_seconds:.1f} s, sanitizer {SANITIZER or 'none'}", file=sys.stderr)
        print("queues (waiting, queue_dropped, user_dropped, id_sequence): "
              + ", ".join(f"{q}: {stats[q]}" for q in queues), file=sys.stderr)
        print(f"VmRSS: first tenth max {max(first)} KiB, last tenth max {max(last)} KiB, "
              f"growth {growth} KiB", file=sys.stderr)
        for q in queues:
            self.assertEqual(stats[q][0], 0, f"queue {q} holds packets without a verdict: {stats}")
        self.assertGreater(blocked_during_flood, 0)
        if not SANITIZER:
            # A sanitizer's allocator holds freed memory back on purpose
            # (ASan's quarantine, TSan's shadow), so only a plain build's
            # footprint says something about leaks.
            self.assertLess(growth, RSS_BOUND_KIB, f"VmRSS grew by {growth} KiB")

        # Still alive and serving, from several flows; no receive loop ended.
        self.assertIsNone(w.p.poll())
        with Udp(topo, port=PROBE_PORT) as u:
            for i, a in enumerate(SOURCES[:4]):
                u.tx.close()
                u.tx = topo.socket("c")
                u.tx.bind((a, 0))
                self.assertTrue(u.passes(b"after the flood %d" % i))
                self.assertTrue(u.blocked_by(w, b"forbidden %d" % i, blocked_token(lines_sent[0] - 1)))
        self.assertFalse([l for l in w.stderr_lines if "Terminating, unable to receive packet" in l])


if __name__ == "__main__":
    nstest.main()
