"""What every part of the controller shares: its name, exit statuses and
failures, and its two output streams (messages on standard error, blocked
packets and statistics on standard output)."""

import datetime
import os
import signal
import sys


PROG = "nfqueue-ctl"

# Exit statuses.
EXIT_STOPPED = 0   # stopped by a signal, firewall rules removed
EXIT_RUNTIME = 1   # gave up restarting the worker, the worker failed at start,
                   # or a firewall command failed
EXIT_CONFIG = 2    # bad arguments or rules, refused regex, missing worker, not
                   # root, another controller steers in this namespace, or
                   # stopped while the rules file was refused (rules left)


class Failure(Exception):
    """Ends the controller with `status` after cleaning up."""

    def __init__(self, message, status=EXIT_RUNTIME):
        super().__init__(message)
        self.status = status


class WorkerLost(Failure):
    """The worker died, or did not answer in time."""


class Stopped(Exception):
    """A stop was requested by a signal."""


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def say(message):
    try:
        sys.stderr.write(f"{PROG}: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass  # standard error closed: nobody to tell


# A stage of the run at which the tests make the controller fail, to show
# that no fault of its own opens the filter: NFQUEUE_CTL_TEST_FAULT=STAGE
# raises an exception there, STAGE:exit calls sys.exit(3). Only the tests
# set it.
FAULT_VARIABLE = "NFQUEUE_CTL_TEST_FAULT"


def fault_point(stage):
    wanted = os.environ.get(FAULT_VARIABLE)
    if wanted == stage:
        raise RuntimeError(f"fault injected at {stage} ({FAULT_VARIABLE})")
    if wanted == stage + ":exit":
        sys.exit(3)


def fill_closed_streams():
    """Puts /dev/null on standard input, output or error when one was
    closed at start (`>&-`), so that no file or pipe opened later takes its
    number and no write finds nothing. A closed standard output is said once;
    filtering goes on without it."""
    closed = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed.append(fd)
    if 2 in closed:
        sys.stderr = open(2, "w", closefd=False)
    if 1 in closed:
        global _stdout_lost
        _stdout_lost = True
        say("standard output is closed: blocked packets and statistics are not printed there; "
            "filtering goes on")


_stdout_lost = False


def emit(line):
    """One line on standard output. When that is closed (a reader that went
    away, as `| head -1` does), says so once on standard error and carries on
    filtering; later lines go nowhere."""
    global _stdout_lost
    if _stdout_lost:
        return
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except OSError as e:
        _stdout_lost = True
        say(f"standard output is closed ({e.strerror or e}): blocked packets and statistics "
            "are no longer printed there; filtering goes on")
        # So that nothing buffered is written again at exit.
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass


def describe_exception(e):
    if isinstance(e, SystemExit):
        return f"exit({e.code!r}) called"
    return f"{type(e).__name__}: {e}"


def stamp(t):
    """Local time with milliseconds and offset, e.g. 2024-01-02T03:04:05.678+01:00."""
    return datetime.datetime.fromtimestamp(t).astimezone().isoformat(timespec="milliseconds")
