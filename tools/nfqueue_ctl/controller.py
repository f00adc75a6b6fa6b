"""The controller's run: the rule set put in force at start and on every
change of the rules file, the steering added once the worker has it, the
worker replaced when it dies or hangs, and the firewall rules removed (or,
to fail closed, left in place) when it stops."""

import os
import selectors
import signal
import subprocess
import time
import traceback

from .common import (ERR, EXIT_CONFIG, EXIT_RUNTIME, EXIT_STOPPED, PROG, Failure, Stopped,
                     WorkerLost, describe_exception, emit, error, fault_point, say, signal_name,
                     warn)
from .events import blocked_event, parse_blocked
from .firewall import TOOL, Firewall, available_families, firewall_rules, tagged_rules
from .namespace import NamespaceLock, live_controllers, remove_stale, stale
from .notify import reloading, sd_notify
from .rules import check_command, check_path, check_rules, describe_refusal, duplicate_rules, \
    missing_programs, read_rule_set, rule_from_token, validate_rule_set
from .stats import RuleTally, reports_statistics
from .watchdog import StatisticsRequests
from .worker import STOP_TIMEOUT, WorkerProcess, kill_group


BACKOFF_FIRST = 0.5      # wait before the second restart within the window
BACKOFF_MAX = 10.0

