"""Asking the worker for its statistics: on request, every --stats seconds
and, as the watchdog, every --watchdog-interval seconds; a worker that does
not answer for all its queues in time, or has a queue that reads nothing
while packets wait, is given up."""

import os
import signal
import time

from .common import ERR, INFO, emit, say
from .notify import sd_notify
from .output import output
from .rules import rule_from_token
from .stats import (Figures, QueueProgress, format_stats, prometheus_text, reports_statistics,
                    write_atomically)


WATCHDOG_INTERVAL = 1.0  # how often the worker is asked for its statistics
WATCHDOG_TIMEOUT = 3.0   # how long it may take to answer for all its queues


class StatisticsRequests:
    """Requests for the worker's statistics, mixed into Controller beside
    WorkerProcess: each asks the worker (SIGUSR1) and collects its answer
    from the statistics lines the worker process hands over, then updates
    the totals and the Prometheus file and, when shown, prints them. The
    snapshot takes the controller's rule set in force (self.active), its
    BLOCKED tally and its restart count."""

    def _init_statistics(self):
        self.stats_requested = False
        self.stats_pending = None
        self.next_stats = None
        self.figures = Figures()
        self.started = time.time()
        self.rule_line_seen = False  # the worker reports its rule table
        self.next_watchdog = None
        self.hung = None          # why the watchdog gave the worker up
        self.prometheus_failed = False
        self.progress = QueueProgress()

    def _statistics_timeout(self, timeout):
        """`timeout` cut to what the next request or the one under way allows."""
        if self.stats_pending is not None or self.stats_requested:
            timeout = min(timeout, 0.1)
        for due in (self.next_stats, self.next_watchdog):
            if due is not None:
                timeout = min(timeout, max(0.0, due - time.monotonic()))
        return timeout

    def _wants_statistics(self, kind):
        """Whether a statistics line of `kind` belongs to the statistics
        rather than to the log: a queue's while a request waits for it, the
        rule table's always."""
        return self.stats_pending is not None or kind == "rules"

    def _take_statistics(self, kind, fields):
        if kind == "rules":
            self.rule_line_seen = True
            if self.stats_pending is not None:
                self.stats_pending["rule_table"] = fields
            else:
                self.figures.update(self.figures.queues, fields)
        else:
            self.stats_pending["queues"][fields["queue"]] = fields

    def _forget_statistics(self):
        """The worker is gone: its figures go to the totals, and no request
        waits for it any more."""
        self.figures.retire()
        self.progress = QueueProgress()
        self.stats_pending = None
        self.rule_line_seen = False

    def _service_stats(self):
        """Asks the worker for its statistics when a report or the watchdog
        is due, and finishes the request once every queue answered, or when
        the bound is over: then the watchdog gives the worker up."""
        now = time.monotonic()
        if self.next_stats is not None and now >= self.next_stats:
            self.stats_requested = True
            self.next_stats = now + self.opts.stats
        probe = self.next_watchdog is not None and now >= self.next_watchdog
        if probe:
            self.next_watchdog = None  # set again when this request ends
        if (self.stats_requested or probe) and self.stats_pending is None:
            self._ask_worker(now, show=self.stats_requested)
            self.stats_requested = False
        elif self.stats_requested and self.stats_pending is not None:
            self.stats_pending["show"] = True
            self.stats_requested = False
        p = self.stats_pending
        if p is None:
            return
        answered = len(p["queues"]) >= 2 * self.opts.queues and \
            (p["rule_table"] is not None or not self.rule_line_seen)
        if answered or now >= p["deadline"]:
            self._finish_stats()

    def _watchdog_on(self):
        return not self.opts.no_watchdog

    def _ask_worker(self, now, show):
        p = {"deadline": now + self.opts.watchdog_timeout, "queues": {}, "rule_table": None,
             "error": None, "show": show, "asked": False}
        if self.proc is None or not self.stdout_open:
            p["error"] = "not running"
        elif not reports_statistics(self.proc.pid):
            p["error"] = "gives no statistics (SIGUSR1 would end it)"
        else:
            try:
                os.kill(self.proc.pid, signal.SIGUSR1)
                p["asked"] = True
            except OSError as e:
                p["error"] = f"cannot be asked: {e.strerror}"
        if p["error"]:
            p["deadline"] = now
        self.stats_pending = p

    def _finish_stats(self):
        p, self.stats_pending = self.stats_pending, None
        queues = [p["queues"][n] for n in sorted(p["queues"])]
        error = p["error"]
        expected = 2 * self.opts.queues
        if error is None and len(queues) < expected:
            error = (f"answered for {len(queues)} of {expected} queue(s) "
                     f"within {self.opts.watchdog_timeout:g} s")
            if self._watchdog_on() and self.ready and self.hung is None:
                self.hung = f"the worker (pid {self.proc.pid}) {error}"
        if error is None:
            self.figures.update(queues, p["rule_table"])
            stuck = self.progress.stuck(queues, time.monotonic(), self.opts.watchdog_timeout)
            if stuck and self._watchdog_on() and self.ready and self.hung is None:
                n, waiting, seconds = stuck
                self.hung = (f"queue {n} of the worker (pid {self.proc.pid}) has had {waiting} "
                             f"packet(s) waiting and read none for {seconds:.1f} s")
        if self.ready and p["asked"] and self.hung is None:
            self.next_watchdog = time.monotonic() + self.opts.watchdog_interval
        if error is None and self.ready and self.hung is None:
            sd_notify("WATCHDOG=1")  # the worker answers: the service is alive
        snapshot = self._snapshot(error, p["show"] or self.opts.rule_metrics)
        self._write_prometheus(snapshot)
        if p["show"]:
            for line in format_stats(snapshot, self.opts.json):
                emit(line, INFO)

    def _write_prometheus(self, snapshot, up=True):
        if not self.opts.prometheus:
            return
        try:
            write_atomically(self.opts.prometheus,
                             prometheus_text(snapshot, self.started, up, self.opts.rule_metrics))
        except OSError as e:
            if not self.prometheus_failed:
                say(f"cannot write {self.opts.prometheus}: {e.strerror}", ERR)
            self.prometheus_failed = True
        else:
            self.prometheus_failed = False

    def prometheus_down(self):
        """At the end of the run, however it ended: the last figures, with
        nfqueue_up 0. Never raises."""
        try:
            self._write_prometheus(self._snapshot("stopped", self.opts.rule_metrics), up=False)
        except Exception as e:  # noqa: B902 (the run is over; say it and go)
            say(f"cannot write {self.opts.prometheus}: {e}", ERR)

    def _snapshot(self, error, per_rule=True):
        """The figures as they stand; the per-rule ones only when asked for
        (a watchdog check that prints nothing and exports no rule series
        need not walk every rule)."""
        rules = []
        if per_rule:
            tokens = list(dict.fromkeys([r.token for r in self.active] + list(self.tally.by_token)))
            rules = [(self.by_token.get(t) or rule_from_token(t), t, *self.tally.get(t))
                     for t in tokens]
        blocked, distinct = self.tally.totals()
        # The last complete answer; none while the worker is down.
        queues = self.figures.queues if self.proc is not None else []
        steering_ok = getattr(self, "steering_ok", None)
        out = output()
        return {"time": round(time.time(), 3), "monitor": self.opts.monitor, "queues": queues,
                "all_queues": self.figures.all_queues(), "since_start": self.figures.since_start(),
                "rule_table": self.figures.rule_table, "worker_error": error, "rules": rules,
                "blocked": blocked, "distinct": distinct, "worker_restarts": self.restart_count,
                "events_dropped": out.events_dropped, "log_lines_dropped": out.log_lines_dropped,
                "steering_ok": None if steering_ok is None else int(bool(steering_ok)),
                "steering_repairs": getattr(self, "steering_repairs", None)}

    def _arm_watchdog(self):
        """The next periodic request: it keeps the totals and the Prometheus
        file fresh, and feeds the watchdog unless --no-watchdog."""
        if self.proc is not None and reports_statistics(self.proc.pid):
            self.next_watchdog = time.monotonic() + self.opts.watchdog_interval
