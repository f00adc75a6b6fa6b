"""The command line: options, their checks, --check-rules, and main()."""

import argparse
import os
import secrets
import shutil
import sys

from .common import EXIT_CONFIG, PROG, Failure, say
from .controller import Controller
from .firewall import HOLD_SUFFIX, TABLE, TOOL
from .namespace import cleanup_stale
from .paths import CHECK_NAME, DEFAULT_WORKER
from .output import setup as setup_output
from .rules import KINDS, check_path, make_rule, validate_rule_set
from .stats import RULE_SERIES_CAP
from .watchdog import WATCHDOG_INTERVAL, WATCHDOG_TIMEOUT


# --- command line -----------------------------------------------------------

HELP_EPILOG = f"""\
rules file:
  One rule per line: KIND PATTERN, KIND being block-in, block-out, allow-in or
  allow-out. Blank lines and lines starting with '#' are skipped; blanks
  around the pattern are dropped (write \\x20 for a space at either end). A
  '#' after a blank in a pattern is refused (no comments after a rule; write
  \\# for a literal '#' there), and so is a byte order mark; a repeated rule
  is warned of. The
  file is polled every --poll-interval seconds and re-sent when it changes
  (or on SIGHUP, which also says when nothing changed). Every new rule set is
  first compiled by {CHECK_NAME} exactly as the worker would compile it; if
  any rule is refused, the worker never sees the set and the rules in force
  stay. A file without any rule is refused too, unless --allow-empty. Rules
  from the command line come first, then the file's. `{PROG} --check-rules
  FILE OPTIONS...` checks a file as a start with those options would (no
  traffic option needed).

traffic:
  One of --port, --proto or --all-traffic must say what is steered
  (--all-traffic with neither of the others); loopback is left out unless
  --loopback. Incoming TCP not addressed to this host at the link layer
  (broadcast, multicast) is dropped before it is steered. Every
  --watchdog-interval seconds the controller puts back any of its firewall
  rules that something else removed. An option with a value may be given
  once. With --queues N > 1 the kernel picks a flow's queue by a hash of
  its two addresses and its protocol, the same both ways, so a flow's
  incoming and outgoing packets go to the i-th incoming and the i-th
  outgoing queue; all flows between two addresses share a queue. --balance-ports hashes
  the ports too (HMARK, then an NFQUEUE rule per queue matching its mark,
  one seed drawn at start for both directions), for many flows that share
  addresses (behind a proxy, a NAT, a load balancer). HMARK replaces the
  packet mark of all steered traffic (and a changed mark reroutes outgoing
  packets): not on a host whose policy routing, VPN or firewall rules use
  packet marks.

judging:
  block-X: a payload matching the pattern is blocked. allow-X: a payload NOT
  matching the pattern is blocked; every allow rule of a direction must match.
  Patterns are PCRE2 and match anywhere in one packet's payload. A blocked
  TCP segment ends the stream (the peer gets an empty FIN+ACK); any other
  blocked packet is dropped.

when the worker dies or hangs (fail closed):
  Every --watchdog-interval seconds the worker is asked for its statistics;
  one that has not answered for all its queues after --watchdog-timeout
  seconds, or one with a queue that has had packets waiting in the kernel
  and read none for as long, is killed, and then handled as one that died. The steering rules
  stay. Without --bypass a hold rule (-j DROP, tagged
  {PROG}:<pid>{HOLD_SUFFIX}) goes in before each of them, so steered packets
  are dropped until a new worker has the rules in force: nothing passes
  unjudged. The controller starts a new worker at once, sends it the rules in
  force, moves its steering to the new queue numbers if they changed (new
  rules in before old ones out), then removes the holds. The first restart is
  immediate; each further one within the window waits twice as long as the
  one before, from 0.5 s up to 10 s. After --max-restarts restarts within
  --restart-window seconds it gives up and exits 1 with its rules left in
  place (steered traffic stays dropped) until --cleanup-stale or the next
  start removes them. With --bypass the kernel
  lets steered packets through unjudged while no worker reads (and a new
  worker passes them until its rules arrive); giving up then removes the rules.

start and stop (fail closed):
  Only a stop by a signal with a rules file a start would take removes the
  firewall rules. A start whose rules are refused, or whose worker or rule
  check is missing, holds (drops) what it would steer with hold rules, keeps
  the rules left by an earlier controller, and says how to recover; any
  other failure, an internal error included, leaves the steering in place
  with holds (exit 1). Not with --bypass. A stop by a signal while the rules
  file is refused leaves the firewall rules in place (exit 2), so that a
  restart with that file never opens the filter; the next good start takes
  them over.
  Rules left by controllers of this namespace that no longer run are removed,
  and said so; what they steered is dropped until this controller steers it.
  A controller that still runs in the namespace makes this one refuse to start
  (exit 2, naming its pid) unless --allow-concurrent is given.

statistics:
  On SIGUSR1, and every --stats SECONDS, the controller asks the worker for
  its counters (per queue: every name=count the worker gives, e.g. received,
  judged, accepted, blocked, rebuilt, dropped_*, kernel_*), prints them, their
  sum (all_queues), the totals of every worker since the controller started
  (since_start), the rule table's figures (rule_table) and its own: per rule
  the BLOCKED lines and the distinct ones (a line repeated within one second,
  as a retransmitted segment blocked again gives, counts once). Also at exit.
  The same names in text and --json; --prometheus FILE exports them with one
  family per name (per-rule series only with --rule-metrics, at most
  {RULE_SERIES_CAP}), and says nfqueue_up 0 once the controller stopped.

output:
  Standard output: "TIME BLOCKED #N [monitor=passed] dir=DIR [FLOW] KIND
  'PATTERN' (ORIGIN)" per blocked packet, FLOW being "queue=Q proto=P src=A
  dst=B [sport=S dport=D]" as the worker reports it, and "TIME STATS ..."
  lines; with --json one JSON object per line instead ("event": "blocked" or
  "stats"). Standard error: the controller's messages, prefixed "{PROG}: ",
  and the worker's log, prefixed "worker: ". Neither ever makes the
  controller wait: a line a slow reader has not taken waits in a 1 MiB
  buffer, and a line that does not fit is dropped and counted
  (events_dropped, log_lines_dropped). A closed or failing standard output is
  said once; filtering goes on. Where a stream is the journal's
  (JOURNAL_STREAM), each line starts with its syslog priority: errors <3>,
  refusals and warnings <4>, blocked packets <5>, the rest <6>.

firewall rules:
  Added to the {TABLE} table's INPUT and OUTPUT chains (appended, so earlier
  mangle rules still run; the filter table's rules still judge every packet
  the worker accepts), tagged -m comment --comment {PROG}:<pid>, and removed
  exactly when the controller is stopped by a signal (see start and stop).
  Only the network
  namespace the controller runs in is touched.

exit status:
  0 stopped by a signal (SIGINT, SIGTERM, SIGQUIT, ...), rules removed;
  1 gave up restarting the worker, the worker failed at start, a firewall
    command failed, or an internal error (rules left in place unless
    --bypass);
  2 bad arguments or rules, a rule refused, missing worker or rule check,
    not root, another controller runs in this namespace, or stopped while
    the rules file was refused (rules left in place).
"""


