"""The worker's statistics: its "[stats]" log lines read, the totals over
the workers of the controller's life, the BLOCKED lines per rule, and the
figures printed as text or JSON and exported in the Prometheus format."""

import json
import os
import re
import signal

from .common import stamp
from .texts import STATS_RULES, STATS_TAG


STAT_NAME = re.compile(rb"[a-z][a-z0-9_]*")
# Figures that say how things stand now rather than count since the start:
# they are not summed over the workers of the controller's life.
GAUGES = frozenset({"kernel_waiting", "building", "last_build_ms", "prefiltered", "literal",
                    "pcre2"})


def parse_stats_line(line):
    """One of the worker's statistics log lines: ("queue", {"queue": n, "dir":
    "input"|"output", name: count...}) for "[stats] queue=...", ("rules",
    {name: count...}) for "[stats] rules ...", else None. Every name=<integer>
    pair is taken, in the worker's order, whatever its name; a pair with
    another value is passed over."""
    i = line.find(STATS_TAG)
    if i < 0:
        return None
    words = line[i + len(STATS_TAG):].split()
    kind = "rules" if words[:1] == [STATS_RULES.strip()] else "queue"
    fields = {}
    for word in words[1:] if kind == "rules" else words:
        name, sep, value = word.partition(b"=")
        if not sep or not STAT_NAME.fullmatch(name):
            continue
        if name == b"dir" and kind == "queue":
            if value in (b"input", b"output"):
                fields["dir"] = value.decode()
        elif value.isdigit() and value.isascii():
            fields.setdefault(name.decode(), int(value))
    if kind == "queue" and ("queue" not in fields or "dir" not in fields):
        return None
    return kind, fields


def reports_statistics(pid):
    """True when SIGUSR1 cannot end the worker: it catches or ignores the
    signal, or blocks it in its main thread, as a worker does that takes it
    with sigwait on a thread of its own (threads inherit the main thread's
    mask; the waiting thread itself shows it unblocked while it waits). A
    worker without statistics does none of these and would be killed."""
    bit = 1 << (signal.SIGUSR1 - 1)
    try:
        with open(f"/proc/{pid}/status") as f:
            masks = {key: int(value.strip(), 16)
                     for key, _, value in (line.partition(":") for line in f)
                     if key in ("SigCgt", "SigIgn", "SigBlk")}
    except (OSError, ValueError):
        return False
    return bool((masks.get("SigCgt", 0) | masks.get("SigIgn", 0) | masks.get("SigBlk", 0)) & bit)


class RuleTally:
    """BLOCKED lines per rule token. A retransmitted segment that is blocked
    again gives another BLOCKED line; `distinct` counts the same line once per
    second of wall-clock time, which tells repeats apart from new blocks."""

    def __init__(self):
        self.by_token = {}  # token -> [blocked, distinct, last second]
        self.retired = [0, 0]  # of rules no longer in force

    def forget(self, tokens):
        """Rules taken out of force leave the per-rule figures; the totals
        keep what they blocked."""
        for t in tokens:
            entry = self.by_token.pop(t, None)
            if entry:
                self.retired[0] += entry[0]
                self.retired[1] += entry[1]

    def add(self, token, t):
        entry = self.by_token.setdefault(token, [0, 0, None])
        entry[0] += 1
        second = int(t)
        if entry[2] != second:
            entry[1] += 1
            entry[2] = second

    def get(self, token):
        entry = self.by_token.get(token)
        return (entry[0], entry[1]) if entry else (0, 0)

    def totals(self):
        return (self.retired[0] + sum(e[0] for e in self.by_token.values()),
                self.retired[1] + sum(e[1] for e in self.by_token.values()))


def rule_fields(rule, token):
    if rule is None:
        return {"token": token, "kind": None, "pattern": None, "origin": None}
    return {"token": token, "kind": rule.kind,
            "pattern": rule.pattern.decode("utf-8", "backslashreplace"), "origin": rule.origin}


def counts(fields):
    """The figures of a queue's fields, without its number and direction."""
    return {k: v for k, v in fields.items() if k not in ("queue", "dir")}


def add_up(into, fields, gauges=True):
    for name, value in counts(fields).items():
        if gauges or name not in GAUGES:
            into[name] = into.get(name, 0) + value
    return into


class Figures:
    """The worker's figures over the controller's life: the current worker's
    last complete answer, and the sums of the workers before it (their last
    answers), so that totals survive a restart. A worker that dies loses what
    it counted after its last answer (at most one watchdog interval)."""

    def __init__(self):
        self.queues = []       # the current worker's last answer, per queue
        self.rule_table = None
        self.retired = {}      # counters summed over the workers that ended

    def update(self, queues, rule_table):
        self.queues = queues
        if rule_table is not None:
            self.rule_table = rule_table

    def retire(self):
        for q in self.queues:
            add_up(self.retired, q, gauges=False)
        self.queues, self.rule_table = [], None

    def all_queues(self):
        total = {}
        for q in self.queues:
            add_up(total, q)
        return total

    def since_start(self):
        """Counters only: a gauge of a worker that ended says nothing now."""
        total = dict(self.retired)
        for q in self.queues:
            add_up(total, q, gauges=False)
        return total


