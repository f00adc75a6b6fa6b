"""The hand-off from a queue's receive thread to its handler, on the real
kernel.

- Datagrams sent back to back at an idle worker all arrive: the receive
  thread waits the moment a handler needs to come back from its previous
  packet instead of dropping what follows.
- A handler that is really busy (stuck writing a BLOCKED line to a full
  standard-output pipe) costs its queue's later packets: each is dropped after
  the bounded wait, so the receive thread keeps draining the kernel queue
  while the handler stays stuck; another queue keeps working; once the
  handler is free again every packet has had its one verdict, and the
  counters add up.
Traffic is a few hundred datagrams at most."""

import re
import signal
import socket
import select
import time
import unittest

import nstest
from nstest import Topology, Udp, Worker, token
from test_output_faults import ControlledWorker, eventually, waiting


# Each BLOCKED line is about 2 KB, so that two fill the one-page stdout pipe.
LONG_TOKEN = token("i0", "blockme(?#" + "b" * 1000 + ")")
STATS = re.compile(r"\[stats\] queue=(\d+) dir=(input|output) ((?:\w+=\d+ ?)+)\n")


def stats(w, timeout=5.0):
    """Queue number -> its counters, from the lines one SIGUSR1 produces."""
    start = len(w.stderr_lines)
    w.p.send_signal(signal.SIGUSR1)
    figures = {}
    deadline = time.monotonic() + timeout
    i = start
    while time.monotonic() < deadline:
        idx, line = w.wait_for(w.stderr_lines, lambda l: "[stats] " in l,
                               deadline - time.monotonic(), i)
        if idx is None:
            break
        i = idx + 1
        m = STATS.search(line)
        assert m, f"malformed stats line {line!r}"
        figures[int(m.group(1))] = {k: int(v) for k, v in
                                    (kv.split("=") for kv in m.group(3).split())}
        if len(figures) == 2 * w.n:
            return figures
    raise AssertionError(f"no complete stats report; stderr: {w.stderr_lines[-5:]}")


def receive_all(sock, want, timeout):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want and (left := deadline - time.monotonic()) > 0:
        if select.select([sock], [], [], left)[0]:
            got.append(sock.recv(65535))
    return got


@nstest.require_environment
class HandoffTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def test_back_to_back_bursts_all_arrive(self):
        w = Worker(self.topo, 1)
        w.n = 1
        si, _, _, _ = w.queue_line()
        self.topo.steer("INPUT", si, si, "-p", "udp", "--dport", "5300")
        w.send_rules(token("i0", "never in these datagrams"))
        for family in (socket.AF_INET, socket.AF_INET6):
            if family == socket.AF_INET6:
                self.topo.steer("INPUT", si, si, "-p", "udp", "--dport", "5300", ipv6=True)
            with Udp(self.topo, family=family) as u:
                for burst in range(3):
                    self.assertTrue(self.burst_arrives(u, burst), f"family {family} burst {burst}")
        figures = stats(w)[si]
        self.assertEqual(figures["received"], figures["accepted"] + figures["dropped_busy"])

    def burst_arrives(self, u, burst):
        """32 datagrams back to back all arrive. A host busy with other work
        can keep a handler off its CPU for longer than the bound, so a burst
        gets three tries; dropping at the hand-off whenever the handler is
        away loses most of every burst, every time."""
        for attempt in range(3):
            sent = [b"burst %d try %d datagram %02d" % (burst, attempt, i) for i in range(32)]
            time.sleep(0.05)  # idle: the handler has parked
            for d in sent:
                u.tx.sendto(d, u.dst)
            got = receive_all(u.rx, len(sent), timeout=5)
            if sorted(got) == sorted(sent):
                return True
            receive_all(u.rx, len(sent), timeout=0.2)  # late ones of this try
        return False

    def test_busy_handler_costs_its_own_queue_after_the_bound(self):
        w = ControlledWorker(self.topo, 2)
        w.n = 2
        si, ei, _, _ = w.queue_line()
        busy, other = si, ei
        self.topo.steer("INPUT", busy, busy, "-p", "udp", "--dport", "5300")
        self.topo.steer("INPUT", other, other, "-p", "udp", "--dport", "5301")
        w.send_rules(LONG_TOKEN)
        to_busy = Udp(self.topo, port=5300)
        to_other = Udp(self.topo, port=5301)
        self.addCleanup(to_busy.close)
        self.addCleanup(to_other.close)

        # Stop reading standard output and block datagrams until the handler
        # sits in write(2) with one of them.
        w.pause("out")
        for i in range(4):
            to_busy.tx.sendto(b"blockme %d" % i, to_busy.dst)
            time.sleep(0.1)
        self.assertTrue(eventually(lambda: waiting(self.topo, busy) == 1))
        held = stats(w)[busy]
        self.assertEqual(held["judged"] - held["accepted"] - held["blocked"]
                         - held["dropped_other"], 1, held)

        # Every further packet of that queue is dropped after the bounded
        # wait; at a bound of a few milliseconds at most, 50 of them are
        # through in well under the time the handler stays stuck (until its
        # output is read again).
        start = time.monotonic()
        for i in range(50):
            to_busy.tx.sendto(b"ordinary %d" % i, to_busy.dst)
        self.assertTrue(eventually(lambda: stats(w)[busy]["received"] >= held["received"] + 50,
                                   timeout=10))
        elapsed = time.monotonic() - start
        after = stats(w)[busy]
        print(f"\n50 packets past a stuck handler in {elapsed * 1000:.0f} ms", flush=True)
        self.assertLess(elapsed, 3.0)
        self.assertEqual(after["dropped_busy"] - held["dropped_busy"], 50, after)
        self.assertEqual(after["judged"], held["judged"])  # the handler is still stuck
        self.assertEqual(waiting(self.topo, busy), 1)
        self.assertEqual(receive_all(to_busy.rx, 1, timeout=0.2), [])

        # The other queue's handler works meanwhile.
        self.assertTrue(to_other.passes(b"another queue"))

        w.resume("out")
        self.assertTrue(eventually(lambda: waiting(self.topo, busy) == 0))
        for q, f in stats(w).items():
            self.assertEqual(f["received"], f["accepted"] + f["blocked"] + f["dropped_busy"]
                             + f["dropped_other"], (q, f))
            self.assertEqual(f["judged"], f["accepted"] + f["blocked"] + f["dropped_other"],
                             (q, f))
        self.assertTrue(to_busy.passes(b"after the stall"))


if __name__ == "__main__":
    nstest.main()
