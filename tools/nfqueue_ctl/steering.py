"""The controller's steering: this network namespace claimed, the rules of
controllers that died taken over, the traffic steered to the worker's
queues and held (dropped) while no worker judges it, the rules watched and
put back when something removed them, and at the end removed, or left in
place to fail closed."""

import time

from .common import EXIT_CONFIG, EXIT_RUNTIME, PROG, Failure
from .firewall import TOOL, available_families, firewall_rules
from .namespace import live_controllers, remove_stale, stale
from .output import ERR, WARNING


def describe_queues(queue_line):
    a, b, c, d = queue_line
    return f"queues in {a}-{b} out {c}-{d}"


class Steering:
    """The firewall rules of one controller: `firewall` (firewall.Firewall)
    adds, holds, repairs and removes them; `lock` (namespace.NamespaceLock)
    keeps a second controller out of the namespace. `out` (output.Output)
    says what happened. What the rules select comes from `opts`."""

    def __init__(self, opts, firewall, lock, out):
        self.opts = opts
        self.firewall = firewall
        self.lock = lock
        self.out = out
        self.claimed = False      # this namespace's lock is ours
        self.steered = None       # the queues the steering rules point to
        self.adopted = False      # holds traffic that stale rules steered
        self.ok = None            # every rule installed is in place (last check)
        self.repairs = 0          # firewall rules put back since the start
        self.problems = set()     # what the last check could not put back
        self.next_check = float("inf")

    def claim(self):
        """The namespace is ours, unless another controller runs in it
        (Failure), or --allow-concurrent lets both run."""
        families = available_families()
        if self.opts.allow_concurrent:
            pids = live_controllers(families)
            if pids:
                self.out.say(f"warning: controller pid {', '.join(map(str, pids))} also steers "
                             "traffic in this network namespace; its rules come first, and what "
                             "it steers never reaches this controller's worker")
        else:
            holder = self.lock.take()
            pids = [holder] if holder is not None else live_controllers(families)
            if pids:
                who = ", ".join(str(p) for p in pids if p) or "unknown"
                raise Failure(f"another controller (pid {who}) already runs in this network "
                              "namespace; its rules would come first and this one would never "
                              "see a packet. Stop it, or pass --allow-concurrent", EXIT_CONFIG)
        self.claimed = True

    def adopt_stale(self):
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
            self.out.say(f"{removed} stale firewall rule(s) removed" +
                         ("; the traffic they steered is dropped until this controller steers it"
                          if held else ""))
        if failed:
            raise Failure("cannot remove the stale firewall rules")

    def steer(self, queue_line):
        """Steering to the worker's queues; the watch starts."""
        self.firewall.add(firewall_rules(self.opts, queue_line, self.firewall.tag))
        self.steered = queue_line
        self.next_check = time.monotonic() + self.opts.watchdog_interval

    def follow(self, queue_line):
        """A new worker's queues: the steering moves there if they differ."""
        if queue_line == self.steered:
            return
        problems = self.firewall.move(firewall_rules(self.opts, queue_line, self.firewall.tag))
        self.steered = queue_line
        self.out.say(f"steering moved to {describe_queues(queue_line)}")
        for p in problems:
            self.out.say(f"could not remove firewall rule: {p}")

    def hold(self):
        """What the steering takes is dropped until release()."""
        self.firewall.hold_own()

    def release(self):
        for p in self.firewall.release():
            self.out.say(f"could not remove hold rule (steered traffic stays dropped): {p}")

    def rules(self):
        """How many steering rules are in place."""
        return len(self.firewall.added)

    def check_in(self, now):
        """Seconds until the next watch() is due."""
        return max(0.0, self.next_check - now)

    def watch(self, now):
        """Every --watchdog-interval seconds: every steering and hold rule
        this controller installed is still in place, or is put back (another
        tool's reload or a firewall restore may have removed it)."""
        if now < self.next_check:
            return
        self.next_check = now + self.opts.watchdog_interval
        try:
            put_back, problems = self.firewall.repair()
        except Failure as e:
            put_back, problems = [], [str(e)]
        self.repairs += len(put_back)
        for p in put_back:
            self.out.say(f"firewall rule gone, put back: {p}", WARNING)
        # A problem that stays is said once, not at every check.
        for p in problems:
            if p not in self.problems:
                self.out.say(f"firewall rule gone and could not be put back: {p}", ERR)
        self.problems = set(problems)
        self.ok = not problems

    def fail_closed(self):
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
            self.out.say(f"the traffic this start would steer is dropped (fail closed: "
                         f"{len(self.firewall.holds)} hold rule(s), tagged "
                         f"{self.firewall.hold_tag}) until a start that goes ahead takes it "
                         f"over, or `{PROG} --cleanup-stale` opens it")
        return True

    def finish(self, leave):
        """At the end: the rules left in place (`leave`: fail closed) or
        removed; the namespace let go after the worker (drop_lock()). Returns
        EXIT_RUNTIME when a rule could not be removed, else 0."""
        status = 0
        count = self.firewall.count()
        if leave and count:
            self.out.say(f"{count} firewall rule(s) left in place (fail closed)")
        else:
            problems = self.firewall.remove()
            for p in problems:
                self.out.say(f"could not remove firewall rule: {p}")
                status = EXIT_RUNTIME
            if count and not problems:
                self.out.say(f"{count} firewall rule(s) removed")
        return status

    def drop_lock(self):
        self.lock.drop()
