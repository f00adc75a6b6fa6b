// judge.h
// What a packet earns from a rule table, judged alone: pass, drop, or the
// rebuild of a blocked TCP segment. Pure apart from the BLOCKED line; any
// queue thread may call it with a table it holds.
#pragma once

#include <cstdint>

#include "packet/packet_view.h"
#include "rules/rule_table.h"

namespace nfqueue {

// Stream mode only: rewrite, a SYN accepted without its payload or its MPTCP
// option; drop_stream, a TCP segment the receiver would not take as its flow
// stands, or that cannot be judged with it (stream_judge::last_drop() says
// why); no rule blocked it.
enum class Decision : std::uint8_t { accept, drop, rebuild, rewrite, drop_stream };

// The verdict a packet earns under `table` (nullptr: no table yet, everything
// passes). Writes the "BLOCKED" line when a rule blocks the payload.
Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input);

}  // namespace nfqueue
