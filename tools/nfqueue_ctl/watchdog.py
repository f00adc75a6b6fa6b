"""Asking the worker for its statistics: on request, every --stats seconds
and, as the watchdog, every --watchdog-interval seconds; a worker that does
not answer for all its queues in time, or has a queue that reads nothing
while packets wait, is given up."""

import time

from .common import ERR, INFO
from .notify import sd_notify
from .stats import Figures, QueueProgress, format_stats, prometheus_text, write_atomically


WATCHDOG_INTERVAL = 1.0  # how often the worker is asked for its statistics
WATCHDOG_TIMEOUT = 3.0   # how long it may take to answer for all its queues


class Watchdog:
    """When the worker is next asked for its statistics unasked (every
    --watchdog-interval seconds: it keeps the totals and the Prometheus file
    fresh), and whether its answers show it hung: too few queues answered,
    or a queue with packets waiting that read none for --watchdog-timeout.
    It gives a worker up (`hung` says why) only once `watching` (the filter
    is in force) and unless --no-watchdog; take_hung() hands the reason
    over once."""

    def __init__(self, opts):
        self.enabled = not opts.no_watchdog
        self.interval = opts.watchdog_interval
        self.timeout = opts.watchdog_timeout
        self.watching = False
        self.next_probe = None
        self.hung = None
        self.progress = QueueProgress()

    def arm(self, now):
        """The next periodic request, `interval` from `now`."""
        self.next_probe = now + self.interval

    def probe_due(self, now):
        """Whether the periodic request is due; it is then off until the
        request ends (answered() or short())."""
        if self.next_probe is None or now < self.next_probe:
            return False
        self.next_probe = None
        return True

    def _give_up(self, why):
        if self.enabled and self.watching and self.hung is None:
            self.hung = why

    def short(self, pid, error):
        """The worker (pid) answered short of all its queues: `error` says how."""
        self._give_up(f"the worker (pid {pid}) {error}")

    def answered(self, pid, queues, now):
        """A complete answer: stuck queues are told apart from busy ones."""
        stuck = self.progress.stuck(queues, now, self.timeout)
        if stuck:
            n, waiting, seconds = stuck
            self._give_up(f"queue {n} of the worker (pid {pid}) has had {waiting} "
                          f"packet(s) waiting and read none for {seconds:.1f} s")

    def ended(self, asked, now):
        """A request ended; the next is armed unless the worker was not
        asked (it cannot be) or is given up."""
        if self.watching and asked and self.hung is None:
            self.arm(now)

    def alive(self, error):
        """Whether an answer with `error` (None: complete) shows the worker alive."""
        return error is None and self.watching and self.hung is None

    def take_hung(self):
        why, self.hung = self.hung, None
        return why

    def forget(self):
        """A new worker: its queues are watched afresh."""
        self.progress = QueueProgress()


