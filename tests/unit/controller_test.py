"""tools/nfqueue-ctl without root, network or worker: its rule tokens, rules
files and rule sets, the reading of the worker's refusals and statistics,
the statistics it prints and exports, the firewall rules it would add, the
reasons it gives for failed iptables calls, its option checks,
--check-rules against the built rule check, the worker's texts as the
worker's code writes them, and each part of the controller on its own: the
worker process (against a stand-in worker), the statistics requests and the
watchdog, and the steering (against a stand-in firewall)."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CTL = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "nfqueue-ctl"))
CHECK = os.environ.get("NFQ_CHECK", "")
TEXTS = os.environ.get("NFQ_TEXTS", "")

sys.dont_write_bytecode = True  # no __pycache__ in the package
sys.path.insert(0, os.path.dirname(CTL))
from nfqueue_ctl import texts  # noqa: E402
from nfqueue_ctl.cli import cli_rules, parse_args  # noqa: E402
from nfqueue_ctl.events import parse_blocked  # noqa: E402
from nfqueue_ctl.common import EXIT_CONFIG, Failure, Stopped, WorkerLost  # noqa: E402
from nfqueue_ctl.controller import Restarts  # noqa: E402
from nfqueue_ctl.firewall import Firewall, firewall_rules, hold_rule, steers, tag_pid  # noqa: E402
from nfqueue_ctl.loop import Loop  # noqa: E402
from nfqueue_ctl.output import ERR, INFO, WARNING, Output  # noqa: E402
from nfqueue_ctl.rules import (  # noqa: E402
    LOG_STAMP, Rule, log_records, parse_rules, read_rule_set, refused_rules, rule_from_token,
    rule_line)
from nfqueue_ctl.stats import (  # noqa: E402
    GAUGES, Figures, QueueProgress, RuleTally, format_stats, parse_stats_line,
    prometheus_text)
from nfqueue_ctl.steering import Steering  # noqa: E402
from nfqueue_ctl.watchdog import StatisticsRequests, Watchdog  # noqa: E402
from nfqueue_ctl.worker import WorkerProcess, log_priority  # noqa: E402


class ControllerTest(unittest.TestCase):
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
                self.assertEqual(Rule(kind, pattern, "t").token, token)
                self.assertEqual(rule_from_token(token), Rule(kind, pattern, "token " + token))
        rules = [Rule(k, p, "t") for k, p, _ in cases]
        self.assertEqual(rule_line(rules), " ".join(t for _, _, t in cases))
        self.assertEqual(rule_line([]), "", "no rules: an empty line, which clears them")
        # Tokens as the worker reads them, whoever wrote them.
        for token, kind, pattern in (("I0414A", "block-in", b"AJ"), ("x1", "allow-out", b""),
                                     ("00ff", "block-out", b"\xff")):
            with self.subTest(token=token):
                rule = rule_from_token(token)
                self.assertEqual((rule.kind, rule.pattern), (kind, pattern))
        for token in ("i", "i0abc", "i0zz", "i0 61", "i06\t1"):
            with self.subTest(token=token):
                self.assertIsNone(rule_from_token(token))

    def test_command_line_rules_keep_their_order(self):
        opts = parse_args(["--all-traffic", "--block-out", "b", "--block-in", "a", "--allow-in=c",
                               "--block-out", "\udcff"])
        rules = cli_rules(opts)
        self.assertEqual([(r.kind, r.pattern, r.origin) for r in rules], [
            ("block-out", b"b", "--block-out"),
            ("block-in", b"a", "--block-in"),
            ("allow-in", b"c", "--allow-in"),
            ("block-out", b"\xff", "--block-out"),  # argv bytes as they were
        ])
        with self.assertRaisesRegex(Failure, "empty pattern"):
            cli_rules(parse_args(["--all-traffic", "--block-in", ""]))

    def test_rules_file(self):
        good = [
            ("comments and blanks", b"# note\n\n   \n  # indented note\nblock-in abc\n",
             [("block-in", b"abc", "f:5")]),
            ("crlf, tabs and outer blanks", b"allow-out\t x y \t\r\nblock-out  z\r\n",
             [("allow-out", b"x y", "f:1"), ("block-out", b"z", "f:2")]),
            ("no final newline", b"block-in a\nblock-in #b", [("block-in", b"a", "f:1"),
                                                              ("block-in", b"#b", "f:2")]),
            ("'#' not after a blank, or escaped", b"block-in a#b(?#c)\nblock-in x \\#y\n",
             [("block-in", b"a#b(?#c)", "f:1"), ("block-in", b"x \\#y", "f:2")]),
            ("raw bytes kept", b"block-in \xff\\x00\ra\x0b", [("block-in", b"\xff\\x00\ra\x0b", "f:1")]),
        ]
        for name, text, want in good:
            with self.subTest(name):
                got = parse_rules(text, "f")
                self.assertEqual([(r.kind, r.pattern, r.origin) for r in got], want)
        bad = [
            ("unknown kind", b"block-in a\ndeny-in b\n", "f:2: unknown rule kind 'deny-in'"),
            ("no blank after the kind", b"block-in\x0bb\n", "f:1: unknown rule kind 'block-in\\x0bb'"),
            ("missing pattern", b"allow-in   \n", "f:1: empty pattern"),
            ("inline comment", b"block-in a\nblock-in BADWORD   # forbidden word\n",
             "f:2: '#' after a blank in the pattern 'BADWORD   # forbidden word': a comment "
             "goes on a line of its own"),
            ("inline comment after a tab", b"allow-out x\t#y\n", "f:1: '#' after a blank"),
            ("byte order mark", b"\xef\xbb\xbfblock-in a\n",
             "f:1: the file starts with a UTF-8 byte order mark (bytes EF BB BF)"),
        ]
        for name, text, message in bad:
            with self.subTest(name), self.assertRaises(Failure) as cm:
                parse_rules(text, "f")
            self.assertIn(message, str(cm.exception))
            self.assertEqual(cm.exception.status, EXIT_CONFIG)

    def test_refusals_name_their_rule(self):
        stamp = b"2024/01/02 03:04:05 "
        odd = Rule("block-in", b"x': y\n(", "--block-in")  # separator and newline inside
        lhs = Rule("block-in", b"[", "f:1")
        rhs = Rule("block-out", b"[", "f:2")
        fine = Rule("allow-in", b"fine", "f:3")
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
        got = refused_rules(records, [odd, lhs, rhs, fine])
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
            ("all traffic: every protocol, both directions and families", ["--all-traffic"], [
                ("iptables", "INPUT", "tcp", "DROP"),
                ("iptables", "INPUT", None, "--queue-balance 1000:1001"),
                ("iptables", "OUTPUT", None, "--queue-num 1002"),
                ("ip6tables", "INPUT", "tcp", "DROP"),
                ("ip6tables", "INPUT", None, "--queue-balance 1000:1001"),
                ("ip6tables", "OUTPUT", None, "--queue-num 1002"),
            ]),
            ("a port with all: tcp and udp", ["--port", "80,8000:8080", "--direction", "out",
                                               "--family", "6", "--bypass"], [
                ("ip6tables", "OUTPUT", "tcp", "--queue-num 1002 --queue-bypass"),
                ("ip6tables", "OUTPUT", "udp", "--queue-num 1002 --queue-bypass"),
            ]),
            ("one protocol, spread by CPU", ["--proto", "udp", "--direction", "in", "--family", "4",
                                              "--queue-cpu-fanout"], [
                ("iptables", "INPUT", "udp", "--queue-balance 1000:1001 --queue-cpu-fanout"),
            ]),
            ("ports in: tcp's link-layer drop first", ["--port", "80", "--direction", "in",
                                                       "--family", "4"], [
                ("iptables", "INPUT", "tcp", "DROP"),
                ("iptables", "INPUT", "tcp", "--queue-balance 1000:1001"),
                ("iptables", "INPUT", "udp", "--queue-balance 1000:1001"),
            ]),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                opts = parse_args(args)
                ports = args[args.index("--port") + 1] if "--port" in args else ""
                got = []
                for tool, rule in firewall_rules(opts, queues, "nfqueue-ctl:7"):
                    text = " ".join(rule)
                    proto = rule[rule.index("-p") + 1] if "-p" in rule else None
                    self.assertIn("-m comment --comment nfqueue-ctl:7", text)
                    if rule[-1] == "DROP":
                        # Incoming TCP for another host's link address goes
                        # no further, right before the steering that would take it.
                        self.assertEqual(rule[0], "INPUT")
                        self.assertIn("-p tcp", text)
                        self.assertIn("-m pkttype ! --pkt-type host", text)
                        got.append((tool, rule[0], proto, "DROP"))
                        continue
                    self.assertIn("-m conntrack --ctstate INVALID,NEW,ESTABLISHED,RELATED,"
                                  "UNTRACKED", text)
                    self.assertIn("! -i lo" if rule[0] == "INPUT" else "! -o lo", text)
                    self.assertEqual(text.partition("-m multiport --ports ")[2].partition(" ")[0],
                                     ports)
                    got.append((tool, rule[0], proto, text.partition("-j NFQUEUE ")[2]))
                self.assertEqual(got, want)
        opts = parse_args(["--all-traffic", "--no-defrag", "--loopback"])
        self.assertNotIn("conntrack", str(firewall_rules(opts, queues, "t")))
        self.assertNotIn("lo", str(firewall_rules(opts, queues, "t")))

    def test_port_balancing_marks_then_queues_each_mark_alike_both_ways(self):
        opts = parse_args(["--port", "80", "--proto", "udp", "--family", "4", "--bypass",
                           "--balance-ports"])
        opts.balance_seed = 0xABC
        rules = firewall_rules(opts, (10, 13, 14, 17), "t")
        local = {"INPUT": "! -i lo", "OUTPUT": "! -o lo"}
        head = ("-p udp -m multiport --ports 80 -m conntrack --ctstate "
                "INVALID,NEW,ESTABLISHED,RELATED,UNTRACKED")
        want = []
        for chain, first in (("INPUT", 10), ("OUTPUT", 14)):
            want.append(f"{chain} {local[chain]} {head} -m comment --comment t -j HMARK "
                        "--hmark-src-prefix 32 --hmark-dst-prefix 32 --hmark-sport-mask 0xffff "
                        "--hmark-dport-mask 0xffff --hmark-proto-mask 0xffff --hmark-rnd "
                        f"0x00000abc --hmark-mod 4 --hmark-offset {0x4E510000}")
            want += [f"{chain} {local[chain]} {head} -m mark --mark 0x{0x4E510000 + i:x} "
                     f"-m comment --comment t -j NFQUEUE --queue-num {first + i} --queue-bypass"
                     for i in range(4)]
        self.assertEqual([(tool, " ".join(rule)) for tool, rule in rules],
                         [("iptables", w) for w in want])
        # A hold takes every mark's share: the mark match goes.
        self.assertEqual(hold_rule(rules[1][1], "t:hold"),
                         ["INPUT", "!", "-i", "lo"] + head.split() +
                         ["-m", "comment", "--comment", "t:hold", "-j", "DROP"])
        # One queue per direction, or the holds of a start that failed:
        # nothing to hash, no mark touched.
        for queues in ((10, 10, 11, 11), (0, 0, 0, 0)):
            self.assertNotIn("HMARK", str(firewall_rules(opts, queues, "t")))
        # TCP keeps its link-layer drop ahead of the marking.
        opts = parse_args(["--proto", "tcp", "--direction", "in", "--family", "6",
                           "--balance-ports"])
        self.assertEqual([rule[-1] if rule[-1] == "DROP" else rule[rule.index("-j") + 1]
                          for _, rule in firewall_rules(opts, (0, 1, 2, 3), "t")],
                         ["DROP", "HMARK", "NFQUEUE", "NFQUEUE"])
        self.assertNotEqual(parse_args(["--all-traffic"]).balance_seed,
                            parse_args(["--all-traffic"]).balance_seed)

    def test_bad_options_are_refused(self):
        for args, why in ((["--port", "0:x"], "invalid port"), (["--port", "9:8"], "invalid port"),
                          (["--port", "70000"], "invalid port"), (["--port", "²"], "invalid port"),
                          (["--queues", "0", "--port", "1"], "at least 1"),
                          (["--port", ",".join(str(p) for p in range(1, 17))], "too many ports"),
                          (["--watchdog-timeout", "0", "--port", "1"], "positive number"),
                          (["--block-in", "x"], "no traffic selected: give --port"),
                          (["--port", "1", "--rules", "a", "--check-rules", "b"],
                           "name different files"),
                          (["--all-traffic", "--port", "80"], "--all-traffic steers every packet "
                           "and cannot be given with --port or --proto"),
                          (["--all-traffic", "--proto", "udp"], "cannot be given with --port"),
                          (["--all-traffic", "--balance-ports", "--queue-cpu-fanout"],
                           "--balance-ports and --queue-cpu-fanout"),
                          # The unit's --rules, then one in NFQUEUE_CTL_OPTIONS.
                          (["--rules", "/etc/nfqueue/rules", "--port", "1", "--rules", "mine"],
                           "--rules given twice ('/etc/nfqueue/rules', then 'mine'); give it once"),
                          (["--port", "1", "--queues", "2", "--queues=3"], "--queues given twice"),
                          (["--port", "1", "--queues", "32269"], "at most 32268 per direction"),
                          (["--port", "1", "--queues", "70000"], "queue numbers end at 65535")):
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, CTL, *args], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2)
                self.assertIn("nfqueue-ctl: error:", r.stderr)
                self.assertIn(why, r.stderr)

    def test_other_users_are_refused_before_anything_runs(self):
        # (A missing worker or rule check is found once the namespace is
        # claimed, and holds traffic: the kernel tests show it.)
        # As user nobody, with a worker that exists (it must never be started).
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] \
            if os.geteuid() == 0 else []
        r = subprocess.run(prefix + [sys.executable, CTL, "--port", "1", "--worker", "/bin/false",
                                     "--check",
                                     "/bin/false"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("must run as root", r.stderr)

    def test_statistics_lines_are_read_whatever_their_names(self):
        stamp = b"2024/01/02 03:04:05 "
        line = (b"[stats] queue=1001 dir=output received=9 judged=8 accepted=5 blocked=2 "
                b"rebuilt=1 dropped_truncated=1 dropped_stream_window=0 kernel_waiting=3")
        want = {"queue": 1001, "dir": "output", "received": 9, "judged": 8, "accepted": 5,
                "blocked": 2, "rebuilt": 1, "dropped_truncated": 1, "dropped_stream_window": 0,
                "kernel_waiting": 3}
        self.assertEqual(parse_stats_line(stamp + line), ("queue", want))
        self.assertEqual(list(parse_stats_line(stamp + line)[1]), list(want),
                         "the worker's order")
        self.assertEqual(parse_stats_line(stamp + b"[stats] rules prefiltered=3 literal=1 "
                                              b"pcre2=2 last_build_ms=12 building=0"),
                         ("rules", {"prefiltered": 3, "literal": 1, "pcre2": 2,
                                    "last_build_ms": 12, "building": 0}))
        # A value that is no count is passed over; the queue's number and
        # direction are required.
        self.assertEqual(parse_stats_line(stamp + line.replace(b"received=9", b"received=-9")
                                              .replace(b"judged=8", b"judged=\xd9\xa3"))[1],
                         {k: v for k, v in want.items() if k not in ("received", "judged")})
        for bad in (line.replace(b"dir=output", b"dir=sideways"),
                    line.replace(b"queue=1001 ", b""),
                    b"[main] Regex filter rules updated!"):
            with self.subTest(bad=bad):
                self.assertIsNone(parse_stats_line(stamp + bad))

        # A retransmitted block within the same second counts once as distinct.
        tally = RuleTally()
        for token, t in (("i061", 100.1), ("i061", 100.9), ("i061", 101.0), ("o062", 100.5)):
            tally.add(token, t)
        self.assertEqual((tally.get("i061"), tally.get("o062"), tally.get("x")),
                         ((3, 2), (1, 1), (0, 0)))
        self.assertEqual(tally.totals(), (4, 3))

    def test_totals_survive_worker_restarts_and_gauges_are_not_summed(self):
        f = Figures()
        f.update([{"queue": 1000, "dir": "input", "received": 5, "kernel_waiting": 4},
                  {"queue": 1001, "dir": "output", "received": 2, "new_count": 1}],
                 {"prefiltered": 2, "building": 0})
        f.retire()
        f.update([{"queue": 1000, "dir": "input", "received": 3, "kernel_waiting": 1}], None)
        self.assertEqual(f.all_queues(), {"received": 3, "kernel_waiting": 1})
        self.assertEqual(f.since_start(), {"received": 10, "new_count": 1})
        self.assertIsNone(f.rule_table, "the rule table of a worker that ended")

    def test_rules_taken_out_of_force_leave_the_rule_figures_but_not_the_totals(self):
        t = RuleTally()
        for token, second in (("i061", 1.0), ("i061", 1.5), ("i062", 2.0), ("i061", 3.0)):
            t.add(token, second)
        t.forget({"i061", "i0ff"})
        self.assertEqual(list(t.by_token), ["i062"])
        self.assertEqual(t.get("i061"), (0, 0))
        self.assertEqual(t.totals(), (4, 3))
        t.add("i061", 4.0)  # put back in force later: counted afresh
        self.assertEqual((t.get("i061"), t.totals()), ((1, 1), (5, 4)))

    def test_a_queue_is_stuck_only_with_packets_waiting_and_none_read_for_the_bound(self):
        def q(received, waiting):
            return {"queue": 1000, "dir": "input", "received": received, "kernel_waiting": waiting}

        cases = [
            ("waiting, none read", [(0, q(5, 3)), (1, q(5, 3)), (3, q(5, 9))], (1000, 9, 3)),
            ("reading", [(0, q(5, 3)), (2, q(6, 3)), (4, q(7, 3))], None),
            ("nothing waiting", [(0, q(5, 0)), (2, q(5, 0)), (4, q(5, 0))], None),
            ("waiting again after a pause", [(0, q(5, 3)), (2, q(5, 0)), (4, q(5, 3)),
                                             (6, q(5, 3))], None),
            ("a worker without kernel figures", [(0, {"queue": 1, "dir": "input",
                                                      "received": 5}),
                                                 (9, {"queue": 1, "dir": "input", "received": 5})],
             None),
        ]
        for name, answers, want in cases:
            with self.subTest(name):
                progress = QueueProgress()
                got = [progress.stuck([fields], t, 3.0) for t, fields in answers]
                self.assertEqual(got[-1], want)
                self.assertEqual(got[:-1], [None] * (len(got) - 1))

    def test_statistics_have_one_set_of_names_in_text_json_and_prometheus(self):
        q = {"queue": 1001, "dir": "output", "received": 9, "dropped_new": 1, "kernel_waiting": 2}
        rule = Rule("block-in", b'a"\\', "--block-in")
        snapshot = {"time": 100.0, "queues": [q],
                    "all_queues": {"received": 9, "dropped_new": 1, "kernel_waiting": 2},
                    "since_start": {"received": 19, "dropped_new": 1},
                    "rule_table": {"prefiltered": 1}, "worker_error": None,
                    "rules": [(rule, rule.token, 3, 2), (None, "zz", 1, 1)],
                    "blocked": 4, "distinct": 3, "worker_restarts": 1}
        human = [l.partition(" ")[2] for l in format_stats(snapshot, False)]
        self.assertEqual(human, [
            "STATS queue=1001 dir=output received=9 dropped_new=1 kernel_waiting=2",
            "STATS all_queues: received=9 dropped_new=1 kernel_waiting=2",
            "STATS since_start: received=19 dropped_new=1",
            "STATS rule_table: prefiltered=1",
            "STATS rule block-in 'a\"\\' (--block-in): blocked=3 distinct=2",
            "STATS rule unknown rule 'zz': blocked=1 distinct=1",
            "STATS controller: blocked=4 distinct=3 worker_restarts=1",
        ])
        [line] = format_stats({**snapshot, "queues": [], "worker_error": "not running"}, True)
        got = json.loads(line)
        self.assertEqual((got["event"], got["queues"], got["worker_error"], got["worker_restarts"],
                          got["since_start"], got["all_queues"], got["rule_table"]),
                         ("stats", [], "not running", 1, {"received": 19, "dropped_new": 1},
                          {"received": 9, "dropped_new": 1, "kernel_waiting": 2},
                          {"prefiltered": 1}))
        self.assertEqual(got["rules"][0], {"token": rule.token, "kind": "block-in",
                                           "pattern": 'a"\\', "origin": "--block-in",
                                           "blocked": 3, "distinct": 2})
        prom = prometheus_text(snapshot, 50.0, rule_metrics=True).splitlines()
        for sample in ('nfqueue_queue_received_total{queue="1001",direction="output"} 9',
                       'nfqueue_queue_dropped_new_total{queue="1001",direction="output"} 1',
                       'nfqueue_queue_kernel_waiting{queue="1001",direction="output"} 2',
                       "nfqueue_received_total 19", "nfqueue_dropped_new_total 1",
                       "nfqueue_rule_table_prefiltered 1",
                       'nfqueue_rule_blocked_total{kind="block-in",origin="--block-in",'
                       'pattern="a\\"\\\\"} 3',
                       "nfqueue_controller_blocked_lines_total 4",
                       "nfqueue_controller_worker_restarts_total 1",
                       "nfqueue_up 1", "nfqueue_worker_up 1", "# TYPE nfqueue_queue_kernel_waiting gauge",
                       "# TYPE nfqueue_queue_received_total counter"):
            with self.subTest(sample=sample):
                self.assertIn(sample, prom)
        self.assertFalse([l for l in prom if "kernel_waiting_total" in l])

    def test_failed_iptables_calls_say_why(self):
        cases = [
            ("kill -INT $$", "interrupted: {tool} was killed by SIGINT"),
            ("exit 4", "{tool} exited with status 4 and gave no reason"),
            ("echo 'iptables: No chain/target/match by that name.' >&2; exit 1",
             "iptables: No chain/target/match by that name."),
        ]
        with tempfile.TemporaryDirectory() as d:
            for body, want in cases:
                with self.subTest(body):
                    tool = os.path.join(d, "fake-iptables")
                    with open(tool, "w") as f:
                        f.write("#!/bin/sh\n" + body + "\n")
                    os.chmod(tool, 0o755)
                    with self.assertRaises(Failure) as cm:
                        Firewall("nfqueue-ctl:7").add([(tool, ["INPUT", "-j", "ACCEPT"])])
                    self.assertEqual(str(cm.exception), f"firewall rule refused: {tool} -w -t "
                                     f"mangle -A INPUT -j ACCEPT: " + want.format(tool=tool))

    def test_tags_and_hold_rules(self):
        for tag, pid in (("nfqueue-ctl:12", 12), ("nfqueue-ctl:12:hold", 12), ("nfqueue-ctl:x", None),
                         ("nfqueue-ctl:12:other", None), ("other:12", None), ("nfqueue-ctl:", None)):
            with self.subTest(tag=tag):
                self.assertEqual(tag_pid(tag), pid)
        listed = ["INPUT", "-p", "tcp", "-m", "comment", "--comment", "nfqueue-ctl:12",
                  "-j", "NFQUEUE", "--queue-num", "1000"]
        self.assertTrue(steers(listed))
        held = hold_rule(listed, "nfqueue-ctl:34:hold")
        self.assertEqual(held, ["INPUT", "-p", "tcp", "-m", "comment", "--comment",
                                "nfqueue-ctl:34:hold", "-j", "DROP"])
        self.assertFalse(steers(held))

    def test_rule_sets_without_a_rule_are_refused_unless_allowed(self):
        with tempfile.TemporaryDirectory() as d:
            def opts(text, *extra):
                path = os.path.join(d, "rules")
                with open(path, "wb") as f:
                    f.write(text)
                return parse_args(["--port", "1", "--rules", path, *extra])

            cli = [Rule("block-in", b"x", "--block-in")]
            for text, rules, allow in ((b"", cli, False), (b"# only\n\n", [], False),
                                       (b"", [], True), (b"block-in y\n", [], False)):
                with self.subTest(text=text, cli=bool(rules), allow=allow):
                    o = opts(text, *(["--allow-empty"] if allow else []))
                    if allow or text.startswith(b"block"):
                        self.assertEqual(len(read_rule_set(o, rules)),
                                         len(rules) + text.count(b"block"))
                        continue
                    with self.assertRaisesRegex(Failure, "holds no rule .*--allow-empty"):
                        read_rule_set(o, rules)
            o = parse_args(["--port", "1"])
            with self.assertRaisesRegex(Failure, "no rules given"):
                read_rule_set(o, [])
            self.assertEqual(read_rule_set(parse_args(["--port", "1", "--allow-empty"]),
                                               []), [])

    @unittest.skipUnless(CHECK and os.access(CHECK, os.X_OK), "nfqueue-check not built")
    def test_check_rules_says_what_a_start_says(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                ("good", b"# c\nblock-in abc\n", (), 0, ["nfqueue-ctl: rules: good; 2 rule(s) would be in force"]),
                ("refused pattern", b"block-in a\nallow-out (\n", (), 2,
                 ["nfqueue-ctl: refused rule allow-out '(' (rules:2): PCRE2 compilation failed at offset 1: "
                  "missing closing parenthesis"]),
                ("unknown kind", b"deny-in a\n", (), 2, ["nfqueue-ctl: rules:1: unknown rule kind 'deny-in'"]),
                ("empty", b"", (), 2, ["nfqueue-ctl: rules file rules holds no rule"]),
                ("empty, allowed", b"", ("--allow-empty",), 0, ["nfqueue-ctl: rules: good; 1 rule(s) would be in force"]),
                ("duplicates warned of, quotes quoted", b"block-in it's\nblock-out x\nblock-in it's\n",
                 (), 0, ["nfqueue-ctl: warning: rule block-in 'it'\\''s' (rules:3) repeats rules:1",
                         "nfqueue-ctl: rules: good; 4 rule(s) would be in force"]),
                ("backtracking warned of", b"block-in (a+)+b\nblock-out (ab|c)*d\n", (), 0,
                 ["nfqueue-ctl: warning: rule block-in '(a+)+b' (rules:1) has nested quantifiers "
                  "that can backtrack without bound (the repeated group at offset 0 of its "
                  "pattern): a payload that drives its match into the match limit is blocked in "
                  "its name",
                  "nfqueue-ctl: rules: good; 3 rule(s) would be in force"]),
            ]
            for name, text, extra, status, messages in cases:
                with self.subTest(name):
                    with open(os.path.join(d, "rules"), "wb") as f:
                        f.write(text)
                    r = subprocess.run([sys.executable, CTL, "--check-rules", "rules", "--port",
                                        "80", "--check", CHECK, "--block-in", "cli", *extra],
                                       cwd=d, capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, status, r.stderr)
                    for m in messages:
                        self.assertIn(m, r.stderr)
            # The command a refusal names runs as printed: no traffic option needed.
            r = subprocess.run([sys.executable, CTL, "--check-rules", "rules", "--check", CHECK],
                               cwd=d, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)


class WorkerTextsTest(unittest.TestCase):
    """What the worker's code writes, read by the controller's parsers: a
    text changed on one side only fails here, not in the field."""

    @classmethod
    def setUpClass(cls):
        if not (TEXTS and os.access(TEXTS, os.X_OK)):
            raise unittest.SkipTest("controller_texts_print not built")
        r = subprocess.run([TEXTS], capture_output=True, timeout=30)
        cls.status, cls.log = r.returncode, r.stderr
        cls.constants, cls.lines = {}, {}
        for line in r.stdout.split(b"\n"):
            if b"=" in line.partition(b" ")[0]:
                name, _, value = line.partition(b"=")
                cls.constants[name.decode()] = value
            elif line:
                label, _, rest = line.partition(b" ")
                cls.lines[label.decode()] = rest

    def test_every_text_is_the_same_on_both_sides(self):
        ours = {name: value for name, value in vars(texts).items()
                if name.isupper() and isinstance(value, bytes)}
        derived = {"STDIN_EOF", "REFUSED"}
        self.assertEqual({n: v for n, v in ours.items() if n not in derived}, self.constants)

    def test_the_worker_lines_read_as_the_controller_expects(self):
        m = texts.QUEUE_LINE.fullmatch(self.lines["queue"])
        self.assertIsNotNone(m, self.lines["queue"])
        self.assertEqual(m.groups(), (b"1000", b"1001", b"1002", b"1003"))

        stamp = b"2024/01/02 03:04:05 "
        kind, fields = parse_stats_line(stamp + self.lines["stats_queue"])
        self.assertEqual((kind, fields["queue"], fields["dir"], fields["kernel_waiting"]),
                         ("queue", 1000, "input", 4))
        self.assertIn("received", fields, "the stuck-queue check reads it")
        kind, table = parse_stats_line(stamp + self.lines["stats_rules"])
        self.assertEqual(kind, "rules")
        # Every figure the controller keeps as a gauge is one the worker writes.
        self.assertLessEqual(GAUGES, set(fields) | set(table))

        line = self.lines["blocked"]
        self.assertTrue(line.startswith(texts.BLOCKED))
        self.assertEqual(parse_blocked(line[len(texts.BLOCKED):].decode()),
                         ("i0616263", {"dir": "input", "queue": 1001, "proto": "tcp",
                                       "src": "10.0.0.1", "dst": "10.0.0.2", "sport": 40000,
                                       "dport": 80}))
        self.assertEqual(log_priority(stamp + self.lines["lost"]), WARNING)
        self.assertEqual(log_priority(stamp + self.lines["stats_rules"]), INFO)

    def test_a_rule_update_and_the_end_of_input_read_as_the_controller_expects(self):
        records = log_records(self.log)
        self.assertTrue(records and all(LOG_STAMP.match(r) for r in records), self.log)
        rules = [Rule("block-in", b"abc", "f:1"), Rule("block-in", b"(", "f:2")]
        self.assertEqual([(r and r.origin, why) for r, why in refused_rules(records, rules)],
                         [("f:2", "PCRE2 compilation failed at offset 1: missing closing "
                                  "parenthesis"),
                          (None, records[2].decode())])
        self.assertIn(b"i0zz", records[2])
        self.assertEqual([log_priority(r) for r in records[1:3]], [WARNING, WARNING])
        self.assertTrue(records[3].endswith(texts.RULES_UPDATED), records[3])
        self.assertTrue(records[-1].rstrip(b"\n").endswith(texts.STDIN_EOF), records[-1])
        self.assertEqual(self.status, 1)


class CapturedOutput(Output):
    """The controller's output, into lists: (text, priority)."""

    def __init__(self):
        super().__init__(os.open(os.devnull, os.O_WRONLY), os.open(os.devnull, os.O_WRONLY))
        self.said, self.relayed, self.emitted = [], [], []

    def say(self, message, priority=None):
        self.said.append((message, priority))

    def relay(self, line, priority):
        self.relayed.append((line, priority))

    def emit(self, line, priority=None):
        self.emitted.append((line, priority))


