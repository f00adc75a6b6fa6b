"""Faults on the worker's output streams, as a controller can cause them.

- A controller that stops reading standard output: once the pipe is full the
  queue thread writing a BLOCKED line waits in write(2), holding the
  standard-output lock and its packet. Its queue's later packets wait in the
  kernel; another queue goes on with what it need not report, and waits on
  the lock with a packet it must report; the rule update loop waits for the
  stuck thread to take the new table. When the reader resumes, everything
  goes on: every waiting packet is judged and nothing is lost.
- A controller that closes its end of standard output: the next BLOCKED line
  raises SIGPIPE, which ends the worker (it installs no signal handlers). With
  SIGPIPE ignored when the worker was started, the write just fails.
- Standard error: with the descriptor closed at start the worker filters as
  usual and log lines are lost; a closed pipe behind it ends the worker by
  SIGPIPE at its next log line, as for standard output.
Traffic is a few hundred datagrams at most."""

import fcntl
import os
import re
import select
import signal
import threading
import time
import unittest

import nstest
from nstest import Topology, Udp, Worker, token

F_SETPIPE_SZ = 1031


# Long tokens make long BLOCKED lines, so that a few fill the pipe.
IN_TOKEN = token("i0", "blockme(?#" + "i" * 500 + ")")
OUT_TOKEN = token("o0", "blockme(?#" + "o" * 500 + ")")
RULES = IN_TOKEN + " " + OUT_TOKEN
UPDATED = "[main] Regex filter rules updated!"


def waiting(topo, q):
    """Packets of queue q waiting for a verdict right now."""
    return nstest.queue_stats(topo)[q].waiting


def eventually(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def arrived(udp, timeout=1.0):
    """The datagrams that reach `udp`'s receiver until none comes for `timeout`."""
    got = []
    while select.select([udp.rx], [], [], timeout)[0]:
        got.append(udp.rx.recv(65535))
    return got


class ControlledWorker(Worker):
    """A Worker whose controller can stop reading standard output or standard
    error, resume, or close its end of either pipe. The standard-output pipe
    is shrunk to one page, so that a few lines fill it."""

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
        if which == "out":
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

    def test_stdout_reader_that_stops_and_resumes(self):
        w = self.start()
        w.send_rules(RULES)
        w.pause("out")

        # Blocked datagrams until the incoming queue thread is stuck in write(2)
        # with its packet, which then waits for a verdict in the kernel.
        for i in range(40):
            self.inbound.tx.sendto(b"blockme %d" % i, self.inbound.dst)
            time.sleep(0.05)
            if waiting(self.topo, self.si) == 1:
                time.sleep(0.3)
                if waiting(self.topo, self.si) == 1:
                    break
        self.assertEqual(waiting(self.topo, self.si), 1, "the incoming queue thread is not stuck")

        # Its queue's later packets wait in the kernel, below the queue's length.
        held = [b"would pass %d" % i for i in range(50)]
        for d in held:
            self.inbound.tx.sendto(d, self.inbound.dst)
        self.assertTrue(eventually(lambda: waiting(self.topo, self.si) == 1 + len(held)))
        # The outgoing queue serves what it need not report...
        self.assertTrue(self.outbound.passes(b"outgoing and fine"))
        # ...and the rule update loop waits for the stuck thread.
        start = len(w.stderr_lines)
        w.write_rules(RULES + " " + token("i0", "more"))
        self.assertIsNotNone(w.wait_for(w.stderr_lines, lambda l: "Regex rule updating" in l,
                                        5, start)[0])
        self.assertIsNone(w.wait_for(w.stderr_lines, lambda l: UPDATED in l, 1, start)[0])
        # A blocked outgoing packet: its thread waits for the standard-output
        # lock, and the packets behind it wait in the kernel.
        self.outbound.tx.sendto(b"blockme out", self.outbound.dst)
        self.assertTrue(eventually(lambda: waiting(self.topo, self.so) == 1))
        self.outbound.tx.sendto(b"outgoing, held", self.outbound.dst)
        self.assertTrue(eventually(lambda: waiting(self.topo, self.so) == 2))
        self.assertIsNone(w.p.poll())

        w.resume("out")
        self.assertIsNotNone(w.wait_for(w.stderr_lines, lambda l: UPDATED in l, 10, start)[0])
        self.assertTrue(eventually(lambda: waiting(self.topo, self.si) == 0
                                   and waiting(self.topo, self.so) == 0))
        self.assertEqual(arrived(self.inbound), held, "every held datagram, in order")
        self.assertEqual(arrived(self.outbound), [b"outgoing, held"])
        self.assertIsNone(w.p.poll())
        self.assertTrue(self.inbound.passes(b"fine again"))
        self.assertTrue(self.outbound.passes(b"fine again"))
        self.assertTrue(self.inbound.blocked_by(w, b"blockme again", IN_TOKEN))
        self.assertIn(f"BLOCKED {OUT_TOKEN}\n", w.blocked())
        self.blocked_lines_are_whole(w)
        self.assertFalse([l for l in w.stderr_lines if "Terminating" in l])

        # The counters add up, and neither the kernel nor the worker lost a packet.
        for q, c in w.stats([self.si, self.so]).items():
            with self.subTest(queue=q):
                drops = sum(v for k, v in c.items() if k.startswith("dropped_"))
                self.assertEqual(c["received"], c["accepted"] + c["blocked"] + drops, c)
                self.assertEqual(drops, 0, c)
                self.assertEqual(c["judged"], c["received"], c)
                self.assertEqual((c["kernel_waiting"], c["kernel_queue_dropped"],
                                  c["kernel_user_dropped"]), (0, 0, 0), c)
        self.assertEqual(sum(1 for l in w.blocked() if IN_TOKEN in l),
                         w.stats([self.si])[self.si]["blocked"])

    def test_closed_stdout_ends_the_worker_at_the_next_blocked_line(self):
        w = self.start()
        w.send_rules(RULES)
        w.close("out")
        # Packets that pass write nothing: the worker goes on.
        self.assertTrue(self.inbound.passes(b"nothing to report"))
        self.assertIsNone(w.p.poll())
        self.inbound.tx.sendto(b"blockme", self.inbound.dst)
        # `ip netns exec` execs the worker, so this is the worker's own status.
        self.assertEqual(w.wait_exit(timeout=10), -signal.SIGPIPE)

    def test_closed_stdout_with_sigpipe_ignored_only_loses_the_line(self):
        # An ignored signal stays ignored across exec(2).
        w = self.start(prefix=("sh", "-c", 'trap "" PIPE; exec "$@"', "sh"))
        w.send_rules(RULES)
        w.close("out")
        for i in range(3):
            self.assertFalse(self.inbound.send_once(b"blockme %d" % i, timeout=0.3))
        self.assertTrue(self.inbound.passes(b"nothing to report"))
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

    def test_closed_stderr_pipe_ends_the_worker_at_the_next_log_line(self):
        w = self.start()
        w.send_rules(RULES)
        w.close("err")
        self.assertTrue(self.inbound.blocked_by(w, b"blockme", IN_TOKEN), "BLOCKED lines still go out")
        self.assertIsNone(w.p.poll())
        w.write_rules(RULES)  # "[main] Regex rule updating..."
        self.assertEqual(w.wait_exit(timeout=10), -signal.SIGPIPE)


if __name__ == "__main__":
    nstest.main()
