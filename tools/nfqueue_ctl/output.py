"""The controller's two output streams: events and statistics on standard
output, messages and the worker's relayed log on standard error.

While the controller runs, neither stream can stall it: each line is written
without blocking, what the reader has not taken yet waits in a bounded buffer
(flushed from the controller's select loop), and a line that does not fit is
dropped and counted, never waited for. A stream that fails (its reader went
away) is said once on the other and then counted as dropped. Under systemd,
when a stream is the journal's (JOURNAL_STREAM names it), every line starts
with its syslog priority as <N>, which the journal takes as the line's level.
Single-threaded, like the rest of the controller."""

import errno
import os
import select
import socket
import stat
import time

PROG = "nfqueue-ctl"

# syslog priorities
ERR, WARNING, NOTICE, INFO = 3, 4, 5, 6

# Write errors after which a stream is given up: its reader is gone.
GONE = frozenset({errno.EPIPE, errno.EBADF, errno.ECONNRESET, errno.ENOTCONN, errno.EINVAL})

BUFFER_CAP = 1 << 20  # bytes waiting per stream; a line that would not fit is dropped
EXIT_FLUSH = 1.0      # how long the last lines may wait for a slow reader at exit


# The level of a message said without one: the first mark found in it.
# Errors are what went wrong; refusals and warnings what the operator should
# look at; the rest (ready, reloaded, restarted, stopped) is information.
MESSAGE_LEVELS = (
    ("internal error", ERR), ("could not", ERR), ("cannot ", ERR), ("failed", ERR),
    ("giving up", ERR), ("was killed by", ERR), ("exited with status", ERR),
    ("timed out", ERR), ("answered for", ERR), ("has had", ERR), ("not found", ERR),
    ("must run as root", ERR), ("standard output is closed", ERR),
    ("warning:", WARNING), ("refused", WARNING), ("rejected", WARNING),
    ("keeping the", WARNING), ("gone", WARNING), ("not read", WARNING),
    ("unexpected line", WARNING), ("left in place", WARNING), ("not started", WARNING),
    ("dropped", WARNING),
)


def message_priority(message):
    for mark, priority in MESSAGE_LEVELS:
        if mark in message:
            return priority
    return INFO


def journal_stream():
    """(device, inode) of the journal's stream socket that systemd gave the
    service, from JOURNAL_STREAM, else None."""
    dev, sep, ino = os.environ.get("JOURNAL_STREAM", "").partition(":")
    try:
        return (int(dev), int(ino)) if sep else None
    except ValueError:
        return None


class Stream:
    """One output descriptor and the bytes waiting for it."""

    def __init__(self, fd, name):
        self.fd = fd              # what is written to: fd, or a non-blocking reopening of it
        self.name = name
        self.sock = None          # a socket is written with MSG_DONTWAIT instead
        self.restore = None       # flags to put back on fd at exit
        self.buf = bytearray()
        self.dropped = 0          # lines not written: no room, or the stream failed
        self.lost = None          # why the stream failed, once it did
        self.journal = False
        self.nonblocking = False
        self.overflowing = False  # lines are being dropped for want of room
        self.failing = None       # the last write error that the stream may get over
        self.said_failing = False
        self.dropped_before = 0   # self.dropped when the overflow began
        try:
            st = os.fstat(fd)
        except OSError as e:
            self.lost = e.strerror or str(e)
            return
        self.journal = journal_stream() == (st.st_dev, st.st_ino)
        self.mode = st.st_mode

    def make_nonblocking(self):
        """From now on no write waits. A pipe or terminal is opened anew
        (/proc/self/fd/N), so that O_NONBLOCK is on the controller's own open
        file and not on one it shares with its parent (a shell's terminal);
        a socket (the journal's) is written with MSG_DONTWAIT; a regular
        file never makes a writer wait."""
        if self.lost or self.nonblocking:
            return
        self.nonblocking = True
        if stat.S_ISSOCK(self.mode):
            self.sock = socket.socket(fileno=os.dup(self.fd))
            return
        if not (stat.S_ISFIFO(self.mode) or stat.S_ISCHR(self.mode)):
            return
        try:
            self.fd = os.open(f"/proc/self/fd/{self.fd}",
                              os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_APPEND)
        except OSError:
            try:
                flags = os.get_blocking(self.fd)
                os.set_blocking(self.fd, False)
                self.restore = flags
            except OSError:
                pass

    def fileno(self):
        return self.sock.fileno() if self.sock is not None else self.fd

    def _write(self, data):
        if self.sock is not None:
            return self.sock.send(data, socket.MSG_DONTWAIT)
        return os.write(self.fd, data)

    def put(self, text, priority):
        """Queues one line and writes what the reader takes now. Returns
        False when the line was dropped."""
        if self.lost:
            self.dropped += 1
            return False
        line = (f"<{priority}>" if self.journal else "") + text + "\n"
        data = line.encode("utf-8", "backslashreplace")
        if len(self.buf) + len(data) > BUFFER_CAP:
            if not self.overflowing:
                self.overflowing, self.dropped_before = True, self.dropped
            self.dropped += 1
            return False
        self.buf += data
        self.flush()
        return True

    def flush(self):
        """Writes what the reader takes without waiting (everything, before
        make_nonblocking()). Returns the error that ended the stream, if
        this call ended it."""
        while self.buf and not self.lost:
            try:
                n = self._write(self.buf)
            except (BlockingIOError, InterruptedError):
                return None
            except OSError as e:
                # A reader that went away is gone for good; a full disk or
                # an I/O error may pass: the lines waiting are dropped, and
                # the next ones tried.
                why = e.strerror or str(e)
                self.dropped += self.buf.count(b"\n")
                self.buf.clear()
                if e.errno in GONE:
                    self.lost = why
                    return self.lost
                self.failing = why
                return None
            del self.buf[:n]
        return None

    def waiting(self):
        return bool(self.buf) and not self.lost

    def finish(self, deadline):
        """At exit: the rest, for as long as the reader takes it until
        `deadline` (monotonic); what is left is counted as dropped."""
        while self.waiting() and (left := deadline - time.monotonic()) > 0:
            try:
                select.select([], [self.fileno()], [], left)
            except (OSError, ValueError):
                break
            self.flush()
        if self.waiting():
            self.dropped += self.buf.count(b"\n")
            self.buf.clear()
        if self.restore is not None:
            try:
                os.set_blocking(self.fd, self.restore)
            except OSError:
                pass


