"""Rules: the rules file and the command line's rules, the worker's tokens
for them, and the check of a rule set by nfqueue-check before the worker
sees it, with the refusals read from the log records it writes."""

import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass

from . import texts
from .common import EXIT_CONFIG, PROG, Failure, signal_name
from .paths import CHECK_NAME, DEFAULT_WORKER


# Rule kind -> the worker's two prefix bytes: direction ('i' incoming, 'o'
# outgoing), then kind ('1' whitelist, '0' blacklist).
PREFIX = {"block-in": "i0", "allow-in": "i1", "block-out": "o0", "allow-out": "o1"}
KINDS = tuple(PREFIX)

# The worker's log: a record starts with its time stamp; these records say
# that it refused a rule.
LOG_STAMP = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
COMPILE_REFUSED = texts.REFUSED_TAG + texts.COMPILE_REFUSED
COMPILE_REASON = texts.REFUSED_REASON + texts.COMPILE_FAILED_AT
DECODE_REFUSED = texts.REFUSED_TAG + texts.DECODE_REFUSED

CONFIRM_TIMEOUT = 60.0   # compiling a large rule set takes a while


@dataclass(frozen=True)
class Rule:
    kind: str       # one of KINDS
    pattern: bytes  # PCRE2 pattern bytes, as given
    origin: str     # where it came from: "--block-in" or "FILE:LINE"

    @property
    def token(self):
        return PREFIX[self.kind] + self.pattern.hex()

    def describe(self):
        return f"{self.kind} {show(self.pattern)}"


def show(pattern):
    """A pattern for humans, in single quotes as a POSIX shell reads them (a
    quote inside is written '\\''): UTF-8 where it decodes, escapes where it
    does not or is not printable."""
    text = pattern.decode("utf-8", "backslashreplace")
    text = "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in text)
    return "'" + text.replace("'", "'\\''") + "'"


def make_rule(kind, pattern, origin):
    if not pattern:
        raise Failure(f"{origin}: empty pattern for {kind} (it would judge every payload "
                      "alike); write (?:) if that is meant", EXIT_CONFIG)
    return Rule(kind, pattern, origin)


RULE_LINE = re.compile(rb"[ \t]*([^ \t]+)(?:[ \t]+(.*?))?[ \t]*", re.DOTALL)
# A '#' after a blank: most likely a comment meant to end the line, which
# would be taken into the pattern. `\#` is PCRE2's literal '#'.
INLINE_COMMENT = re.compile(rb"[ \t]#")
BOM = b"\xef\xbb\xbf"


def parse_rules(data, name):
    """Rules from the text of a rules file: one `KIND PATTERN` per line, KIND
    one of block-in, block-out, allow-in, allow-out. Blank lines and lines
    starting with '#' are skipped; blanks around the pattern are dropped. A
    '#' after a blank in a pattern is refused (a comment goes on a line of
    its own; `\\#` is a literal '#'), and so is a byte order mark."""
    if data.startswith(BOM):
        raise Failure(f"{name}:1: the file starts with a UTF-8 byte order mark (bytes EF BB "
                      "BF); save it without one", EXIT_CONFIG)
    rules = []
    for number, line in enumerate(data.split(b"\n"), 1):
        line = line.removesuffix(b"\r")
        if not line.strip() or line.lstrip().startswith(b"#"):
            continue
        origin = f"{name}:{number}"
        m = RULE_LINE.fullmatch(line)
        kind = m.group(1).decode("utf-8", "replace")
        if kind not in KINDS:
            raise Failure(f"{origin}: unknown rule kind {kind!r} (expected "
                          f"{', '.join(KINDS)})", EXIT_CONFIG)
        pattern = m.group(2) or b""
        if INLINE_COMMENT.search(pattern):
            raise Failure(f"{origin}: '#' after a blank in the pattern {show(pattern)}: a "
                          "comment goes on a line of its own (starting with '#'); for a "
                          "literal '#' there write \\#", EXIT_CONFIG)
        rules.append(make_rule(kind, pattern, origin))
    return rules


