"""The controller's run: the rule set put in force at start and on every
change of the rules file, the steering added once the worker has it, the
worker replaced when it dies or hangs, and the firewall rules removed (or,
to fail closed, left in place) when it stops."""

import os
import time
import traceback

from .common import (ERR, EXIT_CONFIG, EXIT_RUNTIME, EXIT_STOPPED, PROG, Failure, Stopped,
                     WorkerLost, describe_exception, emit, error, fault_point, say, signal_name)
from .events import blocked_event, parse_blocked
from .firewall import TOOL, Firewall, available_families, tagged_rules
from .loop import Loop, Signals, pause
from .namespace import NamespaceLock, remove_stale, stale
from .notify import reloading, sd_notify
from .output import output
from .rules import check_command, check_path, check_rules, describe_refusal, duplicate_rules, \
    missing_programs, read_rule_set, rule_from_token, validate_rule_set
from .stats import RuleTally
from .steering import Steering, describe_queues
from .watchdog import StatisticsRequests, Watchdog
from .worker import WorkerProcess, worker_command


BACKOFF_FIRST = 0.5      # wait before the second restart within the window
BACKOFF_MAX = 10.0


class Restarts:
    """The worker's restarts: how many in all (`count`), and when the next
    may follow: at once for the first within `window` seconds, then after
    twice the wait before it, from BACKOFF_FIRST up to BACKOFF_MAX, and not
    at all once `most` restarts fall within the window."""

    def __init__(self, most, window):
        self.most = most
        self.window = window
        self.recent = []  # times of the restarts within the window
        self.count = 0

    def delay(self, now):
        """Seconds to wait before the next restart; None when none may follow."""
        self.recent = [t for t in self.recent if now - t < self.window]
        if len(self.recent) >= self.most:
            return None
        if not self.recent:
            return 0.0
        return min(BACKOFF_FIRST * 2 ** (len(self.recent) - 1), BACKOFF_MAX)

    def started(self, now):
        self.recent.append(now)
        self.count += 1


