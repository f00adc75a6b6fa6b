"""tools/nfqueue-ctl's output without root, network or worker: the
Prometheus file read back by the Prometheus client library's own parser and
registry, the output streams that never wait for a slow or gone reader, the
journal's priority prefixes, blocked events with their flow, and systemd
notifications sent to a real datagram socket."""

import json
import os
import socket
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
CTL = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "nfqueue-ctl"))

sys.dont_write_bytecode = True  # no __pycache__ in the package
sys.path.insert(0, os.path.dirname(CTL))
from nfqueue_ctl import notify, output  # noqa: E402
from nfqueue_ctl.events import blocked_event, parse_blocked  # noqa: E402
from nfqueue_ctl.rules import Rule  # noqa: E402
from nfqueue_ctl.stats import prometheus_text  # noqa: E402

try:
    import prometheus_client  # noqa: F401
except ImportError:
    # Debian's python3-prometheus-client (scripts/setup), for an interpreter
    # of another installation.
    sys.path.append("/usr/lib/python3/dist-packages")
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402
from prometheus_client.registry import CollectorRegistry  # noqa: E402


def queue(n, direction, **extra):
    # Every name the worker prints today, and some it may print one day.
    names = ("received judged accepted blocked rebuilt dropped_truncated dropped_malformed "
             "dropped_other dropped_stream_differs dropped_stream_window match_errors "
             "dropped_stream_new_cause blocked_lines_lost kernel_waiting kernel_queue_dropped "
             "kernel_user_dropped").split()
    return {"queue": n, "dir": direction, **{k: i for i, k in enumerate(names)}, **extra}


def snapshot(rules):
    queues = [queue(1000, "input"), queue(1001, "output"), queue(1002, "input")]
    since = {k: v for k, v in queues[0].items() if k not in ("queue", "dir", "kernel_waiting")}
    return {"time": 1.0, "monitor": False, "queues": queues, "all_queues": {},
            "since_start": since, "rule_table": {"prefiltered": 3, "building": 0},
            "worker_error": None, "rules": rules, "blocked": 9, "distinct": 5,
            "worker_restarts": 2, "events_dropped": 7, "log_lines_dropped": 0,
            "steering_ok": 1, "steering_repairs": 1}


