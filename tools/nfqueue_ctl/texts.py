"""The worker's texts that the controller reads: its queue line and BLOCKED
lines on standard output, and the marks of its log on standard error that
the controller acts on. The worker writes them from common/controller_texts.h;
each name here is that header's (QUEUE_INPUT for kQueueInput), and a unit
test compares the two and reads what the worker's own code writes."""

import re

# Standard output.
QUEUE_INPUT = b"QUEUE INPUT "
QUEUE_OUTPUT = b" OUTPUT "
BLOCKED = b"BLOCKED "

# A rule set is in force in every queue thread.
RULES_UPDATED = b"[main] Regex filter rules updated!"
# What the worker logs when its standard input ends, which is how it is stopped.
STDIN_UNREADABLE = b"[main] Unable to read from stdin: "
END_OF_INPUT = b"EOF"

# A refused rule.
REFUSED_TAG = b"[add] "
COMPILE_REFUSED = b"Unable to compile regex '"
DECODE_REFUSED = b"Unable to decode regex '"
REFUSED_REASON = b"': "
COMPILE_FAILED_AT = b"PCRE2 compilation failed at offset "

# A usable rule that nfqueue-check warns of.
BACKTRACKING_RULE = b"[check] Rule '"
BACKTRACKING_WHY = b"' has nested quantifiers that can backtrack without bound"

# Statistics.
STATS_TAG = b"[stats] "
STATS_RULES = b"rules "

# Marks the controller files under warnings.
OUTPUT_TAG = b"[output] "
STREAM_DROPPED = b"Stream mode dropped a TCP segment: "
PREFILTER_UNSUPPORTED = b" does not run on this CPU"

# Made of the above.
QUEUE_LINE = re.compile(re.escape(QUEUE_INPUT) + rb"(\d+) (\d+)" + re.escape(QUEUE_OUTPUT) +
                        rb"(\d+) (\d+)")
STDIN_EOF = STDIN_UNREADABLE + END_OF_INPUT
REFUSED = REFUSED_TAG + b"Unable to"