class Output:
    """Standard output and standard error of the controller."""

    def __init__(self, out_fd=1, err_fd=2):
        self.out = Stream(out_fd, "standard output")
        self.err = Stream(err_fd, "standard error")
        self.said_lost = False

    def streams(self):
        return (self.out, self.err)

    def make_nonblocking(self):
        for s in self.streams():
            s.make_nonblocking()

    def say(self, message, priority=None):
        """A message of the controller; without a priority, the one its
        words say (MESSAGE_LEVELS)."""
        if priority is None:
            priority = message_priority(message)
        self._put(self.err, f"{PROG}: {message}", priority)

    def relay(self, line, priority):
        """A line of the worker's log."""
        self._put(self.err, "worker: " + line, priority)

    def emit(self, line, priority=NOTICE):
        self._put(self.out, line, priority)

    def _put(self, stream, text, priority):
        was_lost = stream.lost
        stream.put(text, priority)
        self._after(stream, was_lost)

    def flush(self, stream):
        was_lost = stream.lost
        stream.flush()
        self._after(stream, was_lost)

    def _after(self, stream, was_lost):
        if stream is self.out and stream.lost and not was_lost and not self.said_lost:
            self.said_lost = True
            self.say(f"standard output is closed ({stream.lost}): blocked packets and "
                     "statistics are no longer printed there; filtering goes on", ERR)
        if stream is self.out and stream.failing and not stream.said_failing:
            stream.said_failing = True
            self.say(f"cannot write standard output ({stream.failing}): lines are dropped and "
                     "counted while it fails; filtering goes on", ERR)
        if stream is self.out and not stream.lost:
            if stream.overflowing and not stream.buf:
                stream.overflowing = False
                self.say(f"standard output is read again; {stream.dropped - stream.dropped_before} "
                         "line(s) were dropped meanwhile (events_dropped)", WARNING)
            elif stream.overflowing and stream.dropped == stream.dropped_before + 1:
                self.say(f"standard output is not read: {len(stream.buf)} byte(s) wait for its "
                         "reader; further lines are dropped and counted (events_dropped) "
                         "while filtering goes on", WARNING)

    def finish(self):
        deadline = time.monotonic() + EXIT_FLUSH
        for s in self.streams():
            s.finish(deadline)

    @property
    def events_dropped(self):
        return self.out.dropped

    @property
    def log_lines_dropped(self):
        return self.err.dropped


def guard_descriptors():
    """Standard input, output and error open, on /dev/null if they were
    closed: else the worker's pipes could take their numbers, and a message
    meant for the log would go to the worker. Returns the names of those
    that were closed."""
    closed = []
    for fd, name in ((0, "standard input"), (1, "standard output"), (2, "standard error")):
        try:
            os.fstat(fd)
        except OSError as e:
            if e.errno != errno.EBADF:
                continue
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed.append(name)
    return closed


_output = None


def output():
    global _output
    if _output is None:
        _output = Output()
    return _output


def setup():
    """At the start of main(): descriptors guarded, streams opened. A
    stream that was closed counts as lost, and a lost standard output is
    said once."""
    global _output
    closed = guard_descriptors()
    _output = Output()
    for s in _output.streams():
        if s.name in closed:
            s.lost = "closed at start"
    if _output.out.lost:
        _output.said_lost = True
        _output.say(f"standard output is closed ({_output.out.lost}): blocked packets and "
                    "statistics are not printed there; filtering goes on", ERR)
    return _output
