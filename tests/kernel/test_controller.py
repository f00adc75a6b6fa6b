"""The reference controller, tools/nfqueue-ctl.

Without root: its rule tokens, rules files, the reading of the worker's
refusals and statistics, the firewall rules it would add, the reasons it gives
for failed iptables calls, and its refusal to start without a worker or as
another user. On the real kernel, in a namespace: the firewall rules it adds
and removes, a worker killed while traffic flows (nothing forbidden gets
through, a new worker takes over), giving up after repeated failures (fail
closed, or open with --bypass), stale rules and a second controller,
terminating signals, statistics, blocked packets reported with their rule, a
refused regex, the watched rules file, and fragments reassembled before the
queue."""

import ctypes
import json
import os
import platform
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
from nstest import EXIT_CONFIG, EXIT_RUNTIME, EXIT_STOPPED, Topology, Udp, Worker
from test_evasion import ACK, TCP_PORT, Link, read_stream
from test_insertion import RST, TAIL, WORD, Client

FIN = 0x01

CTL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "tools", "nfqueue-ctl"))
CHECK = os.path.join(os.path.dirname(nstest.WORKER), "nfqueue-check") if nstest.WORKER else ""


READY = re.compile(r"nfqueue-ctl: ready: pid (\d+), worker pid (\d+), queues in (\d+)-(\d+) "
                   r"out (\d+)-(\d+)")


class Controller:
    """The controller running in the server namespace; its stdout and stderr
    are collected by nstest.Worker's readers."""

    def __init__(self, topo, *args, env=(), stdout=None):
        # nstest.Worker runs prefix + (NFQ_WORKER,) + args: that is the
        # controller with --worker NFQ_WORKER, unless args name another
        # worker (given once) or standard output is redirected (`stdout`, a
        # shell redirection): then a shell drops NFQ_WORKER.
        env = ("env",) + tuple(env) if env else ()
        if "--worker" in args or stdout:
            worker = () if "--worker" in args else ("--worker", nstest.WORKER)
            prefix = ("sh", "-c", f'shift; exec "$@" {stdout or ""}', "sh")
            args = env + (sys.executable, CTL) + worker + args
        else:
            prefix = env + (sys.executable, CTL, "--worker")
        self.w = Worker(topo, *args, prefix=prefix)
        self.topo = topo

    def ready(self, timeout=30):
        _, line = self.wait_err(lambda l: "nfqueue-ctl: ready:" in l, timeout)
        if line is None:
            raise AssertionError("controller not ready; stderr:\n" + "".join(self.w.stderr_lines))
        m = READY.search(line)
        self.pid, self.worker_pid = int(m.group(1)), int(m.group(2))
        self.queues = tuple(int(x) for x in m.groups()[2:])
        return self

    def wait_err(self, pred, timeout=10, start=0):
        return self.w.wait_for(self.w.stderr_lines, pred, timeout, start)

    def stderr(self):
        with self.w.cv:
            return "".join(self.w.stderr_lines)

    def events(self):
        with self.w.cv:
            return list(self.w.stdout_lines)

    def wait_exit(self, timeout=15):
        return self.w.wait_exit(timeout)


def firewall(topo, table="mangle"):
    """Every rule of `table` in the server namespace, as -S lines with the
    tool's name in front."""
    lines = []
    for tool in ("iptables", "ip6tables"):
        out = nstest.run(tool, "-w", "-t", table, "-S", ns=topo.s).stdout
        lines += [f"{tool} {l}" for l in out.splitlines() if l.startswith("-A ")]
    return lines


def tagged(topo, pid):
    return [l for l in firewall(topo) if f'"nfqueue-ctl:{pid}"' in l]


