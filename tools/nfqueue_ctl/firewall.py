"""The iptables/ip6tables rules that steer traffic into the worker's queues,
the hold rules that drop it while no worker judges it, and their removal."""

import shlex
import shutil
import subprocess

from .common import PROG, Failure, signal_name


# Every packet state conntrack knows: the match accepts all packets, but using
# conntrack makes the kernel reassemble fragments before the queue, so the
# worker judges a fragmented datagram whole (IPv6 INPUT, unlike IPv4 local
# delivery, sees fragments otherwise).
ALL_CTSTATES = "INVALID,NEW,ESTABLISHED,RELATED,UNTRACKED"
TABLE = "mangle"
CHAIN = {"in": "INPUT", "out": "OUTPUT"}
TOOL = {"4": "iptables", "6": "ip6tables"}
HOLD_SUFFIX = ":hold"  # tag of a rule that drops steered traffic while no worker judges it
NOT_FOR_HOST = ["-m", "pkttype", "!", "--pkt-type", "host"]
# --balance-ports: HMARK sets the packet mark to BALANCE_MARK + i, i being a
# hash of both addresses, both ports and the protocol modulo the queue count;
# one NFQUEUE rule per i then takes the packets so marked.
BALANCE_MARK = 0x4E510000
# Whole addresses, both ports and the protocol (what --hmark-tuple
# src,dst,sport,dport,proto selects), spelt as iptables lists the rule: a
# rule put back from the listing must be the one that -D later names.
BALANCE_HASH = {"4": ["--hmark-src-prefix", "32", "--hmark-dst-prefix", "32"],
                "6": ["--hmark-src-prefix", "128", "--hmark-dst-prefix", "128"]}
BALANCE_PORTS = ["--hmark-sport-mask", "0xffff", "--hmark-dport-mask", "0xffff",
                 "--hmark-proto-mask", "0xffff"]


def queue_target(first, last, bypass, cpu_fanout=False):
    # iptables refuses --queue-balance with equal bounds. Balancing hashes the
    # two addresses and the protocol (not the ports), so that each flow stays
    # on one queue, whose stream table sees all of its segments;
    # --queue-cpu-fanout picks the queue by the CPU the packet is handled on
    # instead.
    if first == last:
        target = ["--queue-num", str(first)]
    else:
        target = ["--queue-balance", f"{first}:{last}"] + \
            (["--queue-cpu-fanout"] if cpu_fanout else [])
    return ["-j", "NFQUEUE"] + target + (["--queue-bypass"] if bypass else [])


def balanced_steering(fam, head, tail, first, last, bypass, seed):
    """HMARK then one NFQUEUE rule per queue of first..last: `head` is the
    chain and matches, `tail` the comment. HMARK orders the two addresses
    and the two ports before hashing them, so a flow's two directions get
    the same i for the same seed and modulus: its incoming packets go to
    the i-th incoming queue and its outgoing ones to the i-th outgoing
    queue. The mark it sets replaces whatever the packet carried."""
    count = last - first + 1
    rules = [head + tail + ["-j", "HMARK"] + BALANCE_HASH[fam] + BALANCE_PORTS +
             ["--hmark-rnd", f"0x{seed:08x}", "--hmark-mod", str(count),
              "--hmark-offset", str(BALANCE_MARK)]]
    for i in range(count):
        rules.append(head + ["-m", "mark", "--mark", f"0x{BALANCE_MARK + i:x}"] + tail +
                     queue_target(first + i, first + i, bypass))
    return rules


def firewall_rules(opts, queues, tag):
    """(tool, rule) pairs, rule being what follows -A or -D: [CHAIN,
    matches..., target...]. `queues` = (in_first, in_last, out_first,
    out_last) from the worker's queue line."""
    ranges = {"in": queues[0:2], "out": queues[2:4]}
    directions = ("in", "out") if opts.direction == "both" else (opts.direction,)
    families = ("4", "6") if opts.family == "both" else (opts.family,)
    if opts.proto in (None, "all"):
        # A port match needs a protocol; without ports, every protocol goes.
        protos = ("tcp", "udp") if opts.ports else (None,)
    else:
        protos = (opts.proto,)
    matches = []
    for p in protos:
        m = [] if p is None else ["-p", p]
        if opts.ports:
            # Source or destination: a local server's replies and a local
            # client's requests alike.
            m += ["-m", "multiport", "--ports", ",".join(opts.ports)]
        matches.append(m)
    state = [] if opts.no_defrag else ["-m", "conntrack", "--ctstate", ALL_CTSTATES]
    comment = ["-m", "comment", "--comment", tag]
    # Loopback stays out unless asked for: local tools talking to themselves
    # (resolvers, databases, monitoring) are seldom what the filter is for.
    local = {"in": [] if opts.loopback else ["!", "-i", "lo"],
             "out": [] if opts.loopback else ["!", "-o", "lo"]}
    out = []
    for fam in families:
        for d in directions:
            for m in matches:
                if d == "in" and (not m or m[:2] == ["-p", "tcp"]):
                    # TCP takes only what the link addressed to this host
                    # (tcp_v4_rcv, tcp_v6_rcv); a segment sent to a broadcast
                    # or multicast address passes INPUT but no socket sees
                    # it, so the worker must not see it either: it would
                    # judge, and follow the stream by, what the host throws
                    # away.
                    tcp = m if m else ["-p", "tcp"]
                    out.append((TOOL[fam], [CHAIN[d]] + local[d] + tcp + NOT_FOR_HOST +
                                comment + ["-j", "DROP"]))
                head = [CHAIN[d]] + local[d] + m + state
                first, last = ranges[d]
                if opts.balance_ports and first != last:
                    out += [(TOOL[fam], r) for r in balanced_steering(
                        fam, head, comment, first, last, opts.bypass, opts.balance_seed)]
                else:
                    out.append((TOOL[fam], head + comment + queue_target(
                        first, last, opts.bypass, opts.queue_cpu_fanout)))
    return out