def port_spec(text):
    parts = text.split(",")
    for part in parts:
        bounds = part.split(":")
        numbers = len(bounds) <= 2 and all(b.isascii() and b.isdigit() for b in bounds)
        if not (numbers and int(bounds[-1]) <= 65535 and int(bounds[0]) <= int(bounds[-1])):
            raise argparse.ArgumentTypeError(f"invalid port or range {part!r}")
    return parts


class RuleAction(argparse.Action):
    """Collects --block-in and friends into one list, in command-line order
    (the order decides which rule a blocked packet is reported with)."""

    def __call__(self, parser, namespace, values, option_string=None):
        rules = list(getattr(namespace, self.dest, None) or [])
        rules.append((option_string.removeprefix("--"), values, option_string))
        setattr(namespace, self.dest, rules)


def whole(minimum):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = minimum - 1
        if value < minimum:
            raise argparse.ArgumentTypeError(
                f"must be a whole number of at least {minimum}: {text!r}")
        return value
    return parse


positive = whole(1)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):  # NaN too
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return value


# The worker numbers its 2 x N queues upward from 1000; queue numbers end
# at 65535.
FIRST_QUEUE, LAST_QUEUE = 1000, 65535
MAX_QUEUES = (LAST_QUEUE - FIRST_QUEUE + 1) // 2


def queue_count(text):
    value = positive(text)
    if value > MAX_QUEUES:
        raise argparse.ArgumentTypeError(
            f"at most {MAX_QUEUES} per direction: the worker numbers its 2 x N queues from "
            f"{FIRST_QUEUE} up, and queue numbers end at {LAST_QUEUE}: {text!r}")
    return value


