"""Rule tables on the real worker. A swap with no traffic at all still
reaches every queue thread (each is woken in its poll), and the old table's
memory goes back. With traffic, every packet is judged exactly once, by one
table, and a packet sent after a line was confirmed is judged by that line's
table."""

import os
import select
import socket
import sys
import threading
import time
import unittest

import nstest
from nstest import Topology, Udp, Worker, token
from test_flood import sanitizer

SANITIZED = bool(sanitizer()) if nstest.WORKER and os.path.exists(nstest.WORKER) else False

# Large compiled patterns: each group repeat is compiled out in full.
BIG_RULES = " ".join(token("i0", "(?:ab|cd){1000}never%d" % k) for k in range(1500))
BLOCK = token("i0", "tag")


@nstest.require_environment
class TableTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def test_swap_without_traffic_releases_the_old_table(self):
        w = Worker(self.topo, 2)
        w.queue_line()
        w.send_rules("")
        pid = w.p.pid
        base = nstest.rss_kib(pid)
        w.send_rules(BIG_RULES, timeout=60)
        loaded = nstest.rss_kib(pid)
        # No packet ever arrives: only the wake-up makes the four queue
        # threads take the new table, without which this would time out.
        w.send_rules("")
        released = nstest.rss_kib(pid)
        print(f"\nVmRSS: {base} KiB empty, {loaded} KiB loaded, {released} KiB after the swap",
              file=sys.stderr)
        if SANITIZED:
            return  # sanitizer allocators keep freed memory on purpose
        self.assertGreater(loaded - base, 20_000, "the table is too small to tell")
        self.assertLess(released - base, (loaded - base) // 10)

    def test_every_packet_is_judged_by_exactly_one_table(self):
        # Tables alternate between one that blocks every datagram and one
        # that passes every datagram: a packet judged once by one table is
        # either blocked (one BLOCKED line) or delivered, never both or neither.
        w = Worker(self.topo, 1)
        si = w.queue_line()[0]
        self.topo.steer("INPUT", si, si, "-p", "udp", "--dport", "5300")
        u = Udp(self.topo)
        self.addCleanup(u.close)
        u.rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
        w.send_rules(BLOCK)
        before = nstest.queue_stats(self.topo)[si].id_sequence

        stop = threading.Event()

        def sender():
            for n in range(20_000):
                if stop.is_set():
                    break
                u.tx.sendto(b"tag %d" % n, u.dst)
                time.sleep(0.0002)

        t = threading.Thread(target=sender)
        t.start()
        markers = {}  # marker -> whether its table lets it pass
        try:
            for k in range(40):
                table = "" if k % 2 == 0 else BLOCK
                w.send_rules(table)
                # Sent after the confirmation: judged by this line's table.
                marker = b"tag marker %d" % k
                u.tx.sendto(marker, u.dst)
                markers[marker] = table == ""
                time.sleep(0.05)  # judged before the next line
        finally:
            stop.set()
            t.join(timeout=10)
        time.sleep(0.5)
        queued = nstest.queue_stats(self.topo)[si].id_sequence - before
        arrived = set()
        while select.select([u.rx], [], [], 0.5)[0]:
            arrived.add(u.rx.recv(2048))

        lines = w.blocked()
        self.assertEqual(set(lines) - {f"BLOCKED {BLOCK}\n"}, set())
        self.assertEqual(len(lines) + len(arrived), queued, "one judgement per packet")
        self.assertEqual({m: m in arrived for m in markers}, markers)
        c = w.stats([si])[si]
        self.assertEqual((c["blocked"], c["accepted"]), (len(lines), len(arrived)), c)


if __name__ == "__main__":
    nstest.main()
