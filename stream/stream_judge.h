// stream_judge.h
// The queue thread's judgement in stream mode: each packet is judged alone as in
// per-packet mode, and a TCP segment that passes is then judged joined with
// its flow (stream_table.h) against the blacklist of the queue's direction.
// One per queue thread, which alone touches it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/packet_view.h"
#include "rules/rule_table.h"
#include "stream/stream_peers.h"
#include "stream/stream_table.h"
#include "verdict/judge.h"

namespace nfqueue {

// The flow key, sequence and acknowledgment numbers, window, flags, payload
// and the options that matter of a packet's TCP layer, or false when it has
// none that is whole (a header shorter than 20 bytes). Options are read as
// Linux reads them: up to the first that does not fit. The key's path sums
// up every layer in front of the innermost IP header.
bool tcp_segment_of(packet::PacketView& p, TcpSegment& out) noexcept;

// Whether the TCP checksum of `p` (which has a whole TCP layer) is right.
bool tcp_checksum_ok(packet::PacketView& p) noexcept;

// A judgement and, for Decision::drop_stream, why.
struct StreamJudgement : Judgement {
  StreamDrop why = StreamDrop::differs;
};

// Besides the flows it keeps, per flow and PCRE2 rule, where in the flow's
// stream a match could still begin (a partial match at the end of the last
// joined text), so that the next segment's search starts there rather than a
// whole window back. The notes grow on the first packet judged under a table
// with more rules than they hold, and at no other time.
class StreamJudge {
 public:
  // The flows, stores and notes a memory budget holds (stream_limits()).
  explicit StreamJudge(const StreamLimits& limits = stream_limits(kStreamMemoryMiB << 20),
                       StreamPeers& peers = shared_stream_peers())
      : flows_(limits.flows, limits.stores),
        peers_(peers),
        noted_rules_(limits.noted_rules),
        noted_(limits.flows) {}
  StreamJudge(std::size_t flows, StreamPeers& peers)
      : StreamJudge(StreamLimits{flows, 16, kStreamNotedRules}, peers) {}

  // As judge(), and for a TCP segment that passes alone, its flow decides: a
  // block there names the blacklist rule that matched across. Writes
  // nothing. `verify_checksum`: the kernel has not verified the TCP
  // checksum. Every TCP segment also tells `peers` what its sender has said,
  // and a SYN leaves without its payload and with MPTCP turned off
  // (Decision::rewrite).
  StreamJudgement judge(packet::PacketView& p, const RuleTable* table, bool is_input,
                        std::int64_t now_ns, bool verify_checksum = false);

  StreamTable& flows() noexcept { return flows_; }
  const StreamTable& flows() const noexcept { return flows_; }

 private:
  struct Noted {
    std::uint64_t epoch = 0;  // the flow's epoch the notes were taken under
    std::uint64_t table = 0;  // table_serial_ then
  };
  // Under a table with more rules than notes_ holds per flow: a few notes
  // per flow, each for the rule it names (kNoRule: a free slot).
  static constexpr std::uint32_t kNoRule = UINT32_MAX;
  static constexpr std::size_t kMostSparseNotes = 32;
  struct SparseNote {
    std::uint32_t rule = kNoRule;
    std::uint64_t at = 0;  // a position in the flow's stream
  };
  class SparseNotes;

  // Takes a SYN's payload and MPTCP option out, in place; false for a SYN
  // that would join an MPTCP connection.
  static bool strip_syn(packet::PacketView& p, TcpSegment& s, std::int8_t& window_shift,
                        bool& rewritten) noexcept;
  // Whether a blacklist rule of `table` matches across the joined text; the
  // partial-match notes of its flow say where the search may begin, and are
  // kept for the next segment when none matches.
  bool blocks_across(const JoinedText& t, const RuleTable& table, bool is_input,
                     const Rule*& blocked_by);
  void take_table(const RuleTable* table, std::size_t rules);

  StreamTable flows_;
  StreamPeers& peers_;
  std::size_t noted_rules_;
  const RuleTable* table_ = nullptr;
  std::uint64_t table_id_ = 0;  // table_->serial()
  std::uint64_t table_serial_ = 0;
  std::size_t rules_ = 0;
  std::vector<Noted> noted_;
  std::vector<std::uint64_t> notes_;  // flows x rules, positions in each flow's stream
  std::vector<std::size_t> scratch_;  // one segment's notes, as offsets into its joined text
  std::size_t sparse_per_flow_ = 0;   // 0: no notes for a table that long
  std::vector<SparseNote> sparse_;    // flows x sparse_per_flow_
  std::vector<SparseNote> pending_;   // one segment's new sparse notes
};

}  // namespace nfqueue