# Signals whose default action ends the process; each one stops the
# controller cleanly instead. SIGHUP reloads and SIGUSR1 prints statistics.
# Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) are left alone: a handler could not
# resume after a real one.
STOP_SIGNALS = tuple(
    getattr(signal, name) for name in (
        "SIGINT", "SIGTERM", "SIGQUIT", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF",
        "SIGXCPU", "SIGXFSZ", "SIGIO", "SIGPWR", "SIGSTKFLT", "SIGSYS", "SIGABRT",
        "SIGTRAP")
    if hasattr(signal, name)) + tuple(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


class Controller(WorkerProcess, StatisticsRequests):
    """One controller's life: run() returns its exit status."""

    def __init__(self, opts, cli_rules):
        self.opts = opts
        self.cli_rules = cli_rules
        self._init_worker()
        self._init_statistics()
        self.active = []          # the rule set in force
        self.blocked = 0
        self.tally = RuleTally()
        self.steered = None       # the queues the steering rules point to
        self.stop_signal = None
        self.ready = False        # the filter has been in force
        self.adopted = False      # holds traffic that stale rules steered
        self.reload_requested = False
        self.rules_stat = None
        self.restarts = []        # times of the restarts within the window
        self.restart_count = 0
        self.firewall = Firewall(f"{PROG}:{os.getpid()}")
        self.lock = NamespaceLock()
        self.claimed = False      # this namespace's lock is ours
        self.steering_ok = None   # every rule installed is in place (last check)
        self.steering_repairs = 0  # firewall rules put back since the start
        self.steering_problems = set()  # what the last check could not put back
        self.next_steering_check = float("inf")

    # signals
    def _on_signal(self, signum, _frame):
        if signum == signal.SIGHUP:
            self.reload_requested = True
        elif signum == signal.SIGUSR1:
            self.stats_requested = True
        elif self.stop_signal is None:
            self.stop_signal = signum

    def _install_signals(self):
        r, w = os.pipe()
        os.set_blocking(r, False)
        os.set_blocking(w, False)
        signal.set_wakeup_fd(w)
        self.sel.register(r, selectors.EVENT_READ, "signal")
        for s in STOP_SIGNALS + (signal.SIGHUP, signal.SIGUSR1):
            try:
                signal.signal(s, self._on_signal)
            except (OSError, ValueError):
                pass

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
            refused = check_rules(check_path(self.opts), rules)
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
        for message in duplicate_rules(rules):
            say(f"warning: {message}")
        added = len(set(new) - set(old))
        removed = len(set(old) - set(new))
        say(f"{'SIGHUP: ' if on_sighup else ''}rules reloaded from {self.opts.rules}: "
            f"{len(rules)} rule(s), {added} added, {removed} removed")

    def _check_rules_file(self):
        on_sighup, self.reload_requested = self.reload_requested, False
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

    # the firewall
    def _claim_namespace(self):
        families = available_families()
        if self.opts.allow_concurrent:
            pids = live_controllers(families)
            if pids:
                say(f"warning: controller pid {', '.join(map(str, pids))} also steers traffic "
                    "in this network namespace; its rules come first, and what it steers "
                    "never reaches this controller's worker")
            return
        holder = self.lock.take()
        pids = [holder] if holder is not None else live_controllers(families)
        if pids:
            who = ", ".join(str(p) for p in pids if p) or "unknown"
            raise Failure(f"another controller (pid {who}) already runs in this network "
                          "namespace; its rules would come first and this one would never "
                          "see a packet. Stop it, or pass --allow-concurrent", EXIT_CONFIG)

    def _adopt_stale(self):
        """Takes over from controllers that died with their rules in place:
        what their rules steered is dropped (held) until this controller's
        steering is in place, and their rules are removed."""
        families = available_families()
        tools = [TOOL[f] for f in families]
        held = self.firewall.hold(
            tools, lambda tag, rule: stale(tag) and "--queue-bypass" not in rule)
        self.adopted = held > 0
        removed, failed = remove_stale(families)
        if removed:
            say(f"{removed} stale firewall rule(s) removed" +
                ("; the traffic they steered is dropped until this controller steers it"
                 if held else ""))
        if failed:
            raise Failure("cannot remove the stale firewall rules")

    def _release_holds(self):
        for p in self.firewall.release():
            say(f"could not remove hold rule (steered traffic stays dropped): {p}")

    def _describe_queues(self):
        a, b, c, d = self.queue_line
        return f"queues in {a}-{b} out {c}-{d}"

    def _recover(self, reason=None):
        """The worker is gone (or stopped answering): hold the steered
        traffic, start a new worker with the rules in force, steer to its
        queues, release the traffic. Raises Failure after too many restarts
        within the window."""
        if self.opts.bypass:
            consequence = "steered traffic passes unjudged (--bypass) until a new worker runs"
        else:
            consequence = "steered traffic is dropped until a new worker has the rules"
        say(f"{reason or self._death('running')}; {consequence}")
        self._reap_worker()
        if not self.opts.bypass:
            self.firewall.hold_own()
        fault_point("recovering")
        window = self.opts.restart_window
        while True:
            now = time.monotonic()
            self.restarts = [t for t in self.restarts if now - t < window]
            if len(self.restarts) >= self.opts.max_restarts:
                if self.opts.bypass:
                    outcome = "removing the firewall rules (--bypass)"
                else:
                    outcome = ("firewall rules left in place: steered traffic is dropped (fail "
                               f"closed) until `{PROG} --cleanup-stale` or the next start of "
                               f"{PROG} removes them")
                raise Failure(f"giving up after {len(self.restarts)} restart(s) of the worker "
                              f"within {window:g} s; {outcome}")
            if self.restarts:
                delay = min(BACKOFF_FIRST * 2 ** (len(self.restarts) - 1), BACKOFF_MAX)
                say(f"restarting the worker in {delay:g} s")
                self._pause(delay)
            self.restarts.append(time.monotonic())
            self.restart_count += 1
            try:
                self._start_worker()
                refused = self._send(self.active)
                if refused:
                    raise WorkerLost("the new worker refused " +
                                     "; ".join(describe_refusal(r, why) for r, why in refused))
                if self.queue_line != self.steered:
                    problems = self.firewall.move(
                        firewall_rules(self.opts, self.queue_line, self.firewall.tag))
                    self.steered = self.queue_line
                    say(f"steering moved to {self._describe_queues()}")
                    for p in problems:
                        say(f"could not remove firewall rule: {p}")
                self._release_holds()
                say(f"worker restarted: worker pid {self.proc.pid}, {self._describe_queues()}, "
                    f"{len(self.active)} filter rule(s), restart {self.restart_count}")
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
        self._install_signals()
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
                leave = self._fail_closed()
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

    def _fail_closed(self):
        """After a failure: whether the firewall rules stay. They do unless
        --bypass or nothing was claimed (another controller steers here).
        Steering in place gets its hold rules; a start that failed before it
        steered holds what it would have steered."""
        if not self.claimed:
            return False
        if self.opts.bypass:
            return False
        if self.firewall.added:
            if not self.firewall.holds:
                self.firewall.hold_own()
            return True
        self.firewall.hold_selection(firewall_rules(self.opts, (0, 0, 0, 0), self.firewall.tag))
        if self.firewall.holds:
            say(f"the traffic this start would steer is dropped (fail closed: "
                f"{len(self.firewall.holds)} hold rule(s), tagged {self.firewall.hold_tag}) "
                f"until a start that goes ahead takes it over, or `{PROG} --cleanup-stale` "
                "opens it")
        return True

    def _run(self):
        self._claim_namespace()
        self.claimed = True
        fault_point("claimed")
        self.rules_stat = self._rules_stat() if self.opts.rules else None
        problems = missing_programs(self.opts)
        rules = None
        if not problems:
            rules, problems = validate_rule_set(self.opts, self.cli_rules)
        if problems:
            for message in problems:
                say(message)
            raise Failure(self._not_started(), EXIT_CONFIG)
        for message in duplicate_rules(rules):
            say(f"warning: {message}")
        self._adopt_stale()
        fault_point("adopted")
        self._start_worker()
        fault_point("worker")
        # Rules first, so that no steered packet meets a worker without them.
        refused = self._send(rules)
        if refused:
            for rule, reason in refused:
                say(f"the worker refused {describe_refusal(rule, reason)}")
            raise Failure("not started: fix the refused rule(s)", EXIT_CONFIG)
        self.active = rules
        self.firewall.add(firewall_rules(self.opts, self.queue_line, self.firewall.tag))
        self.steered = self.queue_line
        fault_point("steered")
        self._release_holds()
        self.ready = True
        say(f"ready: pid {os.getpid()}, worker pid {self.proc.pid}, {self._describe_queues()}, "
            f"{len(self.firewall.added)} firewall rule(s), {len(rules)} filter rule(s)"
            + ("; MONITOR MODE: every packet passes, and what would be blocked is reported "
               "(monitor=passed)" if self.opts.monitor else ""))
        sd_notify(f"READY=1\nSTATUS={self._status()}")
        if self.opts.stats:
            self.next_stats = time.monotonic() + self.opts.stats
        self._arm_watchdog()
        self.next_steering_check = time.monotonic() + self.opts.watchdog_interval
        if self._watchdog_on() and not reports_statistics(self.proc.pid):
            say("warning: the worker gives no statistics (SIGUSR1 would end it), so the "
                "watchdog cannot tell whether it hangs")
        while True:
            fault_point("running")
            if self.stop_signal is not None:
                raise Stopped()
            if self.hung is not None:
                reason, self.hung = self.hung, None
                kill_group(self.proc)
                self._recover(f"{reason}; killed it (watchdog)")
            if not self.stdout_open:
                self._recover()
            try:
                self._check_rules_file()
            except WorkerLost as e:
                # Lost while taking a new rule set: the rules in force go to
                # the next worker, and the file is read again after that.
                self.rules_stat = None
                self._recover(str(e))
            self._watch_steering()
            self._pump(min(self.opts.poll_interval,
                           max(0.0, self.next_steering_check - time.monotonic())))

    def _watch_steering(self):
        """Every --watchdog-interval seconds: every steering and hold rule
        this controller installed is still in place, or is put back (another
        tool's reload or a firewall restore may have removed it)."""
        if time.monotonic() < self.next_steering_check:
            return
        self.next_steering_check = time.monotonic() + self.opts.watchdog_interval
        try:
            put_back, problems = self.firewall.repair()
        except Failure as e:
            put_back, problems = [], [str(e)]
        self.steering_repairs += len(put_back)
        for p in put_back:
            warn(f"firewall rule gone, put back: {p}")
        # A problem that stays is said once, not at every check.
        for p in problems:
            if p not in self.steering_problems:
                error(f"firewall rule gone and could not be put back: {p}")
        self.steering_problems = set(problems)
        self.steering_ok = not problems

    def _status(self):
        return (f"{'monitoring (nothing blocked)' if self.opts.monitor else 'filtering'}: "
                f"worker pid {self.proc.pid}, {self._describe_queues()}, "
                f"{len(self.active)} rule(s), {self.restart_count} worker restart(s)")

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
        _, problems = validate_rule_set(self.opts, self.cli_rules)
        if not problems:
            return True
        for message in problems:
            say(message)
        say(f"stopped while the rules file {self.opts.rules} is refused: a start with it would "
            "fail, so the firewall rules stay and steered traffic is dropped (fail closed) "
            f"until a start with a good file takes them over; fix it (`{check_command(self.opts)}` "
            f"checks it), or open the filter with `{PROG} --cleanup-stale`")
        try:
            self.firewall.hold_own()
        except Failure as e:
            say(str(e))
        return False

    def _shutdown(self, leave):
        """Firewall rules first, so traffic is not left queued without a
        reader (unless they are to stay: fail closed); then the statistics,
        then the worker, which ends at the end of its input."""
        status = 0
        if self.ready:
            sd_notify("STOPPING=1")
        count = self.firewall.count()
        if leave and count:
            say(f"{count} firewall rule(s) left in place (fail closed)")
        else:
            problems = self.firewall.remove()
            for p in problems:
                say(f"could not remove firewall rule: {p}")
                status = EXIT_RUNTIME
            if count and not problems:
                say(f"{count} firewall rule(s) removed")
        if self.ready:
            self.stats_requested = True
            deadline = time.monotonic() + self.opts.watchdog_timeout + 1
            self._service_stats()
            while self.stats_pending is not None and time.monotonic() < deadline:
                self._pump(deadline - time.monotonic())
        if self.proc is not None:
            self.stdin_closed = True
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            deadline = time.monotonic() + STOP_TIMEOUT
            while (self.stdout_open or self.stderr_open) and time.monotonic() < deadline:
                self._pump(deadline - time.monotonic())
            try:
                self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                kill_group(self.proc)
                self.proc.wait()
        self.lock.drop()
        if self.ready:
            how = (f"stopped by {signal_name(self.stop_signal)}"
                   if self.stop_signal is not None else "stopped")
            _, distinct = self.tally.totals()
            say(f"{how}; {self.blocked} packet(s) blocked ({distinct} distinct), "
                f"{self.restart_count} worker restart(s)")
        return status
