"""What every part of the controller shares: its name, exit statuses and
failures, and the way to its two output streams (messages on standard
error, blocked packets and statistics on standard output; see output)."""

import datetime
import os
import signal
import sys

from .output import ERR, INFO, NOTICE, PROG, WARNING, output  # noqa: F401 (for every module)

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


def say(message, priority=None):
    """A message on standard error (never waits: see output), at the
    journal level its words say unless `priority` is given."""
    output().say(message, priority)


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


def warn(message):
    """A refusal or a warning: something the operator should look at."""
    output().say(message, WARNING)


def error(message):
    output().say(message, ERR)


def emit(line, priority=NOTICE):
    """One line on standard output: an event at notice, statistics at info.
    When the reader is slow or gone the line is dropped and counted, and
    filtering goes on."""
    output().emit(line, priority)


def describe_exception(e):
    if isinstance(e, SystemExit):
        return f"exit({e.code!r}) called"
    return f"{type(e).__name__}: {e}"


def stamp(t):
    """Local time with milliseconds and offset, e.g. 2024-01-02T03:04:05.678+01:00."""
    return datetime.datetime.fromtimestamp(t).astimezone().isoformat(timespec="milliseconds")
