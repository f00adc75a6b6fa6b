"""systemd's notification protocol: readiness, reloads, status and the
watchdog, sent as datagrams to $NOTIFY_SOCKET."""

import os
import socket
import time

from .common import WARNING, say

_failed = False


def sd_notify(message):
    """Tells systemd how the service stands (READY=1, STATUS=..., STOPPING=1,
    RELOADING=1, WATCHDOG=1) through $NOTIFY_SOCKET; nothing outside a
    Type=notify unit. Never waits: a datagram the socket cannot take now is
    dropped (the next one says the same or more). A failure is said once."""
    global _failed
    addr = os.environ.get("NOTIFY_SOCKET")
    if not addr or addr[0] not in "/@":
        return
    if addr[0] == "@":
        addr = "\0" + addr[1:]  # an abstract socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as s:
            s.sendto(message.encode(), socket.MSG_DONTWAIT, addr)
    except OSError as e:
        if not _failed:
            say(f"cannot notify systemd through {os.environ['NOTIFY_SOCKET']}: {e.strerror}",
                WARNING)
        _failed = True
    else:
        _failed = False


def reloading():
    """RELOADING=1 with the time systemd asks for it (CLOCK_MONOTONIC, µs)."""
    return f"RELOADING=1\nMONOTONIC_USEC={time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000}"