class Controller:
    """One controller's life: run() returns its exit status. Its parts: the
    select loop and the signals (loop), the worker process (worker), the
    statistics requests and the watchdog that judges their answers
    (watchdog), the steering (steering) and the restart budget (Restarts).
    What stays here is the run itself: the rule set in force and its
    reloads, the BLOCKED events, the recovery, and how the run ends."""

    def __init__(self, opts, cli_rules):
        self.opts = opts
        self.cli_rules = cli_rules
        out = output()
        out.make_nonblocking()
        self.loop = Loop(out)
        self.worker = WorkerProcess(worker_command(opts), self.loop, self._check_stop,
                                    self._report_blocked,
                                    lambda kind, fields: self.statistics.take(kind, fields))
        self.watchdog = Watchdog(opts)
        self.statistics = StatisticsRequests(opts, self.worker, self.watchdog, self._figures, out)
        self.loop.every_round(self.statistics.bound, self.statistics.service)
        self.signals = Signals(self.statistics.request)
        self.steering = Steering(opts, Firewall(f"{PROG}:{os.getpid()}"), NamespaceLock(), out)
        self.active = []          # the rule set in force
        self.by_token = {}        # every token ever sent -> its rule
        self.blocked = 0
        self.tally = RuleTally()
        self.ready = False        # the filter has been in force
        self.rules_stat = None
        self.restarts = Restarts(opts.max_restarts, opts.restart_window)

    def _check_stop(self):
        self.signals.check()

    def prometheus_down(self):
        self.statistics.prometheus_down()

    def _figures(self, per_rule):
        """The controller's own figures for a statistics snapshot."""
        rules = []
        if per_rule:
            tokens = list(dict.fromkeys([r.token for r in self.active] + list(self.tally.by_token)))
            rules = [(self.by_token.get(t) or rule_from_token(t), t, *self.tally.get(t))
                     for t in tokens]
        blocked, distinct = self.tally.totals()
        out = self.loop.out
        ok = self.steering.ok
        return {"rules": rules, "blocked": blocked, "distinct": distinct,
                "worker_restarts": self.restarts.count, "events_dropped": out.events_dropped,
                "log_lines_dropped": out.log_lines_dropped,
                "steering_ok": None if ok is None else int(bool(ok)),
                "steering_repairs": self.steering.repairs}

    # the worker
    def _send(self, rules):
        for r in rules:
            self.by_token[r.token] = r
        return self.worker.send(rules)

    def _reap_worker(self):
        """Lets go of the worker; its figures go to the totals."""
        if self.worker.running:
            self.statistics.forget()
        self.worker.reap()

    def _arm_watchdog(self):
        """The next periodic request: it keeps the totals and the Prometheus
        file fresh, and feeds the watchdog unless --no-watchdog."""
        if self.worker.reports_statistics():
            self.watchdog.arm(time.monotonic())

    # blocked packets
    def _report_blocked(self, rest):
        """A BLOCKED line of the worker: the words after "BLOCKED "."""
        fault_point("blocked")
        t = time.time()
        token, flow = parse_blocked(rest)
        self.blocked += 1
        self.tally.add(token, t)
        rule = self.by_token.get(token) or rule_from_token(token)
        emit(blocked_event(self.blocked, t, token, rule, flow, self.opts.monitor, self.opts.json))

    # rules
    def _rules_stat(self):
        try:
            st = os.stat(self.opts.rules)
            return (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            return None

    def _reload(self, on_sighup):
        fault_point("reload")
        try:
            rules = read_rule_set(self.opts, self.cli_rules)
        except Failure as e:
            say(f"{e}; keeping the {len(self.active)} rule(s) in force")
            return
        old = [r.token for r in self.active]
        new = [r.token for r in rules]
        if new == old:
            self.active = rules  # origins may have moved
            for r in rules:
                self.by_token[r.token] = r
            if on_sighup:
                say(f"SIGHUP: rules file {self.opts.rules} unchanged; "
                    f"{len(rules)} rule(s) in force")
            return
        try:
            refused, warnings = check_rules(check_path(self.opts), rules)
        except Failure as e:
            say(f"{e}; keeping the {len(self.active)} rule(s) in force")
            return
        if refused:
            for rule, reason in refused:
                say(f"refused {describe_refusal(rule, reason)}")
            say(f"rules file {self.opts.rules} rejected; the {len(self.active)} rule(s) in "
                "force stay")
            return
        refused = self._send(rules)
        if refused:
            # The check compiled them; the worker could not (out of memory).
            for rule, reason in refused:
                say(f"the worker refused {describe_refusal(rule, reason)}")
            say(f"rules file {self.opts.rules} rejected; restoring the previous rule set")
            self._send(self.active)
            return
        self.active = rules
        self.tally.forget(set(old) - set(new))
        for message in duplicate_rules(rules) + warnings:
            say(f"warning: {message}")
        added = len(set(new) - set(old))
        removed = len(set(old) - set(new))
        say(f"{'SIGHUP: ' if on_sighup else ''}rules reloaded from {self.opts.rules}: "
            f"{len(rules)} rule(s), {added} added, {removed} removed")

    def _check_rules_file(self):
        on_sighup = self.signals.take_reload()
        if self.opts.rules is None:
            if on_sighup:
                say(f"SIGHUP: no rules file was given; the {len(self.active)} rule(s) "
                    "from the command line stay")
            return
        st = self._rules_stat()
        if st == self.rules_stat and not on_sighup:
            return
        if st is None and (self.rules_stat is not None or on_sighup):
            say(f"rules file {self.opts.rules} is unreadable or gone; keeping the current rules")
        self.rules_stat = st
        if st is not None:
            # systemd shows the unit reloading meanwhile, and then the
            # rule count now in force.
            sd_notify(reloading())
            try:
                self._reload(on_sighup)
            finally:
                sd_notify(f"READY=1\nSTATUS={self._status()}")

    def _recover(self, reason=None):
        """The worker is gone (or stopped answering): hold the steered
        traffic, start a new worker with the rules in force, steer to its
        queues, release the traffic. Raises Failure after too many restarts
        within the window."""
        if self.opts.bypass:
            consequence = "steered traffic passes unjudged (--bypass) until a new worker runs"
        else:
            consequence = "steered traffic is dropped until a new worker has the rules"
        say(f"{reason or self.worker.death('running')}; {consequence}")
        self._reap_worker()
        if not self.opts.bypass:
            self.steering.hold()
        fault_point("recovering")
        while True:
            delay = self.restarts.delay(time.monotonic())
            if delay is None:
                if self.opts.bypass:
                    outcome = "removing the firewall rules (--bypass)"
                else:
                    outcome = ("firewall rules left in place: steered traffic is dropped (fail "
                               f"closed) until `{PROG} --cleanup-stale` or the next start of "
                               f"{PROG} removes them")
                raise Failure(f"giving up after {len(self.restarts.recent)} restart(s) of the "
                              f"worker within {self.restarts.window:g} s; {outcome}")
            if delay:
                say(f"restarting the worker in {delay:g} s")
                pause(self.loop, self.signals, delay)
            self.restarts.started(time.monotonic())
            try:
                self.worker.start()
                refused = self._send(self.active)
                if refused:
                    raise WorkerLost("the new worker refused " +
                                     "; ".join(describe_refusal(r, why) for r, why in refused))
                self.steering.follow(self.worker.queue_line)
                self.steering.release()
                say(f"worker restarted: worker pid {self.worker.pid}, "
                    f"{describe_queues(self.worker.queue_line)}, "
                    f"{len(self.active)} filter rule(s), restart {self.restarts.count}")
                self._arm_watchdog()
                sd_notify(f"STATUS={self._status()}")
                return
            except WorkerLost as e:
                say(f"restart failed: {e}")
                self._reap_worker()

    # the whole run
    def run(self):
        """The controller's life; its exit status. Only a stop on request
        with rules a start would take opens the filter (removes the
        firewall rules): every other end, a failure, an unexpected exception
        or sys.exit() anywhere, leaves the steering in place with hold rules
        that drop what it steers (fail closed), unless --bypass."""
        self.signals.install(self.loop)
        status = EXIT_RUNTIME
        leave = True
        try:
            try:
                self._run()
            except Stopped:
                status = EXIT_STOPPED
                # A stop that a start with the same rules file would not
                # follow leaves the filter closed: a restart with a refused
                # file must never open it.
                leave = False
                if self.ready and self.opts.rules and not self.opts.bypass and \
                        not self._rules_file_holds():
                    leave = True
                    status = EXIT_CONFIG
            except Failure as e:
                say(str(e), None if e.status == EXIT_CONFIG else ERR)
                status = e.status
            except BaseException as e:  # noqa: B036 (sys.exit and the unforeseen alike)
                error(f"internal error: {describe_exception(e)}")
                for line in traceback.format_exc().rstrip().splitlines():
                    error(line)
            if leave:
                leave = self.steering.fail_closed()
        except BaseException as e:  # noqa: B036
            # Failing while closing the filter: whatever is in place stays.
            error(f"internal error while closing the filter: {describe_exception(e)}")
            leave = True
        try:
            cleanup_status = self._shutdown(leave)
        except BaseException as e:  # noqa: B036
            error(f"internal error while stopping: {describe_exception(e)}")
            cleanup_status = EXIT_RUNTIME
        return status or cleanup_status

    def _run(self):
        self.steering.claim()
        fault_point("claimed")
        self.rules_stat = self._rules_stat() if self.opts.rules else None
        problems = missing_programs(self.opts)
        rules = None
        if not problems:
            rules, problems, warnings = validate_rule_set(self.opts, self.cli_rules)
        if problems:
            for message in problems:
                say(message)
            raise Failure(self._not_started(), EXIT_CONFIG)
        for message in warnings:
            say(f"warning: {message}")
        self.steering.adopt_stale()
        fault_point("adopted")
        self.worker.start()
        fault_point("worker")
        # Rules first, so that no steered packet meets a worker without them.
        refused = self._send(rules)
        if refused:
            for rule, reason in refused:
                say(f"the worker refused {describe_refusal(rule, reason)}")
            raise Failure("not started: fix the refused rule(s)", EXIT_CONFIG)
        self.active = rules
        self.steering.steer(self.worker.queue_line)
        fault_point("steered")
        self.steering.release()
        self.ready = self.watchdog.watching = True
        say(f"ready: pid {os.getpid()}, worker pid {self.worker.pid}, "
            f"{describe_queues(self.worker.queue_line)}, "
            f"{self.steering.rules()} firewall rule(s), {len(rules)} filter rule(s)"
            + ("; MONITOR MODE: every packet passes, and what would be blocked is reported "
               "(monitor=passed)" if self.opts.monitor else ""))
        sd_notify(f"READY=1\nSTATUS={self._status()}")
        self.statistics.start_periodic(time.monotonic())
        self._arm_watchdog()
        if self.watchdog.enabled and not self.worker.reports_statistics():
            say("warning: the worker gives no statistics (SIGUSR1 would end it), so the "
                "watchdog cannot tell whether it hangs")
        while True:
            fault_point("running")
            self.signals.check()
            if (reason := self.watchdog.take_hung()) is not None:
                self.worker.kill()
                self._recover(f"{reason}; killed it (watchdog)")
            if not self.worker.alive:
                self._recover()
            try:
                self._check_rules_file()
            except WorkerLost as e:
                # Lost while taking a new rule set: the rules in force go to
                # the next worker, and the file is read again after that.
                self.rules_stat = None
                self._recover(str(e))
            self.steering.watch(time.monotonic())
            self.loop.pump(min(self.opts.poll_interval, self.steering.check_in(time.monotonic())))

    def _status(self):
        return (f"{'monitoring (nothing blocked)' if self.opts.monitor else 'filtering'}: "
                f"worker pid {self.worker.pid}, {describe_queues(self.worker.queue_line)}, "
                f"{len(self.active)} rule(s), {self.restarts.count} worker restart(s)")

    def _not_started(self):
        """What a start refused for its rules (or its programs) says: how to
        recover, and what stays of the firewall rules in place."""
        if self.opts.rules:
            fix = (f"not started: fix {self.opts.rules} (`{check_command(self.opts)}` checks "
                   "it), then start again")
        else:
            fix = "not started: fix the rules or programs named above, then start again"
        families = available_families()
        left = [(TOOL[f], tag, rule) for f in families for tag, rule in tagged_rules(TOOL[f])
                if stale(tag)]
        if self.opts.bypass:
            if left:
                remove_stale(families)
                return f"{fix}; the rules left by an earlier controller were removed (--bypass)"
            return f"{fix}; nothing is steered (--bypass)"
        if not left:
            return fix
        return (f"{fix}; the {len(left)} firewall rule(s) left by an earlier controller stay in "
                "place, so the traffic they steer is dropped until then (fail closed; "
                f"`{PROG} --cleanup-stale` opens it)")

    def _rules_file_holds(self):
        """Whether a start with the rules file as it is now would go ahead;
        when not, says why and holds the steered traffic, for the firewall
        rules are to stay."""
        _, problems, _ = validate_rule_set(self.opts, self.cli_rules)
        if not problems:
            return True
        for message in problems:
            say(message)
        say(f"stopped while the rules file {self.opts.rules} is refused: a start with it would "
            "fail, so the firewall rules stay and steered traffic is dropped (fail closed) "
            f"until a start with a good file takes them over; fix it (`{check_command(self.opts)}` "
            f"checks it), or open the filter with `{PROG} --cleanup-stale`")
        try:
            self.steering.hold()
        except Failure as e:
            say(str(e))
        return False

    def _shutdown(self, leave):
        """Firewall rules first, so traffic is not left queued without a
        reader (unless they are to stay: fail closed); then the statistics,
        then the worker, which ends at the end of its input."""
        if self.ready:
            sd_notify("STOPPING=1")
        status = self.steering.finish(leave)
        if self.ready:
            self.statistics.request()
            deadline = time.monotonic() + self.opts.watchdog_timeout + 1
            self.statistics.service()
            while self.statistics.pending is not None and time.monotonic() < deadline:
                self.loop.pump(deadline - time.monotonic())
        self.worker.stop()
        self.steering.drop_lock()
        if self.ready:
            stop = self.signals.stop
            how = f"stopped by {signal_name(stop)}" if stop is not None else "stopped"
            _, distinct = self.tally.totals()
            say(f"{how}; {self.blocked} packet(s) blocked ({distinct} distinct), "
                f"{self.restarts.count} worker restart(s)")
        return status