def duplicate_rules(rules):
    """A warning for every rule that repeats an earlier one (same kind and
    pattern): the worker judges it once, under the first one's name."""
    first, out = {}, []
    for r in rules:
        if r.token in first:
            out.append(f"rule {r.describe()} ({r.origin}) repeats {first[r.token].origin}; "
                       "it is judged once, reported as the first")
        else:
            first[r.token] = r
    return out


def rule_from_token(token):
    """The rule a token stands for, read the way the worker reads it; None
    when it is no valid token."""
    if len(token) < 2 or not re.fullmatch(r"(?:[0-9a-fA-F]{2})*", token[2:]):
        return None
    pattern = bytes.fromhex(token[2:])
    direction = "in" if token[0] in "iI" else "out"
    kind = ("allow-" if token[1] == "1" else "block-") + direction
    return Rule(kind, pattern, "token " + token)


def rule_line(rules):
    return " ".join(r.token for r in rules)


def read_rule_set(opts, cli):
    """The rule set a start or a reload puts in force: the command line's
    rules, then the rules file's. Raises Failure (EXIT_CONFIG) for a file
    that cannot be read or parsed, and for a set without a rule, or a rules
    file without one, unless --allow-empty: an emptied file is far more often
    an accident (a truncating redirect, an editor's half-written save) than a
    wish to judge nothing."""
    file_rules = []
    if opts.rules:
        try:
            with open(opts.rules, "rb") as f:
                data = f.read()
        except OSError as e:
            raise Failure(f"cannot read rules file {opts.rules}: {e.strerror}", EXIT_CONFIG)
        file_rules = parse_rules(data, opts.rules)
        if not file_rules and not opts.allow_empty:
            raise Failure(f"rules file {opts.rules} holds no rule (it is empty or has only "
                          "comments and blank lines); pass --allow-empty if no rule is meant",
                          EXIT_CONFIG)
    rules = list(cli) + file_rules
    if not rules and not opts.allow_empty:
        raise Failure("no rules given: use --block-in, --block-out, --allow-in, --allow-out "
                      "or --rules FILE (or --allow-empty to judge with no rules)", EXIT_CONFIG)
    return rules


def check_path(opts):
    return opts.check or os.path.join(os.path.dirname(opts.worker), CHECK_NAME)


def missing_programs(opts):
    """Messages for a worker or rule check that cannot be run."""
    out = []
    if not os.path.isfile(opts.worker) or not os.access(opts.worker, os.X_OK):
        hint = (" (build it: cmake -S . -B build && cmake --build build)"
                if opts.worker == DEFAULT_WORKER else "")
        out.append(f"worker binary not found or not executable: {opts.worker}{hint}")
    check = check_path(opts)
    if not os.path.isfile(check) or not os.access(check, os.X_OK):
        out.append(f"rule check binary not found or not executable: {check} (it is built "
                   "and installed with the worker; or pass --check PATH)")
    return out


def check_command(opts):
    """The command that checks the rules file as this start or reload did,
    quoted so that it runs as printed: the file, and the options that change
    what the check says (the worker or check, --allow-empty, the command
    line's rules)."""
    # As this controller was invoked (/usr/local/sbin/nfqueue-ctl under the
    # unit, tools/nfqueue-ctl in the repository), so that it runs where a
    # bare name would not be found.
    me = sys.argv[0] if os.path.basename(sys.argv[0]) == PROG else PROG
    args = [me, "--check-rules", opts.rules]
    if opts.worker != DEFAULT_WORKER:
        args += ["--worker", opts.worker]
    if opts.check:
        args += ["--check", opts.check]
    if opts.allow_empty:
        args.append("--allow-empty")
    for kind, pattern, _ in opts.rule_args:
        args += [f"--{kind}", os.fsdecode(pattern)]
    return shlex.join(args)