class StatisticsRequests:
    """Requests for the worker's statistics: each asks `worker` (a
    worker.WorkerProcess: running, alive, pid, ask_for_statistics()) and
    collects its answer from the statistics lines handed to take(), then
    updates the totals and the Prometheus file and, when shown, prints them
    on `out` (output.Output). `watchdog` says when to ask unasked and judges
    the answers. `own(per_rule)` gives the controller's figures for a
    snapshot: rules, blocked, distinct, worker_restarts, events_dropped,
    log_lines_dropped, steering_ok, steering_repairs. `notify` tells systemd
    that the worker answered."""

    def __init__(self, opts, worker, watchdog, own, out, notify=sd_notify):
        self.opts = opts
        self.worker = worker
        self.watchdog = watchdog
        self.own = own
        self.out = out
        self.notify = notify
        self.requested = False
        self.pending = None
        self.next_stats = None
        self.figures = Figures()
        self.started = time.time()
        self.rule_line_seen = False  # the worker reports its rule table
        self.prometheus_failed = False

    def request(self):
        """Statistics to be shown, asked for at the end of this round."""
        self.requested = True

    def start_periodic(self, now):
        """Statistics shown every --stats seconds from `now`, if it was given."""
        if self.opts.stats:
            self.next_stats = now + self.opts.stats

    def bound(self, timeout):
        """`timeout` cut to what the next request or the one under way allows."""
        if self.pending is not None or self.requested:
            timeout = min(timeout, 0.1)
        for due in (self.next_stats, self.watchdog.next_probe):
            if due is not None:
                timeout = min(timeout, max(0.0, due - time.monotonic()))
        return timeout

    def take(self, kind, fields):
        """A statistics line of the worker; whether it belongs to the
        statistics rather than to the log: a queue's while a request waits
        for it, the rule table's always."""
        if kind == "rules":
            self.rule_line_seen = True
            if self.pending is not None:
                self.pending["rule_table"] = fields
            else:
                self.figures.update(self.figures.queues, fields)
            return True
        if self.pending is None:
            return False
        self.pending["queues"][fields["queue"]] = fields
        return True

    def forget(self):
        """The worker is gone: its figures go to the totals, and no request
        waits for it any more."""
        self.figures.retire()
        self.watchdog.forget()
        self.pending = None
        self.rule_line_seen = False

    def service(self):
        """Asks the worker for its statistics when a report or the watchdog
        is due, and finishes the request once every queue answered, or when
        the bound is over: then the watchdog gives the worker up."""
        now = time.monotonic()
        if self.next_stats is not None and now >= self.next_stats:
            self.requested = True
            self.next_stats = now + self.opts.stats
        probe = self.watchdog.probe_due(now)
        if (self.requested or probe) and self.pending is None:
            self._ask(now, show=self.requested)
            self.requested = False
        elif self.requested and self.pending is not None:
            self.pending["show"] = True
            self.requested = False
        p = self.pending
        if p is None:
            return
        answered = len(p["queues"]) >= 2 * self.opts.queues and \
            (p["rule_table"] is not None or not self.rule_line_seen)
        if answered or now >= p["deadline"]:
            self._finish()

    def _ask(self, now, show):
        error = self.worker.ask_for_statistics()
        self.pending = {"deadline": now if error else now + self.opts.watchdog_timeout,
                        "queues": {}, "rule_table": None, "error": error, "show": show,
                        "asked": error is None}

    def _finish(self):
        p, self.pending = self.pending, None
        queues = [p["queues"][n] for n in sorted(p["queues"])]
        error = p["error"]
        expected = 2 * self.opts.queues
        if error is None and len(queues) < expected:
            error = (f"answered for {len(queues)} of {expected} queue(s) "
                     f"within {self.opts.watchdog_timeout:g} s")
            self.watchdog.short(self.worker.pid, error)
        if error is None:
            self.figures.update(queues, p["rule_table"])
            self.watchdog.answered(self.worker.pid, queues, time.monotonic())
        self.watchdog.ended(p["asked"], time.monotonic())
        if self.watchdog.alive(error):
            self.notify("WATCHDOG=1")  # the worker answers: the service is alive
        snapshot = self.snapshot(error, p["show"] or self.opts.rule_metrics)
        self._write_prometheus(snapshot)
        if p["show"]:
            for line in format_stats(snapshot, self.opts.json):
                self.out.emit(line, INFO)

    def _write_prometheus(self, snapshot, up=True):
        if not self.opts.prometheus:
            return
        try:
            write_atomically(self.opts.prometheus,
                             prometheus_text(snapshot, self.started, up, self.opts.rule_metrics))
        except OSError as e:
            if not self.prometheus_failed:
                self.out.say(f"cannot write {self.opts.prometheus}: {e.strerror}", ERR)
            self.prometheus_failed = True
        else:
            self.prometheus_failed = False

    def prometheus_down(self):
        """At the end of the run, however it ended: the last figures, with
        nfqueue_up 0. Never raises."""
        try:
            self._write_prometheus(self.snapshot("stopped", self.opts.rule_metrics), up=False)
        except Exception as e:  # noqa: B902 (the run is over; say it and go)
            self.out.say(f"cannot write {self.opts.prometheus}: {e}", ERR)

    def snapshot(self, error, per_rule=True):
        """The figures as they stand; the per-rule ones only when asked for
        (a watchdog check that prints nothing and exports no rule series
        need not walk every rule)."""
        # The last complete answer; none while the worker is down.
        queues = self.figures.queues if self.worker.running else []
        return {"time": round(time.time(), 3), "monitor": self.opts.monitor, "queues": queues,
                "all_queues": self.figures.all_queues(), "since_start": self.figures.since_start(),
                "rule_table": self.figures.rule_table, "worker_error": error,
                **self.own(per_rule)}