class QueueProgress:
    """Tells a stuck queue thread from a busy one. The worker's statistics
    come from a thread of its own, so an answer does not show that every
    queue thread still reads: one whose queue has packets waiting in the
    kernel (kernel_waiting) while it has read none (received) for the bound
    is stuck."""

    def __init__(self):
        self.seen = {}  # queue -> (received, since when unread with packets waiting)

    def stuck(self, queues, now, bound):
        """(queue, waiting, seconds) of the first queue stuck for `bound`
        seconds, else None."""
        found = None
        for q in queues:
            if "kernel_waiting" not in q or "received" not in q:
                continue
            n = q["queue"]
            before = self.seen.get(n)
            if q["kernel_waiting"] == 0:
                self.seen.pop(n, None)  # the clock starts when packets wait
            elif before is None or before[0] != q["received"]:
                self.seen[n] = (q["received"], now)
            elif found is None and now - before[1] >= bound:
                found = (n, q["kernel_waiting"], now - before[1])
        return found


# The controller's own figures after worker_restarts on its STATS line.
CONTROLLER_EXTRAS = ("events_dropped", "log_lines_dropped", "steering_ok", "steering_repairs")


def pairs(fields):
    return " ".join(f"{k}={v}" for k, v in fields.items())


def format_stats(snapshot, as_json):
    """Lines for one statistics snapshot: the worker's figures per queue and
    summed, the totals since the controller started, the rule table's, and
    the controller's per rule and in all. The names are the same in text and
    JSON. snapshot["rules"] holds (rule or None, token, blocked, distinct)."""
    t = snapshot["time"]
    if as_json:
        rules = [{**rule_fields(rule, token), "blocked": b, "distinct": d}
                 for rule, token, b, d in snapshot["rules"]]
        return [json.dumps({"event": "stats", **snapshot, "rules": rules})]
    ts = stamp(t)
    lines = []
    if snapshot["worker_error"]:
        lines.append(f"{ts} STATS worker_error: {snapshot['worker_error']}")
    for q in snapshot["queues"]:
        lines.append(f"{ts} STATS queue={q['queue']} dir={q['dir']} {pairs(counts(q))}")
    if snapshot["queues"]:
        lines.append(f"{ts} STATS all_queues: {pairs(snapshot['all_queues'])}")
    if snapshot["since_start"]:
        lines.append(f"{ts} STATS since_start: {pairs(snapshot['since_start'])}")
    if snapshot["rule_table"]:
        lines.append(f"{ts} STATS rule_table: {pairs(snapshot['rule_table'])}")
    for rule, token, b, d in snapshot["rules"]:
        what = f"{rule.describe()} ({rule.origin})" if rule else f"unknown rule {token!r}"
        lines.append(f"{ts} STATS rule {what}: blocked={b} distinct={d}")
    lines.append(f"{ts} STATS controller: blocked={snapshot['blocked']} "
                 f"distinct={snapshot['distinct']} worker_restarts={snapshot['worker_restarts']}"
                 + "".join(f" {k}={snapshot[k]}" for k in CONTROLLER_EXTRAS
                           if snapshot.get(k) is not None))
    return lines


def prom_label(value):
    text = "" if value is None else str(value)
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


RULE_SERIES_CAP = 100      # per-rule series at most (--rule-metrics)
RULE_LABEL_CAP = 80        # characters of a pattern in its label


def rule_series(rules):
    """(labels, blocked, distinct) of the rules with the most BLOCKED lines,
    at most RULE_SERIES_CAP, and how many were left out. A rule is labelled
    by its kind, where it came from and its pattern (cut to RULE_LABEL_CAP
    characters); rules that would share labels are told apart by a #n."""
    ranked = sorted(enumerate(rules), key=lambda e: (-e[1][2], e[0]))
    kept, seen = [], set()
    for _, (rule, token, b, d) in ranked[:RULE_SERIES_CAP]:
        f = rule_fields(rule, token)
        pattern = f["pattern"] if f["pattern"] is not None else token
        if len(pattern) > RULE_LABEL_CAP:
            pattern = pattern[:RULE_LABEL_CAP - 1] + "\u2026"
        labels = {"kind": f["kind"] or "unknown", "origin": f["origin"] or "", "pattern": pattern}
        n, key = 1, tuple(labels.values())
        while key in seen:
            n += 1
            labels["pattern"] = f"{pattern}#{n}"
            key = tuple(labels.values())
        seen.add(key)
        kept.append((labels, b, d))
    return kept, max(0, len(rules) - RULE_SERIES_CAP)