def check_rules(check, rules):
    """(refusals, warnings) of `rules`, compiled by nfqueue-check exactly as
    the worker would compile them, before the worker sees them: the refusals
    as pairs (rule, reason), the warnings about usable rules as messages.
    Raises Failure when the check itself fails."""
    try:
        r = subprocess.run([check], input=rule_line(rules).encode() + b"\n",
                           capture_output=True, timeout=CONFIRM_TIMEOUT)
    except OSError as e:
        raise Failure(f"cannot run the rule check {check}: {e.strerror}", EXIT_CONFIG)
    except subprocess.TimeoutExpired:
        raise Failure(f"the rule check {check} took more than {CONFIRM_TIMEOUT:.0f} s")
    records = log_records(r.stderr)
    if r.returncode == 0:
        return [], backtracking_warnings(records, rules)
    refused = refused_rules(records, rules)
    if r.returncode == 1 and refused:
        return refused, backtracking_warnings(records, rules)
    how = (f"killed by {signal_name(-r.returncode)}" if r.returncode < 0
           else f"status {r.returncode}")
    last = r.stderr.decode("utf-8", "replace").strip().splitlines()[-1:]
    raise Failure(f"the rule check {check} failed ({how})" + (f": {last[0]}" if last else ""))


def validate_rule_set(opts, cli):
    """The rule set in force after a start or reload, or the messages that
    refuse it, exactly as a start gives them, and the warnings about a set
    that is not refused: (rules, [], [warning...]) or (None, [message...],
    [])."""
    try:
        rules = read_rule_set(opts, cli)
        refused, warnings = check_rules(check_path(opts), rules)
    except Failure as e:
        return None, [str(e)], []
    if refused:
        return None, [f"refused {describe_refusal(rule, reason)}" for rule, reason in refused], []
    return rules, [], duplicate_rules(rules) + warnings


def backtracking_warnings(records, rules):
    """A warning for each usable rule that nfqueue-check says can backtrack
    without bound: a payload can drive its match into the match limit, which
    blocks the packet in its name."""
    by_token = {}
    for r in rules:
        by_token.setdefault(r.token.encode(), r)
    out = []
    for rec in records:
        i = rec.find(texts.BACKTRACKING_RULE)
        if i < 0:
            continue
        token, sep, rest = rec[i + len(texts.BACKTRACKING_RULE):].partition(texts.BACKTRACKING_WHY)
        rule = by_token.get(token)
        if not sep or rule is None:
            continue
        out.append(f"rule {rule.describe()} ({rule.origin})"
                   f"{(texts.BACKTRACKING_WHY[1:] + rest).decode('utf-8', 'replace')}")
    return out


def refused_rules(records, rules):
    """Pairs (rule, reason) for the worker's "[add] Unable to ..." log records
    about `rules`; a record that names no known rule gives (None, text)."""
    out = {}
    for rec in records:
        if (i := rec.find(COMPILE_REFUSED)) >= 0:
            rest = rec[i + len(COMPILE_REFUSED):]
            # The pattern is echoed as it is and may hold anything; PCRE2's
            # message after it never holds the separator, so split at the last.
            j = rest.rfind(COMPILE_REASON)
            if j >= 0:
                pattern, reason = rest[:j], rest[j + len(texts.REFUSED_REASON):]
                hits = [r for r in rules if r.pattern == pattern]
            else:
                hits, reason = [], rest
        elif (i := rec.find(DECODE_REFUSED)) >= 0:
            token, _, reason = rec[i + len(DECODE_REFUSED):].partition(texts.REFUSED_REASON)
            hits = [r for r in rules if r.token.encode() == token]
        else:
            continue
        text = reason.decode("utf-8", "replace").strip()
        if hits:
            # Rules sharing a pattern are each refused; report each once.
            for r in hits:
                out.setdefault((r, text), None)
        else:
            out.setdefault((None, rec.decode("utf-8", "replace").strip()), None)
    return list(out)


def log_records(data):
    """The worker's log records in `data`: a record starts with its time stamp;
    a line without one continues the record before it (a pattern echoed in a
    message may hold a newline)."""
    records = []
    for line in data.split(b"\n"):
        if LOG_STAMP.match(line) or not records:
            records.append(line)
        else:
            records[-1] += b"\n" + line
    return [r for r in records if r]


def describe_refusal(rule, reason):
    if rule is None:
        return f"a rule: {reason}"
    return f"rule {rule.describe()} ({rule.origin}): {reason}"
