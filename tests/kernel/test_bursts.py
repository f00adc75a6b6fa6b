"""Bursts of datagrams back to back through a queue, at idle and with a
CPU-bound process on every CPU: while the queue thread is off its CPU the
kernel queue holds what arrives, so every datagram of every burst arrives,
over IPv4 and IPv6. A burst that waits whole in the kernel queue, blocked
datagrams among passing ones, is read and judged many at a time: each
datagram meets its own fate, in order. Traffic: 4 x 20 bursts of 64 small
datagrams, 2 x 3 bursts of 64."""

import os
import signal
import select
import socket
import subprocess
import sys
import time
import unittest

import nstest
from nstest import ADDR4, ADDR6, Topology, Worker, token

BURSTS, BURST = 20, 64
PORT = 5300
# Judging happens: a blacklist that the traffic never matches.
RULES = " ".join([token("i0", "never(?:here|there)"), token("i0", "forbidden")])


def busy_processes(n):
    """n CPU-bound processes at the default priority, as a host's own work."""
    return [subprocess.Popen((sys.executable, "-c", "while True: pass")) for _ in range(n)]


def wait_stopped(pid, timeout=5.0):
    """Waits until every thread of `pid` has stopped: a signal is delivered
    some time after kill() returns, and a queue thread still running would
    take packets meant to wait in the kernel queue."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if all(s in "tT" for s in states):
            return
        time.sleep(0.005)
    raise AssertionError(f"process {pid} did not stop")


def stop(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait(timeout=10)


@nstest.require_environment
class BurstTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.w = Worker(self.topo, 1)
        self.si = self.w.queue_line()[0]
        for ipv6 in (False, True):
            self.topo.steer("INPUT", self.si, self.si, "-p", "udp", "--dport", str(PORT), ipv6=ipv6)
        self.w.send_rules(RULES)

    def bursts(self, family):
        """Sends the bursts; returns the distinct datagrams that arrived."""
        addrs = ADDR4 if family == socket.AF_INET else ADDR6
        with self.topo.socket("s", family) as rx, self.topo.socket("c", family) as tx:
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            rx.bind((addrs["s"], PORT))
            dst = (addrs["s"], PORT)
            for b in range(BURSTS):
                for i in range(BURST):
                    tx.sendto(b"burst %d datagram %d" % (b, i), dst)
                time.sleep(0.01)
            got = set()
            while select.select([rx], [], [], 2.0)[0]:
                got.add(rx.recv(2048))
            return got

    def test_every_datagram_of_every_burst_arrives(self):
        cpus = len(os.sched_getaffinity(0))
        for busy in (False, True):
            for family in (socket.AF_INET, socket.AF_INET6):
                with self.subTest(busy=busy, family=family.name):
                    before = nstest.queue_stats(self.topo)[self.si]
                    procs = busy_processes(cpus) if busy else []
                    try:
                        got = self.bursts(family)
                    finally:
                        stop(procs)
                    after = nstest.queue_stats(self.topo)[self.si]
                    self.assertEqual(after.queue_dropped - before.queue_dropped, 0)
                    self.assertEqual(after.user_dropped - before.user_dropped, 0)
                    self.assertEqual(len(got), BURSTS * BURST)
        c = self.w.stats([self.si])[self.si]
        self.assertEqual(c["accepted"], 4 * BURSTS * BURST, c)
        self.assertEqual(c["received"], c["judged"], c)
        self.assertIsNone(self.w.p.poll())

    def test_blocked_datagrams_inside_a_waiting_burst_are_dropped_alone(self):
        # Blocked at the edges, alone, in a run and every seventh: each run of
        # passing datagrams between them is one batch of accepts.
        blocked = {0, 5, 20, 21, 22, 40, 63} | set(range(3, BURST, 7))
        want_blocked = 0
        for family in (socket.AF_INET, socket.AF_INET6):
            addrs = ADDR4 if family == socket.AF_INET else ADDR6
            with self.subTest(family=family.name), \
                    self.topo.socket("s", family) as rx, self.topo.socket("c", family) as tx:
                rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
                rx.bind((addrs["s"], PORT))
                for b in range(3):
                    data = [(b"forbidden %d %d" if i in blocked else b"burst %d datagram %d") % (b, i)
                            for i in range(BURST)]
                    # The worker stopped, the whole burst waits in the kernel
                    # queue and is then read many messages at a time.
                    self.w.p.send_signal(signal.SIGSTOP)
                    try:
                        wait_stopped(self.w.p.pid)
                        for d in data:
                            tx.sendto(d, (addrs["s"], PORT))
                        deadline = time.monotonic() + 5
                        while (nstest.queue_stats(self.topo)[self.si].waiting < BURST
                               and time.monotonic() < deadline):
                            time.sleep(0.02)
                        self.assertEqual(nstest.queue_stats(self.topo)[self.si].waiting, BURST)
                    finally:
                        self.w.p.send_signal(signal.SIGCONT)
                    got = []
                    while select.select([rx], [], [], 1.0)[0]:
                        got.append(rx.recv(2048))
                    self.assertEqual(got, [d for i, d in enumerate(data) if i not in blocked])
                    want_blocked += len(blocked)
        want = f"BLOCKED {token('i0', 'forbidden')}\n"
        deadline = time.monotonic() + 5
        while len(self.w.blocked()) < want_blocked and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.w.blocked(), [want] * want_blocked)
        c = self.w.stats([self.si])[self.si]
        self.assertEqual(c["blocked"], want_blocked, c)
        self.assertEqual(c["accepted"], 6 * BURST - want_blocked, c)
        self.assertEqual(nstest.queue_stats(self.topo)[self.si].waiting, 0)


if __name__ == "__main__":
    nstest.main()