# A stand-in worker that speaks as the worker does: its queue line, a log
# record per refused rule (a pattern "(", and one with a newline in it), the
# rule set confirmed, a BLOCKED line for the first token, its statistics on
# SIGUSR1, and its end at the end of its input. `die` as its argument makes
# it exit with status 3 before binding anything.
STAND_IN = textwrap.dedent(r"""
    import os, signal, sys, time
    if sys.argv[1:] == ["die"]:
        sys.stderr.write("2024/01/02 03:04:05 [main] You must be root\n")
        sys.exit(3)
    def log(text):
        os.write(2, time.strftime("%Y/%m/%d %H:%M:%S ").encode() + text + b"\n")
    def stats(*_):
        log(b"[stats] queue=5 dir=input received=7 kernel_waiting=0")
        log(b"[stats] queue=6 dir=output received=2 kernel_waiting=0")
        log(b"[stats] rules prefiltered=1 literal=0 pcre2=0 last_build_ms=0 building=0")
    signal.signal(signal.SIGUSR1, stats)
    os.write(1, b"QUEUE INPUT 5 5 OUTPUT 6 6\n")
    log(b"[main] started")
    for line in sys.stdin.buffer:
        tokens = line.split()
        for t in tokens:
            pattern = bytes.fromhex(t[2:].decode())
            if b"(" in pattern:
                log(b"[add] Unable to compile regex '" + pattern +
                    b"': PCRE2 compilation failed at offset 1: missing closing parenthesis")
        log(b"[main] Regex filter rules updated!")
        if tokens:
            os.write(1, b"BLOCKED " + tokens[0] + b" dir=input queue=5 proto=udp "
                     b"src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2\n")
    log(b"[main] Unable to read from stdin: EOF")
    sys.exit(1)
""")


