"""The worker process: started in a session of its own, its queue line, its
BLOCKED lines and log read from its pipes in the controller's select loop,
rule sets sent and confirmed, statistics asked for, and its end."""

import fcntl
import os
import signal
import subprocess
import time

from .common import WorkerLost, signal_name
from .output import ERR, INFO, WARNING
from .rules import CONFIRM_TIMEOUT, LOG_STAMP, refused_rules, rule_line
from .stats import parse_stats_line, reports_statistics
from .texts import (BLOCKED, COMPILE_REFUSED, DECODE_REFUSED, OUTPUT_TAG, PREFILTER_UNSUPPORTED,
                    QUEUE_LINE, REFUSED_TAG, RULES_UPDATED, STATS_TAG, STDIN_EOF, STREAM_DROPPED)

STARTUP_TIMEOUT = 60.0   # binding many queues takes a while
STOP_TIMEOUT = 5.0
F_SETPIPE_SZ = 1031
WORKER_PIPE_SIZE = 1 << 20  # the default /proc/sys/fs/pipe-max-size

# The level of a worker's log line in the journal: the first that matches.
LOG_LEVELS = (
    (STATS_TAG, INFO),
    (REFUSED_TAG, WARNING),  # a refused rule
    (OUTPUT_TAG, WARNING),  # BLOCKED lines the worker could not write
    (STREAM_DROPPED, WARNING),
    (PREFILTER_UNSUPPORTED, WARNING),
    (b"Unable to", ERR),
    (b"Invalid", ERR),
    (b"must be root", ERR),
    (b"failure", ERR),
    (b"Terminating", ERR),
)


def log_priority(line):
    for mark, priority in LOG_LEVELS:
        if mark in line:
            return priority
    return INFO


class LineSplitter:
    """A pipe's bytes cut into lines."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        """Whole lines so far; at the end of the stream (no data) also the
        unfinished rest."""
        if not data:
            rest, self.buf = self.buf, b""
            return [rest] if rest else []
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        return lines


def kill_group(proc):
    """SIGKILL to the worker and whatever it started: it leads a session of
    its own. A stopped (SIGSTOP) process dies of it too."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        try:
            proc.kill()
        except OSError:
            pass


def worker_command(opts):
    """The worker as the options ask for it. Stream mode unless told
    otherwise: per-packet judging misses a pattern that a sender splits
    across TCP segments. Every BLOCKED line names the packet's flow, for the
    events."""
    mode = ([] if opts.per_packet else ["--stream"]) + ["--report-flow"]
    if opts.monitor:
        mode.append("--monitor")
    return [opts.worker, str(opts.queues)] + mode


