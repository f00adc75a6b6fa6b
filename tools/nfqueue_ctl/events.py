"""Blocked-packet events: the worker's BLOCKED line read (the rule's token
and, when the worker was started with --report-flow, the packet's flow), and
the event the controller prints for it, as text or JSON, with the time it
was read and whether the controller runs in monitor mode (the packet then
passed)."""

import ipaddress
import json

from .common import stamp
from .stats import rule_fields

# The flow's fields, in the worker's order; sport/dport only for transports
# with ports.
FLOW_FIELDS = ("dir", "queue", "proto", "src", "dst", "sport", "dport")
NUMBERS = ("queue", "sport", "dport")


def parse_blocked(rest):
    """The words after "BLOCKED " of a worker's line: (token, flow), flow
    being None for a line without flow fields, else a dict of the fields the
    line gave, each checked (a field that is not what the worker prints is
    left out: it is not trusted to be the packet's)."""
    words = rest.split(" ")
    token, flow = words[0], {}
    for word in words[1:]:
        name, sep, value = word.partition("=")
        if not sep or name not in FLOW_FIELDS or name in flow:
            continue
        if name in NUMBERS:
            if value.isascii() and value.isdigit() and len(value) <= 5:
                flow[name] = int(value)
        elif name == "dir":
            if value in ("input", "output"):
                flow[name] = value
        elif name in ("src", "dst"):
            try:
                flow[name] = str(ipaddress.ip_address(value))
            except ValueError:
                pass
        elif value.isascii() and value.isalnum():
            flow[name] = value
    return token, (flow or None)


def describe_flow(flow):
    return " ".join(f"{k}={flow[k]}" for k in FLOW_FIELDS if k in flow and k != "dir")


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
    what = f"{rule.describe()} ({rule.origin})" if rule else f"unknown rule {token!r}"
    where = f" {describe_flow(flow)}" if flow and describe_flow(flow) else ""
    mode = " monitor=passed" if monitor else ""
    return f"{stamp(t)} BLOCKED #{seq}{mode} dir={direction or 'unknown'}{where} {what}"
