"""Faults on the worker's output streams, as a controller can cause them.

- A controller that stops reading standard output: the queue threads never
  wait for it. BLOCKED lines wait in the worker's buffer; once it is full
  they are lost, counted (`unreported` on the statistics line) and logged at
  most once a second, while every packet is still judged: blocked ones
  blocked, the rest passed, and rule lines still take effect. When the reader
  resumes, the lines the buffer kept arrive whole and in order.
- A controller that closes its end of standard output: the worker goes on
  filtering (SIGPIPE is blocked, the write fails); every BLOCKED line from
  then on is counted as unreported and the loss is logged.
- Standard error: a reader that stops holds up the rule update loop (its
  log lines wait), never the queue threads, whose own log lines are
  buffered. With the descriptor closed at start, or a closed pipe behind it,
  the worker filters as usual and log lines are lost.
Traffic is a few hundred datagrams at most."""

import fcntl
import os
import re
import select
import threading
import time
import unittest

import nstest
from nstest import Topology, Udp, Worker, eventually, token

F_SETPIPE_SZ = 1031


# Long tokens make long BLOCKED lines (about 10 KB), so that a hundred fill
# the pipe and the worker's 1 MiB buffer.
IN_TOKEN = token("i0", "blockme(?#" + "i" * 5000 + ")")
OUT_TOKEN = token("o0", "blockme(?#" + "o" * 5000 + ")")
LOST = re.compile(r"\[output\] (\d+) BLOCKED line\(s\) could not be written \((\d+) in all\): (.*); "
                  r"the packets were judged as usual\n")
RULES = IN_TOKEN + " " + OUT_TOKEN
UPDATED = "[main] Regex filter rules updated!"


def waiting(topo, q):
    """Packets of queue q waiting for a verdict right now."""
    return nstest.queue_stats(topo)[q].waiting


def arrived(udp, timeout=1.0):
    """The datagrams that reach `udp`'s receiver until none comes for `timeout`."""
    got = []
    while select.select([udp.rx], [], [], timeout)[0]:
        got.append(udp.rx.recv(65535))
    return got


