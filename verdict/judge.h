// judge.h
// What a packet earns from a rule table, judged alone: pass, drop, or the
// rebuild of a blocked TCP segment, with its cause (and the rule that blocked
// it). Pure: it writes nothing, and the caller reports the rule. Any queue
// thread may call it with a table it holds.
#pragma once

#include <cstdint>

#include "netfilter/counters.h"
#include "packet/packet_view.h"
#include "rules/rule_table.h"

namespace verdict {

using netfilter::Cause;
using StreamDrop = netfilter::StreamDrop;

// What the kernel is to get. Stream mode only: rewrite, a SYN accepted
// without its payload or its MPTCP option; drop_stream, a TCP segment the
// receiver would not take as its flow stands, or that cannot be judged with
// it; no rule blocked it.
enum class Decision : std::uint8_t { accept, drop, rebuild, rewrite, drop_stream };

// Everything a verdict needs: what the kernel gets, why, and for a rule the
// rule. Made by the functions below, so that the decision and the cause
// always agree.
struct Judgement {
  Decision decision = Decision::accept;
  Cause cause = Cause::passed;
  StreamDrop why = StreamDrop::differs;  // for Cause::stream
  int match_error = 0;                   // for Cause::match_error: the PCRE2 error code
  // The rule that blocked the payload (borrowed from the table judged with),
  // for its "BLOCKED" line; nullptr when no rule did.
  const rules::Rule* blocked_by = nullptr;

  static constexpr Judgement passed() noexcept { return {}; }
  static constexpr Judgement rewritten() noexcept {
    return {.decision = Decision::rewrite, .cause = Cause::rewritten};
  }
  // A blocked TCP segment leaves as an empty FIN+ACK, any other packet is
  // dropped.
  static constexpr Judgement blocked(const rules::Rule& rule, bool tcp) noexcept {
    return {.decision = tcp ? Decision::rebuild : Decision::drop,
            .cause = Cause::rule,
            .blocked_by = &rule};
  }
  static constexpr Judgement malformed() noexcept {
    return {.decision = Decision::drop, .cause = Cause::malformed};
  }
  static constexpr Judgement stream_drop(StreamDrop why) noexcept {
    return {.decision = Decision::drop_stream, .cause = Cause::stream, .why = why};
  }
};
// Two registers on return.
static_assert(sizeof(Judgement) <= 2 * sizeof(void*));

// The verdict a packet earns under `table` (nullptr: no table yet, everything
// passes).
Judgement judge(packet::PacketView& p, const rules::RuleTable* table, bool is_input);

// As `j`, blocked by a rule whose match failed with PCRE2 error `code` (a
// limit reached): the packet is blocked in the rule's name rather than let
// through unjudged.
constexpr Judgement by_failed_match(Judgement j, int code) noexcept {
  if (j.cause == Cause::rule) {
    j.cause = Cause::match_error;
    j.match_error = code;
  }
  return j;
}

// As `j`, judged on the prefix the queue copied of a longer packet: what the
// copy did not hold was never seen, so a packet that would pass unchanged may
// not, and one broken below its transport header was cut short rather than
// malformed. A verdict that replaces or drops the packet stands.
constexpr Judgement judged_in_part(Judgement j) noexcept {
  if (j.cause == Cause::passed || j.cause == Cause::malformed) {
    return {.decision = Decision::drop, .cause = Cause::truncated};
  }
  return j;
}

}  // namespace verdict
