"""The controller's output on the real kernel, in a namespace:

- a reader of its standard output that never reads stalls nothing: traffic
  passes and is judged, every BLOCKED line of the worker is read, and what
  could not be written is counted and said;
- systemd's notifications through a real datagram socket: READY=1, WATCHDOG=1
  only while the worker answers, RELOADING=1/READY=1 around every reload
  with the rule count in force, STOPPING=1, and the metrics marked down at
  the stop.
Traffic is a few hundred datagrams at most."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import nstest
from nstest import Topology, Udp

CTL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "tools", "nfqueue-ctl"))
READY = re.compile(r"nfqueue-ctl: ready: pid (\d+), worker pid (\d+)")


class Lines:
    """A stream's lines, collected on a thread."""

    def __init__(self, stream):
        self.lines, self.cv = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.cv.notify_all()

    def wait(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not any(pred(l) for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)
            return next(l for l in self.lines if pred(l))

    def text(self):
        with self.cv:
            return "".join(self.lines)


class Notifications:
    """The datagrams the controller sends to $NOTIFY_SOCKET."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)

    def next(self, pred, timeout=10):
        """The first message from now on that `pred` takes (skipping the
        others), else None."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.sock], [], [], left)[0]:
                break
            m = self.sock.recv(4096).decode()
            if pred(m):
                return m
        return None

    def during(self, seconds):
        """Every message of the next `seconds`."""
        got, deadline = [], time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.sock], [], [], left)[0]:
                got.append(self.sock.recv(4096).decode())
        return got


def metrics(path):
    with open(path) as f:
        return dict(l.rsplit(" ", 1) for l in f.read().splitlines() if not l.startswith("#"))