class Once(argparse.Action):
    """An option with one value that may be given once: a second one (from
    NFQUEUE_CTL_OPTIONS after the unit's own, say) would silently win."""

    def __call__(self, parser, namespace, values, option_string=None):
        given = namespace.__dict__.setdefault("_given", {})
        if self.dest in given:
            parser.error(f"{option_string} given twice ({given[self.dest]!r}, then {values!r}); "
                         "give it once")
        given[self.dest] = values
        setattr(namespace, self.dest, values)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False,
        description="Run the nfqueue worker, steer traffic into its queues and give it rules.",
        epilog=HELP_EPILOG)
    p.add_argument("--worker", action=Once, default=DEFAULT_WORKER,
                   help="worker binary (default: %(default)s)")
    p.add_argument("--check", action=Once, metavar="PATH",
                   help=f"rule check binary (default: {CHECK_NAME} beside the worker)")
    p.add_argument("--queues", action=Once, type=queue_count, default=1, metavar="N",
                   help="queues per direction (default: 1)")
    p.add_argument("--port", type=port_spec, action="extend", dest="ports", default=[],
                   metavar="PORT[,PORT|A:B...]",
                   help="steer only traffic with this source or destination port "
                        "(repeatable, at most 15 in all; default: every port)")
    p.add_argument("--proto", action=Once, choices=("tcp", "udp", "all"),
                   help="transport to steer; 'all' with --port means tcp and udp")
    p.add_argument("--all-traffic", action="store_true",
                   help="steer every packet (of --direction and --family) without --port or "
                        "--proto; one of the three must be given")
    p.add_argument("--loopback", action="store_true",
                   help="steer loopback traffic too (by default lo is left out)")
    p.add_argument("--direction", action=Once, choices=("in", "out", "both"), default="both",
                   help="steer incoming (INPUT), outgoing (OUTPUT) or both (default: both)")
    p.add_argument("--family", action=Once, choices=("4", "6", "both"), default="both",
                   help="IPv4 (iptables), IPv6 (ip6tables) or both (default: both)")
    p.add_argument("--bypass", action="store_true",
                   help="add --queue-bypass: let traffic through while no worker reads (fail open)")
    p.add_argument("--queue-cpu-fanout", action="store_true",
                   help="with --queues N > 1, pick the queue by the CPU that handles the packet "
                        "instead of by a hash of its addresses and protocol")
    p.add_argument("--balance-ports", action="store_true",
                   help="with --queues N > 1, pick the queue by a hash of the addresses, the "
                        "ports and the protocol (HMARK), so that flows from one address spread "
                        "over the queues; REPLACES THE PACKET MARK of steered traffic: not on "
                        "hosts using fwmarks (policy routing, VPNs)")
    p.add_argument("--per-packet", action="store_true",
                   help="judge each packet alone; by default the worker runs with --stream and "
                        "also catches a pattern split across TCP segments")
    p.add_argument("--no-defrag", action="store_true",
                   help="do not use conntrack; fragments then reach the worker one by one "
                        "and pass unjudged")
    for kind in KINDS:
        p.add_argument(f"--{kind}", action=RuleAction, dest="rule_args", default=[],
                       metavar="REGEX", type=os.fsencode, help=f"{kind} rule (repeatable)")
    p.add_argument("--rules", action=Once, metavar="FILE", help="rules file, watched for changes")
    p.add_argument("--allow-empty", action="store_true",
                   help="accept a rule set, or a rules file, without any rule (refused by "
                        "default: an emptied file is mostly an accident)")
    p.add_argument("--check-rules", action=Once, metavar="FILE",
                   help="check FILE (with the other options given) exactly as a start or a "
                        "reload would, print what a start would print, and exit: 0 if it would "
                        "be taken, 2 if not; needs neither root nor a network")
    p.add_argument("--poll-interval", action=Once, type=seconds, default=1.0, metavar="SECONDS",
                   help="how often the rules file is checked (default: 1)")
    p.add_argument("--stats", action=Once, type=seconds, metavar="SECONDS",
                   help="print statistics every SECONDS (they are also printed on SIGUSR1)")
    p.add_argument("--json", action="store_true",
                   help="print blocked packets and statistics as JSON lines")
    p.add_argument("--monitor", action="store_true",
                   help="monitor mode: every packet passes unchanged, and what the rules would "
                        "block is reported (BLOCKED ... monitor=passed) and counted as usual")
    p.add_argument("--prometheus", action=Once, metavar="FILE",
                   help="keep FILE up to date with the statistics in the Prometheus text "
                        "format, as node_exporter's textfile collector reads it (written anew "
                        "at every watchdog check and report)")
    p.add_argument("--rule-metrics", action="store_true",
                   help=f"with --prometheus, also a series per rule, for the {RULE_SERIES_CAP} "
                        "rules in force with the most BLOCKED lines")
    p.add_argument("--watchdog-interval", action=Once, type=seconds, default=WATCHDOG_INTERVAL,
                   metavar="SECONDS",
                   help=f"ask the worker for its statistics every SECONDS (default: "
                        f"{WATCHDOG_INTERVAL:g})")
    p.add_argument("--watchdog-timeout", action=Once, type=seconds, default=WATCHDOG_TIMEOUT,
                   metavar="SECONDS",
                   help=f"a worker that has not answered for all its queues after SECONDS is "
                        f"killed and restarted (default: {WATCHDOG_TIMEOUT:g})")
    p.add_argument("--no-watchdog", action="store_true",
                   help="never kill a worker that does not answer (statistics still wait "
                        "--watchdog-timeout seconds for its answer)")
    p.add_argument("--max-restarts", action=Once, type=whole(0), default=5, metavar="N",
                   help="give up after N restarts of the worker within the window (default: 5)")
    p.add_argument("--restart-window", action=Once, type=seconds, default=60.0, metavar="SECONDS",
                   help="the window for --max-restarts (default: 60)")
    p.add_argument("--allow-concurrent", action="store_true",
                   help="start even when another controller runs in this network namespace")
    p.add_argument("--cleanup-stale", action="store_true",
                   help="remove rules left by controllers that no longer run, then exit")
    opts = p.parse_args(argv)
    opts.__dict__.pop("_given", None)
    if sum(1 + part.count(":") for part in opts.ports) > 15:
        p.error("too many ports: iptables' multiport match takes at most 15 (a range counts twice)")
    if opts.check_rules is not None:
        if opts.rules is not None and opts.rules != opts.check_rules:
            p.error(f"--check-rules {opts.check_rules} and --rules {opts.rules} name different "
                    "files")
        opts.rules = opts.check_rules
    if opts.balance_ports and opts.queue_cpu_fanout:
        p.error("--balance-ports and --queue-cpu-fanout each choose how flows are spread over "
                "the queues; give one")
    # Drawn anew at each start, so that nobody outside can choose ports that
    # pile flows onto one queue; kept for the controller's life, so that
    # every rule it adds hashes alike.
    opts.balance_seed = secrets.randbits(32)
    if opts.all_traffic and (opts.ports or opts.proto):
        p.error("--all-traffic steers every packet and cannot be given with --port or --proto, "
                "which steer some; give one or the other")
    if not (opts.ports or opts.proto or opts.all_traffic or opts.cleanup_stale or
            opts.check_rules is not None):
        p.error("no traffic selected: give --port PORT[,PORT|A:B...] and/or --proto tcp|udp|all "
                "to choose what is steered to the worker, or --all-traffic for every packet of "
                "the host (loopback stays out unless --loopback)")
    return opts


