"""The controller's own faults never open the filter, in a namespace under a
flood of forbidden and harmless datagrams.

- A table of faults: an exception raised (through the test-only variable
  NFQUEUE_CTL_TEST_FAULT) at each stage of a start, of the run, of a reload,
  of a worker's replacement; sys.exit(); a worker missing at start or at a
  restart; a refused rules file at a cold start; a closed standard output
  and one that fails (/dev/full). After each, no forbidden datagram has
  arrived; a controller that ended left hold rules that drop what it
  steered, and the next good start takes over; one whose output failed
  filters on.
- Steering removed under a running controller (`iptables -t mangle -F`, as a
  firewall restore does) is put back within a watchdog interval or two.
The time from a fault to harmless traffic flowing again through a new
controller is printed per fault."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

import nstest
from nstest import Topology, Udp, eventually
from test_controller import (CHECK, CTL, Controller, Flood, firewall, holds, process_gone,
                             tagged)

from nstest import EXIT_CONFIG, EXIT_RUNTIME, EXIT_STOPPED

FAULT_VARIABLE = "NFQUEUE_CTL_TEST_FAULT"  # read by the controller in its tested stages only

INTERVAL = 0.3  # --watchdog-interval: how often the steering is checked


@nstest.require_environment
class ControllerFaultsTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.rules = os.path.join(self.tmp.name, "rules")
        self.inbound = Udp(self.topo, port=8080)
        self.addCleanup(self.inbound.close)
        self.running = []
        self.addCleanup(self.stop_all)

    def write_rules(self, text):
        with open(self.rules + ".new", "w") as f:
            f.write(text)
        os.replace(self.rules + ".new", self.rules)

    def args(self, *extra):
        return ("--proto", "udp", "--port", "8080", "--family", "4", "--rules", self.rules,
                "--poll-interval", "0.1", "--watchdog-interval", str(INTERVAL), *extra)

    def test_no_fault_of_the_controller_opens_the_filter(self):
        worker_copy = os.path.join(self.tmp.name, "nfqueue")

        def kill_worker(c):
            c.ready()
            os.kill(c.worker_pid, signal.SIGKILL)

        def lose_worker(c):
            c.ready()
            os.unlink(worker_copy)
            os.kill(c.worker_pid, signal.SIGKILL)

        def reload(c):
            c.ready()
            self.write_rules("block-in forbidden\nblock-in more\n")

        def blocked(c):
            c.ready()  # the flood's forbidden datagrams come

        own_worker = ("--worker", worker_copy, "--check", CHECK)
        # name, fault stage, extra options, rules file, what makes it happen,
        # exit status (None: the controller filters on)
        cases = [
            ("exception once the namespace is claimed", "claimed", (), None, None, EXIT_RUNTIME),
            ("exception after stale rules were taken over", "adopted", (), None, None,
             EXIT_RUNTIME),
            ("exception once the worker runs", "worker", (), None, None, EXIT_RUNTIME),
            ("exception once the steering is in", "steered", (), None, None, EXIT_RUNTIME),
            ("exception in the main loop", "running", (), None, None, EXIT_RUNTIME),
            ("sys.exit() in the main loop", "running:exit", (), None, None, EXIT_RUNTIME),
            ("exception reporting a blocked packet", "blocked", (), None, blocked, EXIT_RUNTIME),
            ("exception taking a new rules file", "reload", (), None, reload, EXIT_RUNTIME),
            ("exception replacing a dead worker", "recovering", (), None, kill_worker,
             EXIT_RUNTIME),
            ("worker missing at start", None, ("--worker", "/nonexistent/nfqueue", "--check",
                                               CHECK), None, None, EXIT_CONFIG),
            ("worker missing at a restart", None, own_worker + ("--max-restarts", "1"), None,
             lose_worker, EXIT_RUNTIME),
            ("refused rules file at a cold start", None, (), "block-in forbidden\nallow-in (\n",
             None, EXIT_CONFIG),
            ("standard output closed", None, (), None, blocked, None),
            ("standard output failing (ENOSPC)", None, (), None, blocked, None),
        ]
        recovered = []
        for name, stage, extra, text, trigger, status in cases:
            with self.subTest(name):
                try:
                    recovered.append((name, self.fault_case(name, stage, extra, text, trigger,
                                                            status, worker_copy)))
                finally:
                    self.stop_all()
        for name, seconds in recovered:
            print(f"fault: {name}: 0 forbidden delivered; " +
                  (f"harmless traffic again {seconds:.2f} s after the controller ended (next "
                   "start at once)" if seconds is not None else "filtering went on"),
                  file=sys.stderr)

    def stop_later(self, c):
        self.running.append(c)
        return c

    def stop_all(self):
        """After a case, even a failed one: no controller or rule of it left."""
        while self.running:
            c = self.running.pop()
            if c.w.p.poll() is None:
                os.kill(c.w.p.pid, signal.SIGKILL)
                c.wait_exit()
        nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)

    def fault_case(self, name, stage, extra, text, trigger, status, worker_copy):
        """Runs one fault under a flood; returns how long after the faulty
        controller ended a new one passed harmless traffic (None when it
        filtered on). Unless the fault is one of a cold start, a controller
        filtered before and was killed (SIGKILL), so that the faulty one
        starts by taking its rules over."""
        shutil.copy(nstest.WORKER, worker_copy)
        self.write_rules("block-in forbidden\n")
        cold = status == EXIT_CONFIG
        with Flood(self.inbound) as flood:
            if not cold:
                before = self.stop_later(Controller(self.topo, *self.args()).ready())
                time.sleep(0.1)  # what passed before it steered has arrived
                with flood.lock:
                    flood.forbidden = 0
                self.assertTrue(eventually(lambda: flood.count() > 5, 10))
                os.kill(before.pid, signal.SIGKILL)
                before.wait_exit()
                # Its worker ends at the end of its standard input; until then
                # it still judges what the old steering sends it.
                self.assertTrue(process_gone(before.worker_pid, 30),
                                "the worker outlived its controller")
            self.write_rules(text or "block-in forbidden\n")
            redirect = {"standard output closed": ">&-",
                        "standard output failing (ENOSPC)": ">/dev/full"}.get(name)
            env = (f"{FAULT_VARIABLE}={stage}",) if stage else ()
            c = self.stop_later(Controller(self.topo, *self.args(*extra), env=env,
                                           stdout=redirect))
            if trigger:
                trigger(c)
            if status is None:
                c.ready()
                fine = flood.count()
                self.assertTrue(eventually(lambda: flood.count() > fine + 20, 10),
                                "filtering goes on")
                said = [l for l in c.stderr().splitlines() if "standard output" in l]
                self.assertEqual(len(said), 1, c.stderr())
                self.assertIn("filtering goes on", said[0])
                self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived")
                # A stop on request opens the filter.
                os.kill(c.pid, signal.SIGTERM)
                self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
                self.assertEqual(firewall(self.topo), [])
                return None
            self.assertEqual(c.wait_exit(timeout=30), status, c.stderr())
            ended = time.monotonic()
            if cold:
                # Nothing filtered before this start: count from its end.
                with flood.lock:
                    flood.forbidden = 0
            pid = c.w.p.pid
            self.assertTrue(holds(self.topo, pid), c.stderr())
            time.sleep(0.1)  # what was in flight has arrived
            closed = flood.count()
            time.sleep(0.3)
            self.assertEqual(flood.count(), closed, "harmless traffic passed unjudged")
            # The next good start takes over.
            shutil.copy(nstest.WORKER, worker_copy)
            self.write_rules("block-in forbidden\n")
            good = self.stop_later(Controller(self.topo, *self.args()).ready())
            self.assertTrue(eventually(lambda: flood.count() > closed, 10))
            took = time.monotonic() - ended
        self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived")
        os.kill(good.pid, signal.SIGTERM)
        self.assertEqual(good.wait_exit(), EXIT_STOPPED, good.stderr())
        self.assertEqual(firewall(self.topo), [])
        return took

    def test_steering_removed_by_another_tool_is_put_back(self):
        self.write_rules("block-in forbidden\n")
        # TCP and UDP: INPUT holds the link-layer drop, then TCP's and UDP's
        # steering, and each comes back at its own place.
        args = [a for a in self.args() if a not in ("--proto", "udp")]
        c = self.stop_later(Controller(self.topo, *args).ready())
        ours = tagged(self.topo, c.pid)
        self.assertEqual([l.split()[-1] for l in ours if " INPUT " in l],
                         ["DROP", "1000", "1000"])
        self.assertTrue(self.inbound.passes(b"fine"))
        with Flood(self.inbound) as flood:
            for how in (("-F",), ("-D", "INPUT", "1"), ("-D", "INPUT", "2"),
                        ("-D", "OUTPUT", "2")):
                with self.subTest(how=how):
                    start = len(c.w.stderr_lines)
                    flushed = time.monotonic()
                    nstest.run("iptables", "-w", "-t", "mangle", *how, ns=self.topo.s)
                    self.assertNotEqual(tagged(self.topo, c.pid), ours)
                    self.assertTrue(eventually(lambda: tagged(self.topo, c.pid) == ours,
                                               3 * INTERVAL + 1), c.stderr())
                    took = time.monotonic() - flushed
                    self.assertIsNotNone(c.wait_err(lambda l: "firewall rule gone, put back: "
                                                    "iptables -w -t mangle -" in l,
                                                    2, start)[0], c.stderr())
                    print(f"steering removed ({' '.join(how)}): back after {took:.2f} s",
                          file=sys.stderr)
            # While it was gone, forbidden datagrams passed unjudged (nothing
            # can stop that); once it is back they are blocked again.
            flood.forbidden = 0
            time.sleep(0.5)
            self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived after the repair")
        self.assertFalse(self.inbound.send_once(b"forbidden"))
        self.assertTrue(self.inbound.passes(b"fine"))
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertEqual(firewall(self.topo), [])


if __name__ == "__main__":
    nstest.main()