def process_gone(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return True  # only the zombie is left, waiting for its parent
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def holds(topo, pid):
    return [l for l in firewall(topo) if f'"nfqueue-ctl:{pid}:hold"' in l]


def blocked_by(udp, c, data, rule):
    """True when `data` never arrived and the controller reported it with
    `rule` (e.g. "block-in 'abc' (--block-in)")."""
    pattern = re.compile(r"\S+ BLOCKED #\d+ dir=(?:input|output)"
                         r"(?: (?:queue|proto|src|dst|sport|dport)=\S+)* " + re.escape(rule) + "\n")
    for _ in range(5):
        start = len(c.events())
        if udp.send_once(data, timeout=0.3):
            return False
        if c.w.wait_for(c.w.stdout_lines, pattern.fullmatch, 1.0, start)[0] is not None:
            return True
    return False


def script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def late_rules_worker(directory, delay):
    """A worker whose standard input reaches it `delay` seconds after it
    started: it binds its queues and judges with no rules meanwhile, as any
    worker does before its first rule line. The script runs the real worker
    as its child and keeps no stream of the controller's but the input."""
    return script(directory, "late-rules-worker", f"""#!{sys.executable}
import os, sys, time
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.dup2(r, 0)
    os.execv({nstest.WORKER!r}, [{nstest.WORKER!r}] + sys.argv[1:])
os.close(r)
null = os.open(os.devnull, os.O_RDWR)
for fd in (1, 2):
    os.dup2(null, fd)
time.sleep({delay})
try:
    while data := os.read(0, 65536):
        os.write(w, data)
except OSError:
    pass
os.close(w)
os.waitpid(pid, 0)
""")


def protocol_worker(directory, die_once=None):
    """A stand-in that speaks the worker's protocol and binds nothing: the
    queue line, then a confirmation per rule line. It leaves SIGUSR1 at its
    default, like a worker without statistics. With `die_once`, the first
    such process to get a second rule line exits there (leaving that file)."""
    return script(directory, "protocol-worker", f"""#!{sys.executable}
import os, sys, time
sys.stdout.write("QUEUE INPUT 1000 1000 OUTPUT 1001 1001\\n")
sys.stdout.flush()
for n, line in enumerate(sys.stdin):
    if n == 1 and {die_once!r} and not os.path.exists({die_once!r}):
        open({die_once!r}, "w").close()
        sys.exit(1)
    sys.stderr.write(time.strftime("%Y/%m/%d %H:%M:%S ") + "[main] Regex filter rules updated!\\n")
    sys.stderr.flush()
""")


def child_of(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        if kids:
            return int(kids[0])
        time.sleep(0.05)
    raise AssertionError(f"process {pid} started no child")


class Site:
    """A TCP server in the server namespace: every connection gets 20000
    harmless bytes, then lines that all carry MARKER (so that whichever
    segment the marker first falls in, one segment holds it whole)."""

    MARKER = b"TOP-SECRET"
    BODY = b"p" * 20000 + b"".join(b"TOP-SECRET line %04d .....................\n" % i
                                    for i in range(200))

    def __init__(self, topo, port):
        self.topo, self.port = topo, port
        self.srv = topo.socket("s", socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind((nstest.ADDR4["s"], port))
        self.srv.listen(16)
        self.srv.settimeout(0.2)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.srv.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                try:
                    conn.settimeout(5)
                    conn.recv(1024)
                    conn.sendall(self.BODY)
                except OSError:
                    pass

    def fetch(self, timeout=2.0):
        """(bytes received, whether the stream ended) for one request."""
        s = self.topo.socket("c", socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        data, ended = b"", False
        try:
            s.connect((nstest.ADDR4["s"], self.port))
            s.sendall(b"GET\r\n")
            while chunk := s.recv(65536):
                data += chunk
            ended = True
        except OSError:
            pass
        finally:
            s.close()
        return data, ended

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)
        self.srv.close()
        return False


class Flood:
    """Datagrams to `udp`'s port from another thread, every few milliseconds,
    alternately forbidden and harmless, with what arrives counted; for the
    length of a `with` block."""

    def __init__(self, udp):
        self.udp, self.fine, self.forbidden = udp, 0, 0
        self.stop = threading.Event()
        self.lock = threading.Lock()

    def count(self):
        with self.lock:
            return self.fine

    def _send(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            self.udp.tx.sendto(b"%s %d" % (b"forbidden" if n % 2 else b"fine", n), self.udp.dst)
            time.sleep(0.005)

    def _receive(self):
        while not self.stop.is_set():
            if select.select([self.udp.rx], [], [], 0.05)[0]:
                data = self.udp.rx.recv(65535)
                with self.lock:
                    if b"forbidden" in data:
                        self.forbidden += 1
                    else:
                        self.fine += 1

    def __enter__(self):
        self.threads = [threading.Thread(target=self._send), threading.Thread(target=self._receive)]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        time.sleep(0.2)  # what is still in flight
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)
        return False


@nstest.require_environment
class ControllerKernelTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def add_foreign_rules(self):
        """Rules of somebody else, one with a comment like ours: they must
        outlive ours."""
        foreign = [("iptables", "INPUT", "-p", "udp", "--dport", "9", "-j", "ACCEPT"),
                   ("ip6tables", "OUTPUT", "-p", "tcp", "--dport", "9", "-m", "comment",
                    "--comment", "nfqueue-ctl:1:note", "-j", "ACCEPT")]
        for tool, *rule in foreign:
            nstest.run(tool, "-w", "-t", "mangle", "-A", *rule, ns=self.topo.s)
        return firewall(self.topo)

    def test_worker_runs_in_stream_mode_unless_per_packet(self):
        argv_file = os.path.join(self.tmp.name, "argv")
        worker = script(self.tmp.name, "argv-worker",
                        f"#!/bin/sh\necho \"$@\" > {argv_file}\nexec {nstest.WORKER} \"$@\"\n")
        for extra, want in (((), "1 --stream --report-flow"), (("--per-packet",), "1 --report-flow"),
                            (("--monitor",), "1 --stream --report-flow --monitor")):
            with self.subTest(extra=extra):
                c = Controller(self.topo, "--proto", "tcp", "--port", "8080", "--family", "4",
                               "--block-in", "forbidden", "--worker", worker, "--check", CHECK,
                               *extra).ready()
                with open(argv_file) as f:
                    self.assertEqual(f.read().strip(), want)
                os.kill(c.pid, signal.SIGINT)
                self.assertEqual(c.wait_exit(), 0)

    def test_rules_present_while_running_and_exactly_removed_after_sigint(self):
        foreign = self.add_foreign_rules()
        c = Controller(self.topo, "--queues", "2", "--port", "8080", "--block-in", "forbidden").ready()
        si, ei, so, eo = c.queues
        ours = [l for l in tagged(self.topo, c.pid) if "-j NFQUEUE" in l]
        drops = [l for l in tagged(self.topo, c.pid) if "-j NFQUEUE" not in l]
        # Incoming TCP not addressed to this host is dropped before its steering.
        self.assertEqual([l.split(" -m comment")[0] for l in drops],
                         [f"{tool} -A INPUT ! -i lo -p tcp -m multiport --ports 8080 -m pkttype ! "
                          "--pkt-type unicast" for tool in ("iptables", "ip6tables")])
        want = {(tool, chain, proto, target)
                for tool in ("iptables", "ip6tables") for proto in ("tcp", "udp")
                for chain, target in (("INPUT", f"--queue-balance {si}:{ei}"),
                                      ("OUTPUT", f"--queue-balance {so}:{eo}"))}
        got = {(l.split()[0], l.split()[2], l.split(" -p ")[1].split()[0],
                l.partition("-j NFQUEUE ")[2]) for l in ours}
        self.assertEqual(len(ours), 8, ours)
        self.assertEqual(got, want)

        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(inbound.passes(b"fine"))
            self.assertTrue(blocked_by(inbound, c, b"xx forbidden xx", "block-in 'forbidden' (--block-in)"))
            self.assertTrue(blocked_by(inbound, c, b"forbidden again", "block-in 'forbidden' (--block-in)"))
            self.assertRegex("".join(c.events()), r"\S+ BLOCKED #1 .*\n\S+ BLOCKED #2 ")

            os.kill(c.pid, signal.SIGINT)
            self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
            self.assertEqual(firewall(self.topo), foreign)
            self.assertTrue(process_gone(c.worker_pid), "the worker outlived its controller")
            self.assertRegex(c.stderr(), r"nfqueue-ctl: stopped by SIGINT; 2 packet\(s\) blocked "
                                         r"\([12] distinct\), 0 worker restart\(s\)\n")
            # Nothing is steered any more: the payload passes unjudged.
            self.assertTrue(inbound.passes(b"forbidden"))

    def test_killed_worker_lets_nothing_through_and_is_replaced(self):
        # Each new worker gets its rules a second after it bound its queues:
        # whatever reaches it in that second passes unjudged, unless the
        # controller holds the steered traffic until the rules are in force.
        worker = late_rules_worker(self.tmp.name, 1.0)
        c = Controller(self.topo, "--port", "8080", "--block-out", "TOP-SECRET",
                       "--block-in", "DROP-ME", "--worker", worker, "--check", CHECK).ready()
        steering = tagged(self.topo, c.pid)
        with Site(self.topo, 8080) as site, Udp(self.topo, port=8080) as udp:
            self.assertTrue(udp.passes(b"fine"))
            stop = threading.Event()
            fetched = []

            def fetch_loop():
                while not stop.is_set():
                    fetched.append(site.fetch())

            def send_loop():
                n = 0
                while not stop.is_set():
                    n += 1
                    udp.tx.sendto(b"DROP-ME %d" % n, udp.dst)
                    time.sleep(0.01)

            traffic = [threading.Thread(target=fetch_loop), threading.Thread(target=send_loop)]
            for t in traffic:
                t.start()
            try:
                time.sleep(0.5)
                start = len(c.w.stderr_lines)
                os.kill(child_of(c.worker_pid), signal.SIGKILL)
                _, line = c.wait_err(lambda l: "nfqueue-ctl: worker restarted:" in l, 30, start)
                self.assertIsNotNone(line, c.stderr())
                blocked_before = len(c.events())
                time.sleep(1.5)  # traffic through the new worker
            finally:
                stop.set()
                for t in traffic:
                    t.join(timeout=10)
            leaked = [d for d in udp._drain() if b"DROP-ME" in d]
            self.assertEqual(leaked, [], "forbidden datagrams reached the application")
            self.assertTrue(fetched)
            for data, _ in fetched:
                self.assertNotIn(Site.MARKER, data, "forbidden bytes reached the application")
            self.assertIn(" while running; steered traffic is dropped until a new worker has "
                          "the rules\n", c.stderr())
            # The new worker judges: blocks reported after the restart, and
            # harmless traffic flows again.
            self.assertGreater(len(c.events()), blocked_before)
            start = len(c.events())
            data, ended = site.fetch()
            self.assertTrue(ended and Site.BODY.startswith(data) and Site.MARKER not in data)
            self.assertIsNotNone(c.w.wait_for(c.w.stdout_lines, lambda l: "block-out" in l,
                                              5, start)[0])
            self.assertTrue(udp.passes(b"fine again"))
        self.assertEqual(tagged(self.topo, c.pid), steering)
        self.assertEqual(holds(self.topo, c.pid), [])
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertIn("1 worker restart(s)", c.stderr())
        self.assertEqual(firewall(self.topo), [])

    def test_steering_follows_a_new_worker_to_other_queue_numbers(self):
        # The new worker starts only once queue 1000, which the old one had,
        # is taken by a program that accepts every packet unjudged.
        gate, started = (os.path.join(self.tmp.name, n) for n in ("gate", "started"))
        worker = script(self.tmp.name, "gated-worker",
                        f"#!/bin/sh\nif [ -e {started} ]; then\n"
                        f"  while [ ! -e {gate} ]; do sleep 0.05; done\nfi\n"
                        f": > {started}\nexec {nstest.WORKER} \"$@\"\n")
        c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--family", "4",
                       "--block-in", "forbidden", "--worker", worker, "--check", CHECK).ready()
        self.assertEqual(c.queues, (1000, 1000, 1001, 1001))
        with Udp(self.topo, port=8080) as inbound:
            start = len(c.w.stderr_lines)
            os.kill(c.worker_pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
            while len(holds(self.topo, c.pid)) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            hold = self.topo.spawn(self.topo.s, (nstest.HOLD, "1000"), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
            self.assertEqual(hold.stdout.readline(), "HELD 1000\n")
            open(gate, "w").close()
            self.assertIsNotNone(c.wait_err(lambda l: "worker restarted" in l, 20, start)[0],
                                 c.stderr())
            self.assertIn("nfqueue-ctl: steering moved to queues in 1001-1001 out 1002-1002\n",
                          c.stderr())
            self.assertEqual(sorted(l.partition("-j NFQUEUE ")[2] for l in tagged(self.topo, c.pid)),
                             ["--queue-num 1001", "--queue-num 1002"])
            self.assertEqual(holds(self.topo, c.pid), [])
            self.assertTrue(inbound.passes(b"fine"))
            self.assertTrue(blocked_by(inbound, c, b"forbidden", "block-in 'forbidden' (--block-in)"))
            hold.stdin.close()
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertEqual(firewall(self.topo), [])

    def test_giving_up_leaves_steered_traffic_dropped_unless_bypass(self):
        flag = os.path.join(self.tmp.name, "broken")
        worker = script(self.tmp.name, "breakable-worker",
                        f"#!/bin/sh\n[ -e {flag} ] && exit 1\nexec {nstest.WORKER} \"$@\"\n")
        for bypass in ((), ("--bypass",)):
            with self.subTest(bypass=bypass):
                if os.path.exists(flag):
                    os.unlink(flag)
                c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--max-restarts", "2",
                               "--allow-empty",
                               *bypass, "--worker", worker, "--check", CHECK).ready()
                with Udp(self.topo, port=8080) as inbound:
                    self.assertTrue(inbound.passes(b"fine"))
                    open(flag, "w").close()
                    os.kill(c.worker_pid, signal.SIGKILL)
                    self.assertEqual(c.wait_exit(timeout=30), EXIT_RUNTIME, c.stderr())
                    err = c.stderr()
                    self.assertIn("restart failed: the worker exited with status 1 while binding "
                                  "its queues", err)
                    self.assertIn("restarting the worker in 0.5 s", err)
                    self.assertIn("giving up after 2 restart(s) of the worker within 60 s", err)
                    if bypass:
                        self.assertEqual(firewall(self.topo), [])
                        self.assertTrue(inbound.passes(b"fine"))
                        continue
                    self.assertEqual(len(tagged(self.topo, c.pid)), 4)
                    self.assertEqual(len(holds(self.topo, c.pid)), 4)
                    self.assertFalse(inbound.passes(b"fine", tries=2), "fail closed")
                    r = nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)
                    self.assertIn("8 stale firewall rule(s) removed", r.stderr)
                    self.assertEqual(firewall(self.topo), [])
                    self.assertTrue(inbound.passes(b"fine"))

    def test_stale_rules_are_removed_at_start_and_a_live_controller_refuses_another(self):
        dead = Controller(self.topo, "--port", "8080", "--allow-empty").ready()
        os.kill(dead.pid, signal.SIGKILL)
        dead.wait_exit()
        self.assertTrue(process_gone(dead.worker_pid), "the worker must end with its input")
        self.assertEqual(len(tagged(self.topo, dead.pid)), 10)

        live = Controller(self.topo, "--port", "8080", "--block-in", "forbidden").ready()
        err = live.stderr()
        self.assertEqual(err.count(f"removed stale rule of controller pid {dead.pid} "
                                   "(no longer running)"), 10, err)
        self.assertIn("10 stale firewall rule(s) removed; the traffic they steered is dropped "
                      "until this controller steers it", err)
        self.assertEqual(tagged(self.topo, dead.pid), [])
        self.assertEqual(holds(self.topo, live.pid), [])
        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(inbound.passes(b"fine"))
            self.assertTrue(blocked_by(inbound, live, b"forbidden", "block-in 'forbidden' (--block-in)"))

        before = firewall(self.topo)
        second = Controller(self.topo, "--direction", "out", "--all-traffic", "--allow-empty")
        self.assertEqual(second.wait_exit(), EXIT_CONFIG)
        self.assertIn(f"nfqueue-ctl: another controller (pid {live.pid}) already runs in this "
                      "network namespace", second.stderr())
        self.assertEqual(firewall(self.topo), before)

        beside = Controller(self.topo, "--direction", "out", "--family", "6", "--all-traffic",
                            "--allow-empty",
                            "--allow-concurrent").ready()
        self.assertIn(f"warning: controller pid {live.pid} also steers traffic", beside.stderr())
        for c in (beside, live):
            os.kill(c.pid, signal.SIGTERM)
            self.assertEqual(c.wait_exit(), EXIT_STOPPED)
            if c is beside:
                self.assertEqual(firewall(self.topo), before, "only its own rules go")
        self.assertEqual(firewall(self.topo), [])

    def test_terminating_signals_clean_up_and_sigusr1_prints_statistics(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGQUIT, "SIGQUIT"),
                          (signal.SIGUSR2, "SIGUSR2"), (signal.SIGALRM, "SIGALRM"),
                          (signal.SIGRTMIN + 3, f"signal {int(signal.SIGRTMIN) + 3}")):
            with self.subTest(sig=name):
                c = Controller(self.topo, "--proto", "udp", "--direction", "in", "--allow-empty",
                               "--family", "4").ready()
                if sig == signal.SIGTERM:
                    os.kill(c.pid, signal.SIGUSR1)
                    i, _ = c.w.wait_for(c.w.stdout_lines, lambda l: " STATS controller: " in l)
                    self.assertIsNotNone(i, c.stderr())
                    self.assertEqual(len(tagged(self.topo, c.pid)), 1)
                os.kill(c.pid, sig)
                self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
                self.assertIn(f"stopped by {name};", c.stderr())
                # The worker's end-of-input line is how it ends when told to:
                # not an error of a normal stop.
                self.assertNotIn("Unable to read from stdin", c.stderr())
                self.assertEqual(firewall(self.topo), [])
                self.assertTrue(process_gone(c.worker_pid))

    def test_statistics_of_worker_and_controller_as_json(self):
        c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--family", "4",
                       "--block-in", "forbidden", "--json", "--stats", "0.5").ready()

        def next_stats(start):
            i, line = c.w.wait_for(c.w.stdout_lines, lambda l: '"event": "stats"' in l, 10, start)
            self.assertIsNotNone(i, c.stderr())
            return i, json.loads(line)

        _, first = next_stats(0)  # from --stats alone
        self.assertEqual([(q["queue"], q["dir"]) for q in first["queues"]],
                         [(c.queues[0], "input"), (c.queues[2], "output")], first)
        self.assertIsNone(first["worker_error"])
        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(inbound.passes(b"fine"))
            for _ in range(5):
                start = len(c.events())
                if inbound.send_once(b"forbidden", timeout=0.3):
                    self.fail("a forbidden datagram arrived")
                if c.w.wait_for(c.w.stdout_lines, lambda l: '"event": "blocked"' in l, 1, start)[0]:
                    break
        events = [json.loads(l) for l in c.events() if '"event": "blocked"' in l]
        self.assertTrue(events)
        self.assertEqual({(e["kind"], e["pattern"], e["origin"]) for e in events},
                         {("block-in", "forbidden", "--block-in")})
        self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))

        start = len(c.events())
        os.kill(c.pid, signal.SIGUSR1)
        _, stats = next_stats(start)
        incoming = stats["queues"][0]
        self.assertEqual(incoming["received"], incoming["accepted"] + incoming["blocked"] +
                         sum(v for k, v in incoming.items() if k.startswith("dropped_")), incoming)
        self.assertEqual(incoming["blocked"], len(events))
        self.assertGreaterEqual(incoming["accepted"], 1)
        self.assertEqual(incoming["rebuilt"], 0, "nothing to rebuild in UDP")
        [rule] = stats["rules"]
        self.assertEqual((rule["pattern"], rule["blocked"], stats["blocked"]),
                         ("forbidden", len(events), len(events)))
        self.assertTrue(1 <= rule["distinct"] <= rule["blocked"])
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())

    def test_a_worker_without_statistics_is_not_asked(self):
        # It would be ended by SIGUSR1: the controller says so and carries on.
        c = Controller(self.topo, "--proto", "udp", "--direction", "in", "--family", "4",
                       "--allow-empty", "--json", "--worker", protocol_worker(self.tmp.name), "--check", CHECK).ready()
        os.kill(c.pid, signal.SIGUSR1)
        i, line = c.w.wait_for(c.w.stdout_lines, lambda l: '"stats"' in l, 10)
        self.assertIsNotNone(i, c.stderr())
        self.assertEqual(json.loads(line)["worker_error"], "gives no statistics (SIGUSR1 would end it)")
        self.assertFalse(process_gone(c.worker_pid, timeout=0.5))
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertNotIn("worker restarted", c.stderr())

    def test_worker_lost_while_taking_new_rules_is_replaced_and_gets_them(self):
        path = os.path.join(self.tmp.name, "rules")
        with open(path, "w") as f:
            f.write("block-in first\n")
        flag = os.path.join(self.tmp.name, "died")
        c = Controller(self.topo, "--proto", "udp", "--direction", "in", "--family", "4",
                       "--rules", path, "--poll-interval", "0.1",
                       "--worker", protocol_worker(self.tmp.name, die_once=flag), "--check", CHECK).ready()
        start = len(c.w.stderr_lines)
        with open(path + ".new", "w") as f:
            f.write("block-in second\n")
        os.replace(path + ".new", path)
        i, _ = c.wait_err(lambda l: "nfqueue-ctl: worker restarted:" in l, 15, start)
        self.assertIsNotNone(i, c.stderr())
        self.assertIn("the worker exited with status 1 while applying the rules; steered "
                      "traffic is dropped until a new worker has the rules", c.stderr())
        self.assertIsNotNone(c.wait_err(lambda l: f"rules reloaded from {path}: 1 rule(s), "
                                                  "1 added, 1 removed" in l, 10, i)[0], c.stderr())
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())

    def test_refused_regex_is_reported_and_what_it_would_steer_is_held(self):
        # The second pattern holds a newline, so the message about it spans
        # two lines of the log.
        c = Controller(self.topo, "--all-traffic", "--block-in", "fine", "--allow-out", "(abc",
                       "--block-out", "a\n[b")
        self.assertEqual(c.wait_exit(timeout=30), EXIT_CONFIG)
        err = c.stderr()
        self.assertIn("nfqueue-ctl: refused rule allow-out '(abc' (--allow-out): "
                      "PCRE2 compilation failed at offset 4: missing closing parenthesis\n", err)
        self.assertIn("nfqueue-ctl: refused rule block-out 'a\\n[b' (--block-out): "
                      "PCRE2 compilation failed at offset 4: missing terminating ]", err)
        self.assertNotIn("block-in 'fine'", err)
        self.assertNotIn("ready", err)
        self.assertNotIn("worker:", err, "the worker is not even started")
        # Fail closed: what the start would steer is dropped, until a good
        # start or --cleanup-stale.
        pid = c.w.p.pid
        self.assertIn(f"the traffic this start would steer is dropped (fail closed: 4 hold "
                      f"rule(s), tagged nfqueue-ctl:{pid}:hold) until a start that goes ahead "
                      "takes it over, or `nfqueue-ctl --cleanup-stale` opens it", err)
        self.assertEqual(len(holds(self.topo, pid)), 4)
        self.assertEqual(firewall(self.topo), holds(self.topo, pid))
        nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)
        self.assertEqual(firewall(self.topo), [])

    def test_rules_file_is_watched(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "rules")

            def write(text):
                with open(path + ".new", "w") as f:
                    f.write(text)
                os.replace(path + ".new", path)  # a fresh inode: seen even within one mtime tick

            write("block-in first\n")
            c = Controller(self.topo, "--port", "8080", "--rules", path, "--poll-interval", "0.1",
                           "--block-in", "always").ready()
            with Udp(self.topo, port=8080) as inbound:
                self.assertTrue(blocked_by(inbound, c, b"first", f"block-in 'first' ({path}:1)"))

                start = len(c.w.stderr_lines)
                write("# replaced\nblock-in second\n")
                self.assertIsNotNone(c.wait_err(
                    lambda l: l == f"nfqueue-ctl: rules reloaded from {path}: 2 rule(s), "
                                   "1 added, 1 removed\n", start=start)[0], c.stderr())
                self.assertTrue(inbound.passes(b"first"))
                self.assertTrue(blocked_by(inbound, c, b"second", f"block-in 'second' ({path}:2)"))
                self.assertTrue(blocked_by(inbound, c, b"always", "block-in 'always' (--block-in)"))

                start = len(c.w.stderr_lines)
                os.kill(c.pid, signal.SIGHUP)
                self.assertIsNotNone(c.wait_err(
                    lambda l: l == f"nfqueue-ctl: SIGHUP: rules file {path} unchanged; "
                                   "2 rule(s) in force\n", start=start)[0], c.stderr())

                # An edit with a refused pattern, then one that cannot be
                # parsed: the rules in force stay, and the worker never sees
                # the refused set (not even without its refused rule).
                updates = c.stderr().count("[main] Regex filter rules updated!")
                start = len(c.w.stderr_lines)
                write("block-in third\nallow-in (\n")
                self.assertIsNotNone(c.wait_err(lambda l: "rules file" in l and "rejected" in l,
                                                start=start)[0], c.stderr())
                self.assertIn(f"nfqueue-ctl: refused rule allow-in '(' ({path}:2): PCRE2 "
                              "compilation failed at offset 1: missing closing parenthesis\n",
                              c.stderr())
                self.assertEqual(c.stderr().count("[main] Regex filter rules updated!"), updates)
                self.assertNotIn("worker: ", "".join(c.w.stderr_lines[start:]))
                start = len(c.w.stderr_lines)
                write("block-in third\nblock-inn x\n")
                self.assertIsNotNone(c.wait_err(lambda l: "keeping the 2 rule(s) in force" in l,
                                                start=start)[0], c.stderr())
                self.assertTrue(inbound.passes(b"third"))
                self.assertTrue(blocked_by(inbound, c, b"second", f"block-in 'second' ({path}:2)"))

            write("block-in third\n")  # a stop with a refused file would leave the rules
            os.kill(c.pid, signal.SIGTERM)
            self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertEqual(firewall(self.topo), [])

    def test_a_refused_rules_file_never_opens_the_filter_across_a_restart(self):
        # The stop that a restart begins with leaves the rules in place while
        # the file is refused; the start refuses it too and keeps them; a
        # start with a good file takes them over. Nothing forbidden arrives
        # at any point, and nothing at all while no worker judges.
        path = os.path.join(self.tmp.name, "rules")

        def write(text):
            with open(path + ".new", "w") as f:
                f.write(text)
            os.replace(path + ".new", path)

        args = ("--proto", "udp", "--port", "8080", "--family", "4", "--rules", path,
                "--poll-interval", "0.1")
        write("block-in forbidden\n")
        c = Controller(self.topo, *args).ready()
        with Udp(self.topo, port=8080) as inbound:
            for bad, refusal in (("block-in forbidden\nallow-in (\n", "refused rule allow-in '('"),
                                 ("", "holds no rule"), ("# all gone\n\n", "holds no rule")):
                with self.subTest(bad=bad):
                    start = len(c.w.stderr_lines)
                    write(bad)
                    self.assertIsNotNone(c.wait_err(lambda l: refusal in l, 10, start)[0],
                                         c.stderr())
                    self.assertIsNotNone(c.wait_err(lambda l: "rule(s) in force stay" in l or
                                                    "keeping the 1 rule(s) in force" in l,
                                                    10, start)[0], c.stderr())
                    self.assertTrue(blocked_by(inbound, c, b"forbidden",
                                               f"block-in 'forbidden' ({path}:1)"),
                                    "the rules in force stay")
                    self.assertTrue(inbound.passes(b"fine"))

                    with Flood(inbound) as flood:
                        os.kill(c.pid, signal.SIGTERM)
                        self.assertEqual(c.wait_exit(), EXIT_CONFIG, c.stderr())
                        self.assertIn(f"stopped while the rules file {path} is refused",
                                      c.stderr())
                        self.assertEqual(len(tagged(self.topo, c.pid)), 2)
                        self.assertEqual(len(holds(self.topo, c.pid)), 2)
                        time.sleep(0.1)  # what the last worker passed is delivered
                        closed = flood.count()
                        refused = Controller(self.topo, *args)
                        self.assertEqual(refused.wait_exit(), EXIT_CONFIG, refused.stderr())
                        self.assertIn(f"not started: fix {path}", refused.stderr())
                        self.assertIn("the 4 firewall rule(s) left by an earlier controller "
                                      "stay in place", refused.stderr())
                        self.assertEqual(len(tagged(self.topo, c.pid)), 2)
                        time.sleep(0.2)
                        self.assertEqual(flood.count(), closed, "passed while nothing judged")
                        write("block-in forbidden\n")
                        c = Controller(self.topo, *args).ready()
                        self.assertIsNotNone(c.w.wait_for(c.w.stdout_lines, lambda l: "BLOCKED" in l,
                                                          5)[0], c.stderr())
                    self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived")
                    self.assertGreater(flood.fine, closed, "harmless traffic flows again")
                    self.assertEqual(firewall(self.topo), tagged(self.topo, c.pid))
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertEqual(firewall(self.topo), [])

    def test_check_rules_agrees_with_a_start(self):
        path = os.path.join(self.tmp.name, "rules")
        cases = [
            ("good", "# note\nblock-in a\n", ()),
            ("good, empty allowed", "", ("--allow-empty",)),
            ("refused pattern", "block-in a\nblock-out [x\n", ()),
            ("unknown kind", "deny-in a\n", ()),
            ("empty pattern", "block-out \n", ()),
            ("emptied", "", ()),
            ("comments only", "# block-in a\n", ()),
            ("missing", None, ()),
        ]
        for name, text, extra in cases:
            with self.subTest(name):
                if os.path.exists(path):
                    os.unlink(path)
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                args = ("--proto", "udp", "--family", "4", "--block-in", "cli", *extra)
                check = subprocess.run([sys.executable, CTL, "--worker", nstest.WORKER,
                                        "--check-rules", path, *args],
                                       capture_output=True, text=True, timeout=30)
                c = Controller(self.topo, *args, "--rules", path)
                if check.returncode == 0:
                    c.ready()
                    os.kill(c.pid, signal.SIGTERM)
                    self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
                    continue
                self.assertEqual((check.returncode, c.wait_exit()), (2, 2), c.stderr())
                said = check.stderr.splitlines()[:-1]  # the last line is the verdict
                self.assertTrue(said, check.stderr)
                for line in said:
                    self.assertIn(line + "\n", c.stderr())
                # The command the refusal names runs as printed, and agrees.
                hint = re.search(r"not started: fix \S+ \(`([^`]+)` checks it\)", c.stderr())
                self.assertIsNotNone(hint, c.stderr())
                again = subprocess.run(hint.group(1), shell=True, capture_output=True, text=True,
                                       timeout=30)
                self.assertEqual((again.returncode, again.stderr), (2, check.stderr))
                self.assertEqual(firewall(self.topo), holds(self.topo, c.w.p.pid))
                nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)

    def test_a_hung_worker_is_killed_and_replaced_within_the_bound(self):
        c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--family", "4",
                       "--block-in", "forbidden", "--watchdog-interval", "0.5",
                       "--watchdog-timeout", "1").ready()
        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(inbound.passes(b"fine"))
            with Flood(inbound) as flood:
                start = len(c.w.stderr_lines)
                stopped = time.monotonic()
                os.kill(c.worker_pid, signal.SIGSTOP)
                i, _ = c.wait_err(lambda l: "nfqueue-ctl: worker restarted:" in l, 15, start)
                took = time.monotonic() - stopped
                self.assertIsNotNone(i, c.stderr())
                time.sleep(0.5)
            self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived")
            # Asked every 0.5 s, given 1 s to answer: the restart itself is
            # quick, so 3 s is ample.
            self.assertLess(took, 3.0, c.stderr())
            print(f"hung worker replaced {took:.2f} s after SIGSTOP", file=sys.stderr)
            self.assertIn(f"the worker (pid {c.worker_pid}) answered for 0 of 2 queue(s) within "
                          "1 s; killed it (watchdog); steered traffic is dropped until a new "
                          "worker has the rules", c.stderr())
            self.assertTrue(process_gone(c.worker_pid))
            self.assertTrue(inbound.passes(b"fine"))
            self.assertTrue(blocked_by(inbound, c, b"forbidden", "block-in 'forbidden' (--block-in)"))
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())
        self.assertIn("1 worker restart(s)", c.stderr())

    def test_a_stuck_queue_thread_is_found_although_statistics_come(self):
        # Every thread of the worker that waits on its socket is stopped with
        # ptrace, the one that answers SIGUSR1 (in rt_sigtimedwait) and the
        # main thread (reading standard input) are not: the statistics still
        # come, but the queue's packets wait in the kernel, unread.
        c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--family", "4",
                       "--block-in", "forbidden", "--watchdog-interval", "0.3",
                       "--watchdog-timeout", "1").ready()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = (ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p)
        waits = {"7", "45", "47", "271"}  # poll, recvfrom, recvmsg, ppoll (x86-64)
        stopped = []
        try:
            for tid in os.listdir(f"/proc/{c.worker_pid}/task"):
                with open(f"/proc/{c.worker_pid}/task/{tid}/syscall") as f:
                    if f.read().split()[0] not in waits:
                        continue
                for request in (0x4206, 0x4207):  # PTRACE_SEIZE, PTRACE_INTERRUPT
                    if libc.ptrace(request, int(tid), None, None) != 0:
                        self.skipTest(f"ptrace: {os.strerror(ctypes.get_errno())}")
                stopped.append(int(tid))
            if platform.machine() != "x86_64" or not stopped:
                self.skipTest("no queue thread found to stop")
            with Udp(self.topo, port=8080) as inbound:
                start = len(c.w.stderr_lines)
                with Flood(inbound) as flood:
                    i, _ = c.wait_err(lambda l: "killed it (watchdog)" in l, 15, start)
                    self.assertIsNotNone(i, c.stderr())
                    # The stopped threads die with their process; until their
                    # tracer reaps them, the controller cannot reap it.
                    for tid in stopped:
                        os.waitpid(tid, 0x40000000)  # __WALL
                    stopped = []
                    self.assertIsNotNone(c.wait_err(lambda l: "worker restarted:" in l, 15, i)[0],
                                         c.stderr())
                self.assertEqual(flood.forbidden, 0, "forbidden datagrams arrived")
                self.assertRegex(c.stderr(), rf"nfqueue-ctl: queue {c.queues[0]} of the worker "
                                 rf"\(pid {c.worker_pid}\) has had \d+ packet\(s\) waiting and "
                                 r"read none for \d+\.\d s; killed it \(watchdog\)")
                self.assertTrue(inbound.passes(b"fine"))
        finally:
            for tid in stopped:
                libc.ptrace(0x11, tid, None, None)  # PTRACE_DETACH
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())

    def test_readiness_is_notified_once_traffic_is_steered_and_metrics_are_exported(self):
        notify = os.path.join(self.tmp.name, "notify")
        prom = os.path.join(self.tmp.name, "nfqueue.prom")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(notify)
        os.environ["NOTIFY_SOCKET"] = notify
        try:
            c = Controller(self.topo, "--proto", "udp", "--port", "8080", "--family", "4",
                           "--block-in", "forbidden", "--prometheus", prom,
                           "--watchdog-interval", "0.2")
        finally:
            del os.environ["NOTIFY_SOCKET"]
        sock.settimeout(30)
        message = sock.recv(4096).decode()
        steered = firewall(self.topo)
        self.assertTrue(message.startswith("READY=1\nSTATUS=filtering: "), message)
        c.ready()
        self.assertEqual(len(steered), 2, "steered before readiness")
        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(blocked_by(inbound, c, b"forbidden", "block-in 'forbidden' (--block-in)"))
            deadline = time.monotonic() + 5
            text = ""
            while "nfqueue_blocked_total 1\n" not in text and time.monotonic() < deadline:
                time.sleep(0.1)
                with open(prom) as f:
                    text = f.read()
        for line in ("nfqueue_up 1", "nfqueue_worker_up 1", "nfqueue_blocked_total 1",
                     "nfqueue_controller_blocked_lines_total 1",
                     f'nfqueue_queue_blocked_total{{queue="{c.queues[0]}",direction="input"}} 1'):
            self.assertIn(line + "\n", text)
        os.kill(c.pid, signal.SIGTERM)
        while (message := sock.recv(4096)) == b"WATCHDOG=1":
            pass
        self.assertEqual(message, b"STOPPING=1")
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())

    def test_a_closed_standard_output_is_said_once_and_filtering_goes_on(self):
        r, w = os.pipe()
        p = self.topo.spawn(self.topo.s, (sys.executable, CTL, "--worker", nstest.WORKER,
                                          "--proto", "udp", "--port", "8080", "--family", "4",
                                          "--block-in", "forbidden"),
                            stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        os.close(r)  # as `| head -0` would
        lines = []
        deadline = time.monotonic() + 30
        while not any("ready:" in l for l in lines) and time.monotonic() < deadline:
            lines.append(p.stderr.readline().decode())
        with Udp(self.topo, port=8080) as inbound:
            for _ in range(3):
                self.assertFalse(inbound.send_once(b"forbidden", timeout=0.3))
            self.assertTrue(inbound.passes(b"fine"), "filtering goes on")
        p.send_signal(signal.SIGTERM)
        rest = p.stderr.read().decode()
        self.assertEqual(p.wait(timeout=15), 0)
        said = "".join(lines) + rest
        self.assertEqual(said.count("standard output is closed"), 1, said)
        self.assertRegex(said, r"stopped by SIGTERM; [1-9]\d* packet\(s\) blocked")

    def test_flows_are_spread_over_the_queues(self):
        # The kernel picks the queue by a hash of the two addresses and the
        # protocol (not the ports): datagrams from eight client addresses
        # reach more than one of four incoming queues, all judged. By CPU
        # (--queue-cpu-fanout) the kernel takes the rule and filters alike.
        clients = [f"198.18.0.{10 + i}" for i in range(8)]
        for a in clients:
            nstest.run("ip", "addr", "add", a + "/24", "dev", "veth0", ns=self.topo.c)
        for extra in ((), ("--queue-cpu-fanout",)):
            with self.subTest(extra=extra):
                c = Controller(self.topo, "--queues", "4", "--proto", "udp", "--port", "8080",
                               "--family", "4", "--block-in", "forbidden", *extra).ready()
                self.assertEqual([l.partition("-j NFQUEUE ")[2] for l in tagged(self.topo, c.pid)
                                  if " INPUT " in l],
                                 [f"--queue-balance {c.queues[0]}:{c.queues[1]}" +
                                  (" --queue-cpu-fanout" if extra else "")])
                with Udp(self.topo, port=8080) as inbound:
                    default = inbound.tx
                    for a in clients:
                        with self.topo.socket("c") as tx:
                            tx.bind((a, 0))
                            inbound.tx = tx
                            self.assertTrue(inbound.passes(b"fine"))
                    inbound.tx = default
                    self.assertTrue(blocked_by(inbound, c, b"forbidden",
                                               "block-in 'forbidden' (--block-in)"))
                start = len(c.events())
                os.kill(c.pid, signal.SIGUSR1)
                i, _ = c.w.wait_for(c.w.stdout_lines, lambda l: " STATS controller: " in l, 10,
                                    start)
                self.assertIsNotNone(i, c.stderr())
                received = [int(m.group(1)) for l in c.events()[start:i]
                            if (m := re.search(r" STATS queue=\d+ dir=input received=(\d+) ", l))]
                self.assertEqual(len(received), 4)
                self.assertGreaterEqual(sum(received), len(clients) + 1)
                if not extra:
                    self.assertGreater(sum(1 for n in received if n), 1, received)
                os.kill(c.pid, signal.SIGTERM)
                self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())

    def test_fragments_are_judged_whole(self):
        # IPv6 delivers fragments to INPUT one by one unless conntrack has
        # reassembled them; the forbidden bytes sit in the second fragment.
        datagram = b"a" * 2000 + b"forbidden" + b"a" * 1000
        for args, judged in (((), True), (("--no-defrag",), False)):
            with self.subTest(args=args):
                c = Controller(self.topo, "--port", "8080", "--block-in", "forbidden", *args).ready()
                with Udp(self.topo, port=8080, family=socket.AF_INET6) as inbound:
                    self.assertTrue(inbound.passes(b"a" * 3000), "fragmented datagrams pass")
                    if judged:
                        self.assertTrue(blocked_by(inbound, c, datagram,
                                                   "block-in 'forbidden' (--block-in)"))
                    else:
                        self.assertTrue(inbound.passes(datagram))
                os.kill(c.pid, signal.SIGTERM)
                self.assertEqual(c.wait_exit(), EXIT_STOPPED)

    def test_cleanup_stale_removes_only_rules_of_dead_controllers(self):
        dead = Controller(self.topo, "--port", "8080", "--allow-empty").ready()
        alive = Controller(self.topo, "--direction", "out", "--family", "6", "--all-traffic",
                           "--allow-empty",
                           "--allow-concurrent").ready()
        self.assertEqual(len(tagged(self.topo, alive.pid)), 1)
        os.kill(dead.pid, signal.SIGKILL)
        dead.wait_exit()
        self.assertTrue(process_gone(dead.worker_pid), "the worker must end with its input")
        self.assertEqual(len(tagged(self.topo, dead.pid)), 10)

        r = nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)
        self.assertIn("10 stale firewall rule(s) removed", r.stderr)
        self.assertEqual(tagged(self.topo, dead.pid), [])
        self.assertEqual(len(tagged(self.topo, alive.pid)), 1)

        os.kill(alive.pid, signal.SIGINT)
        self.assertEqual(alive.wait_exit(), EXIT_STOPPED)
        self.assertEqual(firewall(self.topo), [])