def cli_rules(opts):
    return [make_rule(kind, pattern, flag) for kind, pattern, flag in opts.rule_args]


def check_environment(families):
    """What a controller needs before it may touch the firewall. A missing
    worker or rule check is found later, once the namespace is claimed, so
    that the traffic to be steered is held (fail closed)."""
    if os.geteuid() != 0 or os.getuid() != 0:
        raise Failure("must run as root (the worker and iptables need it)", EXIT_CONFIG)
    for fam in families:
        if shutil.which(TOOL[fam]) is None:
            raise Failure(f"{TOOL[fam]} not found" +
                          (" (use --family 4 for IPv4 only)" if fam == "6" else ""), EXIT_CONFIG)


def check_rules_only(opts):
    """--check-rules: what a start would say of the rules, and nothing else."""
    try:
        rules = cli_rules(opts)
        check = check_path(opts)
        if not os.path.isfile(check) or not os.access(check, os.X_OK):
            raise Failure(f"rule check binary not found or not executable: {check} (it is built "
                          f"and installed with the worker; or pass --check PATH)", EXIT_CONFIG)
    except Failure as e:
        say(str(e))
        return e.status
    rules, problems, warnings = validate_rule_set(opts, rules)
    for message in problems:
        say(message)
    for message in warnings:
        say(f"warning: {message}")
    if problems:
        say(f"{opts.rules}: refused; a start would not go ahead, and a reload would keep the "
            "rules in force")
        return EXIT_CONFIG
    say(f"{opts.rules}: good; {len(rules)} rule(s) would be in force")
    return 0


def main(argv=None):
    out = setup_output()
    try:
        return run(argv)
    finally:
        out.finish()


def run(argv):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    families = ("4", "6") if opts.family == "both" else (opts.family,)
    if opts.check_rules is not None:
        return check_rules_only(opts)
    try:
        if opts.cleanup_stale:
            if os.geteuid() != 0:
                raise Failure("must run as root", EXIT_CONFIG)
            return cleanup_stale(families)
        rules = cli_rules(opts)
        check_environment(families)
        if opts.direction != "both":
            unused = "-out" if opts.direction == "in" else "-in"
            if any(r.kind.endswith(unused) for r in rules):
                say(f"warning: *{unused} rules have no effect with --direction {opts.direction}")
    except Failure as e:
        say(str(e))
        return e.status
    controller = Controller(opts, rules)
    try:
        return controller.run()
    finally:
        # Whatever ended the run: the metrics say the controller is down.
        controller.prometheus_down()
