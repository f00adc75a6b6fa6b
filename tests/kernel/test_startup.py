"""Start-up on the real kernel: the queue line, queue windows that move past
taken numbers, the privilege check, the argument and the first packets."""

import os
import re
import subprocess
import unittest

import nstest
from nstest import Topology, Worker, Udp

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def cpu_list(cpus):
    """Ascending CPU numbers as the kernel writes a CPU list: "0-3,8"."""
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


def log_message(line):
    m = re.fullmatch(STAMP + r"(.*)\n", line, re.S)
    assert m, f"not a log line: {line!r}"
    return m.group(1)


@nstest.require_environment
class StartupTest(unittest.TestCase):
    def run_to_exit(self, topo, *args, prefix=()):
        w = Worker(topo, *args, prefix=prefix)
        rc = w.wait_exit(timeout=30)
        return rc, w

    def test_queue_line_for_default_and_three(self):
        for args, want in (((), (1000, 1000, 1001, 1001)),
                           (("3",), (1000, 1002, 1003, 1005)),
                           (("+2",), (1000, 1001, 1002, 1003)),
                           (("002", "--stream"), (1000, 1001, 1002, 1003))):
            with self.subTest(args=args), Topology() as topo:
                w = Worker(topo, *args)
                self.assertEqual(w.queue_line(), want)
                self.assertEqual(len(w.stdout_lines), 1)
                w.close_stdin()
                self.assertEqual(w.wait_exit(), 1)

    def test_window_moves_past_a_taken_queue(self):
        with Topology() as topo:
            hold = topo.spawn(topo.s, (nstest.HOLD, "1001"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
            self.assertEqual(hold.stdout.readline(), "HELD 1001\n")
            w = Worker(topo, "3")
            self.assertEqual(w.queue_line(), (1002, 1004, 1005, 1007))
            hold.stdin.close()

    def test_queue_numbers_run_out(self):
        # Two ranges of more than 32268 cannot fit between 1000 and 65535:
        # refused at once, before any queue is bound.
        with Topology() as topo:
            for n in ("32269", "64537", "9223372036854775807"):
                with self.subTest(n=n):
                    rc, w = self.run_to_exit(topo, n)
                    self.assertEqual(rc, 1)
                    self.assertEqual(w.stdout_lines, [])
                    self.assertEqual([log_message(l) for l in w.stderr_lines],
                                     [f"[main] {n} queues per direction cannot be bound: the two "
                                      "ranges must fit between queue 1000 and 65535, which "
                                      "allows at most 32268 per direction",
                                      "Netfilter queue is full!"])

    def test_help_needs_no_root_and_no_input(self):
        check = os.path.join(os.path.dirname(nstest.WORKER), "nfqueue-check")
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        for argv in ((nstest.WORKER, "--help"), (nstest.WORKER, "2", "--stream", "--help"),
                     (check, "--help")):
            with self.subTest(argv=argv[1:]):
                # stdin left open: neither waits for it.
                r = subprocess.run(nobody + argv, stdin=subprocess.PIPE, capture_output=True,
                                   text=True, timeout=10)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertRegex(r.stdout, r"\AUsage: nfqueue(-check)? ")
                self.assertTrue(r.stdout.endswith("\n"))
        r = subprocess.run((nstest.WORKER, "--help"), capture_output=True, text=True, timeout=10)
        for option in ("--stream", "--monitor", "--report-flow", "--help"):
            self.assertIn("\n  " + option, r.stdout)
        r = subprocess.run((check, "-x"), stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn('[check] Invalid argument: "-x": unknown option', r.stderr)

    def test_a_worker_that_may_not_bind_says_why(self):
        # Root by name, but without CAP_NET_ADMIN (as in a container).
        with Topology() as topo:
            rc, w = self.run_to_exit(
                topo, "1", prefix=("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"))
            self.assertEqual(rc, 1)
            self.assertEqual(w.stdout_lines, [])
            messages = [log_message(l) for l in w.stderr_lines]
            self.assertEqual(messages[-1], "Netfilter queue is full!")
            self.assertRegex(messages[0], r"\A\[create_queue_seq\] The first failure to bind was "
                             r"queue 1000: .*: Operation not permitted\Z")

    def test_argument_errors(self):
        cases = {
            "2x": 'parsing "2x": invalid syntax',
            " 2": 'parsing " 2": invalid syntax',
            "2 ": 'parsing "2 ": invalid syntax',
            "0x10": 'parsing "0x10": invalid syntax',
            "1_0": 'parsing "1_0": invalid syntax',
            "": 'parsing "": invalid syntax',
            "9223372036854775808": 'parsing "9223372036854775808": value out of range',
            "0": 'parsing "0": the number of queues must be at least 1',
            "-3": 'parsing "-3": the number of queues must be at least 1',
        }
        with Topology() as topo:
            for arg, text in cases.items():
                with self.subTest(arg=arg):
                    rc, w = self.run_to_exit(topo, arg)
                    self.assertEqual(rc, 1)
                    self.assertEqual(w.stdout_lines, [])
                    self.assertEqual([log_message(l) for l in w.stderr_lines],
                                     ["[main] Invalid number of queues: " + text])

    def test_pinned_queue_threads(self):
        """--pin-cpus binds each queue pair's thread (incoming queue i and
        outgoing queue N+i, named after both) to one CPU, the pairs taken in
        the order of the queue line and the list taken round; every other
        thread, and every thread without the option, keeps the CPUs the worker
        was started with."""
        allowed = sorted(os.sched_getaffinity(0))
        first, second = allowed[-1], allowed[0]  # the order given is kept

        def affinities(w):
            got = {}
            for tid in os.listdir(f"/proc/{w.p.pid}/task"):
                with open(f"/proc/{w.p.pid}/task/{tid}/comm") as f:
                    got.setdefault(f.read().strip(), []).append(os.sched_getaffinity(int(tid)))
            return got

        with Topology() as topo:
            w = Worker(topo, 2, "--pin-cpus", f"{first},{second}")
            si, _, so, _ = w.queue_line()
            got = affinities(w)
            want = {f"queue {si}+{so}": first, f"queue {si + 1}+{so + 1}": second}
            for name, cpu in want.items():
                self.assertEqual(got.pop(name), [{cpu}], name)
            for name, masks in got.items():
                self.assertEqual(masks, [set(allowed)] * len(masks), name)

            w = Worker(topo, 2)
            si, _, so, _ = w.queue_line()
            got = affinities(w)
            for k in range(2):
                self.assertEqual(got[f"queue {si + k}+{so + k}"], [set(allowed)], k)

            # A CPU the worker may not use is refused before any queue is bound.
            outside = next(c for c in range(1024) if c not in allowed)
            rc, w = self.run_to_exit(topo, 1, "--pin-cpus", f"{first},{outside}")
            self.assertEqual(rc, 1)
            self.assertEqual(w.stdout_lines, [])
            self.assertEqual(
                [log_message(l) for l in w.stderr_lines],
                [f'[main] Invalid argument: "--pin-cpus": CPU {outside} is not one this process '
                 f"may run on ({cpu_list(allowed)})"])

    def test_refuses_a_real_user_that_is_not_root(self):
        with Topology() as topo:
            for prefix in (("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"),
                           ("setpriv", "--ruid=65534")):  # effective user still root
                with self.subTest(prefix=prefix):
                    rc, w = self.run_to_exit(topo, prefix=prefix)
                    self.assertEqual(rc, 1)
                    self.assertEqual(w.stdout_lines, [])
                    self.assertEqual([log_message(l) for l in w.stderr_lines],
                                     ["[main] You must be root to run this program"])

    def test_end_of_input_ends_the_worker(self):
        with Topology() as topo:
            w = Worker(topo)
            w.queue_line()
            w.close_stdin()
            self.assertEqual(w.wait_exit(), 1)
            self.assertEqual([log_message(l) for l in w.stderr_lines],
                             ["[main] Regex rule updating...",
                              "[main] Unable to read from stdin: EOF"])

    def test_steered_packets_get_verdicts_in_both_directions(self):
        with Topology() as topo:
            w = Worker(topo, "2")
            si, ei, so, eo = w.queue_line()
            topo.steer("INPUT", si, ei, "-p", "udp", "--dport", "5300")
            topo.steer("OUTPUT", so, eo, "-p", "udp", "--dport", "5301")
            with Udp(topo, port=5300) as inbound, Udp(topo, port=5301, dst_side="c") as outbound:
                for i in range(20):
                    self.assertTrue(inbound.passes(b"in %d" % i))
                    self.assertTrue(outbound.passes(b"out %d" % i))
            self.assertEqual(w.p.poll(), None)  # still serving
            self.assertEqual(w.blocked(), [])


if __name__ == "__main__":
    nstest.main()