class ControlledWorker(Worker):
    """A Worker whose controller can stop reading standard output or standard
    error, resume, or close its end of either pipe. Both pipes are shrunk to
    one page, so that a few lines fill them."""

    def __init__(self, topo, *args, **kw):
        self.reading = {"out": threading.Event(), "err": threading.Event()}
        for e in self.reading.values():
            e.set()
        self.io = {"out": threading.Lock(), "err": threading.Lock()}
        self.closed = {"out": False, "err": False}
        super().__init__(topo, *args, **kw)

    def _pump(self, stream, lines):
        which = "out" if stream is self.p.stdout else "err"
        fd = stream.fileno()
        fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
        pending = b""
        while True:
            self.reading[which].wait()
            # Reads only what select() found, under the lock, so that pause()
            # and close() never leave a read(2) in flight.
            with self.io[which]:
                if self.closed[which]:
                    break
                if not select.select([fd], [], [], 0.05)[0]:
                    continue
                data = os.read(fd, 4096)
            if not data:
                break
            pending += data
            *complete, pending = pending.split(b"\n")
            with self.cv:
                lines.extend(l.decode("utf-8", "replace") + "\n" for l in complete)
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def pause(self, which):
        self.reading[which].clear()
        with self.io[which]:
            pass

    def resume(self, which):
        self.reading[which].set()

    def close(self, which):
        with self.io[which]:
            self.closed[which] = True
            (self.p.stdout if which == "out" else self.p.stderr).close()
        self.reading[which].set()

    def write_rules(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()


@nstest.require_environment
class OutputFaultsTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def start(self, prefix=()):
        w = ControlledWorker(self.topo, 1, prefix=prefix)
        self.si, _, self.so, _ = w.queue_line()
        self.topo.steer("INPUT", self.si, self.si, "-p", "udp", "--dport", "5300")
        self.topo.steer("OUTPUT", self.so, self.so, "-p", "udp", "--dport", "5301")
        self.inbound = Udp(self.topo, port=5300)
        self.outbound = Udp(self.topo, port=5301, dst_side="c")
        self.addCleanup(self.inbound.close)
        self.addCleanup(self.outbound.close)
        return w

    def blocked_lines_are_whole(self, w):
        for line in w.blocked():
            self.assertRegex(line, r"\ABLOCKED (%s|%s)\n\Z" % (IN_TOKEN, OUT_TOKEN))

    def counts_add_up(self, w):
        """The statistics of both queues, which must show no packet lost."""
        got = w.stats([self.si, self.so])
        for q, c in got.items():
            with self.subTest(queue=q):
                drops = sum(v for k, v in c.items() if k.startswith("dropped_"))
                self.assertEqual(c["received"], c["accepted"] + c["blocked"] + drops, c)
                self.assertEqual(drops, 0, c)
                self.assertEqual((c["kernel_waiting"], c["kernel_queue_dropped"],
                                  c["kernel_user_dropped"]), (0, 0, 0), c)
        return got

    def losses_logged(self, w, reason):
        """The loss lines logged so far, each for what was new, with `reason`."""
        lines = [LOST.search(l) for l in w.stderr_lines if "[output]" in l]
        self.assertTrue(lines and all(lines), w.stderr_lines[-3:])
        self.assertTrue(all(m.group(3) == reason for m in lines), lines[-1].group(0))
        self.assertEqual(sum(int(m.group(1)) for m in lines), int(lines[-1].group(2)))
        return int(lines[-1].group(2))

    def test_stdout_reader_that_stops_and_resumes(self):
        w = self.start()
        w.send_rules(RULES)
        w.pause("out")

        # Far more BLOCKED lines than the pipe and the buffer hold, paced so
        # that the kernel queue never fills: every one is judged and blocked,
        # and the datagrams that may pass still pass, in both directions.
        sent = 0
        for i in range(30):
            for k in range(10):
                self.inbound.tx.sendto(b"blockme %d" % sent, self.inbound.dst)
                sent += 1
            time.sleep(0.01)
            if i % 10 == 9:
                self.assertTrue(self.inbound.passes(b"would pass %d" % i))
                self.assertTrue(self.outbound.passes(b"outgoing and fine %d" % i))
        self.outbound.tx.sendto(b"blockme out", self.outbound.dst)
        self.assertEqual([d for d in arrived(self.inbound, 0.3) if d.startswith(b"blockme")], [])
        self.assertEqual(arrived(self.outbound, 0.3), [])
        # Rule lines still take effect: the outgoing rule is gone.
        w.send_rules(IN_TOKEN)
        self.assertTrue(self.outbound.passes(b"blockme out, now allowed"))
        self.assertTrue(eventually(lambda: any("[output]" in l for l in w.stderr_lines), 3))
        self.assertIsNone(w.p.poll())

        c = self.counts_add_up(w)
        self.assertEqual(c[self.si]["blocked"], sent)
        self.assertEqual(c[self.so]["blocked"], 1)
        self.assertGreater(c[self.si]["unreported"], 0)
        unreported = c[self.si]["unreported"] + c[self.so]["unreported"]
        # The log says it, at most once a second, each time what is new.
        self.assertLessEqual(self.losses_logged(w, "standard output is not read fast enough "
                                                   "(buffer full)"), unreported)

        # The reader resumes: what the buffer kept arrives whole, in order.
        w.resume("out")
        self.assertTrue(self.inbound.blocked_by(w, b"blockme again", IN_TOKEN))
        self.blocked_lines_are_whole(w)
        got_in = sum(1 for l in w.blocked() if IN_TOKEN in l)
        c = self.counts_add_up(w)
        self.assertEqual(got_in + c[self.si]["unreported"], c[self.si]["blocked"])
        self.assertEqual(sum(1 for l in w.blocked() if OUT_TOKEN in l) + c[self.so]["unreported"],
                         1)
        self.assertFalse([l for l in w.stderr_lines if "Terminating" in l])

    def test_closed_stdout_loses_the_lines_and_filtering_goes_on(self):
        w = self.start()
        w.send_rules(RULES)
        w.close("out")
        self.assertTrue(self.inbound.passes(b"nothing to report"))
        for i in range(3):
            self.assertFalse(self.inbound.send_once(b"blockme %d" % i, timeout=0.3))
        self.assertFalse(self.outbound.send_once(b"blockme out", timeout=0.3))
        self.assertTrue(self.inbound.passes(b"still passes"))
        self.assertTrue(self.outbound.passes(b"still passes"))
        self.assertTrue(eventually(lambda: any("[output]" in l for l in w.stderr_lines), 3))
        self.assertIsNone(w.p.poll())
        c = self.counts_add_up(w)
        self.assertEqual((c[self.si]["blocked"], c[self.si]["unreported"]), (3, 3))
        self.assertEqual((c[self.so]["blocked"], c[self.so]["unreported"]), (1, 1))
        self.assertEqual(self.losses_logged(w, "standard output is closed"), 4)

    def test_stderr_reader_that_stops_holds_up_rule_lines_not_packets(self):
        nested = token("i0", "(a+)+b")
        w = self.start()
        w.send_rules(RULES + " " + nested)
        w.pause("err")
        # A refused 10 KB token: its log line fills the pipe, and the main
        # thread waits in write(2) with the log's lock.
        w.write_rules("i0" + "zz" * 5000)
        self.assertTrue(eventually(
            lambda: open(f"/proc/{w.p.pid}/wchan").read().endswith("pipe_write"), timeout=5))
        # The queue threads log too (a match that runs into its limit), but
        # never wait for it: packets are still judged with the rules in force.
        start = len(w.stdout_lines)
        self.assertTrue(self.inbound.blocked_by(w, b"a" * 40 + b"c ab", nested))
        self.assertTrue(self.inbound.blocked_by(w, b"blockme", IN_TOKEN))
        self.assertTrue(self.inbound.passes(b"passes"))
        self.assertTrue(self.outbound.blocked_by(w, b"blockme", OUT_TOKEN))
        self.assertGreaterEqual(len(w.stdout_lines) - start, 3)
        w.resume("err")
        self.assertIsNotNone(w.wait_for(w.stderr_lines, lambda l: UPDATED in l, 10)[0])
        self.assertTrue(eventually(lambda: any("Blocked a packet because the match of rule" in l
                                               for l in w.stderr_lines), 5))
        # The refused token left no rule: everything passes now.
        self.assertTrue(self.inbound.passes(b"blockme"))
        self.assertIsNone(w.p.poll())

    def test_closed_stderr_descriptor_changes_nothing_but_the_log(self):
        w = self.start(prefix=("sh", "-c", 'exec "$@" 2>&-', "sh"))
        w.write_rules(RULES)  # no log line confirms it: poll for its effect
        self.assertTrue(eventually(lambda: self.inbound.blocked_by(w, b"blockme", IN_TOKEN, tries=1),
                                   timeout=10))
        # A refused token, which the worker would log; only the incoming rule
        # remains, so the outgoing datagram passes once the line is in force.
        w.write_rules("i0zz " + IN_TOKEN)
        self.assertTrue(eventually(lambda: self.outbound.send_once(b"blockme out"), timeout=10))
        self.assertTrue(self.inbound.blocked_by(w, b"blockme", IN_TOKEN))
        self.assertTrue(self.inbound.passes(b"passes"))
        self.assertIsNone(w.p.poll())
        self.assertEqual(w.stderr_lines, [])
        self.blocked_lines_are_whole(w)
        # The closed descriptor was filled with /dev/null at start, so no
        # queue socket took its number and log lines went nowhere.
        self.assertEqual(os.readlink(f"/proc/{w.p.pid}/fd/2"), "/dev/null")

    def test_closed_stderr_pipe_loses_the_log_and_filtering_goes_on(self):
        w = self.start()
        w.send_rules(RULES)
        w.close("err")
        self.assertTrue(self.inbound.blocked_by(w, b"blockme", IN_TOKEN), "BLOCKED lines still go out")
        w.write_rules(IN_TOKEN)  # logged into the closed pipe, and applied
        self.assertTrue(eventually(lambda: self.outbound.send_once(b"blockme out"), timeout=10))
        self.assertTrue(self.inbound.blocked_by(w, b"blockme", IN_TOKEN))
        self.assertIsNone(w.p.poll())


if __name__ == "__main__":
    nstest.main()
