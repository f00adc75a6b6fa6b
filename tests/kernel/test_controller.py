"""The reference controller, tools/nfqueue-ctl.

Without root: its rule tokens, rules files, the reading of the worker's
refusals, the firewall rules it would add, and its refusal to start without
a worker or as another user. On the real kernel, in a namespace: the firewall
rules it adds and removes (after SIGINT, after the worker died, after it was
killed itself), blocked packets reported with their rule, a refused regex,
the watched rules file, and fragments reassembled before the queue."""

import importlib.machinery
import importlib.util
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import nstest
from nstest import Topology, Udp, Worker

CTL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "tools", "nfqueue-ctl"))


def load_controller():
    sys.dont_write_bytecode = True  # no __pycache__ beside the script
    loader = importlib.machinery.SourceFileLoader("nfqueue_ctl", CTL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


ctl = load_controller()


class RulesTest(unittest.TestCase):
    def test_tokens_carry_direction_kind_and_hex_pattern(self):
        cases = [
            ("block-in", b"abc", "i0616263"),
            ("allow-in", b"abc", "i1616263"),
            ("block-out", b"a b", "o0612062"),
            ("allow-out", b"\xff\x00(", "o1ff0028"),
            ("block-in", "é".encode(), "i0c3a9"),
        ]
        for kind, pattern, token in cases:
            with self.subTest(kind=kind, pattern=pattern):
                self.assertEqual(ctl.Rule(kind, pattern, "t").token, token)
                self.assertEqual(ctl.rule_from_token(token), ctl.Rule(kind, pattern, "token " + token))
        rules = [ctl.Rule(k, p, "t") for k, p, _ in cases]
        self.assertEqual(ctl.rule_line(rules), " ".join(t for _, _, t in cases))
        self.assertEqual(ctl.rule_line([]), "", "no rules: an empty line, which clears them")
        # Tokens as the worker reads them, whoever wrote them.
        for token, kind, pattern in (("I0414A", "block-in", b"AJ"), ("x1", "allow-out", b""),
                                     ("00ff", "block-out", b"\xff")):
            with self.subTest(token=token):
                rule = ctl.rule_from_token(token)
                self.assertEqual((rule.kind, rule.pattern), (kind, pattern))
        for token in ("i", "i0abc", "i0zz", "i0 61", "i06\t1"):
            with self.subTest(token=token):
                self.assertIsNone(ctl.rule_from_token(token))

    def test_command_line_rules_keep_their_order(self):
        opts = ctl.parse_args(["--block-out", "b", "--block-in", "a", "--allow-in=c",
                               "--block-out", "\udcff"])
        rules = ctl.cli_rules(opts)
        self.assertEqual([(r.kind, r.pattern, r.origin) for r in rules], [
            ("block-out", b"b", "--block-out"),
            ("block-in", b"a", "--block-in"),
            ("allow-in", b"c", "--allow-in"),
            ("block-out", b"\xff", "--block-out"),  # argv bytes as they were
        ])
        with self.assertRaisesRegex(ctl.Failure, "empty pattern"):
            ctl.cli_rules(ctl.parse_args(["--block-in", ""]))

    def test_rules_file(self):
        good = [
            ("comments and blanks", b"# note\n\n   \n  # indented note\nblock-in abc\n",
             [("block-in", b"abc", "f:5")]),
            ("crlf, tabs and outer blanks", b"allow-out\t x y \t\r\nblock-out  z\r\n",
             [("allow-out", b"x y", "f:1"), ("block-out", b"z", "f:2")]),
            ("no final newline", b"block-in a\nblock-in #b", [("block-in", b"a", "f:1"),
                                                              ("block-in", b"#b", "f:2")]),
            ("raw bytes kept", b"block-in \xff\\x00\ra\x0b", [("block-in", b"\xff\\x00\ra\x0b", "f:1")]),
        ]
        for name, text, want in good:
            with self.subTest(name):
                got = ctl.parse_rules(text, "f")
                self.assertEqual([(r.kind, r.pattern, r.origin) for r in got], want)
        bad = [
            ("unknown kind", b"block-in a\ndeny-in b\n", "f:2: unknown rule kind 'deny-in'"),
            ("no blank after the kind", b"block-in\x0bb\n", "f:1: unknown rule kind 'block-in\\x0bb'"),
            ("missing pattern", b"allow-in   \n", "f:1: empty pattern"),
        ]
        for name, text, message in bad:
            with self.subTest(name), self.assertRaises(ctl.Failure) as cm:
                ctl.parse_rules(text, "f")
            self.assertIn(message, str(cm.exception))
            self.assertEqual(cm.exception.status, ctl.EXIT_CONFIG)

    def test_refusals_name_their_rule(self):
        stamp = b"2024/01/02 03:04:05 "
        odd = ctl.Rule("block-in", b"x': y\n(", "--block-in")  # separator and newline inside
        lhs = ctl.Rule("block-in", b"[", "f:1")
        rhs = ctl.Rule("block-out", b"[", "f:2")
        fine = ctl.Rule("allow-in", b"fine", "f:3")
        records = [
            stamp + b"[add] Unable to compile regex 'x': y\n(': "
                    b"PCRE2 compilation failed at offset 5: missing closing parenthesis",
            stamp + b"[add] Unable to compile regex '[': PCRE2 compilation failed at offset 1: "
                    b"missing terminating ] for character class",
            stamp + b"[add] Unable to compile regex '[': PCRE2 compilation failed at offset 1: "
                    b"missing terminating ] for character class",
            stamp + b"[add] Unable to decode regex '" + fine.token.encode() +
                    b"': encoding/hex: invalid byte: U+0069 'i'",
            stamp + b"[add] Unable to compile regex 'other': PCRE2 compilation failed at offset 0: x",
        ]
        got = ctl.refused_rules(records, [odd, lhs, rhs, fine])
        self.assertEqual([(r and r.origin, reason) for r, reason in got], [
            ("--block-in", "PCRE2 compilation failed at offset 5: missing closing parenthesis"),
            ("f:1", "PCRE2 compilation failed at offset 1: missing terminating ] for character class"),
            ("f:2", "PCRE2 compilation failed at offset 1: missing terminating ] for character class"),
            ("f:3", "encoding/hex: invalid byte: U+0069 'i'"),
            (None, "2024/01/02 03:04:05 [add] Unable to compile regex 'other': "
                   "PCRE2 compilation failed at offset 0: x"),
        ])

    def test_firewall_rules_send_each_direction_to_its_range(self):
        queues = (1000, 1001, 1002, 1002)
        cases = [
            ("defaults: every protocol, both directions and families", [], [
                ("iptables", "INPUT", None, "--queue-balance 1000:1001"),
                ("iptables", "OUTPUT", None, "--queue-num 1002"),
                ("ip6tables", "INPUT", None, "--queue-balance 1000:1001"),
                ("ip6tables", "OUTPUT", None, "--queue-num 1002"),
            ]),
            ("a port with all: tcp and udp", ["--port", "80,8000:8080", "--direction", "out",
                                               "--family", "6", "--bypass"], [
                ("ip6tables", "OUTPUT", "tcp", "--queue-num 1002 --queue-bypass"),
                ("ip6tables", "OUTPUT", "udp", "--queue-num 1002 --queue-bypass"),
            ]),
            ("one protocol", ["--proto", "udp", "--direction", "in", "--family", "4"], [
                ("iptables", "INPUT", "udp", "--queue-balance 1000:1001"),
            ]),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                opts = ctl.parse_args(args)
                got = []
                for tool, rule in ctl.firewall_rules(opts, queues, "nfqueue-ctl:7"):
                    text = " ".join(rule)
                    proto = rule[rule.index("-p") + 1] if "-p" in rule else None
                    self.assertIn("-m comment --comment nfqueue-ctl:7", text)
                    self.assertIn("--ctstate " + ctl.ALL_CTSTATES, text)
                    if opts.ports:
                        self.assertIn("-m multiport --ports " + ",".join(opts.ports), text)
                    got.append((tool, rule[0], proto, text.partition("-j NFQUEUE ")[2]))
                self.assertEqual(got, want)
        opts = ctl.parse_args(["--no-defrag"])
        self.assertNotIn("conntrack", str(ctl.firewall_rules(opts, queues, "t")))

    def test_bad_options_are_refused(self):
        for args in (["--port", "0:x"], ["--port", "9:8"], ["--port", "70000"], ["--port", "²"],
                     ["--queues", "0"], ["--port", ",".join(str(p) for p in range(1, 17))]):
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, CTL, *args], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn("nfqueue-ctl: error:", r.stderr)

    def test_missing_worker_and_other_users_are_refused_before_anything_runs(self):
        r = subprocess.run([sys.executable, CTL, "--worker", "/nonexistent/nfqueue"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("worker binary not found or not executable: /nonexistent/nfqueue", r.stderr)
        # As user nobody, with a worker that exists (it must never be started).
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] \
            if os.geteuid() == 0 else []
        r = subprocess.run(prefix + [sys.executable, CTL, "--worker", "/bin/false"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("must run as root", r.stderr)


READY = re.compile(r"nfqueue-ctl: ready: pid (\d+), worker pid (\d+), queues in (\d+)-(\d+) "
                   r"out (\d+)-(\d+)")


class Controller:
    """The controller running in the server namespace; its stdout and stderr
    are collected by nstest.Worker's readers."""

    def __init__(self, topo, *args):
        # nstest.Worker runs prefix + (NFQ_WORKER,) + args: that is the
        # controller with --worker NFQ_WORKER.
        self.w = Worker(topo, *args, prefix=(sys.executable, CTL, "--worker"))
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


def blocked_by(udp, c, data, rule):
    """True when `data` never arrived and the controller reported it with
    `rule` (e.g. "block-in 'abc' (--block-in)")."""
    pattern = re.compile(r"BLOCKED #\d+ " + re.escape(rule) + "\n")
    for _ in range(5):
        start = len(c.events())
        if udp.send_once(data, timeout=0.3):
            return False
        if c.w.wait_for(c.w.stdout_lines, pattern.fullmatch, 1.0, start)[0] is not None:
            return True
    return False


@nstest.require_environment
class ControllerKernelTest(unittest.TestCase):
    def setUp(self):
        self.topo = Topology().__enter__()
        self.addCleanup(self.topo.__exit__, None, None, None)

    def add_foreign_rules(self):
        """Rules of somebody else, one of them tagged by another controller:
        they must outlive ours."""
        foreign = [("iptables", "INPUT", "-p", "udp", "--dport", "9", "-j", "ACCEPT"),
                   ("ip6tables", "OUTPUT", "-p", "tcp", "--dport", "9", "-m", "comment",
                    "--comment", "nfqueue-ctl:1", "-j", "ACCEPT")]
        for tool, *rule in foreign:
            nstest.run(tool, "-w", "-t", "mangle", "-A", *rule, ns=self.topo.s)
        return firewall(self.topo)

    def test_rules_present_while_running_and_exactly_removed_after_sigint(self):
        foreign = self.add_foreign_rules()
        c = Controller(self.topo, "--queues", "2", "--port", "8080", "--block-in", "forbidden").ready()
        si, ei, so, eo = c.queues
        ours = tagged(self.topo, c.pid)
        want = {(tool, chain, proto, target)
                for tool in ("iptables", "ip6tables") for proto in ("tcp", "udp")
                for chain, target in (("INPUT", f"--queue-balance {si}:{ei}"),
                                      ("OUTPUT", f"--queue-balance {so}:{eo}"))}
        got = {(l.split()[0], l.split()[2], l.split()[4], l.partition("-j NFQUEUE ")[2])
               for l in ours}
        self.assertEqual(len(ours), 8, ours)
        self.assertEqual(got, want)

        with Udp(self.topo, port=8080) as inbound:
            self.assertTrue(inbound.passes(b"fine"))
            self.assertTrue(blocked_by(inbound, c, b"xx forbidden xx", "block-in 'forbidden' (--block-in)"))
            self.assertTrue(blocked_by(inbound, c, b"forbidden again", "block-in 'forbidden' (--block-in)"))
            self.assertRegex("".join(c.events()), r"BLOCKED #1 .*\nBLOCKED #2 ")

            os.kill(c.pid, signal.SIGINT)
            self.assertEqual(c.wait_exit(), ctl.EXIT_STOPPED, c.stderr())
            self.assertEqual(firewall(self.topo), foreign)
            self.assertTrue(process_gone(c.worker_pid), "the worker outlived its controller")
            self.assertIn("nfqueue-ctl: stopped by SIGINT; 2 packet(s) blocked", c.stderr())
            # Nothing is steered any more: the payload passes unjudged.
            self.assertTrue(inbound.passes(b"forbidden"))

    def test_worker_death_removes_the_rules_and_fails(self):
        foreign = self.add_foreign_rules()
        c = Controller(self.topo, "--proto", "udp", "--block-out", "x").ready()
        self.assertEqual(len(tagged(self.topo, c.pid)), 4)
        os.kill(c.worker_pid, signal.SIGKILL)
        self.assertEqual(c.wait_exit(), ctl.EXIT_RUNTIME)
        self.assertEqual(firewall(self.topo), foreign)
        self.assertIn("the worker was killed by signal 9 while running", c.stderr())

    def test_refused_regex_is_reported_and_nothing_is_steered(self):
        # The second pattern holds a newline, so the worker's message about it
        # spans two lines of its log.
        c = Controller(self.topo, "--block-in", "fine", "--allow-out", "(abc", "--block-out", "a\n[b")
        self.assertEqual(c.wait_exit(timeout=30), ctl.EXIT_CONFIG)
        err = c.stderr()
        self.assertIn("nfqueue-ctl: the worker refused rule allow-out '(abc' (--allow-out): "
                      "PCRE2 compilation failed at offset 4: missing closing parenthesis\n", err)
        self.assertIn("nfqueue-ctl: the worker refused rule block-out 'a\\n[b' (--block-out): "
                      "PCRE2 compilation failed at offset 4: missing terminating ]", err)
        self.assertNotIn("block-in 'fine'", err)
        self.assertNotIn("ready", err)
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
                self.assertIsNotNone(c.wait_err(lambda l: "rules reloaded" in l, start=start)[0])
                self.assertTrue(inbound.passes(b"first"))
                self.assertTrue(blocked_by(inbound, c, b"second", f"block-in 'second' ({path}:2)"))
                self.assertTrue(blocked_by(inbound, c, b"always", "block-in 'always' (--block-in)"))

                # An edit the worker refuses, then one that cannot be parsed:
                # the previous rules stay in force.
                start = len(c.w.stderr_lines)
                write("block-in third\nallow-in (\n")
                self.assertIsNotNone(c.wait_err(lambda l: "restoring the previous rule set" in l,
                                                start=start)[0], c.stderr())
                self.assertIn(f"the worker refused rule allow-in '(' ({path}:2)", c.stderr())
                start = len(c.w.stderr_lines)
                write("block-in third\nblock-inn x\n")
                self.assertIsNotNone(c.wait_err(lambda l: "keeping the current rules" in l,
                                                start=start)[0], c.stderr())
                self.assertTrue(inbound.passes(b"third"))
                self.assertTrue(blocked_by(inbound, c, b"second", f"block-in 'second' ({path}:2)"))

            os.kill(c.pid, signal.SIGTERM)
            self.assertEqual(c.wait_exit(), ctl.EXIT_STOPPED)
        self.assertEqual(firewall(self.topo), [])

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
                self.assertEqual(c.wait_exit(), ctl.EXIT_STOPPED)

    def test_cleanup_stale_removes_only_rules_of_dead_controllers(self):
        dead = Controller(self.topo, "--port", "8080").ready()
        alive = Controller(self.topo, "--direction", "out", "--family", "6").ready()
        self.assertEqual(len(tagged(self.topo, alive.pid)), 1)
        os.kill(dead.pid, signal.SIGKILL)
        dead.wait_exit()
        self.assertTrue(process_gone(dead.worker_pid), "the worker must end with its input")
        self.assertEqual(len(tagged(self.topo, dead.pid)), 8)

        r = nstest.run(sys.executable, CTL, "--cleanup-stale", ns=self.topo.s)
        self.assertIn("8 stale firewall rule(s) removed", r.stderr)
        self.assertEqual(tagged(self.topo, dead.pid), [])
        self.assertEqual(len(tagged(self.topo, alive.pid)), 1)

        os.kill(alive.pid, signal.SIGINT)
        self.assertEqual(alive.wait_exit(), ctl.EXIT_STOPPED)
        self.assertEqual(firewall(self.topo), [])


if __name__ == "__main__":
    nstest.main()