class Exposition:
    """Families of the Prometheus text format, each name once: a second
    family whose name (a counter's without _total) is taken is left out."""

    def __init__(self):
        self.lines, self.names = [], set()

    def family(self, name, kind, help_text, samples):
        base = name.removesuffix("_total") if kind == "counter" else name
        if base in self.names:
            return
        self.names.add(base)
        self.lines.append(f"# HELP {name} {help_text}")
        self.lines.append(f"# TYPE {name} {kind}")
        for labels, value in samples:
            text = ",".join(f'{k}="{prom_label(v)}"' for k, v in labels.items())
            self.lines.append(f"{name}{{{text}}} {value}" if text else f"{name} {value}")

    def text(self):
        return "\n".join(self.lines) + "\n"


def prometheus_text(snapshot, started, up=True, rule_metrics=False):
    """The snapshot in the Prometheus text format (for node_exporter's
    textfile collector). The worker's figures: nfqueue_<name>_total over the
    controller's life, nfqueue_queue_<name>[_total]{queue,direction} per
    queue of the running worker (a counter starts again at 0 with a new
    worker), nfqueue_rule_table_<name>; the controller's own under
    nfqueue_controller_; per rule only with `rule_metrics`, capped;
    nfqueue_up is 0 in the file written when the controller stops."""
    e = Exposition()
    e.family("nfqueue_up", "gauge", "1 while the controller runs, 0 once it stopped",
             [({}, 1 if up else 0)])
    e.family("nfqueue_worker_up", "gauge", "1 when the worker answered for all its queues",
             [({}, 1 if up and not snapshot["worker_error"] else 0)])
    e.family("nfqueue_monitor", "gauge",
             "1 in monitor mode: every packet passes, what would be blocked is only reported",
             [({}, 1 if snapshot.get("monitor") else 0)])
    if snapshot.get("steering_ok") is not None:
        e.family("nfqueue_steering_ok", "gauge",
                 "1 when every steering and hold rule the controller added was in place at "
                 "its last check", [({}, 1 if snapshot["steering_ok"] else 0)])
    for n, v in snapshot["since_start"].items():
        e.family(f"nfqueue_{n}_total", "counter",
                 f"{n} of every worker since the controller started", [({}, v)])
    names = list(dict.fromkeys(n for q in snapshot["queues"] for n in counts(q)))
    for n in names:
        gauge = n in GAUGES
        e.family(f"nfqueue_queue_{n}" + ("" if gauge else "_total"),
                 "gauge" if gauge else "counter", f"{n} of the running worker, per queue",
                 [({"queue": q["queue"], "direction": q["dir"]}, q[n])
                  for q in snapshot["queues"] if n in q])
    for n, v in (snapshot["rule_table"] or {}).items():
        e.family(f"nfqueue_rule_table_{n}", "gauge", f"{n} of the rule table in force", [({}, v)])
    if rule_metrics:
        series, omitted = rule_series(snapshot["rules"])
        e.family("nfqueue_rule_blocked_total", "counter",
                 f"BLOCKED lines per rule (the {RULE_SERIES_CAP} rules with the most)",
                 [(labels, b) for labels, b, _ in series])
        e.family("nfqueue_rule_distinct_total", "counter",
                 "BLOCKED lines per rule, a repeat within one second counted once",
                 [(labels, d) for labels, _, d in series])
        e.family("nfqueue_rule_series_omitted", "gauge",
                 f"rules left out of the per-rule series (at most {RULE_SERIES_CAP} are kept)",
                 [({}, omitted)])
    e.family("nfqueue_controller_blocked_lines_total", "counter",
             "BLOCKED lines read since the controller started", [({}, snapshot["blocked"])])
    e.family("nfqueue_controller_distinct_lines_total", "counter",
             "BLOCKED lines since the controller started, repeats within a second counted once",
             [({}, snapshot["distinct"])])
    e.family("nfqueue_controller_worker_restarts_total", "counter", "restarts of the worker",
             [({}, snapshot["worker_restarts"])])
    if snapshot.get("steering_repairs") is not None:
        e.family("nfqueue_controller_steering_repairs_total", "counter",
                 "steering and hold rules found missing and put back",
                 [({}, snapshot["steering_repairs"])])
    e.family("nfqueue_controller_events_dropped_total", "counter",
             "lines of standard output (events, statistics) dropped: its reader was too slow "
             "or gone", [({}, snapshot.get("events_dropped", 0))])
    e.family("nfqueue_controller_log_lines_dropped_total", "counter",
             "lines of standard error (messages, the worker's log) dropped: its reader was too "
             "slow or gone", [({}, snapshot.get("log_lines_dropped", 0))])
    e.family("nfqueue_controller_start_time_seconds", "gauge",
             "when the controller started, Unix time", [({}, round(started, 3))])
    return e.text()


def write_atomically(path, text):
    """A reader (node_exporter runs as a user of its own) sees the old file or
    the new one, never a half-written one."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        os.fchmod(f.fileno(), 0o644)
        f.write(text)
    os.replace(tmp, path)