def iptables(tool, *args):
    """(status, reason, stdout, command). The call runs in a session of its
    own, so a terminal's Ctrl-C meant for us cannot cut a change in half."""
    cmd = [tool, "-w", "-t", TABLE, *args]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, start_new_session=True)
    except OSError as e:
        return 127, f"cannot run {tool}: {e.strerror}", "", cmd
    reason = (r.stderr or r.stdout).strip()
    if r.returncode < 0:
        reason = f"interrupted: {tool} was killed by {signal_name(-r.returncode)}"
    elif r.returncode != 0 and not reason:
        reason = f"{tool} exited with status {r.returncode} and gave no reason"
    return r.returncode, reason, r.stdout, cmd


def tag_pid(tag):
    """The controller pid of a tag "nfqueue-ctl:<pid>" or "nfqueue-ctl:<pid>:hold",
    else None."""
    parts = tag.split(":")
    if len(parts) in (2, 3) and parts[0] == PROG and parts[1].isdigit() and \
            (len(parts) == 2 or ":" + parts[2] == HOLD_SUFFIX):
        return int(parts[1])
    return None


def listed_rules(tool):
    """(chain, position, tag, rule args after -A) of every rule in our table,
    position counting from 1 within its chain; tag is the rule's nfqueue-ctl
    comment or None."""
    rc, err, listing, _ = iptables(tool, "-S")
    if rc != 0:
        raise Failure(f"{tool} -t {TABLE} -S failed: {err}")
    found, positions = [], {}
    for line in listing.splitlines():
        args = shlex.split(line)
        if len(args) < 2 or args[0] != "-A":
            continue
        chain = args[1]
        positions[chain] = positions.get(chain, 0) + 1
        tag = None
        if "--comment" in args:
            text = args[args.index("--comment") + 1]
            if tag_pid(text) is not None:
                tag = text
        found.append((chain, positions[chain], tag, args[1:]))
    return found


def tagged_rules(tool):
    """(tag, rule args after -A) of every rule that carries an nfqueue-ctl tag."""
    return [(tag, rule) for _, _, tag, rule in listed_rules(tool) if tag is not None]


def hold_rule(rule, tag):
    """The rule that drops what `rule` (args after -A, target last) steers:
    the same chain and matches, `tag` as its comment, DROP as its target.
    A mark match goes: the HMARK rule that sets the mark may be gone (a
    stale controller's rules are removed while their holds stay), and
    without the mark the hold takes every queue's share at once."""
    matches = rule[:rule.index("-j")] if "-j" in rule else list(rule)
    for i in range(len(matches) - 3):
        if matches[i:i + 3] == ["-m", "mark", "--mark"]:
            matches = matches[:i] + matches[i + 4:]
            break
    if "--comment" in matches:
        matches = list(matches)
        matches[matches.index("--comment") + 1] = tag
    else:
        matches += ["-m", "comment", "--comment", tag]
    return matches + ["-j", "DROP"]


def target(rule):
    return rule[rule.index("-j") + 1:][:1] if "-j" in rule else []


def steers(rule):
    return target(rule) == ["NFQUEUE"]


def is_hold(tag, rule):
    return tag.endswith(HOLD_SUFFIX) and target(rule) == ["DROP"]