@nstest.require_environment
class ControllerOutputTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.prom = os.path.join(self.tmp.name, "nfqueue.prom")

    def controller(self, *args, stdout=subprocess.PIPE, env=None):
        p = self.topo.spawn(self.topo.s, (sys.executable, CTL, "--worker", nstest.WORKER,
                                          "--proto", "udp", "--port", "8080", "--family", "4",
                                          "--prometheus", self.prom, *args),
                            stdout=stdout, stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        err = Lines(p.stderr)
        ready = err.wait(lambda l: "ready:" in l, 30)
        self.assertIsNotNone(ready, err.text())
        return p, err, int(READY.search(ready).group(2))

    def test_a_reader_that_never_reads_stalls_nothing(self):
        # Long events: a few hundred fill the pipe and the controller's buffer.
        pattern = "blockme(?#" + "x" * 4000 + ")"
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        p, err, _ = self.controller("--block-in", pattern, "--watchdog-interval", "0.2",
                                    stdout=w)
        os.close(w)
        blocked, passing = 400, []
        with Udp(self.topo, port=8080) as inbound:
            for i in range(blocked):
                inbound.tx.sendto(b"blockme %d" % i, inbound.dst)
                if i % 10 == 0:
                    passing.append(b"passes %d" % i)
                    inbound.tx.sendto(passing[-1], inbound.dst)
                time.sleep(0.001)
            got = []
            while select.select([inbound.rx], [], [], 1.0)[0]:
                got.append(inbound.rx.recv(65535))
            self.assertEqual(got, passing, "judged all along: what passes came, nothing else")
            self.assertTrue(inbound.passes(b"fine"))
        self.assertIsNotNone(err.wait(lambda l: "standard output is not read" in l), err.text())

        # Every BLOCKED line was read from the worker; the kernel lost nothing.
        deadline = time.monotonic() + 10
        while metrics(self.prom).get("nfqueue_controller_blocked_lines_total") != str(blocked):
            self.assertLess(time.monotonic(), deadline, metrics(self.prom))
            time.sleep(0.1)
        m = metrics(self.prom)
        self.assertEqual((m["nfqueue_blocked_total"], m["nfqueue_kernel_queue_dropped_total"]),
                         (str(blocked), "0"))
        dropped = int(m["nfqueue_controller_events_dropped_total"])
        self.assertGreater(dropped, 0)

        # The reader comes back: it gets whole lines, and the count of the
        # others.
        got = b""
        again = None
        while again is None:
            if select.select([r], [], [], 0.2)[0]:
                got += os.read(r, 1 << 20)
            again = err.wait(lambda l: "standard output is read again" in l, 0)
        while select.select([r], [], [], 0.3)[0]:
            got += os.read(r, 1 << 20)
        events = got.decode().splitlines()
        self.assertTrue(all(re.fullmatch(r"\S+ BLOCKED #\d+ dir=input \S*.*\(--block-in\)", e)
                            for e in events))
        lost = int(re.search(r"; (\d+) line\(s\) were dropped", again).group(1))
        self.assertEqual((len(events) + lost, lost), (blocked, dropped))

        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=15), 0, err.text())
        self.assertEqual(metrics(self.prom)["nfqueue_up"], "0")

    def test_events_carry_the_flow_and_monitor_mode_passes_what_it_reports(self):
        for monitor in (True, False):
            with self.subTest(monitor=monitor):
                p, err, _ = self.controller("--block-in", "forbidden",
                                            *(["--monitor"] if monitor else ["--json"]))
                out = Lines(p.stdout)
                ready = err.wait(lambda l: "ready:" in l)
                self.assertEqual("MONITOR MODE" in ready, monitor)
                with Udp(self.topo, port=8080) as inbound:
                    self.assertEqual(inbound.send_once(b"forbidden"), monitor,
                                     "monitor mode passes what it reports")
                    event = out.wait(lambda l: "BLOCKED" in l or '"blocked"' in l, 5)
                    flow = {"queue": 1000, "proto": "udp", "src": nstest.ADDR4["c"],
                            "dst": nstest.ADDR4["s"], "sport": inbound.tx.getsockname()[1],
                            "dport": 8080}
                self.assertIsNotNone(event, err.text())
                if monitor:
                    self.assertRegex(event, r"\A\S+ BLOCKED #1 monitor=passed dir=input " +
                                     re.escape(" ".join(f"{k}={v}" for k, v in flow.items())) +
                                     r" block-in 'forbidden' \(--block-in\)\n\Z")
                else:
                    e = json.loads(event)
                    self.assertEqual((e["event"], e["monitor"], e["dir"], e["flow"],
                                      e["pattern"]),
                                     ("blocked", False, "input", flow, "forbidden"))
                    self.assertLess(abs(e["time"] - time.time()), 30)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=15), 0, err.text())
                self.assertEqual(metrics(self.prom)["nfqueue_monitor"], str(int(monitor)))

    def test_metrics_say_down_after_a_fault_of_the_controller(self):
        p, err, _ = self.controller("--block-in", "forbidden", "--watchdog-interval", "0.2",
                                    env={**os.environ, "NFQUEUE_CTL_TEST_FAULT": "blocked"})
        with Udp(self.topo, port=8080) as inbound:
            self.assertFalse(inbound.send_once(b"forbidden"))
        self.assertNotEqual(p.wait(timeout=15), 0, err.text())
        self.assertIn("internal error", err.text())
        m = metrics(self.prom)
        self.assertEqual((m["nfqueue_up"], m["nfqueue_worker_up"]), ("0", "0"))

    def test_systemd_hears_readiness_reloads_and_the_watchdog_only_while_the_worker_answers(self):
        rules = os.path.join(self.tmp.name, "rules")
        with open(rules, "w") as f:
            f.write("block-in one\n")
        notify = Notifications(os.path.join(self.tmp.name, "notify"))
        self.addCleanup(notify.sock.close)
        p, err, worker = self.controller(
            "--rules", rules, "--watchdog-interval", "0.2", "--watchdog-timeout", "1.5",
            env={**os.environ, "NOTIFY_SOCKET": notify.sock.getsockname()})
        ready = notify.next(lambda m: m.startswith("READY=1"))
        self.assertIn("STATUS=filtering: ", ready)
        self.assertIn(", 1 rule(s), 0 worker restart(s)", ready)
        self.assertIsNotNone(notify.next(lambda m: m == "WATCHDOG=1", 2))

        def reload(change):
            change()
            reloading = notify.next(lambda m: m.startswith("RELOADING=1"))
            self.assertRegex(reloading or "", r"\ARELOADING=1\nMONOTONIC_USEC=\d+\Z")
            usec = int(reloading.rpartition("=")[2])
            self.assertLess(abs(usec - time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000),
                            5_000_000)
            return notify.next(lambda m: m.startswith("READY=1"))

        def rewrite():
            with open(rules, "w") as f:
                f.write("block-in one\nblock-in two\nblock-out three\n")

        self.assertIn(", 3 rule(s), ", reload(rewrite) or "")
        self.assertIn(", 3 rule(s), ", reload(lambda: p.send_signal(signal.SIGHUP)) or "")

        # A worker that does not answer: no WATCHDOG=1 until a new one does.
        os.kill(worker, signal.SIGSTOP)
        notify.during(0.3)  # an answer already on its way
        self.assertNotIn("WATCHDOG=1", notify.during(0.9))
        status = notify.next(lambda m: m.startswith("STATUS="), 10)
        self.assertIn(", 3 rule(s), 1 worker restart(s)", status or "")
        self.assertIsNotNone(notify.next(lambda m: m == "WATCHDOG=1", 3))

        p.send_signal(signal.SIGTERM)
        self.assertIsNotNone(notify.next(lambda m: m == "STOPPING=1"))
        self.assertEqual(p.wait(timeout=15), 0, err.text())
        m = metrics(self.prom)
        self.assertEqual((m["nfqueue_up"], m["nfqueue_worker_up"],
                          m["nfqueue_controller_worker_restarts_total"]), ("0", "0", "1"))


if __name__ == "__main__":
    nstest.main()
