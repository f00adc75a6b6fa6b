// judge.h
// What a packet earns from a rule table, judged alone: pass, drop, or the
// rebuild of a blocked TCP segment, with the rule that blocked it. Pure: it
// writes nothing, and the caller reports the rule. Any queue thread may call
// it with a table it holds.
#pragma once

#include <cstdint>

#include "packet/packet_view.h"
#include "rules/rule_table.h"

namespace verdict {

// Stream mode only: rewrite, a SYN accepted without its payload or its MPTCP
// option; drop_stream, a TCP segment the receiver would not take as its flow
// stands, or that cannot be judged with it (StreamJudge::last_drop() says
// why); no rule blocked it.
enum class Decision : std::uint8_t { accept, drop, rebuild, rewrite, drop_stream };

struct Judgement {
  Decision decision = Decision::accept;
  // The rule that blocked the payload (borrowed from the table judged with),
  // for its "BLOCKED" line; nullptr when no rule did.
  const rules::Rule* blocked_by = nullptr;
};

// The verdict a packet earns under `table` (nullptr: no table yet, everything
// passes).
Judgement judge(packet::PacketView& p, const rules::RuleTable* table, bool is_input);

}  // namespace verdict
