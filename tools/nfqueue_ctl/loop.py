"""The controller's one select loop, and the signals that wake it. The loop
reads what its parts registered (the worker's pipes, the signal wake-up
pipe), writes the controller's own output streams while lines wait for
their readers, and after every round runs what its parts asked for (the
statistics requests). Single-threaded."""

import os
import selectors
import signal
import time

from .common import Stopped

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


class Loop:
    """select() over the descriptors added with add_reader(), each with the
    callable that reads it; `out` (output.Output) has its streams flushed
    from here while lines wait for their readers, so that they are written
    as soon as the readers take them, and never waited for."""

    def __init__(self, out):
        self.out = out
        self.sel = selectors.DefaultSelector()
        self.writing = {}  # output streams registered for writing -> their fd
        self.bounds = []   # timeout -> the timeout cut to what a part allows
        self.rounds = []   # run after every round

    def add_reader(self, fileobj, on_ready):
        """`on_ready(fd)` whenever `fileobj` can be read."""
        self.sel.register(fileobj, selectors.EVENT_READ, on_ready)

    def remove(self, fileobj):
        self.sel.unregister(fileobj)

    def every_round(self, bound, after):
        """`bound(timeout)` cuts each round's wait; `after()` runs after it."""
        self.bounds.append(bound)
        self.rounds.append(after)

    def pump(self, timeout):
        """One round: waits at most `timeout` seconds for a descriptor."""
        for bound in self.bounds:
            timeout = bound(timeout)
        self._watch_output()
        for key, _ in self.sel.select(max(0.0, timeout)):
            key.data(key.fd)
        for after in self.rounds:
            after()

    def _watch_output(self):
        for stream in self.out.streams():
            if stream.waiting() and stream not in self.writing:
                fd = stream.fileno()
                self.sel.register(fd, selectors.EVENT_WRITE,
                                  lambda _fd, s=stream: self.out.flush(s))
                self.writing[stream] = fd
            elif not stream.waiting() and stream in self.writing:
                self.sel.unregister(self.writing.pop(stream))


class Signals:
    """What the signals asked for: a stop (the first stop signal given), a
    reload (SIGHUP, taken once by take_reload()) and statistics (SIGUSR1,
    handed to `on_statistics`)."""

    def __init__(self, on_statistics):
        self.on_statistics = on_statistics
        self.stop = None
        self.reload = False

    def on_signal(self, signum, _frame=None):
        if signum == signal.SIGHUP:
            self.reload = True
        elif signum == signal.SIGUSR1:
            self.on_statistics()
        elif self.stop is None:
            self.stop = signum

    def take_reload(self):
        wanted, self.reload = self.reload, False
        return wanted

    def check(self):
        """Raises Stopped once a stop was asked for."""
        if self.stop is not None:
            raise Stopped()

    def install(self, loop):
        """The handlers, and a wake-up pipe in `loop`, so that a signal ends
        its wait at once."""
        r, w = os.pipe()
        os.set_blocking(r, False)
        os.set_blocking(w, False)
        signal.set_wakeup_fd(w)
        loop.add_reader(r, drain)
        for s in STOP_SIGNALS + (signal.SIGHUP, signal.SIGUSR1):
            try:
                signal.signal(s, self.on_signal)
            except (OSError, ValueError):
                pass


def drain(fd):
    try:
        while os.read(fd, 512):
            pass
    except BlockingIOError:
        pass


def pause(loop, signals, seconds):
    """Waits `seconds` with the loop running; raises Stopped on a stop."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        signals.check()
        loop.pump(left)
    signals.check()