def parse_strictly(text):
    """The families of a Prometheus text file, failing on anything the
    library warns of, on a name or sample given twice, on HELP or TYPE not
    given exactly once per family, and on a counter without _total."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        families = list(text_string_to_metric_families(text))
    names = [f.name for f in families]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise AssertionError(f"families given twice: {sorted(dup)}")
    lines = text.splitlines()
    for f in families:
        exposed = f.name + "_total" if f.type == "counter" else f.name
        for what in ("HELP", "TYPE"):
            if sum(1 for l in lines if l.startswith(f"# {what} {exposed} ")) != 1:
                raise AssertionError(f"# {what} of {exposed} not given exactly once")
        samples = [(s.name, tuple(sorted(s.labels.items()))) for s in f.samples]
        if len(set(samples)) != len(samples):
            raise AssertionError(f"a sample of {f.name} given twice")
        if f.type == "counter" and any(not s.name.endswith("_total") for s in f.samples):
            raise AssertionError(f"counter {f.name} without _total")

    class Parsed:
        def collect(self):
            return families

    CollectorRegistry().register(Parsed())  # refuses names that clash
    return {f.name: f for f in families}


class PrometheusTest(unittest.TestCase):
    def test_the_file_is_valid_and_its_per_rule_series_are_capped(self):
        rules = [(Rule("block-in", b"same-prefix-" * 10 + str(i).encode(), "--block-in"),
                  f"t{i}", i, i // 2) for i in range(150)]
        rules.append((Rule("block-out", b'q"uote\\back\nline', "/etc/nfqueue/rules:3"),
                      "t", 1000, 1))
        rules.append((None, "zz", 1, 1))
        for rule_metrics in (False, True):
            with self.subTest(rule_metrics=rule_metrics):
                text = prometheus_text(snapshot(rules), 50.0, rule_metrics=rule_metrics)
                fams = parse_strictly(text)
                value = {f"{s.name}{sorted(s.labels.items())}": s.value
                         for f in fams.values() for s in f.samples}
                # Every count of the queue lines, new ones too, per queue
                # and direction; counters since the start.
                for n in ("received", "match_errors", "dropped_stream_new_cause",
                          "blocked_lines_lost"):
                    self.assertEqual(fams[f"nfqueue_queue_{n}"].type, "counter")
                    self.assertEqual(len(fams[f"nfqueue_queue_{n}"].samples), 3)
                    self.assertIn(f"nfqueue_{n}", fams)
                self.assertEqual(fams["nfqueue_queue_kernel_waiting"].type, "gauge")
                self.assertEqual(
                    value["nfqueue_queue_match_errors_total[('direction', 'output'), "
                          "('queue', '1001')]"], 10)
                for name, v in (("nfqueue_up", 1), ("nfqueue_worker_up", 1),
                                ("nfqueue_steering_ok", 1), ("nfqueue_blocked_total", 3),
                                ("nfqueue_controller_blocked_lines_total", 9),
                                ("nfqueue_controller_steering_repairs_total", 1),
                                ("nfqueue_controller_events_dropped_total", 7)):
                    self.assertEqual(value[name + "[]"], v, name)
                per_rule = fams.get("nfqueue_rule_blocked")
                if not rule_metrics:
                    self.assertIsNone(per_rule)
                    continue
                # The 100 rules with the most BLOCKED lines; the other 52 left out.
                self.assertEqual(len(per_rule.samples), 100)
                self.assertEqual(value["nfqueue_rule_series_omitted[]"], 52)
                top = per_rule.samples[0]
                self.assertEqual((top.labels, top.value),
                                 ({"kind": "block-out", "origin": "/etc/nfqueue/rules:3",
                                   "pattern": 'q"uote\\back\nline'}, 1000))
                self.assertTrue(all(len(s.labels["pattern"]) <= 90 for s in per_rule.samples))

    def test_the_file_written_at_the_stop_says_down(self):
        fams = parse_strictly(prometheus_text(snapshot([]), 50.0, up=False))
        self.assertEqual([s.value for s in fams["nfqueue_up"].samples], [0])
        self.assertEqual([s.value for s in fams["nfqueue_worker_up"].samples], [0])


class OutputTest(unittest.TestCase):
    def pipe(self, size=4096):
        r, w = os.pipe()
        self.addCleanup(os.close, w)
        self.addCleanup(lambda: os.close(r) if r not in self.closed else None)
        import fcntl
        fcntl.fcntl(w, 1031, size)  # F_SETPIPE_SZ
        return r, w

    def setUp(self):
        self.closed = set()

    def test_a_reader_that_never_reads_costs_lines_not_time(self):
        r, w = self.pipe()
        out = output.Output(w, w)
        out.make_nonblocking()
        self.addCleanup(out.finish)
        line = "x" * 1000
        n = 3 * output.BUFFER_CAP // len(line)
        start = time.monotonic()
        for i in range(n):
            out.emit(f"{i:05} {line}")
        self.assertLess(time.monotonic() - start, 5, "never waits")
        dropped = out.events_dropped
        self.assertGreater(dropped, n // 2)
        self.assertLessEqual(len(out.out.buf), output.BUFFER_CAP)
        # Read now: the lines that were kept come whole and in order, and
        # the gap is said.
        got = b""
        while out.out.waiting() or not got.endswith(b"\n"):
            got += os.read(r, 1 << 16)
            out.flush(out.out)
        lines = got.decode().splitlines()
        numbers = [int(l[:5]) for l in lines if len(l) == 1006 and l[5] == " "]
        self.assertEqual(numbers, list(range(len(numbers))), "whole, in order, the first ones")
        self.assertEqual(len(numbers) + dropped, n)
        said = [l for l in lines if l.startswith("nfqueue-ctl: ")]
        self.assertEqual(len([l for l in said if "standard output is not read" in l]), 1, said)
        self.assertTrue(any(f"{dropped} line(s) were dropped" in l for l in said), said)

    def test_a_reader_that_went_away_is_said_once_and_lines_are_counted(self):
        r, w = self.pipe()
        er, ew = self.pipe()
        out = output.Output(w, ew)
        out.make_nonblocking()
        self.addCleanup(out.finish)
        os.close(r)
        self.closed.add(r)
        for i in range(3):
            out.emit(f"event {i}")
        self.assertEqual(out.events_dropped, 3)
        said = os.read(er, 4096).decode().splitlines()
        self.assertEqual(len(said), 1)
        self.assertIn("standard output is closed (Broken pipe)", said[0])

    def test_a_failing_stream_is_said_once_and_tried_again(self):
        full = os.open("/dev/full", os.O_WRONLY)
        self.addCleanup(os.close, full)
        er, ew = self.pipe()
        out = output.Output(full, ew)
        out.make_nonblocking()
        self.addCleanup(out.finish)
        for i in range(3):
            out.emit(f"event {i}")
        self.assertEqual((out.events_dropped, out.out.lost), (3, None))
        said = os.read(er, 4096).decode().splitlines()
        self.assertEqual(said, ["nfqueue-ctl: cannot write standard output (No space left on "
                                "device): lines are dropped and counted while it fails; "
                                "filtering goes on"])

    def test_lines_carry_their_priority_only_into_the_journal(self):
        r, w = self.pipe(1 << 16)
        st = os.fstat(w)
        for journal, want in ((f"{st.st_dev}:{st.st_ino}", b"<5>ev\n<3>nfqueue-ctl: bad\n"
                                                         b"<6>worker: [stats] x=1\n"),
                              ("1:2", b"ev\nnfqueue-ctl: bad\nworker: [stats] x=1\n")):
            with self.subTest(journal=journal):
                os.environ["JOURNAL_STREAM"] = journal
                try:
                    out = output.Output(w, w)
                finally:
                    del os.environ["JOURNAL_STREAM"]
                out.emit("ev")
                out.say("bad", output.ERR)
                out.relay("[stats] x=1", output.INFO)
                self.assertEqual(os.read(r, 4096), want)


class PriorityTest(unittest.TestCase):
    def test_messages_and_worker_lines_get_the_level_their_words_say(self):
        from nfqueue_ctl.worker import log_priority
        cases = [
            ("the worker was killed by SIGKILL while running; steered traffic is dropped", output.ERR),
            ("internal error: RuntimeError: x", output.ERR),
            ("giving up after 5 restart(s) of the worker within 60 s; ...", output.ERR),
            ("refused rule block-in '(' (--block-in): missing closing parenthesis", output.WARNING),
            ("rules file /etc/nfqueue/rules rejected; the 3 rule(s) in force stay", output.WARNING),
            ("warning: *-out rules have no effect with --direction in", output.WARNING),
            ("firewall rule gone, put back: iptables -t mangle -A INPUT ...", output.WARNING),
            ("ready: pid 1, worker pid 2, queues in 1000-1000 out 1001-1001, 2 firewall rule(s), "
             "1 filter rule(s)", output.INFO),
            ("rules reloaded from /etc/nfqueue/rules: 2 rule(s), 1 added, 0 removed", output.INFO),
            ("stopped by SIGTERM; 3 packet(s) blocked (2 distinct), 0 worker restart(s)",
             output.INFO),
        ]
        for message, want in cases:
            with self.subTest(message=message):
                self.assertEqual(output.message_priority(message), want)
        for line, want in ((b"2024/01/02 03:04:05 [stats] queue=1000 dir=input received=1", output.INFO),
                           (b"2024/01/02 03:04:05 [add] Unable to compile i028: missing )", output.WARNING),
                           (b"2024/01/02 03:04:05 [output] 3 BLOCKED line(s) could not be written", output.WARNING),
                           (b"2024/01/02 03:04:05 [main] Unable to read from stdin: EOF", output.ERR),
                           (b"2024/01/02 03:04:05 [main] Regex filter rules updated!", output.INFO)):
            with self.subTest(line=line):
                self.assertEqual(log_priority(line), want)


class EventTest(unittest.TestCase):
    def test_blocked_lines_with_and_without_their_flow(self):
        cases = [
            ("i061", ("i061", None)),
            ("i061 dir=input queue=1000 proto=udp src=10.0.0.1 dst=10.0.0.2 sport=5353 dport=53",
             ("i061", {"dir": "input", "queue": 1000, "proto": "udp", "src": "10.0.0.1",
                       "dst": "10.0.0.2", "sport": 5353, "dport": 53})),
            ("o061 dir=output queue=7 proto=icmpv6 src=2001:db8::1 dst=fe80::2",
             ("o061", {"dir": "output", "queue": 7, "proto": "icmpv6", "src": "2001:db8::1",
                       "dst": "fe80::2"})),
            ("i061 dir=input queue=1000 proto=udp src=10.0.0.300 dst=10.0.0.2 sport=1 dport=2",
             ("i061", None)),
            # What is not what the worker prints is not taken for the packet's.
            ("i061 dir=sideways queue=-1 src=10.0.0.300 dst=x proto=a'b sport=123456 evil=1",
             ("i061", None)),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(parse_blocked(line), want)

        rule = Rule("block-in", b"it's", "/etc/nfqueue/rules:4")
        _, flow = parse_blocked(cases[1][0])
        text = blocked_event(3, 0.0, rule.token, rule, flow, False, False)
        self.assertEqual(text.partition(" ")[2],
                         "BLOCKED #3 dir=input queue=1000 proto=udp src=10.0.0.1 dst=10.0.0.2 "
                         "sport=5353 dport=53 block-in 'it'\\''s' (/etc/nfqueue/rules:4)")
        self.assertEqual(blocked_event(4, 0.0, rule.token, rule, None, True, False)
                         .partition(" ")[2],
                         "BLOCKED #4 monitor=passed dir=input block-in 'it'\\''s' "
                         "(/etc/nfqueue/rules:4)")
        got = json.loads(blocked_event(3, 12.3456, rule.token, rule, flow, True, True))
        self.assertEqual(got, {"event": "blocked", "time": 12.346, "seq": 3, "monitor": True,
                               "dir": "input", "flow": {"queue": 1000, "proto": "udp",
                                                        "src": "10.0.0.1", "dst": "10.0.0.2",
                                                        "sport": 5353, "dport": 53},
                               "token": rule.token, "kind": "block-in", "pattern": "it's",
                               "origin": "/etc/nfqueue/rules:4"})


class NotifyTest(unittest.TestCase):
    def test_notifications_reach_the_socket(self):
        with tempfile.TemporaryDirectory() as d:
            for name in (os.path.join(d, "notify"), "@nfqueue-ctl-test-%d" % os.getpid()):
                with self.subTest(socket=name), \
                        socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                    s.bind(name if name[0] != "@" else "\0" + name[1:])
                    s.settimeout(5)
                    os.environ["NOTIFY_SOCKET"] = name
                    try:
                        notify.sd_notify("READY=1\nSTATUS=x")
                        before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
                        notify.sd_notify(notify.reloading())
                    finally:
                        del os.environ["NOTIFY_SOCKET"]
                    self.assertEqual(s.recv(4096), b"READY=1\nSTATUS=x")
                    first, _, usec = s.recv(4096).decode().partition("\nMONOTONIC_USEC=")
                    self.assertEqual(first, "RELOADING=1")
                    self.assertLess(abs(int(usec) - before), 1_000_000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
