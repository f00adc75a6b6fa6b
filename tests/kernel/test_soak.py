"""Thousands of rule lines while traffic flows: every table is released (the
worker's memory stays flat) and every queued packet gets its verdict."""

import os
import threading
import time
import unittest

import nstest
from nstest import ADDR4, Topology, Udp, Worker


@nstest.require_environment
class SoakTest(unittest.TestCase):
    LINES = int(os.environ.get("NFQ_SOAK_LINES", "2000"))

    def test_rule_lines_under_traffic(self):
        with Topology() as topo:
            w = Worker(topo, 2)
            si, ei, so, eo = w.queue_line()
            topo.steer("INPUT", si, ei, "-p", "udp", "--dport", "5300")
            topo.steer("OUTPUT", so, eo, "-p", "udp", "--dport", "5300")

            stop = threading.Event()
            sent = [0]

            def traffic():
                tx = topo.socket("c")
                try:
                    while not stop.is_set():
                        tx.sendto(b"payload %d with some words in it" % sent[0], (ADDR4["s"], 5300))
                        sent[0] += 1
                        time.sleep(0.0002)
                finally:
                    tx.close()

            sender = threading.Thread(target=traffic)
            sender.start()
            try:
                # Tables of some size, each one different, so that a table
                # that is never released shows in the worker's memory.
                def line(k):
                    return " ".join(("i0" if j % 2 else "o1") + ("never%d-%d\\d+" % (k, j)).encode().hex()
                                    for j in range(20))
                # The lines go on until enough packets crossed them too: how
                # many a fixed count of lines takes depends on the machine.
                rss = []
                k = 0
                deadline = time.monotonic() + 60
                while k < self.LINES or (sent[0] < 1000 and time.monotonic() < deadline):
                    w.send_rules(line(k))
                    if k == self.LINES // 10:
                        rss.append(nstest.rss_kib(w.p.pid))
                    k += 1
                rss.append(nstest.rss_kib(w.p.pid))
                last = k - 1
            finally:
                stop.set()
                sender.join()
            self.assertGreaterEqual(sent[0], 1000)
            # Allow for allocator noise, not for 90 % of the tables kept alive.
            # (A sanitizer's allocator holds freed memory back on purpose.)
            if not os.environ.get("NFQ_SANITIZER"):
                self.assertLess(rss[1] - rss[0], 2048,
                                f"VmRSS grew from {rss[0]} to {rss[1]} KiB")

            time.sleep(0.2)
            self.assertEqual({q.waiting for q in nstest.queue_stats(topo).values()}, {0})
            self.assertIsNone(w.p.poll())
            with Udp(topo, port=5300) as u:
                rule = "i0" + ("never%d-1\\d+" % last).encode().hex()
                self.assertTrue(u.blocked_by(w, b"never%d-123" % last, rule))
            self.assertFalse(any("Terminating" in l for l in w.stderr_lines))


if __name__ == "__main__":
    nstest.main()
