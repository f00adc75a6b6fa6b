"""The worker process: started in a session of its own, its queue line, its
BLOCKED lines and log read from its pipes in one select loop, rule sets sent
and confirmed, and its end."""

import fcntl
import os
import selectors
import signal
import subprocess
import time

from .common import Stopped, WorkerLost, say, signal_name
from .output import ERR, INFO, WARNING, output
from .rules import CONFIRM_TIMEOUT, LOG_STAMP, refused_rules, rule_line
from .stats import parse_stats_line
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


class WorkerProcess:
    """The controller's side of the worker process, mixed into Controller:
    one worker at a time, its pipes read in one select loop (self.sel, which
    also carries the controller's signal wake-up pipe), its queue line, its
    log records, and the rule sets sent to it. A BLOCKED line goes to
    _report_blocked() and a statistics line to _take_statistics() when
    _wants_statistics() says so; _service_stats() runs after every round of
    the loop and _statistics_timeout() bounds its wait (both in
    watchdog.StatisticsRequests). It reads self.opts (the worker, --queues,
    --per-packet), and its waits stop for self.stop_signal."""

    def _init_worker(self):
        self.proc = None
        self.sel = selectors.DefaultSelector()
        self.out_lines = self.err_lines = None
        self.stdout_open = self.stderr_open = False
        self.queue_line = None    # the running worker's
        self.record = None        # the log record being read (may span lines)
        self.pending = None       # {"done": bool, "refusals": [records]}
        self.by_token = {}        # every token ever sent -> its rule
        self.writing = {}         # output streams registered for writing -> their fd
        self.stdin_closed = False  # the controller closed the worker's input to stop it
        output().make_nonblocking()

    def worker_command(self):
        # Stream mode unless told otherwise: per-packet judging misses a
        # pattern that a sender splits across TCP segments. Every BLOCKED
        # line names the packet's flow, for the events.
        mode = ([] if self.opts.per_packet else ["--stream"]) + ["--report-flow"]
        if self.opts.monitor:
            mode.append("--monitor")
        return [self.opts.worker, str(self.opts.queues)] + mode

    def _start_worker(self):
        """Starts a worker and waits for its queue line."""
        self.out_lines, self.err_lines = LineSplitter(), LineSplitter()
        self.queue_line = self.record = None
        self.stdin_closed = False
        # A session of its own: a terminal's Ctrl-C reaches only us, and we
        # take the firewall rules down before the worker goes.
        try:
            self.proc = subprocess.Popen(self.worker_command(), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
        except OSError as e:
            raise WorkerLost(f"cannot start the worker {self.opts.worker}: {e.strerror}")
        # A larger pipe for the BLOCKED lines: room for a burst while the
        # controller runs a command (the rule check, iptables) and reads nothing.
        try:
            fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, WORKER_PIPE_SIZE)
        except OSError:
            pass
        self.sel.register(self.proc.stdout, selectors.EVENT_READ, "stdout")
        self.sel.register(self.proc.stderr, selectors.EVENT_READ, "stderr")
        self.stdout_open = self.stderr_open = True
        self._wait(lambda: self.queue_line is not None, STARTUP_TIMEOUT, "binding its queues")

    def _reap_worker(self):
        """Lets go of the worker: its streams closed, the process ended, its
        figures added to the totals."""
        p, self.proc = self.proc, None
        if p is None:
            return
        self._forget_statistics()
        for stream, is_open in ((p.stdout, self.stdout_open), (p.stderr, self.stderr_open)):
            if is_open:
                self.sel.unregister(stream)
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

    def _watch_output(self):
        """The controller's own output streams in the select loop while
        lines wait for their readers, so that they are written as soon as
        the readers take them, and never waited for."""
        for stream in output().streams():
            if stream.waiting() and stream not in self.writing:
                fd = stream.fileno()
                self.sel.register(fd, selectors.EVENT_WRITE, stream)
                self.writing[stream] = fd
            elif not stream.waiting() and stream in self.writing:
                self.sel.unregister(self.writing.pop(stream))

    def _pump(self, timeout):
        timeout = self._statistics_timeout(timeout)
        self._watch_output()
        for key, _ in self.sel.select(max(0.0, timeout)):
            if not isinstance(key.data, str):
                output().flush(key.data)
                continue
            if key.data == "signal":
                try:
                    while os.read(key.fd, 512):
                        pass
                except BlockingIOError:
                    pass
                continue
            data = os.read(key.fd, 65536)
            if key.data == "stdout":
                for line in self.out_lines.feed(data):
                    self._on_stdout(line)
                if not data:
                    self.sel.unregister(key.fileobj)
                    self.stdout_open = False
            else:
                for line in self.err_lines.feed(data):
                    self._on_stderr(line)
                if not data:
                    self.sel.unregister(key.fileobj)
                    self.stderr_open = False
                    self._end_record()
        self._service_stats()

    def _wait(self, done, timeout, what):
        deadline = time.monotonic() + timeout
        while not done():
            if self.stop_signal is not None:
                raise Stopped()
            if not self.stdout_open:
                raise WorkerLost(self._death(what))
            left = deadline - time.monotonic()
            if left <= 0:
                raise WorkerLost(f"timed out after {timeout:.0f} s waiting for the worker {what}")
            self._pump(left)

    def _pause(self, seconds):
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if self.stop_signal is not None:
                raise Stopped()
            self._pump(left)
        if self.stop_signal is not None:
            raise Stopped()

    def _death(self, what):
        """Describes the worker's exit, after collecting its last log lines."""
        deadline = time.monotonic() + 2
        while self.stderr_open and time.monotonic() < deadline:
            self._pump(deadline - time.monotonic())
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
            self._report_blocked(line[len(BLOCKED):].decode("ascii", "replace"))
            return
        say(f"unexpected line from the worker: {line.decode('utf-8', 'replace')!r}")

    def _on_stderr(self, line):
        parsed = parse_stats_line(line) if STATS_TAG in line else None
        if parsed is not None and self._wants_statistics(parsed[0]):
            # Shown with the statistics rather than as a log line.
            self._end_record()
            self._take_statistics(*parsed)
            return
        if self.stdin_closed and line.endswith(STDIN_EOF):
            # The worker's way of ending when the controller closed its input:
            # the stop says so itself.
            return
        output().relay(line.decode("utf-8", "replace"), log_priority(line))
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

    def _send(self, rules):
        """Sends one rule set and waits until every handler has it; returns
        the worker's refusals as (rule, reason)."""
        for r in rules:
            self.by_token[r.token] = r
        self.pending = {"done": False, "refusals": []}
        try:
            self.proc.stdin.write(rule_line(rules).encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # _wait reports the worker's death
        try:
            self._wait(lambda: self.pending["done"], CONFIRM_TIMEOUT, "applying the rules")
            return refused_rules(self.pending["refusals"], rules)
        finally:
            self.pending = None