class Firewall:
    """The rules this controller added: steering rules, and hold rules that
    drop steered packets while no worker with the rules in force reads the
    queues. remove() takes them all down again."""

    def __init__(self, tag):
        self.tag = tag
        self.hold_tag = tag + HOLD_SUFFIX
        self.added = []  # (tool, rule): steering, in the order added
        self.holds = []  # (tool, rule): hold rules in place
        # tool -> [(chain, rule args after -A)]: our rules as the tool lists
        # them, in listing order, read after every change; repair() puts
        # back what is missing from them.
        self.expected = {}

    def add(self, rules):
        try:
            for tool, rule in rules:
                rc, err, _, cmd = iptables(tool, "-A", *rule)
                if rc != 0:
                    raise Failure(f"firewall rule refused: {shlex.join(cmd)}: {err}")
                self.added.append((tool, rule))
        finally:
            self._note_expected()

    def _ours(self, tag):
        return tag in (self.tag, self.hold_tag)

    def _note_expected(self):
        tools = dict.fromkeys(tool for tool, _ in self.added + self.holds)
        self.expected = {}
        for tool in tools:
            try:
                self.expected[tool] = [(chain, rule) for chain, _, tag, rule in listed_rules(tool)
                                       if self._ours(tag)]
            except Failure:
                pass  # checked again at the next repair

    def repair(self):
        """Puts back every rule of ours that is no longer listed, each at
        its place among ours (before the first of ours that followed it),
        with one listing per tool when nothing is missing. Returns (what was
        put back, what could not be), as command texts."""
        missing, problems = [], []
        for tool, want in self.expected.items():
            listing = listed_rules(tool)
            have = [(chain, rule) for chain, _, tag, rule in listing if self._ours(tag)]
            if all(have.count(r) >= want.count(r) for r in want):
                continue
            for i, (chain, rule) in enumerate(want):
                # Present as often as expected up to here: in place.
                if have.count((chain, rule)) >= want[:i + 1].count((chain, rule)):
                    continue
                later = [r for c, r in want[i + 1:] if c == chain]
                spot = next((pos for c, pos, tag, r in listing
                             if c == chain and self._ours(tag) and r in later), None)
                args = ["-I", chain, str(spot), *rule[1:]] if spot else ["-A", *rule]
                rc, err, _, cmd = iptables(tool, *args)
                if rc != 0:
                    problems.append(f"{shlex.join(cmd)}: {err}")
                else:
                    missing.append(shlex.join(cmd))
                listing = listed_rules(tool)
                have = [(c, r) for c, _, tag, r in listing if self._ours(tag)]
        if missing:
            self._note_expected()
        return missing, problems

    def hold_selection(self, rules):
        """Hold rules for steering not in place: a DROP, appended, for each
        steering rule of `rules` (as firewall_rules() gives them)."""
        try:
            for tool, rule in rules:
                if not steers(rule):
                    continue
                held = hold_rule(rule, self.hold_tag)
                rc, err, _, cmd = iptables(tool, "-A", *held)
                if rc != 0:
                    raise Failure(f"firewall rule refused: {shlex.join(cmd)}: {err}")
                self.holds.append((tool, held))
        finally:
            self._note_expected()

    def hold(self, tools, which):
        """Puts a hold rule right before every steering or hold rule of
        `tools` for which which(tag, rule) is true. Returns how many it
        added."""
        try:
            return self._hold(tools, which)
        finally:
            self._note_expected()

    def _hold(self, tools, which):
        count = 0
        for tool in tools:
            # From the bottom up, so that each insertion leaves the positions
            # still to come as they were listed.
            for chain, position, tag, rule in reversed(listed_rules(tool)):
                if tag is None or not (steers(rule) or is_hold(tag, rule)) or \
                        not which(tag, rule):
                    continue
                held = hold_rule(rule, self.hold_tag)
                rc, err, _, cmd = iptables(tool, "-I", chain, str(position), *held[1:])
                if rc != 0:
                    raise Failure(f"firewall rule refused: {shlex.join(cmd)}: {err}")
                self.holds.append((tool, held))
                count += 1
        return count

    def hold_own(self):
        tools = list(dict.fromkeys(tool for tool, _ in self.added))
        return self.hold(tools, lambda tag, _: tag == self.tag)

    def release(self):
        """Removes the hold rules; returns the problems."""
        problems = []
        while self.holds:
            tool, rule = self.holds.pop()
            rc, err, _, cmd = iptables(tool, "-D", *rule)
            if rc != 0:
                problems.append(f"{shlex.join(cmd)}: {err}")
        self._note_expected()
        return problems

    def move(self, rules):
        """Steers to new queues: the new rules in before the old ones out.
        Should an addition fail, old and new rules alike stay listed, so
        remove() still finds them all."""
        old = list(self.added)
        self.add(rules)
        self.added = self.added[len(old):]
        problems = []
        for tool, rule in old:
            rc, err, _, cmd = iptables(tool, "-D", *rule)
            if rc != 0:
                problems.append(f"{shlex.join(cmd)}: {err}")
        self._note_expected()
        return problems

    def count(self):
        return len(self.added) + len(self.holds)

    def remove(self):
        """Deletes what add() and hold() installed, then anything else with
        our tags (so a rule someone duplicated cannot survive us). Returns the
        problems."""
        problems = self.release()
        tools = []
        while self.added:
            tool, rule = self.added.pop()
            if tool not in tools:
                tools.append(tool)
            rc, err, _, cmd = iptables(tool, "-D", *rule)
            if rc != 0:
                problems.append(f"{shlex.join(cmd)}: {err}")
        for tool in tools:
            try:
                for tag, rule in tagged_rules(tool):
                    if tag in (self.tag, self.hold_tag):
                        rc, err, _, cmd = iptables(tool, "-D", *rule)
                        if rc != 0:
                            problems.append(f"{shlex.join(cmd)}: {err}")
            except Failure as e:
                problems.append(str(e))
        self.expected = {}
        return problems


def available_families():
    return [fam for fam in ("4", "6") if shutil.which(TOOL[fam]) is not None]