class WorkerProcess:
    """One worker at a time, started with `command`, its pipes read in `loop`
    (loop.Loop), its log relayed to the loop's output. What it writes goes
    out through two callables: `on_blocked(words)` gets the words after
    "BLOCKED " of each BLOCKED line, and `on_statistics(kind, fields)` each
    statistics line (see stats.parse_stats_line), returning True when it
    took the line, which then is not logged. `check_stop()` raises Stopped
    when a stop is asked for; every wait here calls it."""

    def __init__(self, command, loop, check_stop, on_blocked, on_statistics):
        self.command = command
        self.loop = loop
        self.check_stop = check_stop
        self.on_blocked = on_blocked
        self.on_statistics = on_statistics
        self.proc = None
        self.out_lines = self.err_lines = None
        self.stdout_open = self.stderr_open = False
        self.queue_line = None    # the running worker's
        self.record = None        # the log record being read (may span lines)
        self.pending = None       # {"done": bool, "refusals": [records]}
        self.stdin_closed = False  # the controller closed the worker's input to stop it

    @property
    def running(self):
        """A worker was started and not reaped (it may have died since)."""
        return self.proc is not None

    @property
    def alive(self):
        """The worker's standard output is open: it runs, as far as we know."""
        return self.stdout_open

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        """Starts a worker and waits for its queue line."""
        self.out_lines, self.err_lines = LineSplitter(), LineSplitter()
        self.queue_line = self.record = None
        self.stdin_closed = False
        # A session of its own: a terminal's Ctrl-C reaches only us, and we
        # take the firewall rules down before the worker goes.
        try:
            self.proc = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
        except OSError as e:
            raise WorkerLost(f"cannot start the worker {self.command[0]}: {e.strerror}")
        # A larger pipe for the BLOCKED lines: room for a burst while the
        # controller runs a command (the rule check, iptables) and reads nothing.
        try:
            fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, WORKER_PIPE_SIZE)
        except OSError:
            pass
        out, err = self.proc.stdout, self.proc.stderr
        self.loop.add_reader(out, lambda fd: self._read_stdout(out, fd))
        self.loop.add_reader(err, lambda fd: self._read_stderr(err, fd))
        self.stdout_open = self.stderr_open = True
        self.wait(lambda: self.queue_line is not None, STARTUP_TIMEOUT, "binding its queues")

    def reap(self):
        """Lets go of the worker: its streams closed, the process ended."""
        p, self.proc = self.proc, None
        if p is None:
            return
        for stream, is_open in ((p.stdout, self.stdout_open), (p.stderr, self.stderr_open)):
            if is_open:
                self.loop.remove(stream)
        self.stdout_open = self.stderr_open = False
        self._end_record()
        for stream in (p.stdin, p.stdout, p.stderr):
            try:
                stream.close()
            except OSError:
                pass
        try:
            p.wait(timeout=1)
        except subprocess.TimeoutExpired:
            kill_group(p)
            p.wait()

    def kill(self):
        kill_group(self.proc)

    def stop(self):
        """Ends the worker the way it is meant to end: its input closed, its
        last lines read, for STOP_TIMEOUT at most before it is killed."""
        if self.proc is None:
            return
        self.stdin_closed = True
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + STOP_TIMEOUT
        while (self.stdout_open or self.stderr_open) and time.monotonic() < deadline:
            self.loop.pump(deadline - time.monotonic())
        try:
            self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            kill_group(self.proc)
            self.proc.wait()

    def reports_statistics(self):
        return self.proc is not None and reports_statistics(self.proc.pid)

    def ask_for_statistics(self):
        """SIGUSR1 to the worker; None when it was asked, else why not."""
        if self.proc is None or not self.stdout_open:
            return "not running"
        if not reports_statistics(self.proc.pid):
            return "gives no statistics (SIGUSR1 would end it)"
        try:
            os.kill(self.proc.pid, signal.SIGUSR1)
        except OSError as e:
            return f"cannot be asked: {e.strerror}"
        return None

    def _read_stdout(self, stream, fd):
        data = os.read(fd, 65536)
        for line in self.out_lines.feed(data):
            self._on_stdout(line)
        if not data:
            self.loop.remove(stream)
            self.stdout_open = False

    def _read_stderr(self, stream, fd):
        data = os.read(fd, 65536)
        for line in self.err_lines.feed(data):
            self._on_stderr(line)
        if not data:
            self.loop.remove(stream)
            self.stderr_open = False
            self._end_record()

    def wait(self, done, timeout, what):
        """Runs the loop until `done()`; raises WorkerLost when the worker
        dies or `timeout` passes first."""
        deadline = time.monotonic() + timeout
        while not done():
            self.check_stop()
            if not self.stdout_open:
                raise WorkerLost(self.death(what))
            left = deadline - time.monotonic()
            if left <= 0:
                raise WorkerLost(f"timed out after {timeout:.0f} s waiting for the worker {what}")
            self.loop.pump(left)

    def death(self, what):
        """Describes the worker's exit, after collecting its last log lines."""
        deadline = time.monotonic() + 2
        while self.stderr_open and time.monotonic() < deadline:
            self.loop.pump(deadline - time.monotonic())
        try:
            rc = self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            return f"the worker closed its output while {what}"
        how = f"was killed by {signal_name(-rc)}" if rc < 0 else f"exited with status {rc}"
        return f"the worker {how} while {what}"

    def _on_stdout(self, line):
        if self.queue_line is None and (m := QUEUE_LINE.fullmatch(line)):
            self.queue_line = tuple(int(x) for x in m.groups())
            return
        if line.startswith(BLOCKED):
            self.on_blocked(line[len(BLOCKED):].decode("ascii", "replace"))
            return
        self.loop.out.say(f"unexpected line from the worker: "
                          f"{line.decode('utf-8', 'replace')!r}")

    def _on_stderr(self, line):
        parsed = parse_stats_line(line) if STATS_TAG in line else None
        if parsed is not None and self.on_statistics(*parsed):
            # Shown with the statistics rather than as a log line.
            self._end_record()
            return
        if self.stdin_closed and line.endswith(STDIN_EOF):
            # The worker's way of ending when the controller closed its input:
            # the stop says so itself.
            return
        self.loop.out.relay(line.decode("utf-8", "replace"), log_priority(line))
        # A log record starts with its time stamp; a line without one continues
        # the record before it (a pattern echoed in a message may hold a newline).
        if LOG_STAMP.match(line) or self.record is None:
            self._end_record()
            self.record = line
        else:
            self.record += b"\n" + line
        if RULES_UPDATED in line:
            self._end_record()
            if self.pending is not None:
                self.pending["done"] = True

    def _end_record(self):
        rec, self.record = self.record, None
        if rec is not None and self.pending is not None and \
                (REFUSED_TAG + COMPILE_REFUSED in rec or REFUSED_TAG + DECODE_REFUSED in rec):
            self.pending["refusals"].append(rec)

    def send(self, rules):
        """Sends one rule set and waits until every handler has it; returns
        the worker's refusals as (rule, reason)."""
        self.pending = {"done": False, "refusals": []}
        try:
            self.proc.stdin.write(rule_line(rules).encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # wait() reports the worker's death
        try:
            self.wait(lambda: self.pending["done"], CONFIRM_TIMEOUT, "applying the rules")
            return refused_rules(self.pending["refusals"], rules)
        finally:
            self.pending = None
