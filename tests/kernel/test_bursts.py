"""Bursts of datagrams back to back through a queue, at idle and with a
CPU-bound process on every CPU: while the queue thread is off its CPU the
kernel queue holds what arrives, so every datagram of every burst arrives,
over IPv4 and IPv6. Traffic: 4 x 20 bursts of 64 small datagrams."""

import os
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


if __name__ == "__main__":
    nstest.main()
