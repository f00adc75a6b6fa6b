"""Blocked-packet events: the worker's BLOCKED line read (the rule's token
and, when the worker was started with --report-flow, the packet's flow), and
the event the controller prints for it, as text or JSON, with the time it
was read and whether the controller runs in monitor mode (the packet then
passed)."""

import json
import re
import socket

from .common import stamp
from .stats import rule_fields

# The words after "BLOCKED " of a worker started with --report-flow: the
# token and the flow, in this order; sport/dport only for transports with
# ports.
FLOW_LINE = re.compile(r"(\S+) dir=(input|output) queue=(\d{1,5}) proto=([a-z0-9]{1,16}) "
                       r"src=([0-9a-f.:]{2,45}) dst=([0-9a-f.:]{2,45})"
                       r"(?: sport=(\d{1,5}) dport=(\d{1,5}))?")
FLOW_FIELDS = ("dir", "queue", "proto", "src", "dst", "sport", "dport")


def address(text):
    """`text` when it is an IP address as inet_ntop writes it, else None."""
    try:
        socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)
    except OSError:
        return None
    return text


def parse_blocked(rest):
    """The words after "BLOCKED " of a worker's line: (token, flow), flow
    being None unless the line carries the flow exactly as the worker
    prints it (anything else is not trusted to be the packet's)."""
    m = FLOW_LINE.fullmatch(rest)
    if m is None:
        return rest.partition(" ")[0], None
    token, direction, queue, proto, src, dst, sport, dport = m.groups()
    if address(src) is None or address(dst) is None:
        return token, None
    flow = {"dir": direction, "queue": int(queue), "proto": proto, "src": src, "dst": dst}
    if sport is not None:
        flow["sport"], flow["dport"] = int(sport), int(dport)
    return token, flow


def describe_flow(flow):
    return " ".join(f"{k}={flow[k]}" for k in FLOW_FIELDS if k in flow and k != "dir")


_described = {}  # (token, origin) -> the rule as events name it


def describe_rule(rule, token):
    """The rule as an event names it: kind, quoted pattern and origin (kept
    for the next event of the same rule: a flood of one rule's events costs
    the quoting once)."""
    key = (token, rule.origin if rule else None)
    what = _described.get(key)
    if what is None:
        if len(_described) >= 4096:
            _described.clear()
        what = f"{rule.describe()} ({rule.origin})" if rule else f"unknown rule {token!r}"
        _described[key] = what
    return what


def blocked_event(seq, t, token, rule, flow, monitor, as_json):
    """The line printed for one BLOCKED line of the worker. A rule judges
    only its own direction's queues, so without the worker's flow the rule
    still tells the direction."""
    direction = (flow or {}).get("dir") or (None if rule is None else (
        "input" if rule.kind.endswith("-in") else "output"))
    if as_json:
        fields = {k: v for k, v in (flow or {}).items() if k != "dir"} if flow else None
        return json.dumps({"event": "blocked", "time": round(t, 3), "seq": seq,
                           "monitor": monitor, "dir": direction, "flow": fields,
                           **rule_fields(rule, token)})
    what = describe_rule(rule, token)
    where = f" {describe_flow(flow)}" if flow and describe_flow(flow) else ""
    mode = " monitor=passed" if monitor else ""
    return f"{stamp(t)} BLOCKED #{seq}{mode} dir={direction or 'unknown'}{where} {what}"