class WorkerProcessTest(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.script = os.path.join(d.name, "worker.py")
        with open(self.script, "w") as f:
            f.write(STAND_IN)
        self.out = CapturedOutput()
        self.loop = Loop(self.out)
        self.blocked, self.statistics = [], []
        self.take_statistics = True
        self.stop = False

    def worker(self, *args):
        def check_stop():
            if self.stop:
                raise Stopped()

        def on_statistics(kind, fields):
            if self.take_statistics:
                self.statistics.append((kind, fields))
            return self.take_statistics

        w = WorkerProcess([sys.executable, self.script, *args], self.loop, check_stop,
                          self.blocked.append, on_statistics)
        self.addCleanup(lambda: w.proc and (w.kill(), w.reap()))
        return w

    def test_rules_go_in_refusals_come_back_and_lines_go_where_they_belong(self):
        w = self.worker()
        w.start()
        self.assertEqual((w.queue_line, w.alive), ((5, 5, 6, 6), True))
        good = Rule("block-in", b"abc", "f:1")
        bad = Rule("block-out", b"a(b", "f:2")
        odd = Rule("block-in", b"x\n(", "f:3")  # its refusal spans two lines
        refused = w.send([good, bad, odd])
        reason = "PCRE2 compilation failed at offset 1: missing closing parenthesis"
        self.assertEqual(refused, [(bad, reason), (odd, reason)])
        self.assertEqual(w.send([good]), [], "each rule set's refusals are its own")
        w.wait(lambda: len(self.blocked) == 2, 10, "blocking")
        self.assertEqual(self.blocked, [good.token + " dir=input queue=5 proto=udp src=10.0.0.1 "
                                        "dst=10.0.0.2 sport=1 dport=2"] * 2)
        relayed = [line.partition(" ")[2].partition(" ")[2] for line, _ in self.out.relayed]
        self.assertIn("[main] Regex filter rules updated!", relayed)
        self.assertIn(("[add] Unable to compile regex 'a(b': " + reason, WARNING),
                      [(line.partition(" ")[2].partition(" ")[2], p)
                       for line, p in self.out.relayed])

        # Statistics lines go to the statistics when taken, else to the log.
        self.assertTrue(w.reports_statistics())
        self.assertIsNone(w.ask_for_statistics())
        w.wait(lambda: len(self.statistics) == 3, 10, "answering")
        self.assertEqual([(k, f.get("queue"), f.get("received")) for k, f in self.statistics],
                         [("queue", 5, 7), ("queue", 6, 2), ("rules", None, None)])
        self.assertFalse([l for l, _ in self.out.relayed if "[stats]" in l])
        self.take_statistics = False
        w.ask_for_statistics()
        w.wait(lambda: sum("[stats]" in l for l, _ in self.out.relayed) == 3, 10, "answering")
        self.assertEqual({p for l, p in self.out.relayed if "[stats]" in l}, {INFO})

        # Closing its input ends it; the end of input it logs is the stop's, not news.
        w.stop()
        self.assertEqual(w.proc.returncode, 1)
        self.assertFalse(w.alive)
        self.assertFalse([l for l, _ in self.out.relayed if "Unable to read from stdin" in l])
        self.assertEqual(self.out.said, [])
        w.reap()
        self.assertFalse(w.running)

    def test_a_worker_that_dies_or_is_killed_is_described(self):
        w = self.worker("die")
        with self.assertRaises(WorkerLost) as cm:
            w.start()
        self.assertEqual(str(cm.exception),
                         "the worker exited with status 3 while binding its queues")
        self.assertEqual([p for l, p in self.out.relayed if "must be root" in l], [ERR],
                         "its last words are relayed before it is described")
        self.assertEqual(w.ask_for_statistics(), "not running")
        w.reap()

        w = self.worker()
        w.start()
        w.kill()
        with self.assertRaisesRegex(WorkerLost, "^the worker was killed by SIGKILL while "
                                                "applying the rules$"):
            w.send([Rule("block-in", b"abc", "f:1")])
        w.reap()

        w = self.worker()
        w.start()
        self.stop = True
        with self.assertRaises(Stopped):
            w.wait(lambda: False, 10, "never")


def statistics_options(**extra):
    return types.SimpleNamespace(**{"queues": 1, "stats": None, "watchdog_timeout": 0.0,
                                    "watchdog_interval": 5.0, "no_watchdog": False, "json": False,
                                    "rule_metrics": False, "prometheus": None, "monitor": False,
                                    **extra})


class FakeWorker:
    """What the statistics requests see of a worker: asked for its figures."""

    def __init__(self, answer=None):
        self.answer, self.asked = answer, 0
        self.running = self.alive = True
        self.pid = 77

    def ask_for_statistics(self):
        self.asked += 1
        return self.answer


class StatisticsRequestsTest(unittest.TestCase):
    OWN = {"rules": [], "blocked": 4, "distinct": 3, "worker_restarts": 1, "events_dropped": 0,
           "log_lines_dropped": 0, "steering_ok": 1, "steering_repairs": 0}

    def requests(self, worker, **opts):
        o = statistics_options(**opts)
        self.out, self.notified = CapturedOutput(), []
        self.watchdog = Watchdog(o)
        self.watchdog.watching = True
        return StatisticsRequests(o, worker, self.watchdog, lambda per_rule: dict(self.OWN),
                                  self.out, self.notified.append)

    def shown(self):
        return [line.partition(" ")[2] for line, _ in self.out.emitted]

    def test_an_answer_for_every_queue_is_shown_summed_and_feeds_the_watchdog(self):
        worker = FakeWorker()
        r = self.requests(worker, watchdog_timeout=60.0)
        self.assertFalse(r.take("queue", {"queue": 1, "dir": "input", "received": 1}),
                         "unasked for: a log line")
        self.assertTrue(r.take("rules", {"prefiltered": 2}), "the rule table's: always taken")
        r.request()
        r.service()
        self.assertEqual(worker.asked, 1)
        for fields in ({"queue": 2, "dir": "output", "received": 3},
                       {"queue": 1, "dir": "input", "received": 5}):
            self.assertTrue(r.take("queue", fields))
            r.service()
        self.assertEqual(self.shown(), [], "waits for the rule table's line too")
        r.take("rules", {"prefiltered": 3})
        r.service()
        self.assertEqual(self.shown(), [
            "STATS queue=1 dir=input received=5", "STATS queue=2 dir=output received=3",
            "STATS all_queues: received=8", "STATS since_start: received=8",
            "STATS rule_table: prefiltered=3",
            "STATS controller: blocked=4 distinct=3 worker_restarts=1 events_dropped=0 "
            "log_lines_dropped=0 steering_ok=1 steering_repairs=0"])
        self.assertEqual({p for _, p in self.out.emitted}, {INFO})
        self.assertEqual(self.notified, ["WATCHDOG=1"])
        self.assertIsNotNone(self.watchdog.next_probe, "the next probe is armed")

        # A new worker: what the last one counted stays in the totals.
        r.forget()
        self.out.emitted.clear()
        r.request()
        r.service()
        r.take("queue", {"queue": 1, "dir": "input", "received": 1})
        r.take("queue", {"queue": 2, "dir": "output", "received": 0})
        r.service()
        self.assertIn("STATS since_start: received=9", self.shown())

    def test_a_short_or_impossible_answer_is_an_error_and_only_a_short_one_a_hang(self):
        cases = [
            # answer, --no-watchdog, queues answering, error, hung
            (None, False, 1, "answered for 1 of 2 queue(s) within 0.05 s",
             "the worker (pid 77) answered for 1 of 2 queue(s) within 0.05 s"),
            (None, True, 1, "answered for 1 of 2 queue(s) within 0.05 s", None),
            ("gives no statistics (SIGUSR1 would end it)", False, 0,
             "gives no statistics (SIGUSR1 would end it)", None),
        ]
        for answer, off, answering, error, hung in cases:
            with self.subTest(answer=answer, no_watchdog=off):
                r = self.requests(FakeWorker(answer), no_watchdog=off, watchdog_timeout=0.05)
                r.request()
                r.service()
                for n in range(answering):
                    r.take("queue", {"queue": n, "dir": "input", "received": 1})
                time.sleep(0.05)  # the bound for the answer passes
                r.service()
                self.assertIsNone(r.pending)
                self.assertEqual(self.shown()[0], f"STATS worker_error: {error}")
                self.assertEqual(self.watchdog.take_hung(), hung)
                self.assertEqual(self.notified, [])


class WatchdogTest(unittest.TestCase):
    def test_a_queue_stuck_with_packets_waiting_gives_the_worker_up_once_watching(self):
        def q(received, waiting):
            return [{"queue": 3, "dir": "input", "received": received, "kernel_waiting": waiting}]

        for watching, off, want in ((True, False, "queue 3 of the worker (pid 9) has had 4 "
                                     "packet(s) waiting and read none for 3.0 s"),
                                    (False, False, None), (True, True, None)):
            with self.subTest(watching=watching, no_watchdog=off):
                w = Watchdog(statistics_options(no_watchdog=off, watchdog_timeout=3.0))
                w.watching = watching
                for now in (10.0, 12.0, 13.0):
                    w.answered(9, q(5, 4), now)
                self.assertEqual(w.take_hung(), want)
                self.assertIsNone(w.take_hung(), "handed over once")
                w.ended(True, 13.0)
                self.assertEqual(w.next_probe, 18.0 if watching else None)
        # A new worker is watched afresh.
        w = Watchdog(statistics_options(watchdog_timeout=3.0))
        w.watching = True
        w.answered(9, q(5, 4), 10.0)
        w.forget()
        w.answered(9, q(5, 4), 13.0)
        self.assertIsNone(w.hung)
        # The probe: due once its time comes, then off until armed again.
        w.arm(20.0)
        self.assertEqual([w.probe_due(t) for t in (24.9, 25.0, 26.0)], [False, True, False])


class FakeFirewall:
    """What the steering sees of the firewall: repair() gives what the next
    check finds, in turn."""

    def __init__(self, repairs=(), added=(), holds=()):
        self.tag, self.hold_tag = "nfqueue-ctl:1", "nfqueue-ctl:1:hold"
        self.repairs = list(repairs)
        self.added, self.holds = list(added), list(holds)
        self.calls = []

    def repair(self):
        result = self.repairs.pop(0)
        if isinstance(result, Exception):
            raise result
        return result

    def hold_own(self):
        self.calls.append("hold_own")

    def hold_selection(self, rules):
        self.calls.append("hold_selection")
        self.holds += [r for r in rules if r[1][-2:] != ["-j", "DROP"]]


class SteeringTest(unittest.TestCase):
    def test_the_watch_puts_rules_back_and_says_a_lasting_problem_once(self):
        firewall = FakeFirewall([(["iptables -A INPUT x"], []), ([], ["iptables -A INPUT y: no"]),
                                 ([], ["iptables -A INPUT y: no"]), Failure("listing failed"),
                                 ([], [])])
        out = CapturedOutput()
        s = Steering(parse_args(["--all-traffic", "--watchdog-interval", "5"]), firewall, None,
                     out)
        s.next_check = 0.0
        oks = []
        for now in (1.0, 1.5, 7.0, 13.0, 19.0, 25.0):  # 1.5: within the interval, no check
            s.watch(now)
            oks.append(s.ok)
        self.assertEqual(oks, [True, True, False, False, False, True])
        self.assertEqual(s.repairs, 1)
        self.assertEqual(out.said, [
            ("firewall rule gone, put back: iptables -A INPUT x", WARNING),
            ("firewall rule gone and could not be put back: iptables -A INPUT y: no", ERR),
            ("firewall rule gone and could not be put back: listing failed", ERR),
        ])
        self.assertEqual(s.check_in(25.5), 4.5)

    def test_a_failure_leaves_the_rules_and_holds_them_unless_bypass_or_unclaimed(self):
        steering = [("iptables", ["INPUT", "-j", "NFQUEUE"])]
        cases = [
            # claimed, --bypass, steering in place, holds in place -> rules stay, calls
            (False, False, steering, [], False, []),
            (True, True, steering, [], False, []),
            (True, False, steering, [], True, ["hold_own"]),
            (True, False, steering, ["held"], True, []),
            (True, False, [], [], True, ["hold_selection"]),
        ]
        for claimed, bypass, added, holds, stays, calls in cases:
            with self.subTest(claimed=claimed, bypass=bypass, added=bool(added), holds=holds):
                firewall = FakeFirewall(added=added, holds=holds)
                args = ["--port", "80"] + (["--bypass"] if bypass else [])
                s = Steering(parse_args(args), firewall, None, CapturedOutput())
                s.claimed = claimed
                self.assertEqual(s.fail_closed(), stays)
                self.assertEqual(firewall.calls, calls)
                said = [m for m, _ in s.out.said]
                if calls == ["hold_selection"]:
                    self.assertTrue(firewall.holds, "what the start would steer is held")
                    self.assertEqual(len(said), 1)
                    self.assertRegex(said[0], r"^the traffic this start would steer is dropped "
                                              r"\(fail closed: \d+ hold rule\(s\), tagged "
                                              r"nfqueue-ctl:1:hold\)")
                else:
                    self.assertEqual(said, [])


class RestartsTest(unittest.TestCase):
    def test_restarts_back_off_and_stop_within_the_window(self):
        cases = [
            # most, window, times of the attempts -> waits before each (None: given up)
            (3, 60.0, [0, 1, 3, 5], [0.0, 0.5, 1.0, None]),
            # At 61 the restarts at 0 and 1 are out of the window; at 62 those at 3 and 61 are in.
            (3, 60.0, [0, 1, 3, 61, 62], [0.0, 0.5, 1.0, 0.5, 1.0]),
            (3, 60.0, [0, 100, 200], [0.0, 0.0, 0.0]),
            (9, 600.0, list(range(9)) + [9], [0.0, 0.5, 1.0, 2.0, 4.0, 8.0, 10.0, 10.0, 10.0,
                                              None]),
            (0, 60.0, [0], [None]),
        ]
        for most, window, times, want in cases:
            with self.subTest(most=most, window=window, times=times):
                r = Restarts(most, window)
                got = []
                for t in times:
                    got.append(r.delay(t))
                    if got[-1] is not None:
                        r.started(t)
                self.assertEqual(got, want)
                self.assertEqual(r.count, sum(d is not None for d in want))


if __name__ == "__main__":
    unittest.main(verbosity=2)
