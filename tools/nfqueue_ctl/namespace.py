"""Other controllers of this network namespace: the lock that keeps a second
one from starting, and the rules left by those that no longer run."""

import fcntl
import os
import shlex

from .common import EXIT_RUNTIME, PROG, say
from .firewall import TOOL, iptables, tag_pid, tagged_rules


LOCK_DIR = "/run/nfqueue-ctl"


def same_netns(pid):
    try:
        theirs, ours = os.stat(f"/proc/{pid}/ns/net"), os.stat("/proc/self/ns/net")
    except OSError:
        return False
    return (theirs.st_dev, theirs.st_ino) == (ours.st_dev, ours.st_ino)


def controller_alive(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except OSError:
        return False
    return PROG.encode() in cmdline and same_netns(pid)


def stale(tag):
    pid = tag_pid(tag)
    return pid != os.getpid() and not controller_alive(pid)


def remove_stale(families):
    """Removes the rules left by controllers of this namespace that no longer
    run (killed with SIGKILL, or gave up with the rules left in place).
    Returns (removed, failed)."""
    removed, failed = 0, 0
    for fam in families:
        tool = TOOL[fam]
        for tag, rule in tagged_rules(tool):
            if not stale(tag):
                continue
            rc, err, _, cmd = iptables(tool, "-D", *rule)
            if rc == 0:
                removed += 1
                say(f"removed stale rule of controller pid {tag_pid(tag)} (no longer running): "
                    f"{shlex.join(cmd)}")
            else:
                failed += 1
                say(f"cannot remove stale rule: {shlex.join(cmd)}: {err}")
    return removed, failed


def cleanup_stale(families):
    removed, failed = remove_stale(families)
    say(f"{removed} stale firewall rule(s) removed")
    return EXIT_RUNTIME if failed else 0


def live_controllers(families):
    """Pids of other controllers still running that steer in this namespace."""
    pids = set()
    for fam in families:
        for tag, _ in tagged_rules(TOOL[fam]):
            pid = tag_pid(tag)
            if pid != os.getpid() and controller_alive(pid):
                pids.add(pid)
    return sorted(pids)


class NamespaceLock:
    """A lock per network namespace, held for the controller's life, so that
    two controllers starting at once cannot both pass the check for a live
    one. The lock file holds the owner's pid."""

    def __init__(self):
        self.fd = None
        self.path = None

    def take(self):
        """None when taken (or when no lock file can be made: the check of
        the firewall rules still applies); else the holder's pid, or 0 when
        it is unknown."""
        st = os.stat("/proc/self/ns/net")
        self.path = os.path.join(LOCK_DIR, f"netns-{st.st_dev}-{st.st_ino}.lock")
        try:
            os.makedirs(LOCK_DIR, mode=0o755, exist_ok=True)
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            say(f"warning: cannot use lock file {self.path}: {e.strerror}")
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            try:
                holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
            finally:
                os.close(fd)
            return int(holder) if holder.isdigit() else 0
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        self.fd = fd
        return None

    def drop(self):
        if self.fd is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None
