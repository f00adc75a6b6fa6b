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
    except OSError:
        pass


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


def stamp(t):
    """Local time with milliseconds and offset, e.g. 2024-01-02T03:04:05.678+01:00."""
    return datetime.datetime.fromtimestamp(t).astimezone().isoformat(timespec="milliseconds")