def not_for_host_drops(topo):
    """Packets counted by the rules that drop incoming TCP not addressed to
    this host, both families."""
    total = 0
    for tool in ("iptables-save", "ip6tables-save"):
        for line in nstest.run(tool, "-c", "-t", "mangle", ns=topo.s).stdout.splitlines():
            if "--pkt-type unicast" in line and line.endswith("-j DROP"):
                total += int(line[1:].split(":")[0])
    return total


@nstest.require_environment
class LinkLayerTest(unittest.TestCase):
    """A FIN or RST that TCP throws away because the link did not address it
    to this host (a broadcast or multicast frame with this host's IP
    address) never reaches the worker, so it cannot end the worker's view
    of the stream either: FL, such a FIN or RST, then AG{... must not put
    FLAG{ into recv(). A worker whose flows keep their bytes across a FIN
    blocks the word anyway, so the drop rule's counter shows that the
    segment stopped before the queue."""

    MACS = {"broadcast": b"\xff" * 6, "multicast": b"\x01\x00\x5e\x00\x00\x01",
            "IPv6 multicast": b"\x33\x33\x00\x00\x00\x01"}

    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)
        for tool in ("iptables", "ip6tables"):  # the client's own kernel stays quiet
            nstest.run(tool, "-w", "-A", "OUTPUT", "-p", "tcp", "--tcp-flags", "RST", "RST",
                       "-j", "DROP", ns=self.topo.c)
        self.link = Link(self.topo)
        self.addCleanup(self.link.close)
        self.port = 45000

    def split_by(self, family, flags, mac):
        self.port += 1
        c = Client(self, family, self.port)
        c.send(0, b"FL")
        p = c.packet(2, flags)
        proto = 0x0800 if family == socket.AF_INET else 0x86DD
        self.link.tx.sendto(p, ("veth0", proto, 0, 0, mac))
        time.sleep(0.03)
        c.send(2, TAIL)
        return b"".join(read_stream(c.conn, 2 + len(TAIL), 0.5))

    def test_tcp_not_for_this_host_never_reaches_the_queue(self):
        rows = [(family, name, flag_name, flags)
                for family in (socket.AF_INET, socket.AF_INET6)
                for name in (("broadcast", "multicast") if family == socket.AF_INET
                             else ("broadcast", "IPv6 multicast"))
                for flag_name, flags in (("FIN", FIN | ACK), ("RST", RST | ACK))]
        # Linux's TCP ignores such a segment: the word arrives whole.
        for family, name, flag_name, flags in rows:
            with self.subTest(family=family.name, mac=name, flags=flag_name, controller=False):
                self.assertEqual(self.split_by(family, flags, self.MACS[name]), b"FL" + TAIL)
        c = Controller(self.topo, "--proto", "tcp", "--port", str(TCP_PORT),
                       "--block-in", r"FLAG\{").ready()
        for family, name, flag_name, flags in rows:
            with self.subTest(family=family.name, mac=name, flags=flag_name, controller=True):
                before = not_for_host_drops(self.topo)
                got = self.split_by(family, flags, self.MACS[name])
                self.assertNotIn(WORD, got)
                self.assertEqual(not_for_host_drops(self.topo), before + 1,
                                 "dropped before the queue")
        os.kill(c.pid, signal.SIGTERM)
        self.assertEqual(c.wait_exit(), EXIT_STOPPED, c.stderr())


if __name__ == "__main__":
    nstest.main()
