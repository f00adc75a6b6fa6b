// controller_texts.h
// The worker's texts that a controller reads back: its queue line and BLOCKED
// lines on standard output, and the log marks it parses on standard error
// (rule set in force, refused rules, statistics, lost lines). The controller
// keeps a copy of each (tools/nfqueue_ctl/texts.py) that a unit test compares
// with these; change one only together with the other. Constants only.
#pragma once

namespace common::controller_texts {

// Standard output: "QUEUE INPUT <first> <last> OUTPUT <first> <last>", once
// every queue is bound, then "BLOCKED <token>[<flow>]" per blocked packet.
inline constexpr char kQueueInput[] = "QUEUE INPUT ";
inline constexpr char kQueueOutput[] = " OUTPUT ";
inline constexpr char kBlocked[] = "BLOCKED ";

// A rule set is in force in every queue thread.
inline constexpr char kRulesUpdated[] = "[main] Regex filter rules updated!";
// The worker ends when its standard input does: how a controller stops it.
inline constexpr char kStdinUnreadable[] = "[main] Unable to read from stdin: ";
inline constexpr char kEndOfInput[] = "EOF";

// A refused rule: "[add] Unable to compile regex '<pattern>': PCRE2
// compilation failed at offset <n>: <why>" or "[add] Unable to decode regex
// '<token>': <why>".
inline constexpr char kRefusedTag[] = "[add] ";
inline constexpr char kCompileRefused[] = "Unable to compile regex '";
inline constexpr char kDecodeRefused[] = "Unable to decode regex '";
inline constexpr char kRefusedReason[] = "': ";
inline constexpr char kCompileFailedAt[] = "PCRE2 compilation failed at offset ";

// Statistics, on SIGUSR1: "[stats] queue=<n> dir=<input|output> <name>=<n>..."
// per queue, then "[stats] rules <name>=<n>...".
inline constexpr char kStatsTag[] = "[stats] ";
inline constexpr char kStatsRules[] = "rules ";

// A usable rule whose nested quantifiers can backtrack without bound
// (nfqueue-check): "[check] Rule '<token>' has nested quantifiers that can
// backtrack without bound (<where>): <what it costs>".
inline constexpr char kBacktrackingRule[] = "[check] Rule '";
inline constexpr char kBacktrackingWhy[] = "' has nested quantifiers that can backtrack without bound";

// Log marks the controller files under warnings.
inline constexpr char kOutputTag[] = "[output] ";  // BLOCKED lines that could not be written
inline constexpr char kStreamDropped[] = "Stream mode dropped a TCP segment: ";
inline constexpr char kPrefilterUnsupported[] = " does not run on this CPU";

}  // namespace common::controller_texts
