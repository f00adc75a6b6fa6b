"""systemd's readiness protocol."""

import os
import socket

from .common import say


def sd_notify(message):
    """Tells systemd how the service stands (READY=1, STATUS=..., STOPPING=1)
    through $NOTIFY_SOCKET; nothing outside a Type=notify unit."""
    addr = os.environ.get("NOTIFY_SOCKET")
    if not addr or addr[0] not in "/@":
        return
    if addr[0] == "@":
        addr = "\0" + addr[1:]  # an abstract socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as s:
            s.sendto(message.encode(), addr)
    except OSError as e:
        say(f"cannot notify systemd through {os.environ['NOTIFY_SOCKET']}: {e.strerror}")
